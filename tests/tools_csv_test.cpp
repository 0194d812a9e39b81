// The lazy CSV reader (row and map mode, dialect options, encodings) and the
// replay of the fuzz corpora of the CSV reader and of input2decimal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvTools.h"

using qvTools::CsvOptions;
using qvTools::unicode_csv_reader;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

namespace {

Rows read_rows(std::vector<std::string> lines, CsvOptions options = {}) {
    unicode_csv_reader reader(qvTools::lines_of(std::move(lines)), std::move(options));
    Rows rows;
    while (auto row = reader.next_row()) rows.push_back(*row);
    return rows;
}

}  // namespace

TEST(CsvReader, RowModeDialect) {
    struct Case {
        std::vector<std::string> lines;
        Rows expected;
    };
    const Case cases[] = {
        {{"a,b,c\n", "1,2,3\n"}, {{"a", "b", "c"}, {"1", "2", "3"}}},
        {{"a,b"}, {{"a", "b"}}},  // lines without their line ends
        {{"\"x, y\",\"say \"\"hi\"\"\"\n"}, {{"x, y", "say \"hi\""}}},
        {{"\"two\n", "lines\",z\n"}, {{"two\nlines", "z"}}},  // a quoted cell over two lines
        {{"a,,\n"}, {{"a", "", ""}}},
        {{"\n", "x\n"}, {{}, {"x"}}},  // an empty line is an empty row
        {{"a,b\r\n", "c\r\n"}, {{"a", "b"}, {"c"}}},
        {{"\"a\"b,c\n"}, {{"ab", "c"}}},  // lenient about a stray quote
        {{"ä,ö\n"}, {{"ä", "ö"}}},
        {{"\"unterminated\n"}, {{"unterminated\n"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_rows(c.lines), c.expected) << c.lines[0];

    CsvOptions semicolons;
    semicolons.dialect.delimiter = ';';
    semicolons.dialect.skipinitialspace = true;
    EXPECT_EQ(read_rows({"a; b;\"c;d\"\n"}, semicolons), (Rows{{"a", "b", "c;d"}}));

    CsvOptions escaped;
    escaped.dialect.escapechar = '\\';
    escaped.dialect.quotechar = std::nullopt;
    EXPECT_EQ(read_rows({"a\\,b,\"c\"\n"}, escaped), (Rows{{"a,b", "\"c\""}}));

    CsvOptions strict;
    strict.dialect.strict = true;
    EXPECT_THROW(read_rows({"\"a\"b,c\n"}, strict), qvTools::CsvError);
    EXPECT_THROW(read_rows({"\"open\n"}, strict), qvTools::CsvError);
    EXPECT_THROW(read_rows({"a\0b"s}), qvTools::CsvError);
    EXPECT_THROW(read_rows({"a\rb\n"}), qvTools::CsvError);  // a line break inside a cell

    CsvOptions small;
    small.dialect.field_size_limit = 4;
    EXPECT_THROW(read_rows({"12345\n"}, small), qvTools::CsvError);
}

TEST(CsvReader, MapModeAndLaziness) {
    CsvOptions as_maps;
    as_maps.dict = true;
    // lines are taken only as rows are asked for
    size_t lines_taken = 0;
    std::vector<std::string> lines = {"name,age\n", "\n", "Anna,3\n", "Ben,4,extra\n"};
    qvTools::LineSource counting = [&]() -> std::optional<std::string> {
        if (lines_taken >= lines.size()) return std::nullopt;
        return lines[lines_taken++];
    };
    unicode_csv_reader reader(counting, as_maps);
    EXPECT_EQ(lines_taken, 0u);
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<unicode_csv_reader::Map>(*first),
              (unicode_csv_reader::Map{{"name", "Anna"}, {"age", "3"}}));
    EXPECT_EQ(lines_taken, 3u);                      // the header, the empty row skipped, one row
    EXPECT_THROW(reader.next(), qvTools::CsvError);  // one cell too many
    EXPECT_THROW(reader.next_row(), std::logic_error);

    CsvOptions named = as_maps;
    named.fieldnames = std::vector<std::string>{"k", "v"};
    unicode_csv_reader with_names(qvTools::lines_of({"a,1\n", "b\n"}), named);
    EXPECT_EQ(std::get<unicode_csv_reader::Map>(*with_names.next()),
              (unicode_csv_reader::Map{{"k", "a"}, {"v", "1"}}));
    EXPECT_THROW(with_names.next(), qvTools::CsvError);  // one cell too few
}

TEST(CsvReader, Encodings) {
    CsvOptions latin1;
    latin1.encoding = "latin1";
    EXPECT_EQ(read_rows({"Müller,Straße\n"}, latin1), (Rows{{"Müller", "Straße"}}));
    // a character the encoding cannot carry, and text that is no UTF-8
    EXPECT_THROW(read_rows({"€\n"}, latin1), qvTools::CsvError);
    EXPECT_THROW(read_rows({"\xff,a\n"}), qvTools::CsvError);

    qvTools::unicode2charset_encoder encoder(qvTools::lines_of({"ä", "b"}), "latin1");
    EXPECT_EQ(encoder.next(), "\xe4");
    EXPECT_EQ(encoder.next(), "b");
    EXPECT_EQ(encoder.next(), std::nullopt);
    EXPECT_THROW(qvTools::encode_text("x", "no-such-encoding"), std::invalid_argument);
}

// Every input of the fuzz corpus, read with the dialect its first byte picks
// (as the fuzz target does), gives rows or a CsvError, nothing else.
TEST(CsvFuzzCorpus, EveryInputReadsOrFailsCleanly) {
    const std::filesystem::path corpus = QV_SOURCE_DIR "/fuzz/corpus/csv";
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.empty()) continue;
        ++inputs;
        SCOPED_TRACE(entry.path().string());
        const unsigned char flags = static_cast<unsigned char>(bytes[0]);
        CsvOptions options;
        options.dialect.delimiter = ",;\t|"[flags & 3];
        if (flags & 4) options.dialect.quotechar = std::nullopt;
        if (flags & 8) options.dialect.escapechar = '\\';
        options.dialect.doublequote = !(flags & 16);
        options.dialect.skipinitialspace = flags & 32;
        options.dialect.strict = flags & 64;
        options.dialect.field_size_limit = 256;
        options.dict = flags & 128;
        std::vector<std::string> lines;
        std::istringstream text(bytes.substr(1));
        for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
        unicode_csv_reader reader(qvTools::lines_of(lines), options);
        try {
            while (reader.next()) EXPECT_LE(reader.line_num(), lines.size());
        } catch (const qvTools::CsvError&) {
        }
    }
    EXPECT_GT(inputs, 0u);
}

// Every input of the decimal corpus: a converted text survives the round
// trip through its text form; a refused one comes back as text.
TEST(DecimalFuzzCorpus, ConversionsRoundTrip) {
    const std::filesystem::path corpus = QV_SOURCE_DIR "/fuzz/corpus/decimal";
    size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ++inputs;
        SCOPED_TRACE(entry.path().string());
        auto [ok, value] = qvTools::input2decimal(bytes);
        if (!ok) {
            EXPECT_TRUE(std::holds_alternative<std::string>(value));
            continue;
        }
        const std::string text = std::get<qvTools::Decimal>(value).str();
        auto again = qvTools::Decimal::from_string(text);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(again->str(), text);
    }
    EXPECT_GT(inputs, 0u);
}
