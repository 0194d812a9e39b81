// Parameter rendering and value decoding of the database layer, checked by
// round trips through a real server.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "qvPG2.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::scalar;
using qvtest::StatementTrace;

// ------------------------------------------------------------ without server

TEST(Numeric, ComparesByNumericValue) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of a <=> b
    } cases[] = {
        {"1.50", "1.5", 0},
        {"0.001", "1e-3", 0},
        {"-0", "0", 0},
        {"10", "9.99", 1},
        {"-2", "-10", 1},
        {"-0.5", "0.1", -1},
        {"NaN", "1e300", 1},
        {"-Infinity", "-1e300", -1},
        {"123456789012345678901234567890.5", "123456789012345678901234567890.49", 1},
    };
    for (const auto& c : cases) {
        auto got = Numeric(c.a) <=> Numeric(c.b);
        int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"", "1.2.3", "abc", "1e", "--1"})
        EXPECT_THROW(Numeric{bad}, std::invalid_argument) << bad;
}

TEST(TimestampAdapter, RendersIsoCastAndRefusesTimestampWithoutOffset) {
    Timestamp ts{2009, 1, 19, 23, 0, 0, 0, 3600};
    EXPECT_EQ(cTimestampAdapter::getquoted(ts),
              "cast('2009-01-19T23:00:00+01:00' as timestamp with time zone)");
    ts.microsecond = 5;
    ts.utc_offset_seconds = -(3 * 3600 + 30 * 60);
    EXPECT_EQ(cTimestampAdapter::getquoted(ts),
              "cast('2009-01-19T23:00:00.000005-03:30' as timestamp with time zone)");
    ts.utc_offset_seconds.reset();
    try {
        cTimestampAdapter::getquoted(ts);
        FAIL() << "a timestamp without offset was adapted";
    } catch (const std::invalid_argument& e) {
        std::string msg = e.what();
        EXPECT_TRUE(
            msg.ends_with("[cast('2009-01-19T23:00:00.000005' as timestamp with time zone)]"))
            << msg;
    }
}

TEST(ErrorCategories, SqlstateClassPicksCategoryAndKeepsStatement) {
    struct Case {
        const char* sqlstate;
        const char* kind;
    } cases[] = {
        {"42601", "ProgrammingError"},  {"42P01", "ProgrammingError"},
        {"22012", "DataError"},         {"22P02", "DataError"},
        {"23505", "IntegrityError"},    {"08006", "OperationalError"},
        {"57P01", "OperationalError"},  {"40001", "OperationalError"},
        {"0A000", "NotSupportedError"}, {"25006", "InternalError"},
        {"", "OperationalError"},       {"99999", "DatabaseError"},
    };
    for (const auto& c : cases) {
        try {
            raise_for_sqlstate(c.sqlstate, "server says no", "select 1");
            FAIL() << "nothing raised for " << c.sqlstate;
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.sqlstate;
            EXPECT_EQ(e.errmsg, "server says no");
            EXPECT_EQ(e.statement, "select 1");
            EXPECT_EQ(e.pgcode, c.sqlstate);
            EXPECT_NE(dynamic_cast<const qvExceptions::Error*>(&e), nullptr);
        }
    }
}

TEST(ConnectionStrings, PasswordEntryIsRemovedForLogs) {
    struct Case {
        const char* dsn;
        const char* logged;
    } cases[] = {
        {"dbname=x host=h password=secret port=5432", "dbname=x host=h port=5432"},
        {"password='a b\\' c' user=u sslmode=prefer", "user=u sslmode=prefer"},
        {"password = spaced user=u", "user=u"},
        {"user=u", "user=u"},
        {"postgresql://me:secret@db.example/quenvar?password=other&sslmode=prefer",
         "postgresql://me@db.example/quenvar?sslmode=prefer"},
    };
    for (const auto& c : cases) EXPECT_EQ(dsn_without_password(c.dsn), c.logged) << c.dsn;
}

// ------------------------------------------------------------ with server

class Rendering : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { conn_ = qvpgtest::connect_rw(); }
    static void TearDownTestSuite() { conn_.reset(); }
    void TearDown() override {
        if (!conn_->closed()) conn_->rollback();
    }
    static ConnectionPtr conn_;
};
ConnectionPtr Rendering::conn_;

TEST_F(Rendering, TextValuesRoundTripUnchanged) {
    const char* texts[] = {"plain",
                           "it's",
                           "back\\slash\\'",
                           "50% off %s %(x)s",
                           "",
                           "-- not a comment",
                           "semi; colon",
                           "line\nbreak\ttab",
                           "Grüße ✓ 日本",
                           "\"quoted\"",
                           "E'\\x41'"};
    for (const char* t : texts) {
        EXPECT_EQ(scalar(*conn_, "select %s", {t}).as_text(), t);
        EXPECT_EQ(scalar(*conn_, "select %(v)s::text", {{"v", t}}).as_text(), t);
    }
}

