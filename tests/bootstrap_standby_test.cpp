// Standby servers, against a real primary and a real streaming standby of it:
// a standby is refused before anything changes, the listed standbys are
// checked before the first change, the run waits until the standbys have
// replayed its work and proves the new database there, and a standby that
// stays behind fails the run with its lag while the primary keeps its work.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_runner.h"
#include "bootstrap_standbys.h"
#include "pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvtest::Ini;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;

std::string primary_sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

std::string v14_hash_on(const qvtest::Cluster& c, const std::string& db) {
    return c.psql("select md5(qv.concat_table_structure(14))", db);
}

TEST(StandbyHelpers, WalPositionsAndApplicationNamesAreRead) {
    using bootstrap_qv_db_system::application_name_of;
    using bootstrap_qv_db_system::parse_lsn;
    EXPECT_EQ(parse_lsn("0/3000000"), 0x3000000u);
    EXPECT_EQ(parse_lsn("16/B374D848"), (0x16ull << 32) | 0xB374D848u);
    for (const char* bad : {"", "3000000", "/1", "1/", "x/1", "1/123456789"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_lsn(bad), std::nullopt);
    }
    EXPECT_EQ(application_name_of("user=postgres dbname=replication host=/tmp port=5432 "
                                  "fallback_application_name=walreceiver sslmode=prefer"),
              "walreceiver");
    // an explicit name wins over the fallback, and may be quoted
    EXPECT_EQ(application_name_of("fallback_application_name=walreceiver "
                                  "application_name='ward 2 \\'east\\'' port=5432"),
              "ward 2 'east'");
    EXPECT_EQ(application_name_of("host=/tmp port=5432"), std::nullopt);
}

