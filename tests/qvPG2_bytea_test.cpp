// Chunked bytea reads and whole-file stores on a database that the
// bootstrapper built from the sample schema, and the small value helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "qvPG2.h"
#include "qvPG2_sample_db.h"
#include "qvPG2_test_util.h"
#include "qvText.h"
#include "temp_dir.h"

using namespace qvPG2;
using qvpgtest::db_messages;
using qvpgtest::sample_db;

namespace {

const qvtest::Cluster& pg() { return qvtest::cluster(); }
// Turns default read-only off for that psql session first, so the statements that follow can
// write.
std::string sql(const std::string& statements) {
    return pg().psql("set default_transaction_read_only to off;\n" + statements, sample_db().name);
}

// Reads the whole file in binary; a missing file yields an empty string.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// SQL substring counts from 1; bytea2file fills start and size into the query's named arguments
// for each piece.
const char* const kPiece =
    "select substring(data from %(start)s for %(size)s) from qvtest_blob where pk = %(pk)s";

// every byte value once, NUL and quote and backslash included
std::string all_bytes() {
    std::string out;
    // Bytes go from 255 down to 0, so the string starts with 0xFF and ends with NUL.
    for (int i = 0; i < 256; ++i) out += static_cast<char>(255 - i);
    return out;
}

class Bytea : public ::testing::Test {
  protected:
    // Runs once per suite. Row 1 holds 10 bytes, row 2 holds 8 (a multiple of chunk 4), row 3 is
    // NULL and row 4 is empty. The grant lets the staff login used afterwards read and write the
    // table.
    static void SetUpTestSuite() {
        sql("drop table if exists qvtest_blob;"
            "create table qvtest_blob (pk integer primary key, data bytea);"
            "grant select, insert, update on qvtest_blob to public;"
            "insert into qvtest_blob values (1, '0123456789'), (2, '01234567'), (3, null),"
            " (4, '');");
        qvpgtest::login_as(sample_db().staff);
    }
    qvtest::TempDir dir_{"qvtest-bytea"};
};

TEST_F(Bytea, ChunksCoverTheValueAndLeaveTheLastPieceInTheArgs) {
    struct Case {
        int pk;
        std::optional<std::int64_t> size;  // absent: asked by the size query
        std::int64_t chunk;
        int chunks, remainder;
        std::int64_t last_start, last_size;
        const char* value;
    };
    // Traced for row 1, size 10, chunk 4: chunks at starts 1 and 5, then a remainder of 2 at start
    // 9, so the args end at start 9, size 2. For row 2 the remainder is 0 and the args keep the
    // second chunk, start 5, size 4. Without a size and chunk 3, the size query answers 10: chunks
    // at 1, 4 and 7, then 1 byte at start 10.
    const Case cases[] = {
        {1, 10, 4, 2, 2, 9, 2, "0123456789"},
        {2, 8, 4, 2, 0, 5, 4, "01234567"},
        {1, 10, 16, 0, 10, 1, 10, "0123456789"},  // one remainder query over all of it
        {1, 10, 0, 1, 0, 1, 10, "0123456789"},    // all at once
        {1, std::nullopt, 3, 3, 1, 10, 1, "0123456789"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("pk " + std::to_string(k.pk) + " chunk " + std::to_string(k.chunk));
        // The data query begins with only pk; start and size are added by bytea2file and left
        // holding the last piece.
        Query data{kPiece, NamedArgs{{"pk", k.pk}}};
        Query size{"select octet_length(data) from qvtest_blob where pk = %(pk)s",
                   NamedArgs{{"pk", k.pk}}};
        const std::string file = dir_.path("piece");
        qvtest::LogCapture cap;
        // The size query runs only when k.size is absent.
        ASSERT_TRUE(bytea2file(data, file, k.chunk, k.size, size));
        EXPECT_EQ(read_file(file), k.value);
        // std::as_const makes the call use the const overload of named().
        const NamedArgs& args = *std::as_const(data.args).named();
        EXPECT_EQ(args.at("start"), Value(k.last_start));
        EXPECT_EQ(args.at("size"), Value(k.last_size));
        EXPECT_EQ(args.at("pk"), Value(k.pk));
        auto debug = db_messages(cap, "DEBUG");
        EXPECT_TRUE(has(debug, "expecting bytea data of size: [" +
                                   std::to_string(std::string(k.value).size()) + "] bytes"));
        EXPECT_TRUE(has(debug, "chunks to retrieve: [" + std::to_string(k.chunks) + "]"));
        EXPECT_TRUE(
            has(debug, "remainder to retrieve: [" + std::to_string(k.remainder) + "] bytes"));
        // The all-at-once message is logged only when the chunk size is 0.
        EXPECT_EQ(has(debug, "chunk size [0] bytes: retrieving all data at once"), k.chunk == 0);
    }
}

TEST_F(Bytea, NothingToReadWritesNothingAndRunsNoDataQuery) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> size;
        int pk;
    };
    for (const Case& k : {Case{"size 0", 0, 1}, Case{"NULL value", std::nullopt, 3},
                          Case{"empty value", std::nullopt, 4}}) {
        SCOPED_TRACE(k.name);
        // Naming a missing table makes any run of this query fail, so passing shows the data query
        // never ran.
        Query data{"select data from no_such_table"};  // fails if it ever runs
        Query size{"select octet_length(data) from qvtest_blob where pk = %s", PosArgs{k.pk}};
        // The file starts with content so the test can see that it is truncated, not left as it
        // was.
        const std::string file = dir_.write("empty", "old content");
        EXPECT_TRUE(bytea2file(data, file, 4, k.size, size));
        EXPECT_EQ(read_file(file), "");
    }
}