// libpq stops at a NUL byte: a value or statement holding one is refused
// before anything is sent, never run cut short.
TEST_F(Rendering, ANulByteIsRefusedNeverCutShort) {
    const std::string with_nul("kept\0cut", 8);
    StatementTrace trace(*conn_);
    auto cur = conn_->cursor();
    EXPECT_THROW(cur.execute("select %(v)s::text", {{"v", with_nul}}), DataError);
    EXPECT_THROW(cur.execute("select 1 as " + quote_ident(with_nul)), ProgrammingError);
    try {
        cur.execute("select 1;" + with_nul);
        FAIL() << "a statement with a NUL byte was run";
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "statement contains a NUL byte, not sent");
    }
    std::size_t lines = 0;
    EXPECT_THROW(cur.copy_from(
                     "copy t from stdin" + with_nul, [](char*, std::size_t) { return 0u; }, lines),
                 ProgrammingError);
    EXPECT_EQ(trace.count(), 0u);
    // the session goes on
    EXPECT_EQ(scalar(*conn_, "select %s::text", {"kept"}).as_text(), "kept");
}

TEST_F(Rendering, IdentifiersRoundTripAsColumnNames) {
    const char* names[] = {"plain",   "MixedCase", "with \"quotes\"", "semi; colon", "-- dash",
                           "Grüße ✓", "\"",        "select"};
    for (const char* name : names) {
        auto cur = conn_->cursor();
        cur.execute("select 1 as " + quote_ident(name));
        ASSERT_TRUE(cur.description().has_value()) << name;
        EXPECT_EQ((*cur.description())[0].name, name);
    }
    EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

TEST_F(Rendering, ScalarsRoundTripWithTheirKinds) {
    EXPECT_EQ(
        scalar(*conn_, "select %s::int8", {std::numeric_limits<std::int64_t>::max()}).as_int(),
        std::numeric_limits<std::int64_t>::max());
    // a negative number must not turn "1-%s" into the comment "1--5"
    EXPECT_EQ(scalar(*conn_, "select 1-%s", {-5}).as_int(), 6);
    EXPECT_EQ(scalar(*conn_, "select 1-%s", {-0.5}).as_double(), 1.5);
    EXPECT_EQ(scalar(*conn_, "select 1-%s", {Numeric("-0.25")}).as_numeric(), Numeric("1.25"));
    EXPECT_EQ(scalar(*conn_, "select %s::float8", {0.1}).as_double(), 0.1);
    Numeric exact("12345678901234567890.000000000000000001");
    EXPECT_EQ(scalar(*conn_, "select %s", {exact}).as_numeric().str(), exact.str());
    EXPECT_TRUE(scalar(*conn_, "select %s is null", {std::nullopt}).as_bool());
    EXPECT_FALSE(scalar(*conn_, "select %s", {false}).as_bool());
    EXPECT_TRUE(scalar(*conn_, "select 2 in %s", {Array{1, 2, 3}}).as_bool());
    EXPECT_FALSE(scalar(*conn_, "select 'b' in %(l)s", {{"l", Array{"a", "c"}}}).as_bool());

    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    Value back = scalar(*conn_, "select %s", {Bytea{all_bytes}});
    EXPECT_EQ(back.as_bytea().data, all_bytes);
    // the older escape form of bytea output reads the same
    scalar(*conn_, "select set_config('bytea_output', 'escape', true)");
    EXPECT_EQ(scalar(*conn_, "select %s", {Bytea{all_bytes}}).as_bytea().data, all_bytes);
    conn_->rollback();

    Timestamp ts{2009, 1, 19, 23, 0, 0, 250000, 3600};
    Value when = scalar(*conn_, "select %s", {ts});
    EXPECT_EQ(when.as_timestamp().epoch_microseconds(), ts.epoch_microseconds());
    EXPECT_EQ(scalar(*conn_, "select extract(epoch from %s)::numeric", {ts}).as_numeric(),
              Numeric("1232402400.25"));
}

TEST_F(Rendering, SequenceInsideMapExpandsToParenthesisedList) {
    auto cur = conn_->cursor();
    cur.execute("select name from pg_settings where name in %(settings)s order by name",
                {{"settings", std::vector<std::string>{"DateStyle", "TimeZone", "no such"}}});
    EXPECT_NE(cur.query().find("in ('DateStyle', 'TimeZone', 'no such')"), std::string::npos)
        << cur.query();
    auto rows = cur.fetchall();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].as_text(), "DateStyle");
    EXPECT_EQ(rows[1]["name"].as_text(), "TimeZone");
}

TEST_F(Rendering, PercentSignsAreLiteralWithoutParameters) {
    auto cur = conn_->cursor();
    cur.execute("select 'a%b', '%s', '%%'");
    EXPECT_EQ(cur.query(), "select 'a%b', '%s', '%%'");
    auto row = cur.fetchone();
    EXPECT_EQ((*row)[0].as_text(), "a%b");
    EXPECT_EQ((*row)[1].as_text(), "%s");
    EXPECT_EQ((*row)[2].as_text(), "%%");

    cur.execute("select '100%%', %s", {"x"});
    EXPECT_EQ(cur.query(), "select '100%', 'x'");
    EXPECT_EQ((*cur.fetchone())[0].as_text(), "100%");
}

