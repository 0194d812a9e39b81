// The INI dialect reader.
#include <gtest/gtest.h>

#include <sstream>

#include "log_capture.h"
#include "qvCfg2.h"

using qvCfg2::Options;
using qvCfg2::OptionValue;
using qvCfg2::parse_INI_stream;
using List = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// Parses the text as UTF-8 under the source name "test input", the name that the log messages
// quote.
Options parse(const std::string& text) {
    std::istringstream in(text);
    return parse_INI_stream(in, "utf8", "test input");
}

struct DialectCase {
    const char* what;
    std::string text;
    Options expected;
};

// Options are keyed "group::option". A list opens with a value "$name$" and ends at a line that is
// exactly the same marker. Every line between is an item after trimming, even one that looks like
// a comment, a group or an option. A later definition replaces an earlier one, so in the reopened
// group the list l becomes the text "text".
const DialectCase kDialect[] = {
    {"= and : separate, the first of them wins, blanks around it go",
     "[g]\na = 1\nb:2\nc = x:y=z\nd :  p=q\n",
     {{"g::a", "1"}, {"g::b", "2"}, {"g::c", "x:y=z"}, {"g::d", "p=q"}}},
    {"a trailing comment is cut, the value trimmed; nothing left is the empty text",
     "[g]\nv = abc  # note\nw = # all comment\ne =\n",
     {{"g::v", "abc"}, {"g::w", ""}, {"g::e", ""}}},
    {"comments, blank lines and line ends are skipped; names keep inner blanks",
     "# top\r\n; semi\r\n\r\n  [ user postgres ]  \r\n  password  =  s3cret \r\n",
     {{"user postgres::password", "s3cret"}}},
    {"doubled brackets are not part of the group name",
     "[[ database x ]]\nname = db\n",
     {{"database x::name", "db"}}},
    {"list items are trimmed lines, comments, empty lines and other $names$ included",
     "[g]\nl = $l$\n  a  \n# b\n\n; c\n$m$\n[h]\nk = v\n$l$\nafter = 1\n",
     {{"g::l", List{"a", "# b", "", "; c", "$m$", "[h]", "k = v"}}, {"g::after", "1"}}},
    {"an empty list", "[g]\nl = $l$\n$l$\n", {{"g::l", List{}}}},
    {"another name between $ signs is plain text", "[g]\nx = $y$\n", {{"g::x", "$y$"}}},
    {"a later definition replaces an earlier one, also in a reopened group",
     "[g]\nx = 1\nx = 2\nl = $l$\na\n$l$\n[h]\ny = 1\n[g]\nx = 3\nl = text\n",
     {{"g::x", "3"}, {"g::l", "text"}, {"h::y", "1"}}},
    {"options before the first group are ignored", "x = 1\nl = $l$\n[g]\ny = 2\n", {{"g::y", "2"}}},
    {"lone carriage returns end lines, as do CR LF and LF",
     "[g]\rx = 1\ry = $y$\r\ra\r$y$\r\nz = 2\n\rw = 3",
     {{"g::x", "1"}, {"g::y", List{"", "a"}}, {"g::z", "2"}, {"g::w", "3"}}},
};

// Compares the whole parsed Options map, so any extra or missing key fails the case.
TEST(CfgIni, ReadsTheDialect) {
    for (const auto& c : kDialect) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), c.expected);
    }
}

// In the vector form each element is one line and its trailing "\n" or "\r\n" goes. A "\r" inside
// an element is dropped instead of splitting the line, so "a\rb" yields "ab", while the stream
// form treats a lone carriage return as a line end.
TEST(CfgIni, ListOfLinesGivesTheSameAsAStream) {
    const std::vector<std::string> lines = {"[g]\n", "l = $l$\r\n", " item \n", "$l$\n"};
    EXPECT_EQ(parse_INI_stream(lines), (Options{{"g::l", List{"item"}}}));
    // a line handed over as one keeps its text: a carriage return inside it goes
    EXPECT_EQ(parse_INI_stream(std::vector<std::string>{"[g]", "x = a\rb"}),
              (Options{{"g::x", "ab"}}));
}

