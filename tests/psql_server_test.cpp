// The script runner against the real server: what a script leaves in the
// database, what reaches the server per statement, and what the log says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_cluster.h"
#include "psql_test_helpers.h"
#include "qvPG2.h"
#include "qvPG2_test_util.h"
#include "qvPsql.h"
#include "statement_trace.h"

using psqltest::LogTail;
using psqltest::ScriptDir;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A fresh database and the caller's read-write connection to it.
struct ServerFixture : testing::Test {
    // Members are initialised in declaration order, so the cluster is bound before the database is
    // created on it, and that database exists before the read-write connection to it is opened.
    const qvtest::Cluster& cluster = qvtest::cluster();
    std::string db = cluster.create_database("psql");
    qvPG2::ConnectionPtr conn = qvpgtest::connect_rw(db);
    ScriptDir dir;

    // Tests may close the connection themselves, so it is closed here only when still open.
    ~ServerFixture() override {
        if (!conn->closed()) conn->close();
    }
    // Runs the query through the cluster's own psql against this test's database and returns its
    // text output, for example "1" from a count, so results are checked apart from the connection
    // under test.
    std::string sql(const std::string& query) const { return cluster.psql(query, db); }
    // Writes the script as a file of that name in the scratch directory and returns the runner's
    // exit status for it: 0 in the passing cases here, and 1 where a failure stopped it or a
    // transaction was left open.
    int run(qvPsql::Psql& psql, const std::string& name, const std::string& script) {
        return psql.run(dir.write(name, script));
    }
};

using PsqlServer = ServerFixture;

TEST_F(PsqlServer, SendsEachStatementExactlyAsReadEachCommittedAlone) {
    const std::string script =
        "-- a schema file\n"
        "create table t (id int primary key, note text);\n"
        "insert into t values (1, 'a;b'), (2, '100%'); insert into t values (3, 'it''s');\n"
        "\\echo halfway\n"
        "create function f(x int) returns text as '\n"
        "\n"
        "  select ''a;b('' || x\n"
        "' language sql;\n";
    // The trace records what reaches the server over this connection from here until stop(), so
    // statements sent while setting up are not counted.
    qvtest::StatementTrace counter(*conn);
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "schema.sql", script), 0);
    counter.stop();

    // The values 'a;b', '100%' and 'it''s' check that a ";" inside a literal does not split a
    // statement and that a doubled quote reaches the server unchanged.
    EXPECT_EQ(sql("select string_agg(id || '=' || note, ',' order by id) from t"),
              "1=a;b,2=100%,3=it's");
    // the body keeps its ";" and "(", and the blank line never reached the server
    EXPECT_EQ(sql("select prosrc = E'\\n  select ''a;b('' || x\\n' from pg_proc "
                  "where proname = 'f'"),
              "t");
    // nothing but the statements, each in a block of its own where they go
    // in a batch (the \echo sends those before it first)
    EXPECT_THAT(counter.statements(),
                ElementsAre("BEGIN", "create table t (id int primary key, note text)", "COMMIT",
                            "BEGIN", "\ninsert into t values (1, 'a;b'), (2, '100%')", "COMMIT",
                            "BEGIN", " insert into t values (3, 'it''s')", "COMMIT", "BEGIN",
                            "\ncreate function f(x int) returns text as '\n  select "
                            "''a;b('' || x\n' language sql",
                            "COMMIT"));
    // Two round trips because the \echo splits the script: one batch holds the statements before
    // it and one the function after it.
    EXPECT_EQ(counter.round_trips(), 2u);
    // The run leaves the connection at the serializable isolation level.
    EXPECT_EQ(conn->isolation_level(), qvPG2::isolation_level_serializable);
}

