// Connections against a real server: refusals, lost backends, error
// categories, implicit transactions and session preparation.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "qvPG2.h"
#include "qvPG2_internal.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::connect_rw;
using qvpgtest::scalar;
using qvtest::StatementTrace;

namespace {
const qvtest::Cluster& pg() { return qvtest::cluster(); }

std::string show(Connection& conn, const std::string& setting) {
    return scalar(conn, "show " + setting).as_text();
}
}  // namespace

// ------------------------------------------------------------ opening

TEST(Connect, RefusedLoginsAreAuthenticationErrorsWithoutThePassword) {
    const std::string secret = "wrong-Secret-4711";
    struct Case {
        std::string dsn;
        const char* libpq_says;
    } cases[] = {
        {pg().tcp_conninfo("postgres", "postgres", secret), "password authentication failed"},
        {pg().tcp_conninfo("postgres", "no_such_role", secret), "password authentication failed"},
        {"host=127.0.0.1 port=" + std::to_string(pg().port) +
             " dbname=postgres user=postgres password=''",
         "fe_sendauth"},
    };
    setenv("PGPASSFILE", "/nonexistent", 1);
    for (const auto& c : cases) {
        qvtest::LogCapture log;
        try {
            get_raw_connection({.dsn = c.dsn});
            FAIL() << "login was accepted: " << dsn_without_password(c.dsn);
        } catch (const cAuthenticationError& e) {
            EXPECT_NE(e.prev_val.find(c.libpq_says), std::string::npos) << e.prev_val;
            EXPECT_EQ(e.dsn, c.dsn);
            EXPECT_EQ(e.errmsg,
                      "PostgreSQL: " + e.prev_val + "DSN: " + dsn_without_password(c.dsn));
            EXPECT_EQ(e.errmsg.find(secret), std::string::npos);
            EXPECT_NE(dynamic_cast<const OperationalError*>(&e), nullptr);
            // the error's text also goes to the log, at error level
            auto errors = qvpgtest::db_messages(log, "ERROR");
            ASSERT_EQ(errors.size(), 1u) << log.text();
            EXPECT_TRUE(errors[0].starts_with("PostgreSQL: ")) << errors[0];
            EXPECT_NE(log.text().find("): " + e.errmsg), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find(secret), std::string::npos);
        }
    }
}

TEST(Connect, UnreachableServerIsPlainOperationalError) {
    // a port nobody listens on: the cluster's port + 1 is free while the test runs
    std::string dsn = "host=127.0.0.1 port=" + std::to_string(pg().port + 1) +
                      " dbname=postgres user=postgres connect_timeout=5";
    try {
        get_raw_connection({.dsn = dsn});
        FAIL() << "connected to nowhere";
    } catch (const cAuthenticationError& e) {
        FAIL() << "not an authentication failure: " << e.errmsg;
    } catch (const OperationalError& e) {
        EXPECT_NE(e.errmsg.find("refused"), std::string::npos) << e.errmsg;
    }
}

TEST(Connect, ServerVersionIsLearnedOnceFromTheFirstConnection) {
    auto conn = get_raw_connection({.dsn = pg().conninfo()});
    EXPECT_FALSE(conn->is_decorated());
    ASSERT_TRUE(postgresql_version.has_value());
    int num = conn->server_version();  // 150004 for 15.4
    EXPECT_EQ(*postgresql_version,
              Numeric(std::to_string(num / 10000) + "." + std::to_string(num % 10000)));
    // later connections never look again
    auto learned = postgresql_version;
    postgresql_version = Numeric("8.3");
    auto second = get_raw_connection({.dsn = pg().conninfo()});
    EXPECT_EQ(postgresql_version->str(), "8.3");
    postgresql_version = learned;
    // nor dump the server's settings again, verbose or not
    {
        qvtest::LogCapture cap;
        auto verbose = get_raw_connection({.dsn = pg().conninfo(), .verbose = true});
        for (const auto& m : qvpgtest::db_messages(cap, "DEBUG"))
            EXPECT_FALSE(m.starts_with("PG option [")) << m;
        // nor ask the database's size, which takes long on a large catalogue
        for (const auto& m : qvpgtest::db_messages(cap, "INFO"))
            EXPECT_FALSE(m.starts_with("database size:")) << m;
    }

    auto decorated = connect_rw();
    ASSERT_TRUE(postgresql_version_string.has_value());
    EXPECT_TRUE(postgresql_version_string->starts_with("PostgreSQL "))
        << *postgresql_version_string;
}

