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

// The safety net masks password values only: a password that is an ordinary
// word must not be given away by ordinary text turning into "********".
TEST(LogLine, PasswordGuardMasksOnlyPasswordValues) {
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"trying DB connection to template1 on localhost as postgres",
         "trying DB connection to template1 on localhost as postgres"},
        {"password not defined, assuming connect via IDENT/TRUST",
         "password not defined, assuming connect via IDENT/TRUST"},
        {"I need the password for the database user [connection].",
         "I need the password for the database user [connection]."},
        {"dbname=x host=h password=connection user=u sslmode=prefer",
         "dbname=x host=h password=******** user=u sslmode=prefer"},
        {"dbname=x password='a b\\' c' port=5432", "dbname=x password='********' port=5432"},
        {"PGPASSWORD=hunter2 qv_run_sql a.sql", "PGPASSWORD=******** qv_run_sql a.sql"},
        {"            password = hunter2", "            password = ********"},
        {"create user \"o\" with createdb password 'it''s' valid until 'infinity'",
         "create user \"o\" with createdb password '********' valid until 'infinity'"},
        {"ALTER ROLE o PASSWORD E'a\\'b' LOGIN", "ALTER ROLE o PASSWORD E'********' LOGIN"},
        {"fetching <http://qv:connection@host/a.sql>", "fetching <http://qv:********@host/a.sql>"},
        {"fetching <http://host:8080/a.sql> for user@host",
         "fetching <http://host:8080/a.sql> for user@host"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvLog2::mask_password_values(c.text), c.logged);
}

// Every record passes the guard, whichever logger, format or error carries it.
TEST(LogLine, EveryRecordPassesThePasswordGuard) {
    qvtest::LogCapture capture;
    auto& db = qvLog2::get_logger("qv.db");
    db.info("dsn: host=x password=Tr0ub4dor&3 user=u");  // verbatim, no arguments
    db.debug("dsn: %s", "password=Tr0ub4dor&3");
    try {
        throw qvExceptions::ConnectionError("statement: alter role x password 'Tr0ub4dor&3'");
    } catch (...) {
        db.exception("cannot connect");
    }
    const std::string text = capture.text();
    EXPECT_EQ(text.find("Tr0ub4dor&3"), std::string::npos) << text;
    for (const char* masked : {"dsn: host=x password=******** user=u", "dsn: password=********",
                               "alter role x password '********'"})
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
