// The log's string encoding: its sources, and decoding byte strings with it.
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "log_capture.h"
#include "qvLog2.h"

TEST(LogEncoding, DecodesBytesReplacingWhatCannotBeRead) {
    const struct {
        std::string bytes, encoding, text;
    } cases[] = {
        {"plain", "ascii", "plain"},
        {"gr\xFC\xDF", "latin1", "gr\xC3\xBC\xC3\x9F"},
        {"a\xFF"
         "b",
         "UTF-8",
         "a\xEF\xBF\xBD"
         "b"},
        {"cut \xC3", "UTF-8", "cut \xEF\xBF\xBD"},
        {"\xE4", "ascii", "\xEF\xBF\xBD"},
        {std::string("nul\0byte", 8), "ascii", std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(qvLog2::decode_bytes(c.bytes, c.encoding), c.text);
    EXPECT_THROW(qvLog2::decode_bytes("x", "no-such-encoding"), std::invalid_argument);
}

TEST(LogEncoding, SourcesOfTheStringEncoding) {
    qvtest::ensure_log();
    struct Case {
        const char* ctype;  // locale to run in
        std::optional<std::string> requested;
        std::string chosen, source;
    } cases[] = {
        {"C", "latin1", "latin1", "explicit"},
        {"C", std::nullopt, "ANSI_X3.4-1968", "locale recommendation"},
        {"C.UTF-8", std::nullopt, "UTF-8", "locale"},
        {"C.UTF-8", "ISO-8859-15", "ISO-8859-15", "explicit"},
    };
    for (const auto& c : cases) {
        if (!std::setlocale(LC_CTYPE, c.ctype)) {
            ADD_FAILURE() << "locale " << c.ctype << " missing";
            continue;
        }
        qvtest::LogCapture capture;
        EXPECT_TRUE(qvLog2::set_string_encoding(c.requested));
        EXPECT_EQ(qvLog2::string_encoding(), c.chosen);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("  INFO      qv.logging ("), std::string::npos) << lines[0];
        EXPECT_EQ(qvtest::message_of(lines[0]),
                  "setting string encoding to <" + c.chosen + "> (source: " + c.source + ")");
    }
    std::setlocale(LC_CTYPE, "C");

    // an unknown encoding is refused and the previous one stays
    qvtest::LogCapture capture;
    EXPECT_THROW(qvLog2::set_string_encoding("no-such-encoding"), std::invalid_argument);
    EXPECT_EQ(qvLog2::string_encoding(), "ISO-8859-15");
    EXPECT_TRUE(capture.lines().empty());
}
