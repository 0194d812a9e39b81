// A server that works against the run: an administrator's timeouts, a
// login that holds the bootstrap lock, no way into the database "postgres",
// a lock session ended by an administrator, too few free connections. Each
// ends the run early with a message that says why, or not at all.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::RunResult;
using qvtest::Workspace;

// few enough that a test can take the rest
const bool kSmallServer = (qvtest::set_cluster_settings({"max_connections=20"}), true);

using qvtest::kSuccess;
// the first key of a target database's advisory lock: a contract between runs
const char* const kTargetLockSpace = "1364590594";

std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

bool database_exists(const std::string& name) {
    return sql("select count(*) from pg_database where datname = '" + name + "'", "template1") ==
           "1";
}

// A session of the test's own that no server timeout ends.
using Session = std::unique_ptr<PGconn, decltype(&PQfinish)>;
Session open_session(const std::string& db, const std::string& user,
                     const std::string& application = "qvtest") {
    // idle_session_timeout came with PostgreSQL 14
    const std::string options = qvtest::cluster().server_major >= 14
                                    ? " options='-c idle_session_timeout=0 -c statement_timeout=0'"
                                    : " options='-c statement_timeout=0'";
    Session s(PQconnectdb((qvtest::cluster().conninfo(db, user) +
                           " application_name=" + application + options)
                              .c_str()),
              &PQfinish);
    if (PQstatus(s.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("test session: ") + PQerrorMessage(s.get()));
    return s;
}

std::string query(PGconn* conn, const std::string& statement) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn, statement.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(statement + ": " + PQerrorMessage(conn));
    return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

// Runs its SQL when it goes, also after a failed expectation.
struct Restore {
    std::string statements, db = "template1";
    ~Restore() { sql(statements, db); }
};

// The schema, then a statement that outlasts a short timeout.
qvtest::Ini slow_config(const Workspace& ws, const std::string& db) {
    ws.write("sql/slow.sql",
             "\\set ON_ERROR_STOP 1\nselect pg_sleep(1.5);\n"
             "create table public.after_sleep (x int);\n");
    auto ini = qvtest::v13_config(ws, db);
    ini.set("bundle core", "schema", std::vector<std::string>{"slow.sql"});
    return ini;
}

// An administrator's timeouts, in the server's configuration, on the role and
// on the database: a drop or a clone cancelled half-way leaves no target (or
// an invalid one), an idle lock session ended leaves the run unserialised.
TEST(ServerGuard, AnAdministratorsTimeoutsDoNotCutTheRunShort) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_timeouts");
    const auto conf = qvtest::conf_arg(ws, "slow.conf", slow_config(ws, db));
    ASSERT_EQ(qvtest::run_bootstrapper(ws, {conf}).status, 0);  // the old target

    const Restore restore{
        "alter system reset statement_timeout; alter system reset "
        "idle_in_transaction_session_timeout; alter role postgres reset all; alter database "
        "postgres reset all; alter database template1 reset all; select pg_reload_conf();"};
    sql(std::string("alter system set statement_timeout = '100ms'; alter system set "
                    "idle_in_transaction_session_timeout = '500ms'; ") +
            (qvtest::cluster().server_major >= 14
                 ? "alter role postgres set idle_session_timeout = '500ms'; "
                 : "") +
            "alter database postgres set lock_timeout = '100ms'; "
            "alter database template1 set statement_timeout = '100ms'; select pg_reload_conf();",
        "template1");

    auto r = qvtest::run_bootstrapper(ws, {conf});
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(r.has_line(kSuccess)) << r.out;
    EXPECT_TRUE(r.has_line("==> dropping pre-existing target database [" + db + "] ..."));
    // valid, and built to the end
    EXPECT_EQ(sql("select datconnlimit <> -2 from pg_database where datname = '" + db + "'"), "t");
    EXPECT_EQ(sql("select to_regclass('public.after_sleep') is not null", db), "t");
    EXPECT_EQ(sql("select count(*) from pg_trigger where tgname = 'zt_ins_identity'", db), "1");
}

TEST(ServerGuard, ALoginHoldingTheLockEndsTheWaitAfterTheLimitNamingIt) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_squatted");
    sql("do $$ begin create role qv_squatter login; exception when duplicate_object then null; "
        "end $$");
    auto squatter = open_session("postgres", "qv_squatter", "squatting-app");
    const std::string pid = std::to_string(PQbackendPID(squatter.get()));
    query(squatter.get(),
          std::string("select pg_advisory_lock(") + kTargetLockSpace + ", hashtext('" + db + "'))");

    auto ini = qvtest::v13_config(ws, db);
    ini.set("installation", "lock wait limit", "2");
    qvtest::BackgroundRun run(ws, {qvtest::conf_arg(ws, "wait.conf", ini)});
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run.finish_within(std::chrono::seconds(60));
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_TRUE(r.has_line("==> waiting for another bootstrap on this server ...")) << r.out;
    const std::regex holder("Gave up waiting for the bootstrap lock of target database \\[" + db +
                            "\\] after 2 seconds: it is held by process " + pid +
                            " of user \\[qv_squatter\\], application \\[squatting-app\\], "
                            "connected since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.");
    EXPECT_TRUE(std::regex_search(r.out, holder)) << r.out;
    EXPECT_FALSE(database_exists(db));
}