struct ErrorCase {
    std::string text;
    bool unclosed_list;
    std::size_t line;  // where the error points: the bad line, or where the list opened
};

TEST(CfgIni, RejectsMalformedInputNamingTheLine) {
    const ErrorCase cases[] = {
        {"[g] # comment\n", false, 1},
        {"[g\n", false, 1},
        {"# top\n\n[  ]\nx = 1\n", false, 3},
        {"[]]\n", false, 1},
        {"[g]\nx = 1\nno separator\n", false, 3},
        {"[g]\n = value\n", false, 2},
        {"[g]\nl = $l$\nitem\n", true, 2},
        {"[g]\nl = $l$\n$L$\n$ l $\n", true, 2},
        {"[g]\na = 1\nl = $l$\n", true, 3},
        // a NUL byte, wherever it stands
        {"[g]\nx = a\0b\n"s, false, 2},
        {"[g]\nl = $l$\n\0\n$l$\n"s, false, 3},
        // a line end of any kind counts as one
        {"[g]\r\nx = 1\rbad\r\n"s, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            ADD_FAILURE() << "no error";
        } catch (const qvCfg2::UnclosedListError& e) {
            EXPECT_TRUE(c.unclosed_list);
            EXPECT_EQ(e.errmsg, "end of config stream but still in list");
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.reason, "list $l$ is never closed");
        } catch (const qvCfg2::ParseError& e) {
            EXPECT_FALSE(c.unclosed_list);
            EXPECT_EQ(e.errmsg, "INI-stream parsing error");
            EXPECT_EQ(e.line, c.line);
            EXPECT_FALSE(e.reason.empty());
            // "aborting" appears in the logged messages, as the next test shows, but must not
            // appear in the reason the exception carries.
            EXPECT_EQ(e.reason.find("aborting"), std::string::npos) << e.reason;
        }
    }
}

TEST(CfgIni, LogsWhyAParseFailedAndDuplicates) {
    qvtest::LogCapture log;
    EXPECT_THROW(parse("[g]\nx = 1\nx = 2\n[broken\n"), qvCfg2::ParseError);
    EXPECT_THROW(parse("[g]\nitems = $items$\na\n"), qvCfg2::UnclosedListError);
    EXPECT_TRUE(log.contains("duplicate option [g::x]"));
    EXPECT_TRUE(log.contains("group line does not end in \"]\", aborting"));
    EXPECT_TRUE(log.contains("[broken"));
    EXPECT_TRUE(
        log.contains("unclosed list $items$ detected at end of config stream [test input]"));
    EXPECT_THROW(parse("[g]\nx = 1\ny = a\0b\n"s), qvCfg2::ParseError);
    EXPECT_TRUE(log.contains("NUL byte in line 3, aborting"));
}

// The two Latin-1 bytes must come back as their two-byte UTF-8 forms. Three malformed UTF-8
// inputs, non-ASCII bytes under "ascii" and an unknown encoding name all throw DecodingError, the
// last even for input with nothing to decode.
TEST(CfgIni, DecodesTheStatedEncoding) {
    std::istringstream latin1(
        "[g]\nname = Gr\xfc\xdf"
        "e\n");
    EXPECT_EQ(parse_INI_stream(latin1, "latin1"), (Options{{"g::name",
                                                            "Gr\xc3\xbc\xc3\x9f"
                                                            "e"}}));

    for (const char* bad : {"[g]\nx = \xff\n", "[g]\nx = \xc3\n", "[g]\nx = \xed\xa0\x80\n"}) {
        std::istringstream in(bad);
        EXPECT_THROW(parse_INI_stream(in, "utf8"), qvCfg2::DecodingError) << bad;
    }
    std::istringstream ascii("[g]\nx = \xc3\xa9\n");
    EXPECT_THROW(parse_INI_stream(ascii, "ascii"), qvCfg2::DecodingError);
    std::istringstream any("[g]\n");
    EXPECT_THROW(parse_INI_stream(any, "no-such-encoding"), qvCfg2::DecodingError);
}

}  // namespace