TEST_F(PsqlServer, AFailureIsLoggedWithItsLineAndTheRunGoesOnUnlessStopped) {
    std::string script;
    // Forty-one comment lines put the failing select on the 42nd line of the file; the log counts
    // lines from zero, so it names it as 41.
    for (int i = 1; i < 42; ++i) script += "-- line " + std::to_string(i) + "\n";
    script += "select * from nope;\n";  // line 42
    script += "create table after_failure (a int);\n";
    qvPsql::Psql psql(*conn);
    LogTail tail;
    // Status 0 because ON_ERROR_STOP is not set, so the failure is logged at DEBUG level and the
    // next statement still runs.
    EXPECT_EQ(run(psql, "update.sql", script), 0);
    EXPECT_THAT(tail.lines(),
                testing::Contains(HasSubstr(
                    "DEBUG " + dir.path("update.sql") +
                    ":41: ERROR:  relation \"nope\" does not existLINE 1: select * from nope")));
    // The table made after the failure exists, so the run went on past it.
    EXPECT_EQ(sql("select count(*) from pg_class where relname = 'after_failure'"), "1");

    LogTail stopped;
    // With ON_ERROR_STOP set, the same failure ends the run with status 1 and is logged at ERROR
    // level. Here the select is on the second line and is logged as 1.
    EXPECT_EQ(run(psql, "stop.sql",
                  "\\set ON_ERROR_STOP 1\nselect * from nope;\ncreate table not_made (a int);\n"),
              1);
    EXPECT_THAT(stopped.lines(),
                testing::Contains(HasSubstr("ERROR " + dir.path("stop.sql") +
                                            ":1: ERROR:  relation \"nope\" does not exist")));
    // The statement after the stopping failure never ran.
    EXPECT_EQ(sql("select count(*) from pg_class where relname = 'not_made'"), "0");
}

TEST_F(PsqlServer, AStatementWithANulByteIsRefusedNotCutShort) {
    using namespace std::string_literals;
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "t.sql", "create table t (a int);\ninsert into t values (1), (2);\n"), 0);
    LogTail tail;
    // The "s" suffix makes a std::string that keeps the embedded NUL. A plain literal would end at
    // the NUL, so the runner would see only "delete from t".
    EXPECT_EQ(run(psql, "nul.sql", "\\set ON_ERROR_STOP 1\ndelete from t\0 where a = 1;\n"s), 1);
    // Both rows remain, so no shortened "delete from t" reached the server.
    EXPECT_EQ(sql("select string_agg(a::text, ',' order by a) from t"), "1,2");
    EXPECT_TRUE(tail.contains("ERROR",
                              dir.path("nul.sql") + ":1: statement contains a NUL byte, not sent"));
}

struct OddityCase {
    const char* name;
    std::string script;
    std::string made;  // the tables that exist afterwards, comma-separated
};

