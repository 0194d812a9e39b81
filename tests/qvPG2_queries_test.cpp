// Query lists on a caller's cursor or connection, COPY, catalogue lookups on a
// small fixture schema, and schema identity on a fixture structure function.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvPG2.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::connect_rw;
using qvpgtest::scalar;

namespace {
// All tests share the cluster from the test utilities.
const qvtest::Cluster& pg() { return qvtest::cluster(); }

// serves text as COPY data
CopySource block_of(std::string text) {
    // The lambda owns its copy of the text and a read offset. Each call copies up to capacity
    // bytes from the offset and advances it. Once the text is used up it returns 0, which ends the
    // data; for example, "3\tc\n" yields 4 bytes, then 0.
    return [text, at = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
        const std::size_t n = text.copy(buffer, capacity, at);
        at += n;
        return n;
    };
}
}  // namespace

// ------------------------------------------------------------ query lists

class QueryLists : public ::testing::Test {
  protected:
    // Each test gets a fresh, uniquely named table created through psql, so no rows carry over
    // between tests.
    void SetUp() override {
        table_ = pg().unique_name("q");
        pg().psql("create table " + table_ + " (n int)");
        conn_ = connect_rw();
    }
    // Runs in a separate psql session, so it sees only rows conn_ has committed.
    std::string count() { return pg().psql("select count(*) from " + table_); }
    // n travels as a parameter bound to the %s placeholder.
    Query insert(int n) { return {"insert into " + table_ + " values (%s)", {n}}; }
    std::string table_;
    ConnectionPtr conn_;
};

// On a connection, run_ro_queries rolls the transaction back at the end. That also discards the
// caller's earlier uncommitted insert, so the later commit has nothing to save.
TEST_F(QueryLists, ReadOnlyOnConnectionRollsBackTheWholeTransaction) {
    auto cur = conn_->cursor();
    cur.execute("insert into " + table_ + " values (1)");  // caller's uncommitted work
    // The column index maps each name of the result to its position. A repeated name gets its
    // position appended: the second pk, at position 3, becomes pk_3.
    auto [rows, idx] = run_ro_queries(
        *conn_, {{"select count(*) from " + table_}, {"select 1 as pk, 2 as x, 3 as y, 4 as pk"}},
        {.return_data = true, .get_col_idx = true});
    ASSERT_TRUE(rows && idx);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(*idx, (ColIndex{{"pk", 0}, {"x", 1}, {"y", 2}, {"pk_3", 3}}));
    EXPECT_FALSE(conn_->transaction_open());
    conn_->commit();
    EXPECT_EQ(count(), "0");
}

// On a cursor the call leaves the transaction open, so the select sees the caller's own
// uncommitted insert and the later commit keeps it.
TEST_F(QueryLists, ReadOnlyOnCursorLeavesCursorAndTransactionAlone) {
    auto cur = conn_->cursor();
    cur.execute("insert into " + table_ + " values (1)");
    auto [rows, idx] = run_ro_queries(cur, {{"select n from " + table_}});
    EXPECT_EQ(rows->size(), 1u);
    // get_col_idx is off by default, so no index comes back.
    EXPECT_FALSE(idx.has_value());
    EXPECT_FALSE(cur.closed());
    EXPECT_TRUE(conn_->transaction_open());
    conn_->commit();
    EXPECT_EQ(count(), "1");

    // With return_data false nothing is fetched, and the index is not built even though it was
    // asked for.
    auto nothing = run_ro_queries(cur, {{"select 1"}}, {.return_data = false, .get_col_idx = true});
    EXPECT_FALSE(nothing.rows.has_value());
    EXPECT_FALSE(nothing.idx.has_value());
}

// An empty list executes nothing on the new cursor, so the default fetch raises ProgrammingError.
// With return_data false no fetch is tried.
TEST_F(QueryLists, EmptyListOnNewCursorHasNothingToFetch) {
    EXPECT_THROW(run_ro_queries(*conn_, {}), ProgrammingError);
    EXPECT_FALSE(run_ro_queries(*conn_, {}, {.return_data = false}).rows.has_value());
}