// Sizes as other queries give them: numeric from sum() or a cast, a float.
TEST_F(Bytea, SizeQueryMayAnswerAnyWholeNumber) {
    // Each expression gives 10 in another type: numeric, a numeric sum, numeric(20,3) and float8;
    // all count as whole numbers.
    for (const char* size_of :
         {"octet_length(data)::numeric", "sum(octet_length(data)::bigint)",
          "octet_length(data)::numeric(20, 3)", "octet_length(data)::float8"}) {
        SCOPED_TRACE(size_of);
        Query data{kPiece, NamedArgs{{"pk", 1}}};
        Query size{std::string("select ") + size_of + " from qvtest_blob where pk = 1"};
        const std::string file = dir_.path("sized");
        ASSERT_TRUE(bytea2file(data, file, 4, std::nullopt, size));
        EXPECT_EQ(read_file(file), "0123456789");
    }
    Query data{kPiece, NamedArgs{{"pk", 1}}};
    std::ostringstream out;
    // 10.5 is not whole, so no piece is read and nothing reaches the stream.
    EXPECT_THROW(bytea2file_object(data, out, 4, std::nullopt, Query{"select 10.5"}), DataError);
    EXPECT_EQ(out.str(), "");
}

// A stream that hands every write to a callback first; a callback that
// returns false makes the write fail.
class TapBuf : public std::streambuf {
  public:
    explicit TapBuf(std::function<bool(const std::string&)> tap) : tap_(std::move(tap)) {}
    std::string data;

  protected:
    // A tap that answers false makes this return 0 bytes, which the ostream treats as a failed
    // write.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!tap_(std::string(s, n))) return 0;
        data.append(s, n);
        return n;
    }
    int overflow(int c) override {
        // Returning something other than eof for an eof argument reports success to a flush.
        if (c == traits_type::eof()) return 0;
        char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

  private:
    std::function<bool(const std::string&)> tap_;
};

TEST_F(Bytea, AFailingPieceIsLoggedAndRaisedAfterWhatWasWritten) {
    // the reader's backend is the staff member's other one
    const std::string pooled = std::to_string(get_connection()->get_backend_pid());
    // Terminates every backend of the staff role except the pooled one, so only the reader's
    // connection drops, just after the first chunk is written.
    auto drop_reader = [&pooled](const std::string&) {
        pg().psql("select pg_terminate_backend(pid) from pg_stat_activity where usename = '" +
                  sample_db().staff + "' and pid <> " + pooled);
        return true;
    };
    struct Case {
        const char* name;
        std::string query;
        std::function<bool(const std::string&)> tap;
        std::string written;
        const char* error;
    };
    // The extra condition divides by zero when start equals refused. With refused 5: start 1 gives
    // 1 / (-4) = 0, so the row comes back; start 5 fails.
    const std::string refuse = std::string(kPiece) + " and 1 / (%(start)s - %(refused)s) = 0";
    const Case cases[] = {
        {"second chunk refused", refuse, nullptr, "0123",
         "cannot retrieve chunk [2/2], size [4], try decreasing chunk size"},
        {"remainder refused", refuse, nullptr, "01234567", "cannot retrieve remaining [2] bytes"},
        {"connection dropped", kPiece, drop_reader, "0123",
         "cannot retrieve chunk [2/2], size [4], try decreasing chunk size"},
    };
    // 5 refuses the second chunk; after += 4, 9 refuses the remainder at start 9. The third case's
    // query has no refused term, so its value is unused.
    int refused = 5;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Query data{k.query, NamedArgs{{"pk", 1}, {"refused", refused}}};
        refused += 4;
        TapBuf buf(k.tap ? k.tap : [](const std::string&) { return true; });
        std::ostream out(&buf);
        qvtest::LogCapture cap;
        // Size 10 is passed, so no size query is needed.
        EXPECT_THROW(bytea2file_object(data, out, 4, 10), DatabaseError);
        EXPECT_EQ(buf.data, k.written);
        EXPECT_TRUE(has(db_messages(cap, "ERROR"), k.error));
    }

    // a partial file stays behind
    const std::string file = dir_.path("partial");
    // refused 9 fails the remainder, so the first two chunks, eight bytes, stay in the file.
    Query data{refuse, NamedArgs{{"pk", 1}, {"refused", 9}}};
    EXPECT_THROW(bytea2file(data, file, 4, 10), DataError);
    EXPECT_EQ(read_file(file), "01234567");
}