// One v13 database is the template of the upgrades here; the standby is a
// base backup of the test cluster, streaming from it.
class Standbys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ws_ = new Workspace;
        if (!qvtest::Standby::basebackup_program()) return;  // each test skips
        standby_ = new qvtest::Standby;
        v13_ = qvtest::cluster().unique_name("qv_v13");
        auto r = qvtest::run_bootstrapper(
            *ws_, {qvtest::conf_arg(*ws_, "v13.conf", qvtest::v13_config(*ws_, v13_))});
        ASSERT_EQ(r.status, 0) << r.out << r.log;
    }
    static void TearDownTestSuite() {
        delete standby_;
        standby_ = nullptr;
        delete ws_;
        ws_ = nullptr;
    }
    void SetUp() override {
        if (!standby_)
            GTEST_SKIP() << "no pg_basebackup can copy PostgreSQL "
                         << qvtest::cluster().server_major;
        fs::create_directories(ws_->path("reports"));
        if (passwd* pw = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr) {
            ASSERT_EQ(::chown(ws_->path("reports").c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        fs::remove(report_file_);
    }

    const qvtest::Cluster& standby() const { return standby_->cluster(); }

    // The upgrade of the v13 database to target_, with the standby listed.
    Ini upgrade(const std::string& wait = "60") const {
        Ini ini = qvtest::v14_config(*ws_, v13_, target_);
        ini.set("installation", "run report", report_file_)
            .set("server test", "standby servers", std::vector<std::string>{"replica"})
            .set("server test", "standby wait", wait)
            .set("server replica", "name", standby().host)
            .set("server replica", "port", std::to_string(standby().port))
            .set("server replica", "template database", "postgres")
            .set("server replica", "super user alias", "postgres");
        return ini;
    }
    RunResult run(const Ini& ini, std::vector<std::string> extra = {},
                  const std::map<std::string, std::string>& env = {}) {
        extra.insert(extra.begin(), qvtest::conf_arg(*ws_, "run.conf", ini));
        return qvtest::run_bootstrapper(*ws_, extra, env);
    }
    json report() const {
        std::ifstream in(report_file_);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }
    // An existing target with a table that shows whether it survived.
    void make_old_target() const {
        primary_sql("create database \"" + target_ + "\" template template1");
        primary_sql("create table survivor (x int)", target_);
    }
    bool old_target_survived() const {
        return primary_sql("select count(*) from pg_tables where tablename = 'survivor'",
                           target_) == "1";
    }

    static Workspace* ws_;
    static qvtest::Standby* standby_;
    static std::string v13_;
    std::string target_ = qvtest::cluster().unique_name("qv_v14");
    std::string report_file_ = ws_->path("reports/report.json");
};
Workspace* Standbys::ws_ = nullptr;
qvtest::Standby* Standbys::standby_ = nullptr;
std::string Standbys::v13_;

TEST_F(Standbys, TheStandbyReplaysTheUpgradeAndHoldsTheSameSchema) {
    // the plan names the standby and how it streams
    auto check = run(upgrade(), {"--check"});
    ASSERT_EQ(check.status, 0) << check.out << check.log;
    EXPECT_TRUE(check.has_line("        standby \"replica\" (" + standby().host + ":" +
                               std::to_string(standby().port) +
                               "): in recovery, streaming from this server as [walreceiver]"))
        << check.out;

    auto r = run(upgrade());
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    EXPECT_TRUE(r.has_line("==> waiting for 1 standby server(s) to replay ...")) << r.out;
    EXPECT_TRUE(r.has_line("==> proving database [" + target_ + "] on 1 standby server(s) ..."))
        << r.out;
    EXPECT_TRUE(r.has_line(kSuccess));

    const std::string primary_hash = v14_hash_on(qvtest::cluster(), target_);
    EXPECT_EQ(v14_hash_on(standby(), target_), primary_hash);
    const json rep = report();
    ASSERT_EQ(rep["standbys"].size(), 1u) << rep.dump(2);
    const json s = rep["standbys"][0];
    EXPECT_EQ(s["alias"], "replica");
    EXPECT_EQ(s["host"], standby().host);
    EXPECT_EQ(s["port"], std::to_string(standby().port));
    EXPECT_EQ(s["primary"], "test");
    EXPECT_EQ(s["listed"], true);
    EXPECT_EQ(s["replayed"], true);
    EXPECT_EQ(s["replay_lag_bytes"], 0);
    EXPECT_LT(s["seconds_waited"].get<double>(), 60.0);
    EXPECT_EQ(s["database"], target_);
    EXPECT_EQ(s["schema_hash"], primary_hash);
    EXPECT_EQ(s["matched"], true);
    // the standby's sessions are the run's own and closed: none is left
    EXPECT_EQ(r.log.find("open connection detected: standby"), std::string::npos);
}

// A standby that nobody listed is found streaming from the primary: reported
// and waited for, but there is nothing to prove it by.
TEST_F(Standbys, AnUnlistedStandbyIsReportedAndWaitedFor) {
    Ini ini = upgrade();
    ini.erase("server test", "standby servers");
    auto r = run(ini);
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    EXPECT_TRUE(r.has_line("==> waiting for 1 standby server(s) to replay ...")) << r.out;
    const json rep = report();
    ASSERT_EQ(rep["standbys"].size(), 1u) << rep.dump(2);
    EXPECT_EQ(rep["standbys"][0]["alias"], "walreceiver");
    EXPECT_EQ(rep["standbys"][0]["listed"], false);
    EXPECT_EQ(rep["standbys"][0]["replayed"], true);
    EXPECT_EQ(rep["standbys"][0]["matched"], nullptr);
    EXPECT_EQ(v14_hash_on(standby(), target_), v14_hash_on(qvtest::cluster(), target_));
}

// Pointed at the standby, a run and a check end before anything is done, with
// the same message on the console, in the log and in the report.
TEST_F(Standbys, AStandbyIsRefusedBeforeAnyChange) {
    const std::string message = "server [test] (localhost:" + std::to_string(standby().port) +
                                ") is a standby in recovery: bootstrap the primary";
    const std::map<std::string, std::string> at_standby = {
        {"PGHOST", standby().host}, {"QV_DB_PORT", std::to_string(standby().port)}};
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "a run");
        const std::string before = qvtest::server_state();
        auto r = run(
            qvtest::v14_config(*ws_, v13_, target_).set("installation", "run report", report_file_),
            check ? std::vector<std::string>{"--check"} : std::vector<std::string>{}, at_standby);
        EXPECT_EQ(r.status, 1) << r.out << r.log;
        EXPECT_TRUE(r.has_line("    ... failed (" + message + ")")) << r.out;
        EXPECT_NE(r.log.find(message), std::string::npos);
        EXPECT_EQ(r.log.find("==> bootstrapping"), std::string::npos);
        EXPECT_EQ(r.out.find("==> bootstrapping"), std::string::npos);
        EXPECT_EQ(qvtest::server_state(), before);
        if (!check) {
            EXPECT_TRUE(r.has_line(message)) << r.out;
            EXPECT_EQ(report()["message"], message);
        }
    }
}