// Each case runs in a database of its own, so tables left by one case cannot show up in the next
// case's list.
TEST_F(PsqlServer, DialectOdditiesAsTheServerSeesThem) {
    const OddityCase cases[] = {
        {"a dollar-quoted body is cut at its first ;",
         "create function d() returns int as $$ select 1; $$ language sql;\n"
         "create table made_after_dollar (a int);\n",
         "made_after_dollar"},
        {"a stray ) keeps every later ; from ending a statement",
         "create table before_paren (a int);\nselect 1);\ncreate table after_paren (a int);\n",
         "before_paren"},
        {"the last statement without ; is not sent",
         "create table with_semicolon (a int);\ncreate table without_semicolon (a int)\n",
         "with_semicolon"},
        {"a quote behind a backslash ends the literal",
         "create table backslash (a text default 'x\\');\n", "backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database per case, named from "oddity".
        std::string db_case = cluster.create_database("oddity");
        auto case_conn = qvpgtest::connect_rw(db_case);
        qvPsql::Psql psql(*case_conn);
        EXPECT_EQ(psql.run(dir.write("odd.sql", c.script)), 0);
        // Closed before the check so that the runner's work is seen from a separate session.
        case_conn->close();
        // Lists the public-schema relations by name. An empty schema gives '' through coalesce,
        // not NULL.
        EXPECT_EQ(cluster.psql("select coalesce(string_agg(relname, ',' order by relname), '') "
                               "from pg_class where relnamespace = 'public'::regnamespace",
                               db_case),
                  c.made);
    }
    // After the per-case databases, the cluster still answers a plain query on its default
    // database.
    EXPECT_EQ(cluster.psql("select 1"), "1");
}

TEST_F(PsqlServer, AScriptsOwnTransactionBlockIsKept) {
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "t.sql", "create table t (a int);\n"), 0);
    // The script's own begin and rollback are kept, so neither insert stays: the count is 0.
    EXPECT_EQ(run(psql, "rollback.sql",
                  "begin;\ninsert into t values (1);\ninsert into t values (2);\nrollback;\n"),
              0);
    EXPECT_EQ(sql("select count(*) from t"), "0");
    // a failure aborts the block; its COMMIT then rolls back
    EXPECT_EQ(run(psql, "aborted.sql",
                  "begin;\ninsert into t values (1);\nselect 1/0;\ninsert into t values (2);\n"
                  "commit;\n"),
              0);
    // The division by zero aborts the open block, so the commit at its end rolls back both
    // inserts. The run still returns 0, because ON_ERROR_STOP is not set.
    EXPECT_EQ(sql("select count(*) from t"), "0");
    // A block that ends in commit keeps its row, so t holds only 3.
    EXPECT_EQ(run(psql, "commit.sql", "begin;\ninsert into t values (3);\ncommit;\n"), 0);
    EXPECT_EQ(sql("select string_agg(a::text, ',') from t"), "3");
}

// A script that ends inside the transaction block it opened has failed: the
// block is rolled back (never committed for the script, never left for the
// server to drop when the session ends), and the log names where it began.
TEST_F(PsqlServer, AScriptEndingInsideItsOwnTransactionFails) {
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "base.sql", "create table base (a int);\n"), 0);
    struct Case {
        const char* name;
        std::string script;
        std::string logged;  // after "<file>:"
    } cases[] = {
        {"open.sql", "insert into base values (1);\nbegin;\ncreate table t (i int);\n",
         "1: script ends inside the transaction begun here without committing it, rolling it "
         "back"},
        {"failed.sql", "begin;\ninsert into base values (2);\nselect 1/0;\n",
         "0: script ends inside the failed transaction begun here, rolling it back"},
        {"quit.sql", "\n\nbegin;\ninsert into base values (3);\n\\q\n",
         "2: script ends inside the transaction begun here without committing it, rolling it "
         "back"},
        {"stopped.sql",
         "\\set ON_ERROR_STOP 1\nstart transaction;\ninsert into base values (4);\nselect "
         "1/0;\n",
         "1: rolling back the transaction begun here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail tail;
        // Every case ends inside its own block, so each run returns 1, whatever ON_ERROR_STOP
        // says.
        EXPECT_EQ(run(psql, c.name, c.script), 1);
        EXPECT_TRUE(tail.contains("ERROR", dir.path(c.name) + ":" + c.logged))
            << testing::PrintToString(tail.lines());
        // After each case the block has been rolled back, not left open on the connection that the
        // next case reuses.
        EXPECT_EQ(conn->transaction_state(), qvPG2::TransactionState::Idle)
            << "the session is outside any block";
    }
    // Only open.sql's insert, made before its begin, stays. Values 2, 3 and 4 were inside blocks
    // that were rolled back.
    EXPECT_EQ(sql("select string_agg(a::text, ',') from base"), "1");
    EXPECT_EQ(sql("select count(*) from pg_class where relname = 't'"), "0");

    // a block of the including script may span an include; an included
    // script's own block ends with it, and the includer goes on outside it,
    // but has failed too: work of its include was lost
    dir.write("inner.sql", "insert into base values (5);\n");
    // This include opens a block and never ends it.
    dir.write("leaves_open.sql", "begin;\ninsert into base values (6);\n");
    // inner.sql's 5 is committed by the outer block's commit. leaves_open.sql's 6 is rolled back
    // when that include ends. The outer script then goes on to insert 7, but still returns 1.
    EXPECT_EQ(run(psql, "outer.sql",
                  "\\set ON_ERROR_STOP 0\nbegin;\n\\i inner.sql\ncommit;\n\\i leaves_open.sql\n"
                  "insert into base values (7);\n"),
              1);
    EXPECT_EQ(sql("select string_agg(a::text, ',' order by a) from base"), "1,5,7");
}