TEST(Connect, DecoratedConnectionsCarryTheSessionSettings) {
    auto rw = connect_rw();
    EXPECT_TRUE(rw->is_decorated());
    EXPECT_EQ(rw->isolation_level(), isolation_level_serializable);
    EXPECT_EQ(show(*rw, "transaction_isolation"), "serializable");
    EXPECT_EQ(show(*rw, "default_transaction_read_only"), "off");
    EXPECT_TRUE(show(*rw, "DateStyle").starts_with("ISO"));
    EXPECT_EQ(show(*rw, "client_encoding"), "UTF8");
    rw->rollback();

    // readonly with a connection string: not pooled, read-write access, read committed
    auto ro = get_connection({.dsn = pg().conninfo(), .readonly = true, .pooled = false});
    EXPECT_FALSE(ro->is_pooled());
    EXPECT_EQ(show(*ro, "transaction_isolation"), "read committed");
    EXPECT_EQ(show(*ro, "default_transaction_read_only"), "off");
    ro->close();

    // a raw read-only connection refuses to write
    auto raw = get_raw_connection({.dsn = pg().conninfo(), .readonly = true});
    auto cur = raw->cursor();
    EXPECT_THROW(cur.execute("create table must_not_exist (n int)"), InternalError);
}

// An administrator's timeouts (here on the role) do not reach the layer's
// sessions: a statement that outlasts them runs, an idle session stays, and
// the caller's own start-up options still count.
TEST(Connect, SessionsRunWithoutTheServersTimeouts) {
    const std::string role = pg().unique_name("timeouts");
    // idle_session_timeout came with PostgreSQL 14
    const bool idle_session = pg().server_major >= 14;
    pg().psql("create role " + role + " login; alter role " + role +
              " set statement_timeout = '100ms'; alter role " + role +
              " set lock_timeout = '100ms'; alter role " + role +
              " set idle_in_transaction_session_timeout = '100ms'" +
              (idle_session ? "; alter role " + role + " set idle_session_timeout = '100ms'"
                            : std::string()));
    const std::string dsn = pg().conninfo("postgres", role);
    struct Case {
        const char* how;
        std::function<ConnectionPtr()> open;
    } cases[] = {
        {"raw", [&] { return get_raw_connection({.dsn = dsn, .readonly = false}); }},
        {"decorated",
         [&] { return get_connection({.dsn = dsn, .readonly = false, .pooled = false}); }},
        {"with options of its own",
         [&] { return get_raw_connection({.dsn = dsn + " options='-c work_mem=1234kB'"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto conn = c.open();
        for (const char* timeout : {"statement_timeout", "lock_timeout",
                                    "idle_in_transaction_session_timeout", "idle_session_timeout"})
            if (idle_session || std::string_view(timeout) != "idle_session_timeout") {
                EXPECT_EQ(show(*conn, timeout), "0") << timeout;
            }
        if (std::string(c.how) == "with options of its own") {
            EXPECT_EQ(show(*conn, "work_mem"), "1234kB");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle, in a transaction
        EXPECT_NO_THROW(scalar(*conn, "select pg_sleep(0.3)::text"));
        conn->close();
    }
}

// A server that does not know a setting (idle_session_timeout before
// PostgreSQL 14) refuses the start-up: the connection is made without it,
// and later ones leave it out from the start.
TEST(Connect, ASettingTheServerDoesNotKnowIsLeftOut) {
    const std::vector<SessionSetting> settings{{"statement_timeout", "0", 0},
                                               {"qv_no_such_timeout", "0", 99990000}};
    const std::string dsn = pg().conninfo() + " options='-c statement_timeout=5min'";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        qvtest::LogCapture log;
        std::unique_ptr<PGconn, decltype(&PQfinish)> conn(connect_with_settings(dsn, settings),
                                                          &PQfinish);
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
        // after the caller's own options
        std::unique_ptr<PGresult, decltype(&PQclear)> shown(
            PQexec(conn.get(), "show statement_timeout"), &PQclear);
        EXPECT_STREQ(PQgetvalue(shown.get(), 0, 0), "0");
        const auto infos = qvpgtest::db_messages(log, "INFO");
        const bool refused =
            std::find(infos.begin(), infos.end(),
                      "server refused setting [qv_no_such_timeout] at start-up, connecting "
                      "without it") != infos.end();
        EXPECT_EQ(refused, attempt == 0) << log.text();
    }
}

// Settings given to the connection come with its start-up packet (the server
// says their source is the client), after options the connection string has.
TEST(Connect, SessionSettingsGoInTheStartupPacket) {
    connect_rw();  // not the first connection of the process, which sets them later
    auto conn = get_connection(
        {.dsn = pg().conninfo() + " options='-c work_mem=4242kB'",
         .readonly = false,
         .pooled = false,
         .settings = {{"synchronous_commit", "off"}, {"application_name", "two words\\here"}}});
    EXPECT_EQ(show(*conn, "synchronous_commit"), "off");
    EXPECT_EQ(show(*conn, "application_name"), "two words\\here");
    EXPECT_EQ(show(*conn, "work_mem"), "4242kB");
    EXPECT_EQ(scalar(*conn,
                     "select string_agg(source, ',' order by name) from pg_settings "
                     "where name in ('application_name', 'synchronous_commit')")
                  .as_text(),
              "client,client");
    // the session's own setting does not weaken the durable commit: the WAL
    // of the asynchronous commits before it is flushed too
    auto cur = conn->cursor();
    cur.execute("create temporary table durable_probe (n int)");
    cur.close();
    conn->commit();
    const std::string written = scalar(*conn, "select pg_current_wal_insert_lsn()::text").as_text();
    commit_durably(*conn);
    EXPECT_FALSE(conn->transaction_open());
    EXPECT_TRUE(
        scalar(*conn, "select pg_current_wal_flush_lsn() >= '" + written + "'::pg_lsn").as_bool())
        << "WAL written before the durable commit is not flushed";
    EXPECT_EQ(show(*conn, "synchronous_commit"), "off") << "the flush changes only its transaction";
    conn->close();

    // without options in the string, those of PGOPTIONS still count
    ::setenv("PGOPTIONS", "-c work_mem=4321kB", 1);
    auto env = get_connection({.dsn = pg().conninfo(),
                               .readonly = false,
                               .pooled = false,
                               .settings = {{"synchronous_commit", "off"}}});
    ::unsetenv("PGOPTIONS");
    EXPECT_EQ(show(*env, "work_mem"), "4321kB");
    EXPECT_EQ(show(*env, "synchronous_commit"), "off");
    env->close();
}

// What the server received while a session was prepared, read from its log
// (the session's role logs every statement): once the process knows the
// server, a session starts with its settings and needs no statement for them.
TEST(Connect, PreparedSessionsStartWithTheirSettings) {
    connect_rw();  // the once-per-process facts are known: only preparation follows
    const std::string role = pg().unique_name("stmt_probe");
    pg().psql("create role " + role + " login; alter role " + role + " set log_statement = 'all'");
    // a numeric offset is set by a statement (an interval), a zone name is not
    std::string tz_statement;
    if (timezone_statement() != "set timezone to %s") {
        tz_statement = *timezone_statement();
        tz_statement.replace(tz_statement.find("%s"), 2, "'" + *default_client_timezone() + "'");
    }
    struct Case {
        bool decorated;
        std::map<std::string, std::string> settings;  // name -> start of its value
        std::string statements;                       // what preparation sends
    } cases[] = {
        {false, {{"default_transaction_read_only", "on"}, {"DateStyle", "ISO"}}, ""},
        {true,
         {{"default_transaction_read_only", "off"},
          {"DateStyle", "ISO"},
          {"client_encoding", "UTF8"},
          {"TimeZone", tz_statement.empty() ? *default_client_timezone() : ""}},
         tz_statement.empty() ? "" : tz_statement + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decorated ? "decorated" : "raw");
        std::ifstream server_log(pg().base_dir + "/server.log");
        server_log.seekg(0, std::ios::end);
        auto conn =
            c.decorated
                ? get_connection(
                      {.dsn = pg().conninfo("postgres", role), .readonly = false, .pooled = false})
                : get_raw_connection({.dsn = pg().conninfo("postgres", role)});
        const std::string mine = "[" + std::to_string(conn->get_backend_pid()) + "] ";
        // read before the statements that look at the settings
        std::string sent;
        bool in_mine = false;
        for (std::string line; std::getline(server_log, line);) {
            // a statement of several lines goes on in lines without the log's prefix
            const bool entry = !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
            if (entry)
                in_mine = line.find(mine) != std::string::npos &&
                          line.find("statement: ") != std::string::npos;
            if (in_mine) sent += (entry ? line.substr(line.find("statement: ") + 11) : line) + "\n";
        }
        for (const auto& [name, value] : c.settings)
            EXPECT_TRUE(show(*conn, name).starts_with(value)) << name << ": " << show(*conn, name);
        conn->rollback();
        conn->close();
        // nor sql_inheritance, which servers since PostgreSQL 10 do not have
        EXPECT_EQ(sent, c.statements);
    }
}

TEST(Connect, RefusedEncodingIsEncodingError) {
    try {
        get_connection(
            {.dsn = pg().conninfo(), .readonly = false, .encoding = "KLINGON", .pooled = false});
        FAIL() << "encoding accepted";
    } catch (const cEncodingError& e) {
        EXPECT_EQ(e.encoding, "KLINGON");
        EXPECT_EQ(e.prev_val, "can't set encoding to KLINGON");
        EXPECT_EQ(e.errmsg, "PostgreSQL: can't set encoding to KLINGON\nencoding: KLINGON");
    }
}

TEST(Connect, NonUtf8ClientEncodingConvertsBothWays) {
    auto conn = get_connection(
        {.dsn = pg().conninfo(), .readonly = false, .encoding = "LATIN1", .pooled = false});
    EXPECT_EQ(conn->client_encoding(), "LATIN1");
    EXPECT_EQ(scalar(*conn, "select %s || 'ß'", {"äöü"}).as_text(), "äöüß");
    EXPECT_EQ(scalar(*conn, "select length(%s)", {"äöü"}).as_int(), 3);
    // not representable in LATIN1: refused before sending
    auto cur = conn->cursor();
    EXPECT_THROW(cur.execute("select %s", {"€"}), DataError);
}

TEST(Defaults, ClientEncodingMustBeKnown) {
    EXPECT_THROW(set_default_client_encoding("KLINGON"), std::invalid_argument);
    EXPECT_THROW(set_default_client_encoding(""), std::invalid_argument);
    EXPECT_TRUE(set_default_client_encoding("LATIN9"));
    EXPECT_EQ(default_client_encoding(), "LATIN9");
    auto conn = connect_rw();
    EXPECT_EQ(conn->client_encoding(), "LATIN9");
    EXPECT_TRUE(set_default_client_encoding("UTF8"));
}

// ------------------------------------------------------------ failures

TEST(Failures, ServerRejectionsCarryCategoryStatementAndMessage) {
    auto conn = connect_rw();
    {
        auto cur = conn->cursor();
        cur.execute("create temp table uniq (n int primary key)");
        cur.execute("insert into uniq values (1)");
        conn->commit();
    }
    struct Case {
        const char* sql;
        const char* kind;
        const char* sqlstate;
        const char* server_says;
    } cases[] = {
        {"select 1/0", "DataError", "22012", "division by zero"},
        {"select 'x'::integer", "DataError", "22P02", "invalid input syntax"},
        {"set timezone to 'Mars/Olympus_Mons'", "DataError", "22023", "Mars/Olympus_Mons"},
        {"selec 1", "ProgrammingError", "42601", "syntax error"},
        {"select * from no_such_table", "ProgrammingError", "42P01", "no_such_table"},
        {"insert into uniq values (1)", "IntegrityError", "23505", "duplicate key"},
    };
    for (const auto& c : cases) {
        auto cur = conn->cursor();
        try {
            cur.execute(c.sql);
            FAIL() << "accepted: " << c.sql;
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.sql;
            EXPECT_EQ(e.pgcode, c.sqlstate) << c.sql;
            EXPECT_EQ(e.statement, c.sql);
            EXPECT_NE(e.errmsg.find(c.server_says), std::string::npos) << e.errmsg;
        }
        // the failed transaction is ours to end; afterwards the session works again
        conn->rollback();
        EXPECT_EQ(scalar(*conn, "select 1").as_int(), 1);
    }
}

TEST(Failures, BackendTerminatedMidQueryIsOperationalError) {
    auto victim = connect_rw();
    auto killer = connect_rw();
    killer->set_isolation_level(isolation_level_autocommit);
    int pid = victim->get_backend_pid();
    std::thread terminate([&] {
        // wait until the victim is inside its query
        for (int i = 0; i < 100; ++i) {
            if (scalar(*killer,
                       "select count(*) from pg_stat_activity where pid = %s and "
                       "state = 'active'",
                       {pid})
                    .as_int() == 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        scalar(*killer, "select pg_terminate_backend(%s)", {pid});
    });
    auto cur = victim->cursor();
    try {
        cur.execute("select pg_sleep(60)");
        FAIL() << "query survived its backend";
    } catch (const OperationalError& e) {
        EXPECT_NE(e.errmsg.find("terminat"), std::string::npos) << e.errmsg;
    }
    terminate.join();
    EXPECT_EQ(victim->closed(), 2);
    EXPECT_THROW(cur.execute("select 1"), InterfaceError);
    EXPECT_THROW(victim->cursor(), InterfaceError);
    victim->close();
    EXPECT_EQ(victim->closed(), 1);
}

// Statements of two threads overlap, the first to start ending first: the
// one still running can be cancelled all the same.
TEST(Failures, TheStatementStillRunningIsCancelledWhicheverEndedFirst) {
    auto early = connect_rw();
    auto late = connect_rw();
    const int late_pid = late->get_backend_pid();
    std::thread first([&] { scalar(*early, "select pg_sleep(1)"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread canceller([&] {
        first.join();  // the first statement has ended; the second runs on
        for (int i = 0; i < 100; ++i) {
            if (scalar(*early,
                       "select count(*) from pg_stat_activity where pid = %s and state = 'active'",
                       {late_pid})
                    .as_int() == 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(cancel_running_statement());
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        late->cursor().execute("select pg_sleep(60)");
        ADD_FAILURE() << "the statement was not cancelled";
    } catch (const OperationalError& e) {
        EXPECT_EQ(e.pgcode, "57014") << e.errmsg;  // canceled on the client's request
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Failures, ClosedCursorsAndConnectionsAreInterfaceErrors) {
    auto conn = connect_rw();
    auto cur = conn->cursor();
    cur.execute("select 1");
    cur.close();
    EXPECT_THROW(cur.execute("select 1"), InterfaceError);
    EXPECT_THROW(cur.fetchall(), InterfaceError);
    EXPECT_THROW(cur.close(), InterfaceError);

    auto other = conn->cursor();
    conn->close();
    EXPECT_THROW(other.execute("select 1"), InterfaceError);
    EXPECT_THROW(other.close(), InterfaceError);
    EXPECT_THROW(conn->commit(), InterfaceError);
    EXPECT_THROW(conn->cursor(), InterfaceError);
    conn->close();  // closing again is harmless
}

// ------------------------------------------------------------ transactions

class Transactions : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = pg().unique_name("tx");
        pg().psql("create table " + table_ + " (n int)");
        conn_ = connect_rw();
        conn_->set_isolation_level(isolation_level_read_committed);
        observer_ = connect_rw();
        observer_->set_isolation_level(isolation_level_autocommit);
    }
    long long visible_rows() {
        return scalar(*observer_, "select count(*) from " + table_).as_int();
    }
    std::string table_;
    ConnectionPtr conn_, observer_;
};

TEST_F(Transactions, FirstStatementOpensTransactionInTheSameRoundTrip) {
    StatementTrace counter(*conn_);
    {
        auto cur = conn_->cursor();
        cur.execute("insert into " + table_ + " values (1)");
        cur.close();
    }
    EXPECT_EQ(counter.count(), 1u);
    EXPECT_TRUE(conn_->transaction_open());
    EXPECT_EQ(visible_rows(), 0);
    conn_->set_isolation_level(isolation_level_read_committed);  // already in force
    conn_->commit();
    EXPECT_EQ(counter.count(), 2u);
    EXPECT_EQ(visible_rows(), 1);
    conn_->commit();
    conn_->rollback();
    auto unused = conn_->cursor();
    unused.close();
    EXPECT_EQ(counter.count(), 2u) << "nothing to end or open, nothing to send";
}

// The BEGIN that opens our transaction travels with the statement; a server
// error in the statement must read exactly as without it: same "LINE n:",
// same caret position, and no BEGIN in the text.
TEST_F(Transactions, ErrorPositionsReadAsIfTheStatementWasSentAlone) {
    const std::string long_line = "select 1 as " + std::string(80, 'a') + ", nosuch_column";
    const std::string statements[] = {
        "select nosuch_column from pg_class",
        "select 1,\n2,\n3,\n4,\n5,\n6,\n7,\n8,\nnosuch_column",  // line 9
        "select\n\n\n\n\n\n\n\n\n\n\nnosuch_column",             // line 12
        long_line,
        "select 'Grüße', nosuch_column",
        "selec 1",
    };
    auto error_of = [](Connection& conn, const std::string& sql) {
        auto cur = conn.cursor();
        try {
            cur.execute(sql);
        } catch (const DatabaseError& e) {
            conn.rollback();
            return e.errmsg;
        }
        return std::string("no error");
    };
    observer_->set_isolation_level(isolation_level_autocommit);
    for (int level : {isolation_level_read_committed, isolation_level_serializable}) {
        conn_->set_isolation_level(level);
        for (const auto& sql : statements) {
            SCOPED_TRACE(sql);
            const std::string alone = error_of(*observer_, sql);
            ASSERT_NE(alone.find("\nLINE "), std::string::npos) << alone;
            EXPECT_EQ(error_of(*conn_, sql), alone);
        }
    }
    EXPECT_EQ(scalar(*conn_, "select 1").as_int(), 1);
}

TEST_F(Transactions, RollbackUndoesAndLevelSwitchEndsOwnTransaction) {
    auto cur = conn_->cursor();
    cur.execute("insert into " + table_ + " values (1)");
    conn_->rollback();
    cur.execute("insert into " + table_ + " values (2)");
    conn_->set_isolation_level(isolation_level_serializable);  // rolls back first
    EXPECT_FALSE(conn_->transaction_open());
    conn_->commit();
    EXPECT_EQ(visible_rows(), 0);
    cur.execute("show transaction_isolation");
    EXPECT_EQ((*cur.fetchone())[0].as_text(), "serializable");
}

TEST_F(Transactions, AutocommitRunsEachStatementOnItsOwn) {
    conn_->set_isolation_level(isolation_level_autocommit);
    auto cur = conn_->cursor();
    cur.execute("insert into " + table_ + " values (1)");
    EXPECT_EQ(visible_rows(), 1);
    std::string db = pg().unique_name("autocommit");
    cur.execute("create database " + db);  // impossible inside a transaction block
    conn_->set_isolation_level(isolation_level_read_committed);
    EXPECT_THROW(cur.execute("drop database " + db), InternalError);
    conn_->rollback();
}

TEST_F(Transactions, BeginOfAStatementBelongsToTheSession) {
    conn_->set_isolation_level(isolation_level_autocommit);
    auto cur = conn_->cursor();
    cur.execute("BEGIN");
    cur.execute("insert into " + table_ + " values (1)");
    StatementTrace counter(*conn_);
    conn_->commit();
    conn_->rollback();
    conn_->set_isolation_level(isolation_level_read_committed);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(visible_rows(), 0);
    cur.execute("insert into " + table_ + " values (2)");  // joins the open block
    cur.execute("COMMIT");
    EXPECT_EQ(visible_rows(), 2);
    EXPECT_FALSE(conn_->transaction_open());
}