// end_tx true commits after the list; the second call, with defaults, leaves its insert
// uncommitted until the caller commits.
TEST_F(QueryLists, ReadWriteOnConnectionEndsTransactionOnlyWhenAsked) {
    auto [rows, idx] = run_rw_queries(*conn_, {insert(1), {"select count(*) as n from " + table_}},
                                      {.end_tx = true, .return_data = true, .get_col_idx = true});
    EXPECT_EQ(count(), "1");
    // The index turns the column name n into the row position.
    EXPECT_EQ((*rows)[0][(*idx)["n"]].as_int(), 1);

    run_rw_queries(*conn_, {insert(2)});
    EXPECT_TRUE(conn_->transaction_open());
    EXPECT_EQ(count(), "1");
    conn_->commit();
    EXPECT_EQ(count(), "2");
}

// The third statement never runs after the division fails. What gets ended afterwards depends on
// who owns the transaction.
TEST_F(QueryLists, FailingStatementStopsTheListAndCleansUpByOwnership) {
    const std::vector<Query> list = {insert(1), {"select 1/0"}, insert(2)};
    // the call ends the transaction: rolled back
    EXPECT_THROW(run_rw_queries(*conn_, list, {.end_tx = true}), DataError);
    EXPECT_FALSE(conn_->transaction_open());
    EXPECT_EQ(count(), "0");
    // the caller ends it: left open (aborted) for the caller to roll back
    EXPECT_THROW(run_rw_queries(*conn_, list, {.end_tx = false}), DataError);
    EXPECT_TRUE(conn_->transaction_open());
    conn_->rollback();
    // on a caller's cursor nothing is ended or closed either
    auto cur = conn_->cursor();
    // Even with end_tx true, a failure on a caller's cursor leaves the cursor usable and its
    // transaction open.
    EXPECT_THROW(run_rw_queries(cur, list, {.end_tx = true}), DataError);
    EXPECT_FALSE(cur.closed());
    EXPECT_TRUE(conn_->transaction_open());
    conn_->rollback();
    EXPECT_EQ(count(), "0");
    // read-only lists stop at the failure too
    EXPECT_THROW(run_ro_queries(*conn_, {{"select 1/0"}, {"select no_such_column"}}), DataError);
}

TEST_F(QueryLists, LostBackendSurfacesAsOperationalError) {
    auto killer = connect_rw();
    killer->set_isolation_level(isolation_level_autocommit);
    // The list's second statement terminates conn_'s own backend. closed() of 2 then reports the
    // connection lost, and the uncommitted insert is gone.
    int pid = conn_->get_backend_pid();
    // the second statement ends the session that runs the list
    EXPECT_THROW(run_rw_queries(*conn_, {insert(1), {"select pg_terminate_backend(%s)", {pid}}},
                                {.end_tx = true}),
                 OperationalError);
    EXPECT_EQ(conn_->closed(), 2);
    EXPECT_EQ(count(), "0");
}

// Before any execute, and after a statement that returns no rows, the cursor has no result
// description, so no index is returned.
TEST(ColumnIndices, AbsentWithoutResultDescription) {
    auto conn = connect_rw();
    auto cur = conn->cursor();
    EXPECT_FALSE(get_col_indices(cur).has_value());
    cur.execute("set datestyle to 'ISO'");
    EXPECT_FALSE(get_col_indices(cur).has_value());
}

// ------------------------------------------------------------ rows in chunks

namespace {
// the server-side cursors the session has open
std::string open_cursors(Connection& conn) {
    // pg_cursors lists only the current session's cursors, so the count is taken on conn itself.
    return scalar(conn, "select count(*) from pg_cursors").to_string();
}
}  // namespace

