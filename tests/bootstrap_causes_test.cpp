// What a failed run says on the console beyond its message: one line on
// standard error with the step that failed and why, as the server, the
// file system or the configuration put it; and warnings for options that no
// part of the program reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bootstrap_options.h"
#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::Ini;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;

// The lines of standard error that begin with prefix.
std::vector<std::string> err_lines(const RunResult& r, const std::string& prefix) {
    // Splits standard error at each newline; a last line without a newline still counts, since end
    // falls back to the size, and an empty err gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.err.size()) {
        std::size_t end = r.err.find('\n', start);
        if (end == std::string::npos) end = r.err.size();
        const std::string line = r.err.substr(start, end - start);
        if (line.starts_with(prefix)) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Each test gets its own Workspace and its own database name, which every case in that test's loop
// shares.
class ConsoleCause : public ::testing::Test {
  protected:
    // The configuration is written under the name conf in the workspace, and its argument is the
    // only one the bootstrapper gets.
    RunResult run(const Ini& ini, const std::string& conf = "run.conf") {
        return qvtest::run_bootstrapper(ws_, {qvtest::conf_arg(ws_, conf, ini)});
    }
    Workspace ws_;
    std::string db_ = qvtest::cluster().unique_name("qv_cause");
};

// Each failure keeps the message it always had on standard output and adds
// exactly one cause line on standard error.
TEST_F(ConsoleCause, EachFailureNamesItsStepAndCause) {
    // Taken by reference so the password case can ask the cluster for a unique name.
    const auto& c = qvtest::cluster();
    struct Case {
        const char* name;
        std::function<void(Ini&)> change;
        std::string message;
        // Each part must occur somewhere in the single cause line, in any order, so causes with
        // server-given detail can be matched in pieces.
        std::vector<std::string> cause_parts;  // all found in the one cause line
    };
    const std::vector<Case> cases = {
        {"wrong password",
         [&](Ini& i) {
             // The password is prefixed with "Wrong-" and made unique, so it cannot match the real
             // one.
             i.set("server test", "name", "127.0.0.1")
                 .set("user postgres", "password", "Wrong-" + c.unique_name("pw"));
         },
         "Cannot bootstrap bundles.",
         {"cause: checks before changes: cannot connect to database [postgres] on server [test] "
          "as [postgres]: ",
          "password authentication failed for user \"postgres\"", "(running as [postgres])"}},
        {"script error",
         [&](Ini& i) {
             // Written only when this case runs; ON_ERROR_STOP makes psql stop at the missing
             // table, so the schema scripts step fails with the server's error.
             ws_.write("sql/bad.sql", "\\set ON_ERROR_STOP 1\nselect * from no_such_table;\n");
             i.set("database db", "schema", std::vector<std::string>{"bad.sql"});
         },
         "Cannot bootstrap bundles.",
         {"cause: database [db], schema scripts: ", "relation \"no_such_table\" does not exist"}},
        {"database alias without its group",
         [](Ini& i) { i.set("bundle core", "database alias", "dbx"); },
         "Cannot bootstrap bundles.",
         {"cause: checks before changes: there is no group [database dbx]; the database groups "
          "are [database db]"}},
        {"bundle without its group",
         [](Ini& i) { i.set("installation", "bundles", std::vector<std::string>{"cor"}); },
         "Cannot bootstrap bundles.",
         {"cause: checks before changes: there is no group [bundle cor]; the bundle groups are "
          "[bundle core]"}},
        {"template without the schema",
         [](Ini& i) { i.set("database db", "template version", "v14"); },
         "Cannot bootstrap bundles.",
         {"cause: checks before changes: cannot check the schema of template database "
          "[template1]: ",
          "schema \"qv\" does not exist"}},
        {"wrong target version",
         [](Ini& i) { i.set("database db", "target version", "v14"); },
         "Bootstrapping failed: wrong result hash",
         {"cause: database [" + db_ + "], result hash: hash mismatch (running as [postgres])"}},
    };
    // Each case starts from a fresh v13 configuration, so one case's change never carries into the
    // next.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ini = qvtest::v13_config(ws_, db_);
        k.change(ini);
        auto r = run(ini);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has_line(k.message)) << r.out;
        const auto causes = err_lines(r, "cause: ");
        // An ASSERT here ends the whole test at the first case that does not print exactly one
        // cause line, because causes[0] is read next.
        ASSERT_EQ(causes.size(), 1u) << r.err;
        for (const auto& part : k.cause_parts)
            EXPECT_NE(causes[0].find(part), std::string::npos) << causes[0];
        // The cause line must also appear, character for character, somewhere in the log.
        EXPECT_NE(r.log.find(causes[0]), std::string::npos) << "the log has it too";
    }
}