TEST_F(Rendering, BadPlaceholdersFailBeforeAnythingIsSent) {
    struct Case {
        const char* sql;
        Args args;
    } cases[] = {
        {"select %(missing)s", {{"other", 1}}},
        {"select %s, %s", {1}},
        {"select %s", {1, 2}},
        {"select %s", {{"x", 1}}},
        {"select %(x)s", {1}},
        {"select %d", {1}},
        {"select 1 %", {1}},
        {"select %(unterminated", {{"x", 1}}},
    };
    StatementTrace counter(*conn_);
    auto cur = conn_->cursor();
    for (const auto& c : cases) EXPECT_THROW(cur.execute(c.sql, c.args), ProgrammingError) << c.sql;
    Timestamp naive{2009, 1, 19, 23, 0, 0, 0, std::nullopt};
    EXPECT_THROW(cur.execute("select %s", {naive}), std::invalid_argument);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(Rendering, RowsGiveEachTypeItsValueKind) {
    auto cur = conn_->cursor();
    cur.execute(
        "select 'abc'::text as t, 'v'::varchar as vc, 'c'::char(3) as ch, 'n'::name as nm, "
        "array['a', null, 'c,\"d}']::text[] as ta, array[1, -2]::smallint[] as sa, "
        "true as b, 42::int8 as i, 1.10::numeric as num, "
        "'2009-01-19 23:00:00.5+01'::timestamptz as tstz, '2009-01-19 23:00'::timestamp as ts, "
        "'\\x00ff'::bytea as by, null::text as nothing, 'pg_class'::regclass as rc, "
        "array[[1,2],[3,4]] as m, 2.5::float8 as f");
    auto row = *cur.fetchone();
    EXPECT_EQ(row.size(), 16u);
    EXPECT_EQ(row["t"].as_text(), "abc");
    EXPECT_EQ(row[1].as_text(), "v");
    EXPECT_EQ(row["ch"].as_text(), "c  ");
    EXPECT_EQ(row["nm"].as_text(), "n");
    const Array& ta = row["ta"].as_array();
    ASSERT_EQ(ta.size(), 3u);
    EXPECT_EQ(ta[0].as_text(), "a");
    EXPECT_TRUE(ta[1].is_null());
    EXPECT_EQ(ta[2].as_text(), "c,\"d}");
    EXPECT_EQ(row["sa"], Value(Array{1, -2}));
    EXPECT_TRUE(row["b"].as_bool());
    EXPECT_EQ(row["i"].as_int(), 42);
    EXPECT_EQ(row["num"].as_numeric().str(), "1.10");
    const Timestamp& tstz = row["tstz"].as_timestamp();
    ASSERT_TRUE(tstz.utc_offset_seconds.has_value());
    EXPECT_EQ(tstz.epoch_microseconds(),
              (Timestamp{2009, 1, 19, 22, 0, 0, 500000, 0}).epoch_microseconds());
    EXPECT_EQ(row["ts"].as_timestamp(), (Timestamp{2009, 1, 19, 23, 0, 0, 0, std::nullopt}));
    EXPECT_EQ(row["by"].as_bytea().data, std::string("\x00\xff", 2));
    EXPECT_TRUE(row["nothing"].is_null());
    EXPECT_EQ(row["rc"].as_text(), "pg_class");
    EXPECT_EQ(row["m"], Value(Array{Array{1, 2}, Array{3, 4}}));
    EXPECT_EQ(row["f"].as_double(), 2.5);
    EXPECT_THROW(row["no such column"], qvExceptions::KeyError);
    EXPECT_THROW(row["t"].as_int(), TypeError);

    std::size_t n = 0;
    for (const Value& v : row) n += v.is_null() ? 0 : 1;
    EXPECT_EQ(n, 15u);
}

TEST_F(Rendering, CursorReportsStatementFacts) {
    auto cur = conn_->cursor();
    EXPECT_FALSE(cur.description().has_value());
    cur.execute("create temp table facts (n int)");
    EXPECT_FALSE(cur.description().has_value());
    EXPECT_THROW(cur.fetchall(), ProgrammingError);
    cur.execute("insert into facts select generate_series(1, 3)");
    EXPECT_EQ(cur.rowcount(), 3);
    EXPECT_EQ(cur.statusmessage(), "INSERT 0 3");
    cur.execute("select n, n * 2 as doubled from facts where n > %s order by n", {1});
    EXPECT_EQ(cur.query(), "select n, n * 2 as doubled from facts where n > 1 order by n");
    EXPECT_EQ(cur.statusmessage(), "SELECT 2");
    EXPECT_EQ(cur.rowcount(), 2);
    ASSERT_TRUE(cur.description().has_value());
    EXPECT_EQ((*cur.description())[1].name, "doubled");
    EXPECT_EQ((*cur.fetchone())[0].as_int(), 2);
    auto rest = cur.fetchall();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["doubled"].as_int(), 6);
    EXPECT_FALSE(cur.fetchone().has_value());
}