// No lock, no run: without the lock session another run could drop what this
// one builds.
TEST(ServerGuard, NoSessionForTheLocksNoRun) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_unlocked");
    const Restore restore{"alter database postgres allow_connections true"};
    sql("alter database postgres allow_connections false", "template1");

    auto r = qvtest::run_bootstrapper(
        ws, {qvtest::conf_arg(ws, "unlocked.conf", qvtest::v13_config(ws, db))});
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(
        r.has_line("Cannot take the bootstrap locks on server [test]: database [postgres] "
                   "cannot be opened."))
        << r.out;
    EXPECT_FALSE(database_exists(db));
}

TEST(ServerGuard, ALostLockSessionEndsTheRunAtOnce) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_lost");
    qvtest::BackgroundRun run(ws, {qvtest::conf_arg(ws, "lost.conf", slow_config(ws, db))});
    ASSERT_TRUE(qvtest::cluster().statement_running("pg_sleep"));
    EXPECT_EQ(sql(std::string("select count(pg_terminate_backend(pid)) from pg_locks where "
                              "locktype = 'advisory' and granted and classid = ") +
                  kTargetLockSpace),
              "1");

    const RunResult r = run.finish_within(std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(
        r.has_line("Lost the session holding the bootstrap locks on server [test]: other "
                   "bootstraps are no longer kept apart from this one."))
        << r.out;
    // the statement after the one that was running never ran
    EXPECT_EQ(sql("select to_regclass('public.after_sleep') is null", db), "t");
    EXPECT_FALSE(r.has_line("==> setting up auditing ...")) << r.out;
}

// Sessions of the test that leave exactly free connections on the server.
class Crowd {
  public:
    void leave_free(int free) {
        sessions_.clear();
        auto first = open_session("postgres", "postgres");
        const int most = std::stoi(query(first.get(), "show max_connections"));
        // the server ends sessions a moment after their clients leave: until
        // then they still count
        for (int i = 0; i < 100; ++i) {
            if (query(first.get(),
                      "select count(*) from pg_stat_activity where backend_type = "
                      "'client backend'") == "1")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sessions_.push_back(std::move(first));
        while (static_cast<int>(sessions_.size()) < most - free)
            sessions_.push_back(open_session("postgres", "postgres"));
    }

  private:
    std::vector<Session> sessions_;
};

// A run holds up to four sessions at a time (lock, owner, both sides of the
// plausibility check); three without plausibility checks.
TEST(ServerGuard, TooFewConnectionsEndTheRunBeforeItChangesAnything) {
    Workspace ws;
    const std::string v13 = qvtest::cluster().unique_name("qv_crowd13");
    const std::string v14 = qvtest::cluster().unique_name("qv_crowd14");
    Crowd crowd;
    // the lock session and the first on the template, then one more; and one
    // to spare, since the server counts a closed session until its process
    // has ended, a moment after the run has opened the next one
    crowd.leave_free(4);
    auto r13 = qvtest::run_bootstrapper(
        ws, {qvtest::conf_arg(ws, "v13.conf", qvtest::v13_config(ws, v13))});
    EXPECT_EQ(r13.status, 0) << r13.out << r13.log;

    crowd.leave_free(3);
    auto r14 = qvtest::run_bootstrapper(
        ws, {qvtest::conf_arg(ws, "v14.conf", qvtest::v14_config(ws, v13, v14))});
    EXPECT_EQ(r14.status, 1) << r14.out << r14.log;
    // Counted while the crowd's last sessions may still be starting or
    // ending, the sessions in use can be one fewer than the server will see a
    // moment later: then the run is refused by the server itself, still
    // before its first change.
    const bool counted = std::regex_search(
        r14.out, std::regex("Server \\[test\\] takes at most 20 connections and 1[89] are in use: "
                            "this run needs 2 more at the same time\\."));
    EXPECT_TRUE(counted || r14.log.find("too many clients already") != std::string::npos)
        << r14.out;
    EXPECT_EQ(r14.out.find("==> cloning"), std::string::npos) << r14.out;
    EXPECT_FALSE(database_exists(v14));
}

}  // namespace