// Covers a file that cannot be parsed, one that is missing, one that lists no bundles and one the
// service account cannot read; only the parse error ends in an unhandled exception.
TEST_F(ConsoleCause, ConfigurationFilesThatCannotBeUsedAreNamed) {
    // a line without separator, after a list whose lines do count
    const std::string broken = ws_.write("broken.conf",
                                         "[installation]\nbundles = $bundles$\ncore\n$bundles$\n"
                                         "\n[database db]\nname qv\n");
    // The expected line number counts every line, list lines included: [installation] is 1, the
    // three list lines are 2 to 4, the blank line is 5, [database db] is 6, and "name qv" is 7.
    auto r = qvtest::run_bootstrapper(ws_, {"--conf-file=" + broken});
    EXPECT_TRUE(r.has_line("Bootstrapping failed: unhandled exception occurred"));
    EXPECT_EQ(err_lines(r, "cause: "),
              std::vector<std::string>{"cause: configuration file [" + broken +
                                       "], line 7: missing name/value separator (= or :)"});

    // The missing file is never written; it does not raise an exception, the run just finds no
    // bundles and names the file as the cause.
    const std::string missing = ws_.path("missing.conf");
    r = qvtest::run_bootstrapper(ws_, {"--conf-file=" + missing});
    EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here."));
    EXPECT_EQ(err_lines(r, "cause: "),
              std::vector<std::string>{"cause: configuration file [" + missing + "] is missing"});

    // a file without bundles; a file that only root may read, listed after
    // one with an empty bundle list: read after the switch
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    // Parses without trouble but has no bundles key, so the cause says it lists no bundles.
    const std::string no_bundles =
        ws_.write("no-bundles.conf", "[installation]\ninteractive = no\n");
    Ini empty_list;
    empty_list.set("installation", "bundles", std::vector<std::string>{});
    const std::string first = ws_.write("first.conf", empty_list.text());
    // Mode 0600 on a file created by root: the run reads it as postgres, as the expected cause
    // says, and is refused.
    const std::string secret = ws_.write("secret.conf", "[installation]\n", 0600);
    // Each pair holds the files listed in one top-level configuration and the one cause line that
    // run must print.
    for (const auto& [files, cause] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{no_bundles},
              "configuration file [" + no_bundles + "] lists no bundles in [installation]"},
             {{first, secret},
              "configuration file [" + secret +
                  "] cannot be read: Permission denied (running as [postgres])"}}) {
        // The top-level file only lists the others under config files; reading them is what fails.
        Ini top;
        top.set("installation", "config files", files);
        r = run(top, "top.conf");
        EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here."));
        EXPECT_EQ(err_lines(r, "cause: "), std::vector<std::string>{"cause: " + cause});
    }
}

// Calls the warning function directly: it returns the warning text, or nothing when the option is
// known, when the group is one the program does not read, or when the group is a kind with no
// alias.
TEST(UnknownOptions, TheClosestKnownNameIsSuggestedWhenNearEnough) {
    using bootstrap_qv_db_system::unknown_option_warning;
    struct Case {
        const char* group;
        const char* option;
        std::optional<std::string> warning;
    };
    // A near miss gets a suggestion: "target versoin" swaps two letters of "target version" and
    // "bundle" lacks one letter of "bundles", while "colour of the sky" is close to no option and
    // gets only the warning.
    const Case cases[] = {
        {"database site", "target versoin",
         "unknown option [target versoin] in [database site]; did you mean [target version]?"},
        {"database site", "drop target databse",
         "unknown option [drop target databse] in [database site]; did you mean [drop target "
         "database]?"},
        {"installation", "bundle",
         "unknown option [bundle] in [installation]; did you mean [bundles]?"},
        {"user postgres", "passwd",
         "unknown option [passwd] in [user postgres]; did you mean [password]?"},
        {"server local", "colour of the sky",
         "unknown option [colour of the sky] in [server local]"},
        {"database site", "target version", std::nullopt},
        {"Quenvar defaults", "groups", std::nullopt},
        // groups the program never reads, or a kind without an alias
        {"my notes", "anything", std::nullopt},
        {"database", "name", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " / " + c.option);
        EXPECT_EQ(unknown_option_warning(c.group, c.option), c.warning);
    }
}

// Misspelled options are warned about but not fatal; the run still succeeds.
TEST_F(ConsoleCause, UnknownOptionsAreWarnedAboutAndTheRunGoesOn) {
    auto ini = qvtest::v13_config(ws_, db_);
    // The unread group notes gets no warning, so exactly two are expected.
    ini.set("database db", "target versoin", "v13")
        .set("installation", "intractive", "no")
        .set("notes", "whatever", "1");
    auto r = run(ini);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has_line(kSuccess));
    // The order checked is the database warning first, then the installation one.
    EXPECT_EQ(err_lines(r, "WARNING: "),
              (std::vector<std::string>{
                  "WARNING: unknown option [target versoin] in [database db]; did you mean "
                  "[target version]?",
                  "WARNING: unknown option [intractive] in [installation]; did you mean "
                  "[interactive]?"}));
    // The log keeps the warning text too, without the WARNING: prefix.
    EXPECT_NE(r.log.find("unknown option [target versoin] in [database db]; did you mean "
                         "[target version]?"),
              std::string::npos);
    // A successful run prints no cause line, even though it printed warnings.
    EXPECT_TRUE(err_lines(r, "cause: ").empty()) << "no cause after success";
}

}  // namespace
