// Runs that fail on the real server: each ends with status 1 and the message
// of the step that failed, never with the success line; what was built stays,
// and the next run with "drop target database" recovers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::Ini;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;

// Runs the query through the test cluster's psql, in the postgres database unless another is
// named, and answers its text output. Counts therefore compare as strings such as "1".
std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

bool database_exists(const std::string& name) {
    return sql("select count(*) from pg_database where datname = '" + name + "'") == "1";
}

// The failure's message, followed by the log file block, as the last lines.
::testing::AssertionResult failed_with(const RunResult& r, const std::string& message) {
    // For "Cannot bootstrap bundles." the output must end with that line, a blank line, the log
    // heading, a blank line, the indented log path and a last blank line. The status must also be
    // 1 and the success line absent.
    const std::string block =
        message + "\n\nPlease check the log file for details:\n\n  " + r.log_file + "\n\n";
    if (r.status != 1)
        return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.out;
    if (r.out.find(kSuccess) != std::string::npos)
        return ::testing::AssertionFailure() << "success line printed\n" << r.out;
    // The length test comes first because a block longer than the output would make the start
    // position wrap around, and compare would throw std::out_of_range.
    if (r.out.size() < block.size() ||
        r.out.compare(r.out.size() - block.size(), block.size(), block) != 0)
        return ::testing::AssertionFailure() << "does not end with [" << message << "]\n" << r.out;
    return ::testing::AssertionSuccess();
}

// Each test gets a fresh workspace and a database name of its own. run rewrites run.conf with the
// given settings and passes it as the only argument, so later runs in one test replace the earlier
// file.
class BootstrapFailures : public ::testing::Test {
  protected:
    RunResult run(const Ini& ini) {
        return qvtest::run_bootstrapper(ws_, {qvtest::conf_arg(ws_, "run.conf", ini)});
    }
    Workspace ws_;
    std::string db_ = qvtest::cluster().unique_name("qv_fail");
};

