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
        // every spelling of a literal, also on the line after the word
        {"alter role o password $$Dq;1$$ login", "alter role o password $$********$$ login"},
        {"alter role o password $pw$T$g$pw$", "alter role o password $pw$********$pw$"},
        {"alter role o password U&'x\\0041' uescape", "alter role o password U&'********' uescape"},
        {"alter role o password\n    'next line'", "alter role o password\n    '********'"},
        {"password $1 is a parameter", "password $1 is a parameter"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvLog2::mask_password_values(c.text), c.logged);
}

// A server message about a statement that sets a password: the statement's
// literals wherever they show, and the lines that quote the statement.
TEST(LogLine, MessagesAboutPasswordStatementsShowNoLiteral) {
    const std::string statement =
        "alter role o password\n$$Tg-Secret$$ valid until 'Vu-Secret' in role \"x\"";
    const std::string message =
        "ERROR:  invalid input syntax for type timestamp: \"Vu-Secret\"\n"
        "LINE 2: $$Tg-Secret$$ valid until 'Vu-Secret' in role \"x\"\n"
        "                                  ^\n"
        "HINT:  the value \"Tg-Secret\" and the role x\n";
    EXPECT_EQ(qvLog2::mask_message_about(message, statement),
              "ERROR:  invalid input syntax for type timestamp: \"********\"\n"
              "LINE 2: ********\n"
              "HINT:  the value \"********\" and the role x\n");
    EXPECT_EQ(qvLog2::mask_literals(statement),
              "alter role o password\n$$********$$ valid until '********' in role \"x\"");
    EXPECT_TRUE(qvLog2::may_set_password("ALTER USER x PASSWORD NULL"));
    EXPECT_TRUE(
        qvLog2::may_set_password("do $$begin execute 'alter role x passWord ''s'''; end$$"));
    EXPECT_FALSE(qvLog2::may_set_password("create table t (hash text)"));
    // the rest of a literal that the statement before left open
    EXPECT_TRUE(qvLog2::ends_inside_literal("alter role o password $$Sp-Sec"));
    EXPECT_FALSE(qvLog2::ends_inside_literal("select 'a', $q$b$q$ -- it's"));
    EXPECT_EQ(qvLog2::mask_message_about("ERROR:  syntax error at or near \"ret$$\"", "\nret$$",
                                         /*every_word=*/true),
              "ERROR:  syntax error at or near \"********\"");
}

// Text on its way to a terminal: control characters, C1 ones included, and
// bytes that are no UTF-8 cannot drive it.
TEST(LogLine, TerminalTextLosesItsControlCharacters) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain\nlines stay\n", "plain\nlines stay\n"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93"},
        {"\033]0;owned\007\033[2J", "?]0;owned??[2J"},
        {"over\rwrite\ttab\x7f", "over?write tab?"},
        {"csi \xc2\x9b"
         "1m, lone \x9b, cut \xe2\x9c",
         "csi ?1m, lone ?, cut \xe2?"},
        // a message in an 8-bit character set keeps its letters
        {"r\xe9sum\xe9", "r\xe9sum\xe9"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvLog2::printable(c.text), c.shown) << c.text;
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
