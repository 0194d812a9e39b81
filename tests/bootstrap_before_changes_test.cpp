// Checks before changes: what can fail without changing the server is tried
// before the first change, so a run that fails leaves the old target as it
// was; --check runs the same checks and shows the plan. And the mark of an
// unfinished target: a run killed half-way leaves it, and a later upgrade
// refuses that target as its template.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::Ini;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;
const char* const kChecking = "==> checking before changing anything ...";

std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

bool database_exists(const std::string& name) {
    return sql("select count(*) from pg_database where datname = '" + name + "'") == "1";
}

// The unfinished mark's value, empty when the database has none.
std::string mark_of(const std::string& db) {
    return sql(
        "select coalesce(string_agg(c, ','), '') from pg_db_role_setting s join pg_database d "
        "on d.oid = s.setdatabase, unnest(s.setconfig) c where d.datname = '" +
        db + "' and c like 'qv.bootstrap_incomplete=%'");
}

std::vector<std::string> err_lines(const RunResult& r, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
}

using qvtest::server_state;

// One v13 database, built once, is the template of the upgrades here.
class BeforeChanges : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ws_ = new Workspace;
        v13_ = qvtest::cluster().unique_name("qv_v13");
        auto r = qvtest::run_bootstrapper(
            *ws_, {qvtest::conf_arg(*ws_, "v13.conf", qvtest::v13_config(*ws_, v13_))});
        ASSERT_EQ(r.status, 0) << r.out << r.log;
    }
    static void TearDownTestSuite() {
        delete ws_;
        ws_ = nullptr;
    }
    // An existing target of the upgrade, with a table that shows it survived.
    void SetUp() override {
        sql("create database \"" + target_ + "\" template template1");
        sql("create table survivor (x int)", target_);
    }
    bool target_survived() const {
        return database_exists(target_) &&
               sql("select count(*) from pg_tables where tablename = 'survivor'", target_) == "1";
    }
    RunResult run(const Ini& ini, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), qvtest::conf_arg(*ws_, "run.conf", ini));
        return qvtest::run_bootstrapper(*ws_, extra);
    }
    Ini upgrade() const { return qvtest::v14_config(*ws_, v13_, target_); }

    static Workspace* ws_;
    static std::string v13_;
    std::string target_ = qvtest::cluster().unique_name("qv_v14");
};
Workspace* BeforeChanges::ws_ = nullptr;
std::string BeforeChanges::v13_;

TEST_F(BeforeChanges, ACompleteRunLeavesNoMark) {
    EXPECT_EQ(mark_of(v13_), "");
    auto r = run(upgrade());
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(r.has_line(kChecking));
    EXPECT_EQ(mark_of(target_), "");
    EXPECT_NE(r.log.find("is complete: its unfinished mark is removed"), std::string::npos);
}

// A run's own targets are unfinished until its end, but not refused: an
// upgrade in a later configuration file of the run takes the target an
// earlier one built, and the end of the run removes both marks.
TEST_F(BeforeChanges, ALaterFileOfTheRunBuildsOnATargetOfAnEarlierOne) {
    const std::string base = qvtest::cluster().unique_name("qv_base");
    const auto first = ws_->write("first.conf", qvtest::v13_config(*ws_, base).text());
    const auto second = ws_->write("second.conf", qvtest::v14_config(*ws_, base, target_).text());
    Ini top;
    top.set("installation", "config files", std::vector<std::string>{first, second});
    auto r = run(top);
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    EXPECT_EQ(mark_of(base), "");
    EXPECT_EQ(mark_of(target_), "");
}