// Every row once and in order, whichever way the chunks cut the answer (one
// row, between rows, exactly at its end, beyond it), in the caller's
// transaction and in autocommit, where the cursor must outlive its statement.
TEST(RowsInChunks, EveryRowInOrderAcrossChunkBoundaries) {
    // The result has five rows. Chunk 1 fetches row by row, 2 cuts between rows (2, 2, 1), 5 ends
    // exactly at the last row, and 6 and 2000 go beyond it.
    for (const int level : {isolation_level_read_committed, isolation_level_autocommit}) {
        for (const std::size_t chunk : {1u, 2u, 5u, 6u, 2000u}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", chunk " + std::to_string(chunk));
            auto conn = connect_rw();
            conn->set_isolation_level(level);
            auto cur = conn->cursor();
            std::vector<std::string> seen;
            // The named placeholder %(tag)s is bound from the map, so the second column reads 'r'
            // followed by n.
            for_each_row(
                cur,
                {"select n, %(tag)s || n from generate_series(1, 5) n order by n", {{"tag", "r"}}},
                [&](const Row& row) { seen.push_back(row[1].as_text()); }, chunk);
            EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
            // No server cursor may remain. The caller's transaction stays open in read committed,
            // and none exists in autocommit.
            EXPECT_EQ(open_cursors(*conn), "0");
            EXPECT_EQ(conn->transaction_open(), level != isolation_level_autocommit);
        }
    }
}

