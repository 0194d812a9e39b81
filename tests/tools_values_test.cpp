// Value and text helpers: null handling, capitalisation, decimal input,
// sizes, wrapping, TeX escapes and MD5.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "log_capture.h"
#include "qvTools.h"
#include "temp_dir.h"

using qvTools::Decimal;
using qvTools::LooseValue;

namespace {

// All results are compared through their text form.
std::string text_of(const LooseValue& v) { return qvTools::to_text(v); }

}  // namespace

// Null input takes "instead"; with no options, null stays null.
TEST(Coalesce, NullsTemplatesAndOperations) {
    using qvTools::coalesce;
    EXPECT_EQ(text_of(coalesce(LooseValue{}, {.instead = "x"})), "x");
    EXPECT_TRUE(qvTools::is_null(coalesce(LooseValue{})));
    // A template without %s comes back unchanged, and the value is dropped.
    EXPECT_EQ(text_of(coalesce("value to test",
                               {.template_initial = "template with value not included"})),
              "template with value not included");
    // The value fills %s, and %% becomes a single %, as in printf.
    EXPECT_EQ(text_of(coalesce("Smith", {.template_initial = "Mr. %s (100%%)"})),
              "Mr. Smith (100%)");
    EXPECT_EQ(text_of(coalesce(LooseValue{}, {.instead = "none", .template_instead = "<%s>"})),
              "<none>");
    // a template for the replacement that does not take it is the caller's error
    EXPECT_THROW(coalesce(LooseValue{}, {.instead = "x", .template_instead = "%s and %s"}),
                 std::invalid_argument);
    // the empty text counts as null only when listed
    EXPECT_EQ(text_of(coalesce("", {.instead = "empty"})), "");
    // Only values listed in none_equivalents count as null; listing "" makes the empty text take
    // "instead".
    EXPECT_EQ(text_of(coalesce("", {.instead = "empty", .none_equivalents = {LooseValue{}, ""}})),
              "empty");
    // numbers of different kinds compare by value
    EXPECT_EQ(text_of(coalesce(0.0, {.instead = "zero", .none_equivalents = {0LL}})), "zero");
    // an operation by name on the initial value, then its template
    EXPECT_EQ(
        text_of(coalesce(3.14159, {.template_initial = "%s mg",
                                   .function_initial = std::pair{"format", LooseValue("%.2f")}})),
        "3.14 mg");
    // The operation runs first and the template after it: "%.2f" makes 3.14159 into "3.14", then
    // "%s mg" gives "3.14 mg". Here zfill pads "42" to width 5 with three zeros.
    EXPECT_EQ(text_of(coalesce("42", {.function_initial = std::pair{"zfill", LooseValue(5LL)}})),
              "00042");
    // An operation name nobody registered throws.
    EXPECT_THROW(coalesce("x", {.function_initial = std::pair{"no such op", LooseValue{}}}),
                 std::invalid_argument);
    // Registers a named operation for the rest of the process; it gets the value and the
    // operation's argument. std::get throws if the argument is not a long long.
    qvTools::register_coalesce_operation("repeat", [](const LooseValue& v, const LooseValue& n) {
        std::string out;
        for (long long i = 0; i < std::get<long long>(n); ++i) out += text_of(v);
        return LooseValue(out);
    });
    // "ab" repeated 3 times gives "ababab".
    EXPECT_EQ(text_of(coalesce("ab", {.function_initial = std::pair{"repeat", LooseValue(3LL)}})),
              "ababab");
    // Positional form: value, replacement, nullopt, then the template for the replacement.
    EXPECT_EQ(text_of(qvTools::old_coalesce(LooseValue{}, "instead", std::nullopt, "[%s]")),
              "[instead]");
}