// An include that ends inside the transaction it opened loses its work: that
// fails the including script under its ON_ERROR_STOP, and the script that the
// caller runs never ends in success, however deep the include.
TEST_F(PsqlServer, AnIncludeLeavingItsTransactionOpenFailsTheIncluder) {
    // The table is made in a run of its own, so it stays when the later runs fail.
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "base.sql", "create table base (a int);\n"), 0);
    // The returned path is the one the error message is expected to name for load.sql. Its
    // thousand rows sit inside a block that is never committed.
    const std::string load = dir.write(
        "load.sql", "begin;\ninsert into base select 1000 + i from generate_series(1, 1000) i;\n");
    // mid.sql includes load.sql and then inserts 3 itself.
    dir.write("mid.sql", "\\i load.sql\ninsert into base values (3);\n");
    // rows is the text aggregate of base, '' when empty. included is the path of the include that
    // main.sql directly named.
    const struct {
        const char* name;
        std::string script;
        std::string rows;      // what base holds afterwards
        std::string included;  // the include the error names
    } cases[] = {
        {"under ON_ERROR_STOP the includer stops",
         "\\set ON_ERROR_STOP 1\n\\i load.sql\ninsert into base values (2);\n", "", load},
        {"two includes deep", "\\set ON_ERROR_STOP 1\n\\i mid.sql\ninsert into base values (2);\n",
         "3", dir.path("mid.sql")},
        {"without ON_ERROR_STOP it goes on, and fails at its end",
         "\\set ON_ERROR_STOP 0\n\\i load.sql\ninsert into base values (4);\n", "4", load},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so base is emptied before each.
        sql("truncate base");
        LogTail tail;
        // The \i sits on main.sql's second line, so every case logs it as main.sql:1.
        EXPECT_EQ(run(psql, "main.sql", c.script), 1);
        EXPECT_EQ(sql("select coalesce(string_agg(a::text, ',' order by a), '') from base"),
                  c.rows);
        EXPECT_THAT(tail.lines(),
                    testing::Contains(HasSubstr("ERROR " + dir.path("main.sql") +
                                                ":1: included script [" + c.included +
                                                "] left a transaction open; its work was "
                                                "rolled back")))
            << testing::PrintToString(tail.lines());
        // The block the include left open has been rolled back before the run returns.
        EXPECT_EQ(conn->transaction_state(), qvPG2::TransactionState::Idle);
    }
}

// VACUUM and CREATE DATABASE cannot run inside a transaction block in PostgreSQL, so these
// statements only work if no block is open when they are sent.
TEST_F(PsqlServer, AutocommitOnlyStatementsRunAlsoFirst) {
    // the caller leaves a transaction of its own open: the runner commits it
    auto cur = conn->cursor();
    cur.execute("create table kept (a int)");
    ASSERT_TRUE(conn->transaction_open());

    qvPsql::Psql psql(*conn);
    // A name not taken by earlier runs, so the create database cannot clash with an existing
    // database.
    std::string new_db = cluster.unique_name("made_by_script");
    EXPECT_EQ(run(psql, "vacuum.sql", "\\set ON_ERROR_STOP 1\nvacuum;\nvacuum analyze kept;\n"), 0);
    EXPECT_EQ(run(psql, "createdb.sql", "create database " + new_db + ";\n"), 0);
    // This rollback finds nothing left to undo: kept survives because the runner committed the
    // caller's transaction first.
    conn->rollback();
    EXPECT_EQ(sql("select count(*) from pg_class where relname = 'kept'"), "1");
    EXPECT_EQ(sql("select count(*) from pg_database where datname = '" + new_db + "'"), "1");
    // Polls until the statistics view records the vacuum of kept, because the view can report it
    // after the run has returned.
    EXPECT_EQ(cluster.eventually("select count(*) from pg_stat_user_tables where relname = "
                                 "'kept' and last_vacuum is not null",
                                 "1", db),
              "1");
}