// A caller that throws gets its error back and a session that goes on, with
// no cursor left open; a statement that fails raises its own category.
TEST(RowsInChunks, ThrowingCallerAndFailingStatement) {
    // The caller throws on the third row, which lies inside the second chunk of two. Its own
    // exception comes back, no cursor is left, and the transaction is still usable rather than
    // aborted.
    auto conn = connect_rw();
    auto cur = conn->cursor();
    int calls = 0;
    EXPECT_THROW(for_each_row(
                     cur, {"select n from generate_series(1, 10) n"},
                     [&](const Row&) {
                         if (++calls == 3) throw std::runtime_error("caller gives up");
                     },
                     2),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(open_cursors(*conn), "0");
    EXPECT_EQ(conn->transaction_state(), TransactionState::InTransaction);

    // The third row divides by zero, which surfaces as DataError. The server aborts the
    // transaction, so it must be rolled back before the next query.
    EXPECT_THROW(
        for_each_row(
            cur, {"select 1 / (n - 3) from generate_series(1, 5) n"}, [](const Row&) {}, 2),
        DataError);
    conn->rollback();
    EXPECT_EQ(open_cursors(*conn), "0");
}

// ------------------------------------------------------------ COPY

class Copy : public ::testing::Test {
  protected:
    // In autocommit each copy commits by itself, so count() sees its rows at once.
    void SetUp() override {
        table_ = pg().unique_name("c");
        pg().psql("create table " + table_ + " (n int, t text)");
        conn_ = connect_rw();
        conn_->set_isolation_level(isolation_level_autocommit);
    }
    std::string count() { return pg().psql("select count(*) from " + table_); }
    std::string table_;
    ConnectionPtr conn_;
};

// Makes the lines "<i>\t<i>\n" for i = 1..lines as it is asked, a block at a
// time, records the capacities asked for and calls on_ask with each ask's number.
struct GeneratedLines {
    // lines is how many lines to make, next is the number of the next line to build, and pending
    // holds text built but not yet handed out, since one line can be split across two blocks.
    std::size_t lines = 0;
    std::size_t next = 1;
    std::string pending{};
    std::vector<std::size_t> asked{};
    std::function<void(std::size_t)> on_ask{};

    // Adds whole lines to pending until it holds at least capacity bytes or the lines run out,
    // hands out up to capacity bytes and keeps the rest. With capacity 8 and four-byte lines,
    // "1\t1\n2\t2\n" goes out at once. When nothing is left it returns 0.
    std::size_t read(char* buffer, std::size_t capacity) {
        // on_ask gets the zero-based number of the ask before it is recorded, so the first call is
        // ask 0.
        if (on_ask) on_ask(asked.size());
        asked.push_back(capacity);
        while (pending.size() < capacity && next <= lines) {
            pending += std::to_string(next) + "\t" + std::to_string(next) + "\n";
            ++next;
        }
        const std::size_t n = std::min(capacity, pending.size());
        pending.copy(buffer, n);
        pending.erase(0, n);
        return n;
    }
    // The lambda holds this, so the GeneratedLines must outlive the copy that reads from it.
    CopySource source() {
        return [this](char* buffer, std::size_t capacity) { return read(buffer, capacity); };
    }
};

TEST_F(Copy, StreamsTheSourceOneBlockAtATime) {
    GeneratedLines gen{.lines = 200000};
    // the server has data while the source is still being read: the table's
    // file grows (a measure every major has; COPY progress views came in 14)
    const std::string progress = "select pg_relation_size('" + table_ + "')";
    std::string processed_midway;
    gen.on_ask = [&](std::size_t ask) {
        // At the 33rd ask the table's size is read from a separate session; a size above zero
        // means rows arrived while the source still had data.
        if (ask == 32) processed_midway = pg().psql(progress);
    };
    auto cur = conn_->cursor();
    std::size_t lines = 0;
    cur.copy_from("copy " + table_ + " from stdin", gen.source(), lines);
    EXPECT_EQ(lines, 200000u);
    EXPECT_EQ(cur.rowcount(), 200000);
    EXPECT_EQ(cur.statusmessage(), "COPY 200000");
    // sum(n) is 1 + ... + 200000 = 200000·200001/2 = 20000100000. Together with count(distinct t),
    // it shows each line arrived exactly once.
    EXPECT_EQ(pg().psql("select count(*), sum(n), count(distinct t) from " + table_),
              "200000|20000100000|200000");
    // several megabytes, never asked for more than a block at a time
    EXPECT_GT(gen.asked.size(), 40u);
    // Every ask requested exactly copy_block_size bytes, no more.
    for (std::size_t capacity : gen.asked) EXPECT_EQ(capacity, copy_block_size);
    EXPECT_GT(std::stoll(processed_midway), 0) << "nothing arrived before the source ran dry";

    // a last line without line end counts as a line
    lines = 0;
    cur.copy_from("copy " + table_ + " from stdin", block_of("-1\tx\n-2\ty"), lines);
    EXPECT_EQ(lines, 2u);
    // Ordered by n, -2 ('y') comes before -1 ('x'), so the final line without a line end arrived
    // as a row too.
    EXPECT_EQ(pg().psql("select string_agg(t, ',' order by n) from " + table_ + " where n < 0"),
              "y,x");
}

// The table is seeded with one row, and every case must leave exactly that row. So a refused copy
// adds nothing, and the connection stays open.
TEST_F(Copy, FailuresRaiseTheirCategoryAndLeaveTheConnectionUsable) {
    struct Case {
        const char* name;
        std::string command;  // %T stands for the table
        std::string data;
        std::function<void(const DatabaseError&)> check;
        std::string message;  // a part of the error's text
        std::size_t lines;
    } cases[] = {
        {"bad data: all lines went before the server refused the second", "copy %T from stdin",
         "1\tok\nx\tbad\n3\tok\n",
         [](const DatabaseError& e) {
             EXPECT_NE(dynamic_cast<const DataError*>(&e), nullptr);
             EXPECT_EQ(e.pgcode, "22P02");
         },
         "invalid input syntax for type integer: \"x\"", 3},
        {"a missing table is refused before any data", "copy no_such_table from stdin", "1\ta\n",
         [](const DatabaseError& e) {
             EXPECT_NE(dynamic_cast<const ProgrammingError*>(&e), nullptr);
             EXPECT_EQ(e.pgcode, "42P01");
         },
         "relation \"no_such_table\" does not exist", 0},
        {"a statement that is no COPY", "select 1", "1\n",
         [](const DatabaseError& e) {
             EXPECT_NE(dynamic_cast<const ProgrammingError*>(&e), nullptr);
         },
         "not a COPY ... FROM STDIN command", 0},
        {"a COPY the other way", "copy %T to stdout", "1\n",
         [](const DatabaseError& e) {
             EXPECT_NE(dynamic_cast<const ProgrammingError*>(&e), nullptr);
         },
         "not a COPY ... FROM STDIN command", 0},
    };
    pg().psql("insert into " + table_ + " values (0, 'zero')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.command;
        // Only the first %T is replaced with the table name.
        if (auto at = command.find("%T"); at != std::string::npos) command.replace(at, 2, table_);
        auto cur = conn_->cursor();
        std::size_t lines = 0;
        try {
            cur.copy_from(command, block_of(c.data), lines);
            ADD_FAILURE() << "nothing raised";
        } catch (const DatabaseError& e) {
            c.check(e);
            EXPECT_NE(e.errmsg.find(c.message), std::string::npos) << e.errmsg;
            // The error carries the statement as it was run, after the substitution.
            EXPECT_EQ(e.statement, command);
        }
        // lines counts lines handed to the server, not lines accepted: 3 in the bad-data case, 0
        // where the server refused before any data.
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(conn_->closed(), 0);
        EXPECT_EQ(scalar(*conn_, "select count(*) from " + table_).as_int(), 1);
    }
}

TEST_F(Copy, AFailingSourceEndsTheCopyWithItsOwnError) {
    auto cur = conn_->cursor();
    std::size_t lines = 0, calls = 0;
    // The first call gives two lines (8 bytes) and the second throws. The source's own exception
    // comes back unchanged, lines records the two lines, no row is committed, and the cursor can
    // run the next copy at once.
    CopySource failing = [&calls](char* buffer, std::size_t) -> std::size_t {
        if (++calls > 1) throw std::runtime_error("disk gone");
        return std::string("1\ta\n2\tb\n").copy(buffer, 8);
    };
    try {
        cur.copy_from("copy " + table_ + " from stdin", failing, lines);
        ADD_FAILURE() << "nothing raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(count(), "0");
    cur.copy_from("copy " + table_ + " from stdin", block_of("3\tc\n"), lines);
    EXPECT_EQ(count(), "1");
}

// Outside autocommit the copy joins the connection's open transaction. The first copy's rows
// vanish with the rollback, and the second copy's rows appear only after the commit.
TEST_F(Copy, OutsideAutocommitTheCopyIsPartOfTheConnectionsTransaction) {
    conn_->set_isolation_level(isolation_level_read_committed);
    auto cur = conn_->cursor();
    std::size_t lines = 0;
    cur.copy_from("copy " + table_ + " from stdin", block_of("1\ta\n"), lines);
    EXPECT_TRUE(conn_->transaction_open());
    EXPECT_EQ(count(), "0");
    conn_->rollback();
    EXPECT_EQ(count(), "0");
    cur.copy_from("copy " + table_ + " from stdin", block_of("2\tb\n"), lines);
    conn_->commit();
    EXPECT_EQ(count(), "1");
}

TEST_F(Copy, ABackendLostMidStreamMarksTheConnectionLost) {
    const int pid = conn_->get_backend_pid();
    GeneratedLines gen{.lines = 300000};
    // At the first ask, before any data is handed out, the connection's own backend is killed. The
    // copy then fails with OperationalError, closed() reads 2, and no row is stored.
    gen.on_ask = [pid](std::size_t ask) {
        if (ask != 0) return;
        // waits until it is gone (PostgreSQL 13 has no timeout argument to wait with)
        pg().psql("select pg_terminate_backend(" + std::to_string(pid) + ")");
        ASSERT_TRUE(pg().gone(pid));
    };
    auto cur = conn_->cursor();
    std::size_t lines = 0;
    EXPECT_THROW(cur.copy_from("copy " + table_ + " from stdin", gen.source(), lines),
                 OperationalError);
    EXPECT_EQ(conn_->closed(), 2);
    EXPECT_EQ(count(), "0");
}

// ------------------------------------------------------------ catalogue

class Catalogue : public ::testing::Test {
  protected:
    // The database and fixture schema are built once for the suite and shared by all its tests
    // through a static connection. The quoted schema and a table name that looks like a statement
    // test how names are passed.
    static void SetUpTestSuite() {
        db_ = pg().create_database("catalogue");
        pg().psql(R"(
            create schema cat;
            create table cat.parent (pk serial primary key, tags text[], nums int4[], name text,
                                     unique (pk, name));
            create table cat.child (extra int) inherits (cat.parent);
            create table cat.grandchild () inherits (cat.child);
            create view cat.parent_view as select * from cat.parent;
            create table cat.ref (pk serial primary key,
                                  fk_parent int references cat.parent(pk));
            create table cat.multi (a int, b text, foreign key (a, b) references cat.parent(pk, name));
            create schema "o'brien";
            create table "o'brien"."t; drop table cat.ref" (n int);
        )",
                  db_);
        conn_ = connect_rw(db_);
    }
    // Dropping the suite's reference lets the connection go before the cluster does.
    static void TearDownTestSuite() { conn_.reset(); }
    static std::string db_;
    static ConnectionPtr conn_;
};
std::string Catalogue::db_;
ConnectionPtr Catalogue::conn_;

// Only base tables count: a view with the name is false, and so is a name in another schema.
TEST_F(Catalogue, TableExistsOnlyForBaseTables) {
    auto cur = conn_->cursor();
    EXPECT_TRUE(table_exists(cur, "cat", "parent"));
    EXPECT_FALSE(table_exists(cur, "cat", "parent_view"));
    EXPECT_FALSE(table_exists(cur, "cat", "missing"));
    EXPECT_FALSE(table_exists(cur, "public", "parent"));
    // names travel as parameters: quotes and semicolons are just characters
    EXPECT_TRUE(table_exists(*conn_, "o'brien", "t; drop table cat.ref"));
    // cat.ref still exists, so the odd table name did not run a statement of its own.
    EXPECT_TRUE(table_exists(*conn_, "cat", "ref"));
}

// Inherited columns come first in the parent's order, then the child's own. Array types are given
// as the element type followed by [].
TEST_F(Catalogue, ColumnDefinitionsInTableOrderWithArrayTypes) {
    ColDefs defs = get_col_defs(*conn_, "cat", "child");
    EXPECT_EQ(defs.names, (std::vector<std::string>{"pk", "tags", "nums", "name", "extra"}));
    EXPECT_EQ(defs.types["tags"], "text[]");
    EXPECT_EQ(defs.types["nums"], "int4[]");
    EXPECT_EQ(defs.types["pk"], "int4");
    EXPECT_EQ(defs.types["name"], "text");
    EXPECT_EQ(get_col_names(*conn_, "cat", "child"), defs.names);

    // An unknown table gives empty definitions rather than an error.
    ColDefs none = get_col_defs(*conn_, "cat", "missing");
    EXPECT_TRUE(none.names.empty());
    EXPECT_TRUE(none.types.empty());
}

// grandchild inherits from child, not directly from parent, so it is left out; rows are read by
// column name.
TEST_F(Catalogue, ChildTablesAreDirectChildrenOnly) {
    Rows children = get_child_tables("cat", "parent", *conn_);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]["namespace"].as_text(), "cat");
    EXPECT_EQ(children[0]["table"].as_text(), "child");
    EXPECT_TRUE(get_child_tables("cat", "grandchild", *conn_).empty());
}

