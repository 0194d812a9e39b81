// Two bootstraps started at the same moment on one server: of the same
// target, and of two targets cloned from template1. Where their steps
// conflict one waits for the other; both succeed and the server ends with
// complete targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::RunResult;
using qvtest::Workspace;

const char* const kWaiting = "==> waiting for another bootstrap on this server ...";
using qvtest::kSuccess;

std::pair<RunResult, RunResult> run_both(const Workspace& ws, const std::string& conf_a,
                                         const std::string& conf_b) {
    auto a = std::async(std::launch::async, [&] { return qvtest::run_bootstrapper(ws, {conf_a}); });
    auto b = std::async(std::launch::async, [&] { return qvtest::run_bootstrapper(ws, {conf_b}); });
    return {a.get(), b.get()};
}

// The last steps of a bootstrap left their marks: the audit trail, the
// notification triggers and the schema version.
void expect_complete(const std::string& db) {
    const auto& c = qvtest::cluster();
    ASSERT_EQ(c.psql("select count(*) from pg_database where datname = '" + db + "'"), "1");
    EXPECT_EQ(c.psql("select count(*) from pg_tables where schemaname = 'audit' and tablename = "
                     "'log_identity'",
                     db),
              "1");
    EXPECT_EQ(c.psql("select count(*) from pg_trigger where tgname in ('zt_ins_identity', "
                     "'tr_identity_mod')",
                     db),
              "2");
    EXPECT_EQ(
        c.psql("select count(*) from pg_proc where proname = 'trf_announce_narrative_mod'", db),
        "1");
}

// Both runs create the same owner and groups, which neither finds yet, and
// each clones template1 while the other may be connected to it. Whether the
// two collide depends on timing, so three pairs run.
TEST(BootstrapConcurrency, TwoTargetsFromTemplate1BothSucceed) {
    Workspace ws;
    const auto& c = qvtest::cluster();
    for (int pair = 0; pair < 3; ++pair) {
        SCOPED_TRACE(pair);
        const std::string first = c.unique_name("qv_one"), second = c.unique_name("qv_two");
        const std::string owner = c.unique_name("qv-owner"), staff = c.unique_name("qv-staff");
        auto config = [&](const std::string& db) {
            auto ini = qvtest::v13_config(ws, db, owner);
            ini.set("Quenvar defaults", "groups", std::vector<std::string>{"qv-logins", staff});
            return ini;
        };
        auto [a, b] = run_both(ws, qvtest::conf_arg(ws, "one.conf", config(first)),
                               qvtest::conf_arg(ws, "two.conf", config(second)));
        EXPECT_EQ(a.status, 0) << a.out << a.log;
        EXPECT_EQ(b.status, 0) << b.out << b.log;
        expect_complete(first);
        expect_complete(second);
    }
    // neither left temporary files behind, nor took the other's
    EXPECT_TRUE(std::filesystem::is_empty(ws.tmp_dir()));
}

TEST(BootstrapConcurrency, TwoRunsOfOneTargetTakeTurns) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_same");
    const auto conf = qvtest::conf_arg(ws, "same.conf", qvtest::v13_config(ws, db));
    auto [a, b] = run_both(ws, conf, conf);
    EXPECT_EQ(a.status, 0) << a.out << a.log;
    EXPECT_EQ(b.status, 0) << b.out << b.log;
    EXPECT_TRUE(a.has_line(kSuccess) && b.has_line(kSuccess));
    EXPECT_NE(a.has_line(kWaiting), b.has_line(kWaiting)) << a.out << "\n----\n" << b.out;
    // the one that waited dropped the other's finished target and built it again
    const RunResult& second = a.has_line(kWaiting) ? a : b;
    EXPECT_TRUE(second.has_line("==> dropping pre-existing target database [" + db + "] ..."));
    expect_complete(db);
}

}  // namespace