TEST_F(PsqlServer, NonAsciiServerMessagesAreNumberedAndPrintedWhole) {
    qvPsql::Psql psql(*conn);
    LogTail tail;
    // The number is read before the run, because printing the message takes this number and
    // advances the counter by one.
    const int id = qvPsql::unformattable_error_id;
    // Collects what the run prints to standard output, where the whole message goes while the log
    // holds only the numbered placeholder.
    std::string console = psqltest::capture_stdout([&] {
        EXPECT_EQ(run(psql, "utf8.sql",
                      "\\set ON_ERROR_STOP 1\n"
                      "do 'begin raise exception ''Gr\xc3\xbc\xc3\x9f"
                      "e''; end';\n"),
                  1);
    });
    // The log line carries the placeholder with the number, in place of the non-ASCII message
    // text.
    EXPECT_THAT(tail.lines(),
                testing::Contains("ERROR " + dir.path("utf8.sql") +
                                  ":1: <cannot unicode(msg), printing on console with ID [#" +
                                  std::to_string(id) + "]>"));
    // The console starts with a header that carries the same number, then the server's message
    // with its bytes unchanged, then its CONTEXT.
    EXPECT_THAT(console, testing::StartsWith("ERROR: Quenvar bootstrap #" + std::to_string(id) +
                                             ":\nERROR:  Gr\xc3\xbc\xc3\x9f"
                                             "e\nCONTEXT:"));
    EXPECT_EQ(qvPsql::unformattable_error_id, id + 1);
}

TEST_F(PsqlServer, CopyFromLoadsTheDataFileThroughTheCopyProtocol) {
    // Text format: tab-separated fields, with \N for NULL. The ";" inside a field must not split
    // anything.
    dir.write("data/rows.txt", "1\tone\n2\ttwo; or so\n3\t\\N\n");
    // CSV with a quoted comma and no final newline.
    dir.write("data/rows.csv", "4,\"four, quoted\"\n5,five");
    // The second line has a non-integer key, so the server refuses the whole copy, and 6 and 7 are
    // lost with it.
    dir.write("data/bad.txt", "6\tsix\nx\tbad\n7\tseven\n");
    qvPsql::Psql psql(*conn);
    ASSERT_EQ(run(psql, "setup.sql", "create table t (a int, b text);\n"), 0);
    LogTail tail;
    // ON_ERROR_STOP is unset here, so the failed copy is logged and the insert of 8 still runs,
    // giving status 0.
    EXPECT_EQ(run(psql, "load.sql",
                  "\\copy t from 'data/rows.txt' \n"
                  "\\copy t (a, b) from 'data/rows.csv' with (format csv)\n"
                  "\\copy t from 'data/bad.txt' \n"
                  "insert into t values (8, 'after');\n"),
              0);
    EXPECT_EQ(sql("select string_agg(a || '=' || coalesce(b, 'NULL'), ',' order by a) from t"),
              "1=one,2=two; or so,3=NULL,4=four, quoted,5=five,8=after");
    // all three lines were handed over before the server refused the second
    EXPECT_THAT(tail.lines(),
                testing::Contains(HasSubstr("ERROR " + dir.path("data/bad.txt") +
                                            ": 3: ERROR:  invalid input syntax for type integer")));

    // With ON_ERROR_STOP set, the same copy ends the run with status 1 before the insert of 9.
    EXPECT_EQ(
        run(psql, "stop.sql",
            "\\set ON_ERROR_STOP 1\n\\copy t from 'data/bad.txt' \ninsert into t values (9);\n"),
        1);
    EXPECT_EQ(sql("select count(*) from t where a in (6, 9)"), "0");
    // the connection is usable afterwards
    auto cur = conn->cursor();
    // Six rows: 1 to 5 from the two good files, and 8.
    cur.execute("select count(*) from t");
    EXPECT_EQ(cur.fetchone()->operator[](0).as_int(), 6);
}