TEST(NullsAndTruth, NoneIfBool2substBool2str) {
    // none_if gives null when both values are equal, otherwise the first; a null first value stays
    // null.
    EXPECT_TRUE(qvTools::is_null(qvTools::none_if("a", "a")));
    EXPECT_EQ(text_of(qvTools::none_if("a", "b")), "a");
    EXPECT_TRUE(qvTools::is_null(qvTools::none_if(LooseValue{}, "a")));

    // The three substitutes stand for true, false and null; with none given, true gives "True".
    EXPECT_EQ(text_of(qvTools::bool2subst(true, "yes", "no", "unknown")), "yes");
    EXPECT_EQ(text_of(qvTools::bool2subst(false, "yes", "no", "unknown")), "no");
    EXPECT_EQ(text_of(qvTools::bool2subst(LooseValue{}, "yes", "no", "unknown")), "unknown");
    EXPECT_EQ(text_of(qvTools::bool2subst(true)), "True");
    // The integer 1 is rejected although it is truthy; only a boolean or null is accepted, and the
    // exact message is checked.
    try {
        qvTools::bool2subst(1LL);
        ADD_FAILURE() << "an integer is no tri-state";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bool2subst(): <boolean> arg must be either of True, False, None");
    }
    // The text "True" is rejected as well.
    EXPECT_THROW(qvTools::bool2subst("True"), std::invalid_argument);

    // bool2str goes by truthiness: null, false, zero of every numeric kind (the Decimal 0.00 too)
    // and the empty text give "False". from_string's result is dereferenced unchecked, so these
    // literals must parse.
    const std::pair<LooseValue, std::string> truth[] = {{LooseValue{}, "False"},
                                                        {true, "True"},
                                                        {false, "False"},
                                                        {0LL, "False"},
                                                        {7LL, "True"},
                                                        {0.0, "False"},
                                                        {"", "False"},
                                                        {"x", "True"},
                                                        {*Decimal::from_string("0.00"), "False"},
                                                        {*Decimal::from_string("1"), "True"}};
    for (const auto& [value, expected] : truth)
        EXPECT_EQ(qvTools::bool2str(value), expected) << text_of(value);
    // The given strings replace "True"/"False": true gives the first, here "".
    EXPECT_EQ(qvTools::bool2str(true, "", "no "), "");
}

TEST(Capitalize, ModesAndUnicodeCaseMappings) {
    using namespace qvTools;
    struct Case {
        std::string text;
        std::optional<int> mode;
        std::string expected;
    };
    // CAPS_FIRST_ONLY lowers the rest ("booT" → "Boot"), while CAPS_FIRST and CAPS_NAMES leave the
    // rest as it is ("roVsing" → "RoVsing"). Full case mapping can change the length: "ß" becomes
    // "SS". The mixed CAPS_WORDS string fixes exactly which words change.
    const Case cases[] = {
        {"booT", CAPS_FIRST_ONLY, "Boot"},
        {"boots-sChau", CAPS_WORDS, "Boots-Schau"},
        {"roVsing", CAPS_NAMES, "RoVsing"},
        {"roVsing", CAPS_FIRST, "RoVsing"},
        {"özdemir", CAPS_NAMES, "Özdemir"},
        {"straße", CAPS_ALLCAPS, "STRASSE"},  // full case mapping
        {"élan", CAPS_ALLCAPS, "ÉLAN"},
        {"a b_c dE fü-ße x1y", CAPS_WORDS, "a B_c De fü-ße X1y"},  // ASCII word characters only
        {"unchanged", CAPS_NONE, "unchanged"},
        {"unchanged", std::nullopt, "unchanged"},
    };
    for (const Case& c : cases) EXPECT_EQ(capitalize(c.text, c.mode), c.expected) << c.text;

    // These modes throw on the empty text; CAPS_ALLCAPS gives it back empty.
    for (int mode : {CAPS_FIRST, CAPS_NAMES, CAPS_FIRST_ONLY})
        EXPECT_THROW(capitalize("", mode), std::out_of_range);
    EXPECT_EQ(capitalize("", CAPS_ALLCAPS), "");

    // An unknown mode prints an ERROR line to standard output and returns the input unchanged;
    // gtest's internal capture catches that line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(capitalize("as is", 42), "as is");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: invalid capitalization mode: [42], leaving input as is\n");
}