// parent.pk is referenced by ref.fk_parent and by a, the first column of multi's two-column key.
TEST_F(Catalogue, ForeignKeysPointingAtAColumn) {
    Rows to_pk = get_foreign_keys2column("cat", "parent", "pk", *conn_);
    ASSERT_EQ(to_pk.size(), 2u);
    std::vector<std::string> referencing;
    for (const Row& r : to_pk) {
        EXPECT_EQ(r["referenced_schema"].as_text(), "cat");
        EXPECT_EQ(r["referenced_table"].as_text(), "parent");
        EXPECT_EQ(r["referenced_column"].as_text(), "pk");
        referencing.push_back(r["referencing_table"].as_text() + "." +
                              r["referencing_column"].as_text());
    }
    std::sort(referencing.begin(), referencing.end());
    EXPECT_EQ(referencing, (std::vector<std::string>{"cat.multi.a", "cat.ref.fk_parent"}));

    // the second column of a two-column key: found, named by its first column
    Rows to_name = get_foreign_keys2column("cat", "parent", "name", *conn_);
    ASSERT_EQ(to_name.size(), 1u);
    EXPECT_EQ(to_name[0]["referencing_column"].as_text(), "a");
    // The lists hold column numbers: pk and name are columns 1 and 4 of parent (pk, tags, nums,
    // name), and a and b are columns 1 and 2 of multi.
    EXPECT_EQ(to_name[0]["referenced_column_list"], Value(Array{1, 4}));
    EXPECT_EQ(to_name[0]["referencing_column_list"], Value(Array{1, 2}));

    // No key references tags, so the result is empty.
    EXPECT_TRUE(get_foreign_keys2column("cat", "parent", "tags", *conn_).empty());
}

