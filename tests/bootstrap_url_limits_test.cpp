// The limits on fetching scripts by URL, as [installation] sets them: the
// values accepted and refused, and a run that takes them or ends on a bad one.
#include "bootstrap_url_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "bootstrap_runner.h"

namespace {

using bootstrap_qv_db_system::apply_url_limit_options;
using bootstrap_qv_db_system::UrlLimitOptions;

TEST(UrlLimitOptions, ValuesInRangeAreTakenAndUnsetOnesKept) {
    qvPsql::UrlLimits limits;
    const qvPsql::UrlLimits defaults = limits;
    // The limits are filled from the options as text; " 7 " shows that blanks around a number are
    // accepted, and a max redirects of "0" shows that zero is allowed there. A std::nullopt return
    // means no error.
    ASSERT_EQ(apply_url_limit_options({.connect_timeout = " 7 ",
                                       .max_redirects = "0",
                                       .max_size = "1048576",
                                       .max_time = "90",
                                       .ca_file = "/etc/qv/ca.pem"},
                                      limits),
              std::nullopt);
    EXPECT_EQ(limits.connect_timeout_seconds, 7);
    EXPECT_EQ(limits.max_redirects, 0);
    EXPECT_EQ(limits.max_bytes, 1048576u);
    EXPECT_EQ(limits.total_timeout_seconds, 90);
    EXPECT_EQ(limits.ca_file, "/etc/qv/ca.pem");
    // No low speed options were given, so these two fields must still hold the values they had
    // before the call.
    EXPECT_EQ(limits.low_speed_bytes, defaults.low_speed_bytes);
    EXPECT_EQ(limits.low_speed_seconds, defaults.low_speed_seconds);
}

// Each case gives one value that is refused, and the returned message must quote both the value
// and the option's name. Zero is refused for the connect timeout and the max time but was accepted
// for max redirects in the test above. Too large a number, a word, a unit suffix, a negative count
// and the empty text are each refused.
TEST(UrlLimitOptions, ABadValueIsNamedAndChangesNothing) {
    struct Case {
        UrlLimitOptions options;
        const char* message;
    } cases[] = {
        {{.connect_timeout = "0"},
         "Invalid value [0] of option [url connect timeout] in [installation]."},
        {{.connect_timeout = "86401"},
         "Invalid value [86401] of option [url connect timeout] in [installation]."},
        {{.low_speed_limit = "fast"},
         "Invalid value [fast] of option [url low speed limit] in [installation]."},
        {{.low_speed_time = "30s"},
         "Invalid value [30s] of option [url low speed time] in [installation]."},
        {{.max_redirects = "-1"},
         "Invalid value [-1] of option [url max redirects] in [installation]."},
        {{.max_size = ""}, "Invalid value [] of option [url max size] in [installation]."},
        {{.max_time = "0"}, "Invalid value [0] of option [url max time] in [installation]."},
        {{.max_size = "99999999999999999999999"},
         "Invalid value [99999999999999999999999] of option [url max size] in [installation]."},
        // one good value before the bad one is not taken either
        {{.connect_timeout = "5", .max_redirects = "many"},
         "Invalid value [many] of option [url max redirects] in [installation]."},
    };
    // Each case gets fresh limits, so a value left behind by one case cannot hide a fault in the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        qvPsql::UrlLimits limits;
        const qvPsql::UrlLimits before = limits;
        EXPECT_EQ(apply_url_limit_options(c.options, limits),
                  std::optional<std::string>(c.message));
        // The last case gives a good connect timeout of "5" before the bad max redirects. Because
        // connect_timeout_seconds still equals its old value, the options are applied whole or not
        // at all.
        EXPECT_EQ(limits.connect_timeout_seconds, before.connect_timeout_seconds);
        EXPECT_EQ(limits.max_redirects, before.max_redirects);
        EXPECT_EQ(limits.max_bytes, before.max_bytes);
    }
}

// Three runs share one workspace, each with its own configuration file, so none of them sees
// another's options.
TEST(UrlLimitOptions, TheRunLogsTheLimitsItTakesAndEndsOnABadOne) {
    qvtest::Workspace ws;
    qvtest::Ini good;
    good.set("installation", "url max size", "4096");
    good.set("installation", "url max redirects", "2");
    good.set("installation", "max includes", "7");
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "good.conf", good)});
    // no bundles: the run ends there, after it took the limits
    EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here.")) << r.out;
    // Only max size and max redirects were set, so the other figures in this line are what the run
    // takes when those options are left out.
    EXPECT_NE(r.log.find("URL sources: connect within 30 s, at least 1024 bytes/s over 30 s, "
                         "at most 2 redirects and 4096 bytes, done within 600 s"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("; at most 7 includes"), std::string::npos) << r.log;

    // "64M" carries a unit suffix, and that is refused. This configuration names a bundle, so the
    // run would otherwise go on. The missing "You are about to install" line shows that the
    // refusal comes before that prompt.
    qvtest::Ini bad;
    bad.set("installation", "url max size", "64M");
    bad.set("installation", "bundles", std::vector<std::string>{"core"});
    r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "bad.conf", bad)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Invalid value [64M] of option [url max size] in [installation]."))
        << r.out;
    EXPECT_EQ(r.out.find("You are about to install"), std::string::npos) << r.out;

    // A max includes of zero is refused with the same message form as the URL limits.
    qvtest::Ini no_includes;
    no_includes.set("installation", "max includes", "0");
    no_includes.set("installation", "bundles", std::vector<std::string>{"core"});
    r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "includes.conf", no_includes)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Invalid value [0] of option [max includes] in [installation]."))
        << r.out;
}

}  // namespace