TEST(Input2Decimal, TolerantConversion) {
    struct Case {
        LooseValue input;
        bool ok;
        std::string text;  // the decimal's text form, or the value given back
    };
    // Text is trimmed, and the first comma becomes a point: ",1" → "0.1". "1,000,000" becomes
    // "1.000,000", which is no number and is handed back in that rewritten form. A failure returns
    // the input trimmed (" x " → "x"), or as text (null → "None"). Floats come through a short
    // form: 1/3 gives twelve digits. The text form turns to exponent notation below 0.000001:
    // 0.0000001 gives "1E-7".
    const Case cases[] = {
        {" 01, ", true, "1"},
        {"1,", true, "1"},
        {",1", true, "0.1"},
        {"1.", true, "1"},
        {".0", true, "0.0"},
        {"-1,5e3", true, "-1.5E+3"},
        {"1,000,000", false, "1.000,000"},  // only the first comma becomes a point
        {"  Inf ", true, "Infinity"},
        {"nan", true, "NaN"},
        {"12e-9", true, "1.2E-8"},
        {"0.000001", true, "0.000001"},
        {"0.0000001", true, "1E-7"},
        {"1e9999999999999999999", false, "1e9999999999999999999"},
        {"", false, ""},
        {" x ", false, "x"},
        {"1 000", false, "1 000"},
        // Unicode white space around the number goes too: no-break, thin, ideographic
        {"\u00a012,5\u00a0", true, "12.5"},
        {"\u2009\u3000-3\u202f\n", true, "-3"},
        {"1\u00a0000", false, "1\u00a0000"},
        {LooseValue{}, false, "None"},
        {true, false, "True"},
        {0.1, true, "0.1"},
        {1.0 / 3.0, true, "0.333333333333"},
        {2.5e20, true, "2.5E+20"},
        {-7LL, true, "-7"},
    };
    for (const Case& c : cases) {
        auto [ok, value] = qvTools::input2decimal(c.input);
        EXPECT_EQ(ok, c.ok) << text_of(c.input);
        // Success holds exactly when the value is a Decimal.
        EXPECT_EQ(ok, std::holds_alternative<Decimal>(value)) << text_of(c.input);
        EXPECT_EQ(text_of(value), c.text) << text_of(c.input);
    }
    // converted values are numbers: 1. and 01 and 1 are one value
    EXPECT_EQ(std::get<Decimal>(qvTools::input2decimal("1.").second),
              std::get<Decimal>(qvTools::input2decimal(" 01, ").second));
    // values_equal compares a Decimal with an integer by value: 0.0 equals 0.
    EXPECT_TRUE(qvTools::values_equal(qvTools::input2decimal(".0").second, 0LL));
    // NaN is not equal to itself.
    EXPECT_FALSE(*Decimal::from_string("NaN") == *Decimal::from_string("NaN"));
}

TEST(Size2Str, UnitsAndTemplate) {
    // Sizes use units of 1024. 10000 is still shown in bytes, while 10240 (10 × 1024) is shown as
    // "10.0 kB". 100000 / 1024 = 97.66 gives "97.7 kB", and 10000000 / 1048576 = 9.54 gives "9.5
    // MB". PB is the top unit, so 2048 PB stays in PB. A single byte takes the singular.
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0 Bytes"},
        {1, "1 Byte"},
        {10000, "10000 Bytes"},
        {10240, "10.0 kB"},
        {100000, "97.7 kB"},
        {1000000, "976.6 kB"},
        {10000000, "9.5 MB"},
        {qvTools::_GB, "1.0 GB"},
        {3 * qvTools::_TB / 2, "1.5 TB"},
        {5 * qvTools::_PB, "5.0 PB"},
        {2048 * qvTools::_PB, "2048.0 PB"},
    };
    for (const auto& [size, expected] : cases) EXPECT_EQ(qvTools::size2str(size), expected) << size;
    EXPECT_EQ(qvTools::size2str(1, "size: %s"), "size: 1 Byte");
    // A template with no %s throws.
    EXPECT_THROW(qvTools::size2str(1, "no placeholder"), std::invalid_argument);
}