// ------------------------------------------------------------ schema identity

class SchemaIdentity : public ::testing::Test {
  protected:
    // The schema lives in its own database. The argument-free structure function returns fixed
    // text, and the revision rows are inserted newest first, so any ordering in the results comes
    // from the query.
    static void SetUpTestSuite() {
        db_ = pg().create_database("schema");
        // a stand-in for the installation's structure function: it refuses
        // any version number but 9999, so a wrong number cannot go unnoticed
        pg().psql(R"(
            create schema qv;
            create function qv.concat_table_structure() returns text language sql
                as $$ select 'table_a: col_1 int4
table_b: col_2 text'::text $$;
            create function qv.concat_table_structure(v integer) returns text language plpgsql
                as $$ begin
                    if v <> 9999 then raise exception 'unexpected version %', v; end if;
                    return 'devel structure';
                end $$;
            create table qv.schema_revision (imported timestamptz, version text, filename text);
            insert into qv.schema_revision values
                ('2009-02-01 10:00+00', 'v10', 'second.sql'),
                ('2009-01-01 10:00+00', 'v9', 'first.sql');
        )",
                  db_);
        conn_ = connect_rw(db_);
    }
    static void TearDownTestSuite() { conn_.reset(); }
    static std::string db_;
    static ConnectionPtr conn_;
};
std::string SchemaIdentity::db_;
ConnectionPtr SchemaIdentity::conn_;