// The real executor, one statement at a time: what the runner did before it
// sent statements in batches.
class OneByOne : public qvPsql::Executor {
  public:
    // Wraps the executor that make_executor builds for the connection and forwards each of these
    // five members to it. Every other member is left to the qvPsql::Executor base.
    explicit OneByOne(qvPG2::Connection& conn) : inner_(qvPsql::make_executor(conn)) {}
    std::unique_ptr<qvPsql::ExecCursor> cursor() override { return inner_->cursor(); }
    void commit() override { inner_->commit(); }
    int isolation_level() override { return inner_->isolation_level(); }
    void set_isolation_level(int level) override { inner_->set_isolation_level(level); }
    TxState transaction_state() override { return inner_->transaction_state(); }

  private:
    std::unique_ptr<qvPsql::Executor> inner_;
};

// every statement as the observer hears of it
struct Told : qvPsql::Observer {
    std::vector<std::string> seen;
    // Packs every field into one string, so two runs can be compared statement by statement with a
    // single vector equality.
    void statement_done(const qvPsql::StatementDone& d) override {
        seen.push_back(std::string(d.source) + ":" + std::to_string(d.line) + ":" +
                       std::to_string(d.first_line) + ":" + std::to_string(d.outcome) + ":" +
                       std::string(d.failure) + "|" + std::string(d.error));
    }
};

// What one run leaves: exit status, log, observer, the tables and their rows,
// and ON_ERROR_STOP afterwards.
struct Outcome {
    int status = 0;
    std::vector<std::string> log, told;
    // The relation names, then for t, p and c a space, the table name, a colon and its rows as
    // text.
    std::string tables;
    // The last ON_ERROR_STOP value as a number, or "unset" when it does not hold one.
    std::string stop_after;
};