// Each fault is found before anything changes: the old target survives,
// no role is created, and the run ends with the message the step it guards
// ends with, the fault on the console and as the cause.
TEST_F(BeforeChanges, AFaultFoundFirstLeavesTheOldTargetAndTheServerAsTheyWere) {
    const auto& c = qvtest::cluster();
    ws_->write("sql/secret.sql", "select 1;\n", 0600);
    // a data file that an included script loads
    ws_->write("sql/load.sql", "\\i data/copy.sql\n");
    ws_->write("sql/data/copy.sql", "\\copy ref.x (a) from 'nope.tsv' with (format text)\n");
    struct Case {
        const char* name;
        std::function<void(Ini&)> change;
        std::string message;
        std::string problem;  // in the "    ... failed (...)" line and the cause
    };
    const std::vector<Case> cases = {
        {"wrong password",
         [&](Ini& i) {
             i.set("server test", "name", "127.0.0.1")
                 .set("user postgres", "password", "Wrong-" + c.unique_name("pw"));
         },
         "Cannot bootstrap bundles.", "password authentication failed for user \"postgres\""},
        {"missing script",
         [](Ini& i) {
             i.set("database db", "schema", std::vector<std::string>{"v14/owner/nope.sql"});
         },
         "Cannot bootstrap bundles.",
         "cannot open file [" + ws_->sql_dir() +
             "/v14/owner/nope.sql]: No such file or directory (running as [postgres])"},
        {"script only root may read",
         [](Ini& i) { i.set("database db", "schema", std::vector<std::string>{"secret.sql"}); },
         "Cannot bootstrap bundles.",
         "cannot open file [" + ws_->sql_dir() +
             "/secret.sql]: Permission denied (running as [postgres])"},
        {"data file of an included script",
         [](Ini& i) { i.set("database db", "schema", std::vector<std::string>{"load.sql"}); },
         "Cannot bootstrap bundles.",
         "cannot open data file [" + ws_->sql_dir() + "/data/nope.tsv] of [" + ws_->sql_dir() +
             "/data/copy.sql]: No such file or directory (running as [postgres])"},
        {"misspelled database group", [](Ini& i) { i.set("bundle core", "database alias", "dbx"); },
         "Cannot bootstrap bundles.",
         "there is no group [database dbx]; the database groups are [database db]"},
        {"template of another version",
         [](Ini& i) { i.set("database db", "template version", "v14"); },
         "Cannot bootstrap bundles.", "is not of schema version [v14]: its hash is ["},
        {"server too old",
         [](Ini& i) { i.set("bundle core", "minimum postgresql version", "99.0"); },
         "Cannot bootstrap bundles.", "[bundle core] needs PostgreSQL 99.0 or later"},
        {"minimum version no number",
         [](Ini& i) { i.set("bundle core", "minimum postgresql version", "ten"); },
         "Bootstrapping failed: unhandled exception occurred",
         "[bundle core] minimum postgresql version: [ten] is not a decimal number"},
        {"drop flag no integer",
         [](Ini& i) { i.set("database db", "drop target database", "yes"); },
         "Cannot bootstrap bundles.",
         "[database db] drop target database: [yes] is not an integer"},
        {"unknown target version", [](Ini& i) { i.set("database db", "target version", "v99"); },
         "Bootstrapping failed: unhandled exception occurred",
         "[database db] target version: [v99] is no known schema version"},
        {"odd plausibility list",
         [](Ini& i) {
             i.set("database db", "upgrade plausibility checks",
                   std::vector<std::string>{"one::::select 1"});
         },
         "Bootstrapping failed: plausibility checks inconsistent", "an odd number of queries"},
        {"audit key missing", [](Ini& i) { i.erase("database db", "audit fields table"); },
         "Cannot bootstrap audit trail.", "[database db] names no audit fields table"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ini = upgrade();
        const std::string owner = c.unique_name("qv-owner");
        ini.set("user owner", "name", owner);
        k.change(ini);
        const std::string before = server_state();
        auto r = run(ini);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has_line(k.message)) << r.out;
        EXPECT_FALSE(r.has_line("==> dropping pre-existing target database [" + target_ + "] ..."));
        EXPECT_NE(r.out.find("    ... failed ("), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(k.problem), std::string::npos) << r.out;
        const auto cause = err_lines(r, "cause: checks before changes: ");
        ASSERT_EQ(cause.size(), 1u) << r.err;
        EXPECT_NE(cause[0].find(k.problem), std::string::npos) << cause[0];
        EXPECT_TRUE(target_survived());
        EXPECT_EQ(server_state(), before) << "nothing on the server changed";
    }
}

// The template in use by another session: before, the old target was
// dropped and then the clone failed, leaving no target at all.
TEST_F(BeforeChanges, ABusyTemplateFailsTheRunBeforeTheOldTargetIsDropped) {
    const auto& c = qvtest::cluster();
    std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(c.conninfo(v13_).c_str()),
                                                       &PQfinish);
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
    auto r = run(upgrade());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Cannot bootstrap bundles."));
    EXPECT_TRUE(r.has_line("    ... failed (template database [" + v13_ +
                           "] is in use by 1 other session(s): it cannot be cloned)"))
        << r.out;
    EXPECT_TRUE(target_survived());
    other.reset();
    auto again = run(upgrade());
    EXPECT_EQ(again.status, 0) << again.out << again.log;
}