// The devel entry holds a text that never maps back to a version, so devel never matches. The call
// returns false rather than throwing, so it sent the 9999 that the fixture accepts, both on a
// cursor and on a connection.
TEST_F(SchemaIdentity, DevelNeverMatchesAndSendsVersion9999) {
    EXPECT_EQ(known_schema_hashes().at("devel"), "not released, testing only");
    EXPECT_FALSE(map_schema_hash2version().count("not released, testing only"));
    auto cur = conn_->cursor();
    EXPECT_FALSE(database_schema_compatible(cur, "devel"));
    EXPECT_FALSE(database_schema_compatible(*conn_, "devel", false));
}

// The detected hash is the md5 of the argument-free structure, and the hash in parentheses is the
// md5 of the structure the call computed with the version it sent.
TEST_F(SchemaIdentity, MismatchLogsThreeErrorLinesAndTheDumpOnlyWhenVerbose) {
    const std::string detected = pg().psql("select md5(qv.concat_table_structure())", db_);
    const std::string computed = pg().psql("select md5(qv.concat_table_structure(9999))", db_);
    const std::vector<std::string> mismatch = {
        "database schema version mismatch",
        "expected: devel (not released, testing only)",
        "detected: unknown database schema version, MD5 hash is [" + detected + "] (" + computed +
            ")",
    };
    {
        qvtest::LogCapture cap;
        EXPECT_FALSE(database_schema_compatible(*conn_, "devel", false));
        EXPECT_EQ(qvpgtest::db_messages(cap, "ERROR"), mismatch);
        EXPECT_EQ(qvpgtest::db_messages(cap, "DEBUG"), std::vector<std::string>{});
    }
    qvtest::LogCapture cap;
    EXPECT_FALSE(database_schema_compatible(*conn_, "devel", true));
    EXPECT_EQ(qvpgtest::db_messages(cap, "ERROR"), mismatch);
    // the structure split at white space, then the history oldest first
    const std::vector<std::string> dump = {"schema dump follows:",
                                           "table_a:",
                                           "col_1",
                                           "int4",
                                           "table_b:",
                                           "col_2",
                                           "text",
                                           "schema revision history dump follows:"};
    // Verbose adds two lines of revision history after the dump, so the ASSERT expects exactly the
    // dump plus two.
    auto debug = qvpgtest::db_messages(cap, "DEBUG");
    ASSERT_EQ(debug.size(), dump.size() + 2) << ::testing::PrintToString(debug);
    EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + dump.size()), dump);
    EXPECT_TRUE(debug[dump.size()].ends_with(" - v9 - first.sql")) << debug[dump.size()];
    EXPECT_TRUE(debug[dump.size() + 1].ends_with(" - v10 - second.sql")) << debug.back();
}