TEST_F(Bytea, AStreamThatCannotTakeTheBytesFailsTheTransfer) {
    TapBuf buf([](const std::string&) { return false; });
    std::ostream out(&buf);
    Query data{kPiece, NamedArgs{{"pk", 1}}};
    qvtest::LogCapture cap;
    // The queries succeed and the writes fail, so no database error is logged.
    EXPECT_THROW(bytea2file_object(data, out, 4, 10), qvExceptions::Error);
    // the server did its part: no advice to decrease the chunk size
    EXPECT_TRUE(db_messages(cap, "ERROR").empty());
}

TEST_F(Bytea, StoredFileReadsBackByteForByte) {
    // 256 + 29 + 256 = 541 bytes; quote, NUL and SQL text only pass through intact if the value is
    // bound, not pasted into the statement.
    const std::string content = all_bytes() + "'; drop table qvtest_blob; --" + all_bytes();
    const std::string file = dir_.write("upload.bin", content);

    // with a connection of its own; the caller's map gains the data
    NamedArgs args{{"pk", 10}};
    file2bytea("insert into qvtest_blob (pk, data) values (%(pk)s, %(data)s::bytea)", file, &args);
    EXPECT_EQ(args.at("data"), Value(qvPG2::Bytea{content}));
    Query piece{kPiece, NamedArgs{{"pk", 10}}};
    const std::string back = dir_.path("download.bin");
    // Chunk 100 over 541 bytes: five chunks of 100, then a remainder of 41.
    ASSERT_TRUE(bytea2file(piece, back, 100, static_cast<std::int64_t>(content.size())));
    EXPECT_EQ(read_file(back), content);

    // on the caller's connection, which stays open
    auto conn = get_connection({.dsn = pg().conninfo(sample_db().name, sample_db().staff),
                                .readonly = false,
                                .pooled = false});
    // Four bytes, NUL, 0x01, backslash and 'x', which read back as hex 00015c78.
    const std::string small = dir_.write("small.bin", std::string("\0\x01\\x", 4));
    file2bytea("update qvtest_blob set data = %(data)s::bytea where pk = %(pk)s", small, &args,
               conn.get());
    EXPECT_EQ(conn->closed(), 0);
    EXPECT_EQ(
        pg().psql("select encode(data, 'hex') from qvtest_blob where pk = 10", sample_db().name),
        "00015c78");

    // a failing statement is rolled back, the connection kept
    EXPECT_THROW(
        file2bytea("update qvtest_blob set nope = %(data)s::bytea", small, nullptr, conn.get()),
        ProgrammingError);
    EXPECT_EQ(conn->closed(), 0);
    // The failed update leaves no transaction open, and the next line shows the connection still
    // answers.
    EXPECT_FALSE(conn->transaction_open());
    EXPECT_EQ(qvpgtest::scalar(*conn, "select 1").as_int(), 1);
    conn->close();

    EXPECT_THROW(file2bytea("select %(data)s::bytea", dir_.path("missing.bin")),
                 qvExceptions::Error);
}

// The peak resident size of this process, reset to the current size; absent
// where the kernel cannot reset it. In KiB.
std::optional<long> status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return std::nullopt;
}

std::optional<long> reset_peak_kib() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing "5" to clear_refs resets the peak resident size to the current one; a kernel that
    // refuses leaves the write failed.
    if (!(clear << "5" << std::flush)) return std::nullopt;
    return status_kib("VmRSS");
}