TEST_F(PsqlServer, BatchesLeaveWhatOneStatementAtATimeLeaves) {
    dir.write("rows.txt", "10\tcopied\n11\tcopied too\n");
    dir.write("inc.sql",
              "insert into t values (20, 'included');\n"
              "insert into t values ('x', 'included, failing');\n"
              "insert into t values (21, 'included after');\n");
    // c's foreign key is deferred, so a row without a parent fails only at its commit.
    const std::string schema =
        "create table t (a int primary key, b text);\n"
        "create table p (id int primary key);\n"
        "create table c (p int references p deferrable initially deferred);\n";
    // 150 statements. Every seventh reuses key 1 and so fails as a duplicate: 21 of them, from i =
    // 7 to i = 147.
    std::string many;  // more statements than a round, some failing
    for (int i = 1; i <= 150; ++i)
        many += "insert into t values (" + std::to_string(i % 7 == 0 ? 1 : i) + ", 'row');\n";
    // Each case runs once batched and once through OneByOne on twin databases. The two outcomes
    // must match in full, and the batched run must use fewer round trips unless the case says
    // otherwise.
    const struct {
        const char* name;
        std::string script;
        int status;
        std::string tables;  // the tables there afterwards
        // False for the case whose transaction control, \copy and includes split the script into
        // pieces, where batching only has to use no more round trips.
        bool fewer_round_trips = true;
    } cases[] = {
        {"a failure stops the script: nothing after it takes effect",
         "\\set ON_ERROR_STOP 1\ninsert into t values (1, 'a;b');\n"
         "create index on t (b);\ncomment on table t is 'x';\n"
         "insert into t values (1, 'dup');\ninsert into t values (2, 'after');\n"
         "create table after_stop (a int);\n\\set ON_ERROR_STOP 0\n",
         1, "c,p,t"},
        {"without ON_ERROR_STOP every statement runs and commits alone",
         "insert into t values (1, 'a');\ninsert into t values (1, 'dup');\n"
         "insert into\n  t values (2,\n  nope);\ncreate table after_failures (a int);\n",
         0, "after_failures,c,p,t"},
        {"many statements, every seventh failing, in rounds", many, 0, "c,p,t"},
        {"a failure of a stopping statement at its commit stops the script",
         "\\set ON_ERROR_STOP 1\ninsert into p values (1);\ninsert into c values (2);\n"
         "create table after_deferred (a int);\n",
         1, "c,p,t"},
        {"statements that may fail and statements that stop, alternating",
         "\\unset ON_ERROR_STOP\ndrop function missing_fn() cascade;\n\\set ON_ERROR_STOP 1\n"
         "create function f() returns int as 'select 1; ' language sql;\n"
         "\\unset ON_ERROR_STOP\ndrop function missing_fn() cascade;\n\\set ON_ERROR_STOP 1\n"
         "create table made (a int);\ncomment on table nope is 'x';\n"
         "\\unset ON_ERROR_STOP\ncreate table not_made (a int);\n",
         1, "c,made,p,t"},
        {"transaction control, \\copy and includes between statements",
         "insert into t values (1, 'before');\nbegin;\ninsert into t values (2, 'in block');\n"
         "commit;\n\\copy t from 'rows.txt'\ninsert into t values (3, 'after copy');\n"
         "\\i inc.sql\ninsert into t values (4, 'after include');\n"
         "begin;\ninsert into t values (5, 'rolled back');\nrollback;\n"
         "\\set ON_ERROR_STOP 1\n\\i inc.sql\ninsert into t values (6, 'after a failed "
         "include');\n",
         0, "c,p,t", false},
    };
    auto run_on = [&](qvPsql::Psql& psql, const std::string& database, const std::string& script) {
        Outcome out;
        Told told;
        // The observer is a local of this call, so the pointer given to the runner is only good
        // for this run.
        psql.set_observer(&told);
        LogTail tail;
        out.status = psql.run(dir.write("main.sql", script));
        out.log = tail.lines();
        out.told = told.seen;
        // relkind 'r' keeps only tables, so the index made by one case does not appear in the
        // list.
        const std::string names = cluster.psql(
            "select coalesce(string_agg(relname, ',' order by relname), '') from "
            "pg_class where relnamespace = 'public'::regnamespace and relkind = 'r'",
            database);
        out.tables = names;
        // x::text turns a whole row into its text form, so each table's contents compare as one
        // ordered string.
        for (const char* table : {"t", "p", "c"})
            out.tables += std::string(" ") + table + ":" +
                          cluster.psql(std::string("select coalesce(string_agg(x::text, ',' "
                                                   "order by x::text), '') from ") +
                                           table + " x",
                                       database);
        const auto& stop = psql.vars()["ON_ERROR_STOP"];
        // Only a number held in the variable is printed. Any other kind of value, or none, gives
        // "unset".
        out.stop_after = std::holds_alternative<long long>(stop)
                             ? std::to_string(std::get<long long>(stop))
                             : "unset";
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string batched_db = cluster.create_database("batched");
        const std::string alone_db = cluster.create_database("alone");
        // Both databases get the schema through the cluster's psql, before either runner touches
        // them.
        cluster.psql(schema, batched_db);
        cluster.psql(schema, alone_db);
        auto batched_conn = qvpgtest::connect_rw(batched_db);
        auto alone_conn = qvpgtest::connect_rw(alone_db);
        qvPsql::Psql batched(*batched_conn);
        OneByOne one_by_one(*alone_conn);
        // This runner reaches the server only through the wrapper.
        qvPsql::Psql alone(one_by_one);

        // Each trace watches only its own connection, so the two round-trip counts stay apart.
        qvtest::StatementTrace trace(*batched_conn), alone_trace(*alone_conn);
        const Outcome b = run_on(batched, batched_db, c.script);
        trace.stop();
        const Outcome a = run_on(alone, alone_db, c.script);
        alone_trace.stop();
        EXPECT_EQ(b.status, c.status);
        // The text before the first space is the list of table names, which the case states.
        EXPECT_EQ(b.tables.substr(0, b.tables.find(' ')), c.tables);
        EXPECT_EQ(b.status, a.status);
        EXPECT_EQ(b.tables, a.tables);
        EXPECT_EQ(b.log, a.log);
        EXPECT_EQ(b.told, a.told);
        EXPECT_EQ(b.stop_after, a.stop_after);
        if (c.fewer_round_trips)
            EXPECT_LT(trace.round_trips(), alone_trace.round_trips());
        else
            EXPECT_LE(trace.round_trips(), alone_trace.round_trips());
        // The batched runner leaves no block open on its connection after any case.
        EXPECT_EQ(batched_conn->transaction_state(), qvPG2::TransactionState::Idle);
        batched_conn->close();
        alone_conn->close();
    }
}

}  // namespace

