// The command-line source of the configuration store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qvCfg2.h"

using qvCfg2::OptionValue;
using qvCfg2::qvCfgData;
using Args = std::vector<std::string>;

namespace {

// A trailing "=" marks a long option that takes an argument, so "--conf-file" and "--log-file"
// take one and "--quiet" is a flag.
const Args kDriverLongs = {"conf-file=", "log-file=", "quiet"};

// Looks the option up in the "cli" source alone, with no group. std::nullopt means the latest
// command line did not set it.
std::optional<OptionValue> cli(const std::string& option) {
    return qvCfgData().get(std::nullopt, option, {{"cli"}});
}

struct CliCase {
    Args args;
    std::vector<std::pair<std::string, std::optional<OptionValue>>> expected;
};

// Each case replaces the command line of the one before it, so an expected std::nullopt also
// proves that earlier settings do not linger. An unambiguous prefix such as "--conf" is stored
// under the full name. Operands are skipped while options after them are still read. A repeated
// option keeps its last value, and "--" ends option parsing. An empty "=" value reads as true. An
// option that takes an argument uses the next word even when that word looks like an option.
TEST(CfgCli, ParsesTheDriverOptions) {
    const CliCase cases[] = {
        {{"--conf-file=a.conf"}, {{"--conf-file", "a.conf"}, {"--quiet", std::nullopt}}},
        {{"--conf", "b.conf"}, {{"--conf-file", "b.conf"}, {"--conf", std::nullopt}}},
        {{"--log-file", "x.log", "--q"}, {{"--log-file", "x.log"}, {"--quiet", true}}},
        {{"stray", "--quiet", "other", "--conf-file", "c"},
         {{"--quiet", true}, {"--conf-file", "c"}, {"stray", std::nullopt}}},
        {{"--conf-file=first", "--conf=second"}, {{"--conf-file", "second"}}},
        {{"--", "--quiet", "--bogus"}, {{"--quiet", std::nullopt}}},
        {{"--conf-file="}, {{"--conf-file", true}}},
        {{"--conf-file", "--quiet"}, {{"--conf-file", "--quiet"}, {"--quiet", std::nullopt}}},
        {{}, {{"--conf-file", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        qvCfgData().add_cli(c.args, "", kDriverLongs);
        for (const auto& [option, value] : c.expected) EXPECT_EQ(cli(option), value) << option;
    }
}

// argc is 7 so that the nullptr terminator is left out. "prog" is argv[0] and is never stored. In
// "qc:vx:" a colon marks a short option that takes an argument: "-cvalue" carries its argument
// joined on, "-x" takes "next", and "-vq" groups two flags.
TEST(CfgCli, ParsesShortOptionsAndMainsArguments) {
    const char* argv[] = {"prog", "-q", "-cvalue", "-v", "-x", "next", "-vq", nullptr};
    qvCfgData().add_cli(7, argv, "qc:vx:");
    EXPECT_EQ(cli("-q"), OptionValue(true));
    EXPECT_EQ(cli("-c"), OptionValue("value"));
    EXPECT_EQ(cli("-v"), OptionValue(true));
    EXPECT_EQ(cli("-x"), OptionValue("next"));
    EXPECT_EQ(cli("prog"), std::nullopt);
}

// With POSIXLY_CORRECT set, getopt normally stops at the first operand, yet "--quiet" after
// "operand" must still be read. The variable is removed right after the call so that other tests
// parse as usual.
TEST(CfgCli, KeepsOptionsAfterOperandsUnderPosixlyCorrect) {
    ::setenv("POSIXLY_CORRECT", "1", 1);
    qvCfgData().add_cli({"operand", "--quiet"}, "", kDriverLongs);
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(cli("--quiet"), OptionValue(true));
}

struct BadCase {
    Args args;
    std::string short_options;
    Args long_options;
    std::string option;  // the offending option, as the error must name it
};

// Errors must name the option as resolved: the unique prefix "--log" is reported as "--log-file",
// and the "z" inside "-qz" is reported as "-z". "--ver" is ambiguous between "verbose" and
// "version". A flag given "=yes", an unknown option and a missing argument are each refused.
TEST(CfgCli, RejectsCommandLinesThatDoNotFit) {
    const BadCase cases[] = {
        {{"--bogus"}, "", kDriverLongs, "--bogus"},
        {{"--bogus=1", "--quiet"}, "", kDriverLongs, "--bogus"},
        {{"--ver"}, "", {"verbose", "version"}, "--ver"},
        {{"--conf-file"}, "", kDriverLongs, "--conf-file"},
        {{"--log"}, "", kDriverLongs, "--log-file"},
        {{"--quiet=yes"}, "", kDriverLongs, "--quiet"},
        {{"--qu=yes"}, "", kDriverLongs, "--quiet"},
        {{"-z"}, "q", {}, "-z"},
        {{"-qz"}, "q", {}, "-z"},
        {{"x", "-c"}, "c:", {}, "-c"},
    };
    // A known good command line is set first, so each rejection can be shown to leave it in place.
    qvCfgData().add_cli({"--quiet"}, "", kDriverLongs);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            qvCfgData().add_cli(c.args, c.short_options, c.long_options);
            ADD_FAILURE() << "no error";
        } catch (const qvCfg2::CommandLineError& e) {
            EXPECT_EQ(e.option, c.option);
            EXPECT_NE(e.errmsg.find(c.option), std::string::npos) << e.errmsg;
        }
        // a rejected command line leaves the previous one in place
        EXPECT_EQ(cli("--quiet"), OptionValue(true));
    }
}

// "--ver" is an exact name and also a prefix of "verbose". The exact match wins instead of raising
// an ambiguity error.
TEST(CfgCli, ExactNameWinsOverLongerNames) {
    qvCfgData().add_cli({"--ver"}, "", {"ver", "verbose"});
    EXPECT_EQ(cli("--ver"), OptionValue(true));
    EXPECT_EQ(cli("--verbose"), std::nullopt);
}

}  // namespace