TEST(WrapUnwrap, LinesAndWidths) {
    const std::string three = "line 1\nline 2\nline 3";
    EXPECT_EQ(qvTools::wrap(three, 5), "line\n1\nline\n2\nline\n3");
    EXPECT_EQ(qvTools::wrap(three, 6), three);
    // The default width is narrow enough to break "a b c" at every space.
    EXPECT_EQ(qvTools::wrap("a b c"), "a\nb\nc");
    // Prefixes are not counted in the width: "aa bb" is 5 characters and fits 6, although "> aa
    // bb" is 7.
    EXPECT_EQ(qvTools::wrap("aa bb cc dd", 6, "> ", "  "), "> aa bb\n  cc dd");
    // The last argument replaces the newline between lines.
    EXPECT_EQ(qvTools::wrap("one two", 3, "", "", "<br>"), "one<br>two");
    // The width counts characters: "äöü äöü" is 7 characters but 14 bytes.
    EXPECT_EQ(qvTools::wrap("äöü äöü", 7), "äöü äöü");  // characters, not bytes
    EXPECT_EQ(qvTools::wrap("äöü äöü", 6), "äöü\näöü");
    EXPECT_EQ(qvTools::wrap("äöü ä", 6), "äöü ä");

    // Leading and blank lines, outer spaces, a CRLF break and a tab.
    const std::string text =
        "\n  second line  \r\n\t3rd starts with tab\n 4th with a space\n\n6th\n";
    // Blank lines go and lines are trimmed, then joined with " // ". The cut at 25 keeps 11 + 4 +
    // 10 = 25 characters: "second line // 3rd starts".
    EXPECT_EQ(qvTools::unwrap(text, 25), "second line // 3rd starts");
    EXPECT_EQ(qvTools::unwrap(text),
              "second line // 3rd starts with tab // 4th with a space // 6th");
    // The two false flags keep blank lines and spaces, and "|" joins them. The leading newline
    // gives a leading "|" and the blank line gives "||"; the CR of the CRLF goes, and the final
    // newline adds nothing.
    EXPECT_EQ(qvTools::unwrap(text, std::nullopt, false, false, "|"),
              "|  second line  |\t3rd starts with tab| 4th with a space||6th");
    // the cut leaves an incomplete separator, which goes too
    EXPECT_EQ(qvTools::unwrap("ab\ncd", 4), "ab");
    // 7 characters, not bytes, are kept: "äb // c".
    EXPECT_EQ(qvTools::unwrap("äb\ncd", 7), "äb // c");
    // trailing characters of the separator set go from the last line as well
    EXPECT_EQ(qvTools::unwrap("path/ \nend //"), "path/ // end");
}

// No character is escaped twice: the backslash added before "_" is not itself turned into
// $\backslash$. Text outside ASCII passes unchanged.
TEST(TexEscape, EveryCharacterOnce) {
    EXPECT_EQ(qvTools::tex_escape_string("a\\b_c~d"), "a$\\backslash$b\\_c\\verb#~#d");
    EXPECT_EQ(qvTools::tex_escape_string("{}%&#$^"), "\\{\\}\\%\\&\\#\\$\\verb#^#");
    EXPECT_EQ(qvTools::tex_escape_string("plain ä"), "plain ä");
}

TEST(File2Md5, DigestOfTheBytes) {
    qvtest::TempDir tmp("qv-md5");
    qvtest::LogCapture capture;
    // write returns the path of the file it wrote.
    EXPECT_EQ(qvTools::file2md5(tmp.write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    std::string abc = tmp.write("abc", "abc");
    // The MD5 digests of the empty input and of "abc", as lowercase hex.
    EXPECT_EQ(qvTools::file2md5(abc), "900150983cd24fb0d6963f7d28e17f72");
    // With false the same digest comes back as 16 raw bytes instead of 32 hex characters.
    EXPECT_EQ(qvTools::file2md5(abc, false),
              std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
    // The file is read in blocks of 131072 bytes (128 × 1024), as the log states.
    EXPECT_TRUE(capture.contains("md5(" + abc + "): <131072> byte blocks"));
    EXPECT_TRUE(capture.contains("md5(" + abc + "): 900150983cd24fb0d6963f7d28e17f72"));
    // more than one block: the same as the tool of the system says
    std::string big = tmp.path("big");
    {
        std::ofstream out(big, std::ios::binary);
        // 300000 bytes needs three blocks, since 2 × 131072 = 262144. Each byte is i * 7 cut down
        // to a char.
        for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7));
    }
    std::string expected;
    // md5sum's output starts with the 32 hex characters of the digest; the zeroed 33rd byte ends
    // the string.
    if (FILE* p = ::popen(("md5sum " + big).c_str(), "r")) {
        char buf[33] = {};
        if (std::fread(buf, 1, 32, p) == 32) expected = buf;
        ::pclose(p);
    }
    // Stops the test if md5sum could not be run or gave short output.
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(qvTools::file2md5(big), expected);
    // A missing file throws std::system_error.
    EXPECT_THROW(qvTools::file2md5(tmp.path("missing")), std::system_error);
}

TEST(SpecialCharacters, CodePoints) {
    // Each constant's exact UTF-8 content is fixed here; _PB is 1024 to the fifth power.
    EXPECT_STREQ(qvTools::u_right_double_angle_quote, "«");
    EXPECT_STREQ(qvTools::u_left_double_angle_quote, "»");
    EXPECT_STREQ(qvTools::u_replacement_character, "\xEF\xBF\xBD");
    EXPECT_STREQ(qvTools::u_latin_cross, "✝");
    EXPECT_EQ(qvTools::_PB, 1125899906842624LL);
}