// A log that lost records (a full disk, here a file size limit) leaves a run
// that nobody can check: its last line says so in place of the success line.
TEST_F(BootstrapFailures, ALogThatLostRecordsIsTheLastLineNotSuccess) {
    // the log of a run outgrows 64 KiB long before its end; its DDL files do not
    auto r = qvtest::run_bootstrapper(
        ws_, {qvtest::conf_arg(ws_, "run.conf", qvtest::v13_config(ws_, db_))}, {}, 64 * 1024);
    // The database is still built, yet the status is 1. A lost log record turns the closing line
    // into the incomplete-log notice, and the write error, "File too large" from the size limit,
    // goes to stderr.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(r.has_line(kSuccess)) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("Done bootstrapping Quenvar database, but the log file is "
                        "incomplete: records could not be written to it.\n"))
        << r.out;
    EXPECT_NE(r.err.find("cannot write to log file [" + r.log_file + "]: File too large"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(database_exists(db_));
}

// good is copied before the schema list changes, so the recovery run below uses the unchanged
// configuration. ON_ERROR_STOP makes bad.sql stop at its first error.
TEST_F(BootstrapFailures, ScriptErrorFailsTheBundleAndTheNextRunRecovers) {
    ws_.write("sql/bad.sql", "\\set ON_ERROR_STOP 1\nselect * from no_such_table;\n");
    auto ini = qvtest::v13_config(ws_, db_);
    auto good = ini;
    ini.set("database db", "schema",
            std::vector<std::string>{"v13/owner/010-qv-structure.sql", "bad.sql"});
    auto r = run(ini);
    EXPECT_TRUE(failed_with(r, "Cannot bootstrap bundles."));
    EXPECT_NE(r.log.find("failed to import [" + ws_.sql_dir() + "/bad.sql]"), std::string::npos);
    // the failure record and its stack dump name the step that failed, not the helper
    const std::string origin = "/bootstrapper/bootstrap_bundles::bootstrap\\(\\) #";
    const std::size_t failure = r.log.find("): Cannot bootstrap bundle [core].\n");
    ASSERT_NE(failure, std::string::npos) << r.log;
    // Goes back to the start of the failure record's line; if it were the log's first line, rfind
    // would answer npos and the +1 would wrap to 0. head ends with the location's closing
    // parenthesis.
    const std::size_t line_start = r.log.rfind('\n', failure) + 1;
    const std::string head = r.log.substr(line_start, failure + 1 - line_start);
    // the source path's prefix is the compiler's business: absolute, or
    // relative to the build tree where ccache rewrote it
    EXPECT_THAT(head, testing::ContainsRegex("  ERROR     qv\\.bootstrapper \\([^ ]*" + origin));
    // From " (" on, head holds the source location. The stack-trace record after the failure must
    // repeat it exactly.
    const std::string where = head.substr(head.find(" ("));
    EXPECT_NE(r.log.find(where + ": stack trace follows:\n", failure), std::string::npos)
        << r.log.substr(failure);
    EXPECT_TRUE(database_exists(db_)) << "nothing is undone";

    // The unchanged settings drop the target the failed run left and build it again.
    auto again = run(good);
    EXPECT_EQ(again.status, 0) << again.out << again.log;
    EXPECT_TRUE(again.has_line("==> dropping pre-existing target database [" + db_ + "] ..."));
    EXPECT_TRUE(again.has_line(kSuccess));
}

// Work that a script or plug-in leaves in a transaction it never committed
// would be lost when the session ends: the run fails instead of succeeding.
TEST_F(BootstrapFailures, WorkLeftInAnUncommittedTransactionFailsTheRun) {
    // kept is created outside any transaction, so it is committed at once. lost lies inside a
    // begin the script never closes, so after the rollback only kept remains, which the count of 1
    // checks.
    ws_.write("sql/open.sql",
              "create table public.kept (a int);\nbegin;\ncreate table public.lost (a int);\n");
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("database db", "schema",
            std::vector<std::string>{"v13/owner/010-qv-structure.sql", "open.sql"});
    auto r = run(ini);
    EXPECT_TRUE(failed_with(r, "Cannot bootstrap bundles."));
    EXPECT_NE(r.log.find(ws_.sql_dir() +
                         "/open.sql:1: script ends inside the transaction begun here without "
                         "committing it, rolling it back"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("failed to import [" + ws_.sql_dir() + "/open.sql]"), std::string::npos);
    EXPECT_EQ(sql("select count(*) from pg_tables where tablename in ('kept', 'lost')", db_), "1");

    // The same rule for a plug-in: a transaction it leaves open fails the run through the
    // unhandled-exception path, not the bundle message.
    std::filesystem::copy_file(QV_BINARY_DIR "/tests/plugins/open_transaction.so",
                               ws_.plugin_dir() + "/open_transaction.so");
    ini = qvtest::v13_config(ws_, db_);
    ini.set("database db", "data import scripts", std::vector<std::string>{"open_transaction"})
        .set("database db", "script base directory", ws_.plugin_dir());
    r = run(ini);
    EXPECT_TRUE(failed_with(r, "Bootstrapping failed: unhandled exception occurred")) << r.log;
    EXPECT_NE(r.log.find("is inside a transaction that nobody committed"), std::string::npos)
        << r.log;
}

TEST_F(BootstrapFailures, ServerClosingTheConnectionMidImportFailsTheRun) {
    // The script makes the server end its own session, so the connection drops in the middle of
    // the import and the bundle fails.
    ws_.write("sql/kill.sql", "select pg_terminate_backend(pg_backend_pid());\n");
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("database db", "superuser schema",
            std::vector<std::string>{"v13/superuser/010-qv-base.sql", "kill.sql"});
    auto r = run(ini);
    EXPECT_TRUE(failed_with(r, "Cannot bootstrap bundles.")) << r.log;
}

// Each case changes a fresh v13 configuration for the same target name. outcome_line is what the
// failing step prints and message is the closing line. An empty outcome_line or log_fragment skips
// that check.
TEST_F(BootstrapFailures, EachFailingStepEndsTheRunWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(Ini&)> change;
        std::string outcome_line;  // printed by the failing step, or empty
        std::string message;
        std::string log_fragment = {};  // expected in the log, or empty
    };
    const std::vector<Case> cases = {
        {"server too old",
         [](Ini& i) { i.set("bundle core", "minimum postgresql version", "99.0"); }, "",
         "Cannot bootstrap bundles."},
        {"audit key missing", [](Ini& i) { i.erase("database db", "audit fields table"); }, "",
         "Cannot bootstrap audit trail."},
        {"nothing to notify about",
         [](Ini& i) {
             // Only the structure script stays and auditing is off, so the notification step has
             // nothing to work on.
             i.set("database db", "schema",
                   std::vector<std::string>{"v13/owner/010-qv-structure.sql"})
                 .set("database db", "audit disable", "1");
         },
         "", "Cannot bootstrap notification tables."},
        {"data import script missing",
         [&](Ini& i) {
             // The base directory ends in a slash, yet the logged path has a single slash before
             // the script name.
             i.set("database db", "data import scripts", std::vector<std::string>{"nope"})
                 .set("database db", "script base directory", ws_.plugin_dir() + "/");
         },
         "    ... failed (cannot load script [nope])",
         "Bootstrapping failed: unable to import data",
         "cannot load data set import script [" + ws_.plugin_dir() + "/nope]"},
        {"wrong target version", [](Ini& i) { i.set("database db", "target version", "v14"); },
         "    ... failed (hash mismatch)", "Bootstrapping failed: wrong result hash"},
        {"implausible answers",
         [](Ini& i) {
             // The entries come in pairs: a named query, then the query its answer must equal.
             // zero compares 0 with 0 and passes; one compares 0 with 1 and is reported as the
             // failing check.
             i.set("database db", "upgrade plausibility checks",
                   std::vector<std::string>{"zero::::select 0", "select 0", "one::::select 0",
                                            "select 1"});
         },
         "    ... failed (check [one])", "Bootstrapping failed: plausibility checks inconsistent"},
        {"query without rows",
         [](Ini& i) {
             // A check query that returns no row at all is reported as an SQL error, not as a
             // mismatch.
             i.set("database db", "upgrade plausibility checks",
                   std::vector<std::string>{"none::::select 1 where false", "select 1"});
         },
         "    ... failed (SQL error)", "Bootstrapping failed: plausibility checks inconsistent"},
        {"target version missing", [](Ini& i) { i.erase("database db", "target version"); }, "",
         "Bootstrapping failed: unhandled exception occurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ini = qvtest::v13_config(ws_, db_);
        c.change(ini);
        auto r = run(ini);
        EXPECT_TRUE(failed_with(r, c.message)) << r.log;
        if (!c.outcome_line.empty()) {
            EXPECT_TRUE(r.has_line(c.outcome_line)) << r.out;
        }
        if (!c.log_fragment.empty()) {
            EXPECT_NE(r.log.find(c.log_fragment), std::string::npos) << r.log;
        }
        // a generation that failed leaves no DDL file begun for it
        for (const auto& entry : std::filesystem::recursive_directory_iterator(ws_.tmp_dir()))
            EXPECT_NE(entry.path().extension(), ".sql") << entry.path();
    }
}

// A plug-in whose own initialisation throws: an error that no check before
// the changes can see, raised while the owner's session is open.
TEST_F(BootstrapFailures, UnexpectedErrorClosesTheOpenSessionFirst) {
    // failing_init throws during its own setup. Before the failure is reported, the open
    // connection must be closed and named by the steps that opened it.
    std::filesystem::copy_file(QV_BINARY_DIR "/tests/plugins/failing_init.so",
                               ws_.plugin_dir() + "/failing_init.so");
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("database db", "data import scripts", std::vector<std::string>{"failing_init"})
        .set("database db", "script base directory", ws_.plugin_dir());
    auto r = run(ini);
    EXPECT_TRUE(failed_with(r, "Bootstrapping failed: unhandled exception occurred"));
    EXPECT_TRUE(
        r.has_line("closing open connection from: "
                   "database: connect owner to new database via database: connect "
                   "superuser to new database"))
        << r.out;
    EXPECT_NE(r.log.find("unhandled exception caught"), std::string::npos);
}

TEST_F(BootstrapFailures, ExistingTargetIsNeitherDroppedNorUsedUnlessConfigured) {
    // The target already exists with a marker table, and reuse is refused. Both an explicit drop
    // setting of 0 and no drop setting must fail without dropping it, so the marker survives both
    // runs. nullptr stands for the erased key.
    sql("create database \"" + db_ + "\" template template1");
    sql("create table marker (x int)", db_);
    for (const char* drop : std::vector<const char*>{"0", nullptr}) {
        SCOPED_TRACE(drop ? drop : "absent");
        auto ini = qvtest::v13_config(ws_, db_);
        ini.set("database db", "use existing target database", "0");
        if (drop)
            ini.set("database db", "drop target database", drop);
        else
            ini.erase("database db", "drop target database");
        EXPECT_TRUE(failed_with(run(ini), "Cannot bootstrap bundles."));
        EXPECT_EQ(sql("select count(*) from pg_tables where tablename = 'marker'", db_), "1");
    }
}

// A bundle that the checks before changes cannot pass stops the run before
// the bundles before it change anything; one that fails later stops the
// bundles after it.
TEST_F(BootstrapFailures, LaterBundlesAreNotStartedAfterAFailedOne) {
    // broken names no database alias, which the checks before any change catch, so core never
    // starts and no database appears. The second run lets broken pass those checks but fail its
    // script: core stays installed, and never is not started.
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("installation", "bundles", std::vector<std::string>{"core", "broken", "never"})
        .set("bundle broken", "minimum postgresql version", "10.0")
        .set("bundle never", "database alias", "db");
    auto r = run(ini);
    EXPECT_TRUE(failed_with(r, "Cannot bootstrap bundles."));
    EXPECT_TRUE(r.has_line("    ... failed ([bundle broken] names no database alias)")) << r.out;
    EXPECT_FALSE(r.has_line("==> bootstrapping \"core\" ..."));
    EXPECT_FALSE(database_exists(db_)) << "nothing was built";

    ws_.write("sql/bad.sql", "\\set ON_ERROR_STOP 1\nselect * from no_such_table;\n");
    ini.set("bundle broken", "database alias", "db")
        .set("bundle broken", "schema base directory", ws_.sql_dir())
        .set("bundle broken", "schema", std::vector<std::string>{"bad.sql"})
        .set("bundle never", "minimum postgresql version", "10.0")
        .set("bundle never", "schema", std::vector<std::string>{});
    r = run(ini);
    EXPECT_TRUE(failed_with(r, "Cannot bootstrap bundles."));
    EXPECT_TRUE(r.has_line("==> bootstrapping \"core\" ..."));
    EXPECT_TRUE(r.has_line("==> bootstrapping \"broken\" ..."));
    EXPECT_FALSE(r.has_line("==> bootstrapping \"never\" ..."));
    EXPECT_EQ(sql("select count(*) from qv.schema_revision", db_) != "0", true)
        << "the first bundle stays installed";
}

// first.conf holds a complete configuration for the real target, and the top file lists it and
// then a missing file. The first is processed to the end, the missing one stops the aggregation,
// and the top file's own bundles never run.
TEST_F(BootstrapFailures, AggregationStopsAtAListedFileThatIsMissing) {
    auto first = ws_.write("first.conf", qvtest::v13_config(ws_, db_).text());
    Ini top = qvtest::v13_config(ws_, db_ + "_never");
    top.set("installation", "config files",
            std::vector<std::string>{first, ws_.path("missing.conf")});
    auto r = run(top);
    EXPECT_TRUE(failed_with(r, "Bundle list empty. Nothing to do here."));
    EXPECT_TRUE(database_exists(db_)) << "the first listed file was fully processed";
    EXPECT_FALSE(database_exists(db_ + "_never")) << "the initial file's own bundles are ignored";
    EXPECT_TRUE(r.has_line("==> upgrading reference data sets ..."));
}

}  // namespace