TEST_F(BeforeChanges, CheckShowsThePlanAndChangesNothing) {
    const std::string owner = qvtest::cluster().unique_name("qv-owner");
    auto ini = upgrade();
    ini.set("user owner", "name", owner);
    const std::string before = server_state();
    auto r = run(ini, {"--check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << r.log;
    const std::string expected =
        kChecking + std::string("\n") + "    database \"db\" [" + target_ +
        "] on server \"test\" (localhost, port " + std::to_string(qvtest::cluster().port) + "):\n" +
        "        template [" + v13_ + "]: schema version v13, complete\n" + "        target [" +
        target_ + "]: exists, no Quenvar schema, complete: will be DROPPED, then cloned from [" +
        v13_ + "]\n" + "        owner: will be created\n" + "    ... passed\n" +
        "All checks passed: nothing was changed.\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("==> bootstrapping"), std::string::npos);
    EXPECT_EQ(server_state(), before);
    EXPECT_TRUE(target_survived());

    // a failed check: status 1, every problem shown, still nothing changed
    ini.set("database db", "schema", std::vector<std::string>{"nope-1.sql", "nope-2.sql"});
    r = run(ini, {"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Checks failed: nothing was changed.")) << r.out;
    for (const char* file : {"nope-1.sql", "nope-2.sql"})
        EXPECT_TRUE(r.has_line("    ... failed (cannot open file [" + ws_->sql_dir() + "/" + file +
                               "]: No such file or directory (running as [postgres]))"))
            << r.out;
    EXPECT_EQ(server_state(), before);
}

// Killed while its scripts run, a run leaves its target marked; --check shows
// the mark, and an upgrade refuses that target as its template before it
// drops its own old target.
TEST_F(BeforeChanges, ARunKilledHalfWayLeavesATargetThatNoUpgradeTakesAsTemplate) {
    const std::string killed = qvtest::cluster().unique_name("qv_killed");
    ws_->write("sql/slow.sql", "select pg_sleep(600);\n");
    auto v13 = qvtest::v13_config(*ws_, killed);
    v13.set("database db", "schema",
            std::vector<std::string>{"v13/owner/010-qv-structure.sql", "slow.sql"});
    {
        qvtest::BackgroundRun background(*ws_, {qvtest::conf_arg(*ws_, "killed.conf", v13)});
        ASSERT_TRUE(qvtest::cluster().statement_running("pg_sleep\\(600\\)"));
        ::kill(background.pid(), SIGKILL);
        background.finish();
    }
    // the server notices the lost client only when it next talks to it
    sql("select pg_terminate_backend(pid) from pg_stat_activity where query like "
        "'%pg_sleep(600)%' and pid <> pg_backend_pid()");
    ASSERT_TRUE(database_exists(killed));
    EXPECT_NE(mark_of(killed), "") << "the server kept the mark";

    auto ini = qvtest::v14_config(*ws_, killed, target_);
    ini.erase("database db", "template version");
    auto check = run(ini, {"--check"});
    EXPECT_EQ(check.status, 1);
    const std::size_t line = check.out.find("        template [" + killed + "]: ");
    ASSERT_NE(line, std::string::npos) << check.out;
    EXPECT_NE(
        check.out.substr(line, check.out.find('\n', line) - line).find("INCOMPLETE (marked since "),
        std::string::npos)
        << check.out;

    const std::string refusal = "template database [" + killed +
                                "] was left incomplete by an earlier bootstrap: rebuild it";
    // a directory of the service account's own, where the run may write
    const std::string report_dir = ws_->path("reports");
    std::filesystem::create_directory(report_dir);
    if (const passwd* pw = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr) {
        ASSERT_EQ(::chown(report_dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    const std::string report_file = report_dir + "/killed-report.json";
    ini.set("installation", "run report", report_file);
    auto r = run(ini);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Cannot bootstrap bundles."));
    EXPECT_TRUE(r.has_line("    ... failed (" + refusal + ")")) << r.out;
    EXPECT_EQ(err_lines(r, "cause: "),
              std::vector<std::string>{"cause: checks before changes: " + refusal +
                                       " (running as [postgres])"});
    EXPECT_NE(r.log.find(refusal), std::string::npos);
    std::ifstream in(report_file);
    const auto report = nlohmann::json::parse(in);
    EXPECT_EQ(report["steps"][0]["step"], "checks");
    EXPECT_EQ(report["steps"][0]["message"], refusal);
    EXPECT_TRUE(target_survived());
}

}  // namespace