// Each fault of a listed standby ends the run before its first change: the
// old target survives and the primary is as it was.
TEST_F(Standbys, AListedStandbyThatCannotServeEndsTheRunBeforeItsFirstChange) {
    const std::string standby_where = standby().host + ":" + std::to_string(standby().port);
    const std::string primary_where =
        qvtest::cluster().host + ":" + std::to_string(qvtest::cluster().port);
    struct Case {
        const char* name;
        std::function<void(Ini&)> change;
        std::string message;
        bool stop_standby = false;
    };
    const std::vector<Case> cases = {
        {"stopped", [](Ini&) {},
         "standby server [replica] (" + standby_where + ") does not answer: ", true},
        {"the primary itself",
         [&](Ini& i) {
             i.set("server replica", "name", qvtest::cluster().host)
                 .set("server replica", "port", std::to_string(qvtest::cluster().port));
         },
         "standby server [replica] (" + primary_where +
             ") is not in recovery: it is no standby of server [test]"},
        {"no such group",
         [](Ini& i) {
             i.set("server test", "standby servers", std::vector<std::string>{"replica2"});
         },
         "there is no group [server replica2]; the server groups are [server replica], [server "
         "test]"},
        {"a wait that is no number of seconds",
         [](Ini& i) { i.set("server test", "standby wait", "-1"); },
         "[server test] standby wait: [-1] is not a number of seconds from 0 to 86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_old_target();
        const std::string before = qvtest::server_state();
        Ini ini = upgrade();
        c.change(ini);
        if (c.stop_standby) standby_->stop();
        auto r = run(ini);
        if (c.stop_standby) standby_->start();
        EXPECT_EQ(r.status, 1) << r.out << r.log;
        EXPECT_NE(r.out.find("    ... failed (" + c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n" + c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("==> bootstrapping"), std::string::npos) << r.out;
        EXPECT_TRUE(old_target_survived());
        EXPECT_EQ(qvtest::server_state(), before);
        primary_sql("drop database \"" + target_ + "\"");
    }
}

// A standby that does not replay makes the run fail once the wait is over,
// naming its lag; the primary's new database is complete and stays.
TEST_F(Standbys, APausedStandbyFailsTheRunAfterTheWaitWithItsLag) {
    standby().psql("select pg_wal_replay_pause()");
    struct Resume {
        const qvtest::Cluster& c;
        ~Resume() { c.psql("select pg_wal_replay_resume()"); }
    } resume{standby()};
    const auto start = std::chrono::steady_clock::now();
    auto r = run(upgrade("2"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    const std::regex failed(
        "standby \\[replica\\] has not replayed the new database within 2 seconds \\(lag: "
        "([1-9][0-9]*) bytes\\)");
    std::smatch lag;
    ASSERT_TRUE(std::regex_search(r.out, lag, failed)) << r.out;
    EXPECT_TRUE(r.has_line(lag[0].str())) << r.out;  // the run's message
    EXPECT_FALSE(r.has_line(kSuccess));
    EXPECT_GE(took, std::chrono::seconds(2));

    const json rep = report();
    EXPECT_EQ(rep["outcome"], "failed");
    ASSERT_EQ(rep["standbys"].size(), 1u) << rep.dump(2);
    EXPECT_EQ(rep["standbys"][0]["replayed"], false);
    EXPECT_EQ(rep["standbys"][0]["replay_lag_bytes"], std::stoull(lag[1].str()));
    EXPECT_GE(rep["standbys"][0]["seconds_waited"].get<double>(), 2.0);
    EXPECT_EQ(rep["standbys"][0]["matched"], nullptr);
    // the primary's work is complete and stays
    EXPECT_EQ(v14_hash_on(qvtest::cluster(), target_),
              rep["databases"][0]["result_check"]["schema_hash"]);
    EXPECT_EQ(rep["databases"][0]["result_check"]["matched"], true);
    EXPECT_EQ(primary_sql("select count(*) from pg_db_role_setting s join pg_database d on d.oid "
                          "= s.setdatabase, unnest(s.setconfig) c where d.datname = '" +
                          target_ + "' and c like 'qv.bootstrap_incomplete=%'"),
              "0");
}

// The sample configuration of a primary and one standby, pointed at the test
// clusters: it upgrades the v13 sample and the standby holds the result.
TEST_F(Standbys, TheSampleOfAPrimaryAndOneStandbyRuns) {
    auto sample = [&](const std::string& name) {
        std::ifstream in(std::string(QV_SOURCE_DIR) + "/etc/" + name);
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = text.str();
        auto replace = [&](const std::string& from, const std::string& to) {
            const std::size_t at = conf.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            conf.replace(at, from.size(), to);
        };
        for (const char* dir : {"server/sql", "server/sql"}) replace(dir, ws_->sql_dir());
        if (conf.find("build/plugins") != std::string::npos)
            replace("script base directory = build/plugins",
                    "script base directory = " + ws_->plugin_dir());
        if (conf.find("[server standby]") != std::string::npos)
            replace("[server standby]\nname = localhost\nport = 5433",
                    "[server standby]\nname = " + standby().host +
                        "\nport = " + std::to_string(standby().port));
        return ws_->write(name, conf);
    };
    const std::string v13 = sample("bootstrap-v13.conf");
    auto r = qvtest::run_bootstrapper(*ws_, {"--conf-file=" + v13});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    const std::string upgrade = sample("bootstrap-v14-standby.conf");
    r = qvtest::run_bootstrapper(*ws_, {"--conf-file=" + upgrade, "--report=" + report_file_});
    ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
    EXPECT_TRUE(r.has_line("==> waiting for 1 standby server(s) to replay ...")) << r.out;
    const json rep = report();
    ASSERT_EQ(rep["standbys"].size(), 1u) << rep.dump(2);
    EXPECT_EQ(rep["standbys"][0]["alias"], "standby");
    EXPECT_EQ(rep["standbys"][0]["matched"], true);
    EXPECT_EQ(v14_hash_on(standby(), "quenvar_v14"), v14_hash_on(qvtest::cluster(), "quenvar_v14"));
    // what the standbys add to the run, for the record
    double waited = 0;
    for (const auto& step : rep["steps"])
        if (step["step"] == "standby replay" || step["step"] == "standby proof")
            waited += step["seconds"].get<double>();
    RecordProperty("standby_seconds", std::to_string(waited));
    RecordProperty("run_seconds", std::to_string(rep["seconds"].get<double>()));
    std::cout << "the standby added " << waited << " s to a run of " << rep["seconds"] << " s\n";
}

}  // namespace