// A file is held in memory once on its way into the database: read into a
// buffer of its size and bound to the statement as it is, not as a hex literal
// (twice its size) copied into the statement, the statement log and libpq's
// buffer. libpq's own copy of what it sends is the one other.
TEST_F(Bytea, StoringALargeFileHoldsItOnce) {
    constexpr long kMiB = 1024 * 1024;
    const std::string file = [&] {
        std::string content(16 * kMiB, '\0');
        // A fixed seed makes the 16 MiB content the same on every run.
        std::mt19937 bits(23);
        for (char& c : content) c = static_cast<char>(bits());
        return dir_.write("large.bin", content);
    }();
    auto conn = get_connection({.dsn = pg().conninfo(sample_db().name, sample_db().staff),
                                .readonly = false,
                                .pooled = false});
    NamedArgs args{{"pk", 20}};
    const auto before = reset_peak_kib();
    if (!before) GTEST_SKIP() << "no peak memory reset here";
    file2bytea("insert into qvtest_blob (pk, data) values (%(pk)s, %(data)s::bytea)", file, &args,
               conn.get());
    // Growth is in bytes. The limit is 2.5 × 16 MiB = 40 MiB: the read buffer and libpq's copy
    // make 32 MiB, and a hex literal alone would add 32 MiB more.
    const long growth = (*status_kib("VmHWM") - *before) * 1024;
    EXPECT_LT(growth, 16 * kMiB * 5 / 2) << "peak grew by " << growth / kMiB << " MiB";
    // Clearing args releases the 16 MiB copy it holds as "data".
    args.clear();
    conn->close();

    Query piece{kPiece, NamedArgs{{"pk", 20}}};
    const std::string back = dir_.path("large-back.bin");
    // Read back in 1 MiB chunks: sixteen chunks and no remainder.
    ASSERT_TRUE(bytea2file(piece, back, kMiB, 16 * kMiB));
    EXPECT_TRUE(read_file(back) == read_file(file));
    sql("delete from qvtest_blob where pk = 20");
}

// ------------------------------------------------------------ value helpers

TEST(ValueHelpers, RegexEscaping) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The first case escapes ( ) [ + . *; the second comes back unchanged; both give the same
    // result with the flag set.
    for (const Case& k : {Case{"a(b)[c]+.*", R"(a\(b\)\[c]\+\.\*)"},
                          Case{R"(^x$|y?{2}\d])", R"(^x$|y?{2}\d])"}, Case{"", ""}}) {
        EXPECT_EQ(sanitize_pg_regex(k.in), k.out) << k.in;
        EXPECT_EQ(sanitize_pg_regex(k.in, true), k.out) << k.in;
    }
}

TEST_F(Bytea, IntervalTestOnTheServer) {
    struct Case {
        Value candidate;
        bool interval;
    };
    // The text that tries to end the literal must count as no interval; the table check below
    // shows it did not run as SQL.
    const Case cases[] = {
        {Value(), true},       {Value(1), true},
        {Value("1"), true},    {Value("1 day 02:00"), true},
        {Value("abc"), false}, {Value("1 day'); drop table qvtest_blob; --"), false},
        {Value(2.5), true},    {Value(Timestamp{}), false},  // no offset: never rendered
    };
    for (const Case& k : cases)
        EXPECT_EQ(is_pg_interval(k.candidate), k.interval) << k.candidate.to_string();
    EXPECT_EQ(pg().psql("select to_regclass('qvtest_blob') is not null", sample_db().name), "t");
}

TEST_F(Bytea, MessageOfADatabaseError) {
    EXPECT_EQ(extract_msg_from_pg_exception(DatabaseError("")),
              "cannot extract message from exception");
    try {
        run_ro_queries({}, {{"select * from no_such_table"}});
        FAIL() << "no error";
    } catch (const ProgrammingError& e) {
        EXPECT_NE(
            extract_msg_from_pg_exception(e).find("relation \"no_such_table\" does not exist"),
            std::string::npos);
    }
    // bytes that are no UTF-8 come back as text
    std::string text = extract_msg_from_pg_exception(DatabaseError("caf\xe9"));
    // rfind at position 0 checks that the text starts with "caf"; the byte that is not UTF-8 is
    // replaced by something, so the text is longer than 3.
    EXPECT_EQ(text.rfind("caf", 0), 0u);
    EXPECT_GT(text.size(), 3u);
    // nor do an overlong form or a surrogate pass for UTF-8
    for (const char* bad : {"\xE0\x80\x80", "\xED\xA0\x80"}) {
        const std::string shown = extract_msg_from_pg_exception(std::runtime_error(bad));
        // These inputs must not come back as they are, and what comes back must be valid UTF-8.
        EXPECT_NE(shown, bad);
        EXPECT_TRUE(qvText::is_valid_utf8(shown)) << testing::PrintToString(shown);
    }
    EXPECT_EQ(extract_msg_from_pg_exception(std::runtime_error("plain")), "plain");
}

}  // namespace