namespace {

// A stop whose cancel reached the server between two statements of a batch
// (where the server drops it) still ends the batch within a few statements,
// and what took effect is exactly what was told as done: rows 1..n.
TEST_F(PsqlServer, AStopWhoseCancelWasLostEndsTheBatchSoon) {
    // Made through the cluster's psql, so the table exists before the script runs.
    sql("create table t (k int primary key)");
    std::string script;
    // statements that take a while, so that a cancel finds one running
    constexpr int statements = 100, stop_after = 20;
    // Keys go up by one per statement, so the rows that took effect can be checked as an unbroken
    // run starting at 1.
    for (int k = 1; k <= statements; ++k)
        script += "insert into t select " + std::to_string(k) + " from pg_sleep(0.005);\n";
    // Counts the statements reported as done and raises the stop flag on the twentieth. Every
    // other outcome is kept as its error text.
    struct StopAt : qvPsql::Observer {
        int ok = 0;
        std::vector<std::string> failures;
        void statement_done(const qvPsql::StatementDone& d) override {
            if (d.outcome == qvPsql::StatementDone::Ok) {
                // the flag alone: the handler's cancel is the one lost
                if (++ok == stop_after) qvPsql::request_stop();
            } else {
                failures.push_back(std::string(d.error));
            }
        }
    } observer;
    qvPsql::Psql psql(*conn);
    psql.set_observer(&observer);
    const int status = run(psql, "many.sql", script);
    // Clears the flag so that it does not stop later runs in the process.
    qvPsql::request_stop(false);
    EXPECT_EQ(status, 1);
    const int rows = std::stoi(sql("select count(*) from t"));
    // k is a primary key and the statements run in order, so a maximum equal to the count means
    // the rows are exactly 1 to n.
    EXPECT_EQ(sql("select coalesce(max(k), 0) from t"), std::to_string(rows));
    EXPECT_EQ(rows, observer.ok) << testing::PrintToString(observer.failures);
    // the round the stop fell into is longer than this (its answers come
    // sixteen at a time)
    EXPECT_GE(rows, stop_after);
    // With stop_after at 20, at most 40 rows: the rest of one round of sixteen answers, plus a few
    // statements more.
    EXPECT_LT(rows, stop_after + 16 + 5);
    EXPECT_THAT(observer.failures,
                ElementsAre(HasSubstr("canceling statement due to user request")));
}

}  // namespace