TEST_F(SchemaIdentity, ReleasedVersionSendsItsNumber) {
    ASSERT_TRUE(known_schema_hashes().count("v14"));
    try {
        // v14 sends 14, which the fixture rejects; the error text shows the number that arrived.
        database_schema_compatible(*conn_, "v14");
        FAIL() << "the fixture accepts only 9999";
    } catch (const DatabaseError& e) {
        EXPECT_NE(e.errmsg.find("unexpected version 14"), std::string::npos) << e.errmsg;
    }
}

TEST_F(SchemaIdentity, UnknownVersionNameFailsBeforeAnythingIsSent) {
    qvtest::StatementTrace counter(*conn_);
    // An unknown version name throws KeyError before any statement reaches the server, as the
    // trace counts zero.
    EXPECT_THROW(database_schema_compatible(*conn_, "v15"), qvExceptions::KeyError);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(SchemaIdentity, UnknownDigestIsNamedWithTheDigest) {
    std::string digest = pg().psql("select md5(qv.concat_table_structure())", db_);
    // The version lookup hashes the argument-free structure, and an unknown hash is reported with
    // the hash itself. The structure comes back unchanged, newline included.
    EXPECT_EQ(get_schema_version(*conn_),
              "unknown database schema version, MD5 hash is [" + digest + "]");
    EXPECT_EQ(get_schema_structure(*conn_), "table_a: col_1 int4\ntable_b: col_2 text");
}

TEST_F(SchemaIdentity, RevisionHistoryOldestFirst) {
    // Columns are read by position: import time, version, file name; the oldest row comes first
    // even though it was inserted last.
    Rows history = get_schema_revision_history(*conn_);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0][1].as_text(), "v9");
    EXPECT_EQ(history[0][2].as_text(), "first.sql");
    EXPECT_EQ(history[1][2].as_text(), "second.sql");
    EXPECT_TRUE(history[0][0].as_text().starts_with("2009-01-01")) << history[0][0].as_text();
}

TEST_F(SchemaIdentity, DatabaseWithoutStructureFunctionFailsWithServerError) {
    // The cluster's default database has no structure function, so the server's error surfaces as
    // ProgrammingError from both calls.
    auto plain = connect_rw();
    EXPECT_THROW(database_schema_compatible(*plain, "devel"), ProgrammingError);
    EXPECT_THROW(get_schema_version(*plain), ProgrammingError);
}
