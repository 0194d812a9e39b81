// The layout of log lines, message texts, error reports and the secret guard.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>

#include "log_capture.h"
#include "qvExceptions.h"
#include "qvLog2.h"

namespace {

const std::string kThisSource = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('.'));

[[gnu::noinline]] int log_at(qvLog2::Level level) {
    const int line = __LINE__ + 1;
    qvLog2::get_logger("qv.test.layout").log(level, "layout probe %s", "here");
    return line;
}

std::string escape_regex(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace

TEST(LogLine, FieldsLevelPaddingAndOrigin) {
    const std::pair<qvLog2::Level, std::string> levels[] = {
        {qvLog2::Level::DEBUG, "DEBUG   "},    {qvLog2::Level::INFO, "INFO    "},
        {qvLog2::Level::WARNING, "WARNING "},  {qvLog2::Level::ERROR, "ERROR   "},
        {qvLog2::Level::CRITICAL, "CRITICAL"},
    };
    for (const auto& [level, padded] : levels) {
        qvtest::LogCapture capture;
        std::time_t before = std::time(nullptr);
        int line = log_at(level);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        std::smatch m;
        const std::regex layout("^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})  " +
                                padded + "  qv\\.test\\.layout \\(" + escape_regex(kThisSource) +
                                "::log_at\\(\\) #" + std::to_string(line) +
                                "\\): layout probe here$");
        ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
        std::tm stamp{};
        strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &stamp);
        stamp.tm_isdst = -1;
        EXPECT_LE(std::abs(std::difftime(std::mktime(&stamp), before)), 2.0) << "local time";
    }
}

TEST(LogLine, MessageText) {
    auto& log = qvLog2::get_logger("qv.test.text");
    const struct {
        std::function<void()> write;
        std::string message;
    } cases[] = {
        {[&] { log.info("100% sure: %s and %d stay as written"); },
         "100% sure: %s and %d stay as written"},
        {[&] { log.info("%d%% done", 50); }, "50% done"},
        {[&] { log.debug("%20s = %s", "count", 3); }, "               count = 3"},
        {[&] { log.warning("cannot open file [%s]", std::optional<std::string>()); },
         "cannot open file [None]"},
        {[&] { log.error("missing %s and %s", "one"); }, "missing one and %s"},
    };
    for (const auto& c : cases) {
        qvtest::LogCapture capture;
        c.write();
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(qvtest::message_of(lines[0]), c.message);
    }
}

TEST(LogLine, ExceptionRecordIsFollowedByKindAndText) {
    auto& log = qvLog2::get_logger("qv.test.exception");
    const struct {
        std::function<void()> raise;
        std::string report;
    } cases[] = {
        {[] { throw qvExceptions::ConstructorError("cannot build [db]"); },
         "ConstructorError: cannot build [db]"},
        {[] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
    };
    for (const auto& c : cases) {
        qvtest::LogCapture capture;
        try {
            c.raise();
        } catch (...) {
            log.exception("bootstrapping [%s] failed", "db");
        }
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.report;
        EXPECT_NE(lines[0].find("  ERROR     qv.test.exception ("), std::string::npos) << lines[0];
        EXPECT_EQ(qvtest::message_of(lines[0]), "bootstrapping [db] failed");
        EXPECT_EQ(lines[1], c.report);
    }
}

// A registered password is masked in every record, whatever carries it.
TEST(LogLine, RegisteredSecretNeverReachesTheFile) {
    const std::string secret = "Tr0ub4dor&3";
    const std::string shorter = "pw-short";             // registered first ...
    const std::string longer = "pw-short-then-longer";  // ... and contained in this one
    qvLog2::register_secret(secret);
    qvLog2::register_secret(shorter);
    qvLog2::register_secret(longer);

    qvtest::LogCapture capture;
    auto& db = qvLog2::get_logger("qv.db");
    auto& cfg = qvLog2::get_logger("qv.cfg");
    db.info("password=" + secret);  // verbatim, no arguments
    db.debug("connecting with [%s]", secret);
    cfg.warning("%30s|", secret);
    cfg.error("dsn: host=x password=%s user=%s", std::optional<std::string>(longer), "u");
    try {
        throw qvExceptions::ConnectionError("login failed for " + secret);
    } catch (...) {
        db.exception("cannot connect");
    }
    try {
        std::string password = longer;
        QV_FRAME_LOCALS(password);
        throw qvExceptions::ConnectionError("cancelled");
    } catch (...) {
        qvLog2::log_stack_trace("with " + secret);
    }

    const std::string text = capture.text();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(shorter), std::string::npos) << text;
    EXPECT_EQ(text.find("then-longer"), std::string::npos) << text;
    // the records themselves are there, masked
    for (const char* masked :
         {"password=********", "connecting with [********]", "password=******** user=u",
          "login failed for ********", "with ********", "            password = ********"})
        EXPECT_NE(text.find(masked), std::string::npos) << masked;
}

TEST(LogLine, FlushWritesTheSyncedLine) {
    qvtest::LogCapture capture;
    qvLog2::flush();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  CRITICAL  qv.logging ("), std::string::npos) << lines[0];
    EXPECT_EQ(qvtest::message_of(lines[0]),
              "-------- synced log file -------------------------------");
}
