// The script dialect without a server: the splitter, the line rules, the
// per-statement protocol, variables, includes, backticks and messages. The
// database side is a recorder; files and the shell are the real ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "psql_test_helpers.h"
#include "qvPsql.h"

using psqltest::LogTail;
using psqltest::Recorder;
using psqltest::ScriptDir;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// One splitter case: lines fed in order, the statements the splitter must end, and the text it
// still holds afterwards.
struct SplitCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> statements;
    std::string left_over;  // statement text not ended by ";"
};

// A ; ends a statement only outside a single-quoted literal and at parenthesis depth 0. The
// splitter knows no dollar quotes and no backslash escapes. After "select 1)" the depth is -1, so
// later ; end nothing until a ( brings it back to 0. A -- cut removes its line end too, which is
// why "select 1from t" has no blank.
TEST(PsqlSplitter, SplitsByTheDialectsRules) {
    const SplitCase cases[] = {
        {"two on one line, the second keeps its blank",
         {"select 1; select 2;\n"},
         {"select 1", " select 2"},
         "\n"},
        {"text carries over lines", {"select\n", "  1;\n"}, {"select\n  1"}, "\n"},
        {"; inside a literal", {"select ';';\n"}, {"select ';'"}, "\n"},
        {"; inside parentheses", {"select (1;2);\n"}, {"select (1;2)"}, "\n"},
        {"quoted body with doubled quotes over lines",
         {"create function f() returns text as '\n", "  select ''a;b'';\n", "' language sql;\n"},
         {"create function f() returns text as '\n  select ''a;b'';\n' language sql"},
         "\n"},
        {"dollar quotes are not recognised",
         {"create function f() returns int as $$ select 1; $$ language sql;\n"},
         {"create function f() returns int as $$ select 1", " $$ language sql"},
         "\n"},
        {"a backslash does not escape a quote",
         {"select 'a\\'; select 2;\n"},
         {"select 'a\\'", " select 2"},
         "\n"},
        {"a stray ) keeps later ; from ending statements",
         {"select 1);\n", "select 2;\n"},
         {},
         "select 1);\nselect 2;\n"},
        {"depth back at 0 ends statements again",
         {"select 1);\n", "(;\n"},
         {"select 1);\n("},
         "\n"},
        {"-- cuts the rest of the line and its line end",
         {"select 1-- note; not a statement end\n", "from t;\n"},
         {"select 1from t"},
         "\n"},
        {"-- inside a literal stays", {"select '--x;';\n"}, {"select '--x;'"}, "\n"},
        {"a - at the end of a line is no comment",
         {"select 1 -\n", "1;\n"},
         {"select 1 -\n1"},
         "\n"},
        {"-- opening a literal's line is part of it",
         {"select 'a\n", "-- b';\n"},
         {"select 'a\n-- b'"},
         "\n"},
        {"a quote in a comment does not open a literal",
         {"-- it's\n", "select 1;\n"},
         {"select 1"},
         "\n"},
        {"no final ;", {"select 1"}, {}, "select 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvPsql::Splitter splitter;
        std::vector<std::string> got;
        for (const auto& line : c.lines) {
            std::size_t pos = 0;
            // walk scans from pos and returns the position after an ending ;, or npos when the
            // line is used up. Calling it again from that position gets several statements out of
            // one line.
            while ((pos = splitter.walk(line, pos)) != std::string_view::npos) {
                got.push_back(splitter.statement());
                // Without clear_statement the next statement would be appended to the finished
                // one.
                splitter.clear_statement();
            }
        }
        EXPECT_EQ(got, c.statements);
        // After the last ; of a line the splitter still holds the rest of that line, usually just
        // "\n".
        EXPECT_EQ(splitter.statement(), c.left_over);
    }
}

// Runs script (written as s.sql) with a fresh recorder; answers the result.
struct ScriptRun {
    Recorder rec;
    ScriptDir dir;
    std::string path;
    int result = -1;
    std::vector<std::string> log;
    std::string file() const { return path; }
};

// The log tail is created before the runner so it catches every message of the run; the result and
// those lines are kept in r for the checks.
void run_script(ScriptRun& r, const std::string& script) {
    r.path = r.dir.write("s.sql", script);
    LogTail tail;
    qvPsql::Psql psql(r.rec);
    r.result = psql.run(r.path);
    r.log = tail.lines();
}

// One line-rule case: the script, the run's result, the statements the recorder received and the
// log lines expected, in order.
struct RuleCase {
    const char* name;
    std::string script;
    int result;
    std::vector<std::string> statements;
    std::vector<std::string> log;  // "LEVEL message" with the path shown as "S"
};

// Replaces each occurrence of the script's temporary path with S, so "INFO <path>:1: hi" becomes
// "INFO S:1: hi" wherever ScriptDir put the file.
std::vector<std::string> with_path_as_s(std::vector<std::string> lines, const std::string& path) {
    for (auto& l : lines)
        for (std::size_t p; (p = l.find(path)) != std::string::npos;)
            l.replace(p, path.size(), "S");
    return lines;
}

// Line numbers in these messages count from 0, so the script's second line shows as :1. A command
// either ends the run with 1, is logged and skipped, or falls to the catch-all warning. Text not
// ended by ; is never sent and is reported at the line where it began.
TEST(PsqlLineRules, EachRuleActsAndLogsAsTheDialectSays) {
    const RuleCase cases[] = {
        {"blank lines are dropped, also inside a literal",
         "\n   \t\nselect 'a\n\n  \nb';\n",
         0,
         {"select 'a\nb'"},
         {}},
        {"echo logs its text with the line number minus one",
         "select 1;\n\\echo hello world\n\\qecho  two blanks\n",
         0,
         {"select 1"},
         {"INFO S:1: hello world", "INFO S:2:  two blanks"}},
        {"\\q ends the run with 0",
         "select 1;\n\\q\nselect 2;\n",
         0,
         {"select 1"},
         {"WARNING S:1: script terminated by \\q"}},
        {"\\quit and \\qecho without a blank are \\q too",
         "\\qecho\nselect 2;\n",
         0,
         {},
         {"WARNING S:0: script terminated by \\q"}},
        {"\\connect is logged and skipped",
         "\\connect other\nselect 1;\n",
         0,
         {"select 1"},
         {"ERROR S:0: \\connect not yet supported in scripts"}},
        {"\\lo_import ends the run with 1",
         "\\lo_import x\nselect 1;\n",
         1,
         {},
         {"ERROR S:0: \\lo_import not yet supported"}},
        {"\\copy to ends the run with 1",
         "\\copy t to '/tmp/x' with csv\nselect 1;\n",
         1,
         {},
         {"ERROR S:0: \\copy to not implemented"}},
        {"\\encoding is logged and skipped",
         "\\encoding LATIN1\nselect 1;\n",
         0,
         {"select 1"},
         {"ERROR S:0: \\encoding not yet supported"}},
        {"other commands are ignored with a warning",
         "\\dt public.*\nselect 1;\n",
         0,
         {"select 1"},
         {"WARNING S:0: psql command \"\\dt public.*\" being ignored "}},
        {"\\set without a value falls to the catch-all",
         "\\set X\n\\set  X 1\n",
         0,
         {},
         {"WARNING S:0: psql command \"\\set X\" being ignored ",
          "WARNING S:1: psql command \"\\set  X 1\" being ignored "}},
        {"\\copy to with nothing after its quote is \\copy to as well",
         "\\copy t to '/tmp/x'\nselect 1;\n",
         1,
         {},
         {"ERROR S:0: \\copy to not implemented"}},
        {"\\copy whose quote a non-blank follows falls to the catch-all",
         "\\copy t from 'd.txt'x\n",
         0,
         {},
         {"WARNING S:0: psql command \"\\copy t from 'd.txt'x\" being ignored "}},
        {"an unknown command inside a literal belongs to the literal",
         "select 'a\n\\dt\n';\n",
         0,
         {"select 'a\n\\dt\n'"},
         {}},
        {"a known command inside a literal is still the command",
         "select 'a\n\\echo inside\n';\n",
         0,
         {"select 'a\n'"},
         {"INFO S:1: inside"}},
        {"commands keep the statement being collected",
         "select\n\\echo x\n1;\n",
         0,
         {"select\n1"},
         {"INFO S:1: x"}},
        {"a leading blank makes a command line SQL", " \\echo x;\n", 0, {" \\echo x"}, {}},
        {"empty statements send nothing", ";;\n  ;\n", 0, {}, {}},
        {"lines end at CR LF", "\\echo one\r\nselect 1;\r\n", 0, {"select 1"}, {"INFO S:0: one"}},
        {"a lone CR ends a line too",
         "\\echo one\rselect 1;\r\\echo two\r\\set X 1\rselect\r 2;",
         0,
         {"select 1", "\rselect\r 2"},
         {"INFO S:0: one", "INFO S:2: two"}},
        // never sent, but never unsaid: logged where the statement began
        {"a statement without its final ; is never sent",
         "select 1;\nselect 2\n",
         0,
         {"select 1"},
         {"ERROR S:1: statement not terminated by ';' at end of file, not run"}},
        {"an unclosed parenthesis swallows every statement after it",
         "select 1;\n\ncreate table t (a int;\nselect 2;\nselect 3;\n",
         0,
         {"select 1"},
         {"ERROR S:2: statement not terminated by ';' at end of file, not run"}},
        {"so does an unclosed literal",
         "select 'it;\nselect 2;\n",
         0,
         {},
         {"ERROR S:0: statement not terminated by ';' at end of file, not run"}},
        {"under ON_ERROR_STOP the script fails",
         "\\set ON_ERROR_STOP 1\nselect 1;\nselect\n 2",
         1,
         {"select 1"},
         {"ERROR S:2: statement not terminated by ';' at end of file, not run"}},
        {"text left before \\q is not run either",
         "select 1\n\\q\n",
         0,
         {},
         {"WARNING S:1: script terminated by \\q",
          "ERROR S:0: statement not terminated by ';' before \\q, not run"}},
        {"a comment after the last ; is no statement",
         "select 1;\n-- the end",
         0,
         {"select 1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun r;
        run_script(r, c.script);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.rec.statements(), c.statements);
        // Log lines are compared in full and in order, so an extra or a missing message fails the
        // case.
        EXPECT_EQ(with_path_as_s(r.log, r.path), c.log);
    }
}

// Around each statement the recorder must see commit and close of the previous cursor, level 0, a
// new cursor, the execute and then level 3 again. The run ends with commit and close, so
// open_cursors is back at 0. The failing statement still leaves result 0 because ON_ERROR_STOP is
// absent.
TEST(PsqlProtocol, EachStatementRunsOnItsOwnCursorInAutocommit) {
    ScriptRun r;
    // fail_with decides per statement text whether the recorder reports an error; nullopt means
    // success.
    r.rec.fail_with = [](const std::string& s) -> std::optional<std::string> {
        if (s == "bad") return "ERROR:  syntax error";
        return std::nullopt;
    };
    run_script(r, "bad;\n;\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_THAT(r.rec.events,
                ElementsAre("cursor",                                               // run
                            "commit", "close", "level 0", "cursor", "execute bad",  //
                            "level 3",                                              // restored
                            "commit", "close", "cursor",                            // step 4
                            "commit", "close", "cursor",                            // empty
                            "commit", "close"));                                    // end
    EXPECT_EQ(r.rec.open_cursors, 0);
}

// Whether stopped by ON_ERROR_STOP or by \q, the run leaves without its closing commit and close,
// yet the level is back at 3.
TEST(PsqlProtocol, StopRunsLeaveWithoutTheFinalCommit) {
    for (const char* script : {"\\set ON_ERROR_STOP 1\nbad;\nselect 2;\n", "\\q\n"}) {
        SCOPED_TRACE(script);
        ScriptRun r;
        r.rec.fail_with = [](const std::string& s) -> std::optional<std::string> {
            if (s.ends_with("bad")) return "ERROR:  no";
            return std::nullopt;
        };
        run_script(r, script);
        ASSERT_FALSE(r.rec.events.empty());
        EXPECT_NE(r.rec.events.back(), "commit");
        EXPECT_NE(r.rec.events.back(), "close");
        EXPECT_EQ(r.rec.level, 3);  // the caller's level is back even after a stop
    }
}

// A connection failure at a protocol step outside a statement's execution is thrown to the caller
// as qvExceptions::Error, not logged and turned into a status.
TEST(PsqlProtocol, ConnectionFailuresOutsideAStatementReachTheCaller) {
    for (const char* event : {"commit", "level 0", "level 3", "cursor", "close"}) {
        SCOPED_TRACE(event);
        Recorder rec;
        // broken_at names the event at which the recorder fails the connection.
        rec.broken_at = event;
        ScriptDir dir;
        qvPsql::Psql psql(rec);
        EXPECT_THROW(psql.run(dir.write("s.sql", "select 1;\n")), qvExceptions::Error);
    }
}

// One error-policy case. The setting lines come before the failing statement x, so the line number
// in its message moves with them.
struct PolicyCase {
    const char* name;
    std::string setting;  // lines before the failing statement
    std::string error;
    int result;
    std::vector<std::string> log;
};

// ON_ERROR_STOP is in force for a nonzero whole number such as 1 or -1. When absent, 0 or unset,
// the failure is logged at DEBUG and the run goes on. Line ends in the server message are removed,
// joining its lines. Each case first logs the statement x at DEBUG, and a NOTICE stays a warning
// even under the policy.
TEST(PsqlErrorPolicy, OnErrorStopDecidesWhetherAFailureEndsTheRun) {
    const PolicyCase cases[] = {
        {"absent: DEBUG and go on",
         "",
         "ERROR:  boom\nLINE 1: x\n",
         0,
         {"DEBUG x", "DEBUG S:0: ERROR:  boomLINE 1: x"}},
        {"1: ERROR and stop",
         "\\set ON_ERROR_STOP 1\n",
         "ERROR:  boom\n",
         1,
         {"DEBUG x", "ERROR S:1: ERROR:  boom"}},
        {"-1 is in force too",
         "\\set ON_ERROR_STOP -1\n",
         "ERROR:  boom",
         1,
         {"DEBUG x", "ERROR S:1: ERROR:  boom"}},
        {"0 is off",
         "\\set ON_ERROR_STOP 0\n",
         "ERROR:  boom",
         0,
         {"DEBUG x", "DEBUG S:1: ERROR:  boom"}},
        {"unset is off",
         "\\set ON_ERROR_STOP 1\n\\unset ON_ERROR_STOP\n",
         "ERROR:  boom",
         0,
         {"DEBUG x", "DEBUG S:2: ERROR:  boom"}},
        {"backtick output with its line end is a whole number",
         "\\set ON_ERROR_STOP `echo${IFS}1`\n",
         "ERROR:  boom",
         1,
         {"DEBUG x", "ERROR S:1: ERROR:  boom"}},
        {"NOTICE: is a warning even under ON_ERROR_STOP",
         "\\set ON_ERROR_STOP 1\n",
         "NOTICE:  only a notice\n",
         0,
         {"DEBUG x", "WARNING S:1: NOTICE:  only a notice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun r;
        std::string error = c.error;
        r.rec.fail_with = [error](const std::string& s) -> std::optional<std::string> {
            if (s == "x") return error;
            return std::nullopt;
        };
        // select 2 follows x so the checks can see whether the run went on after the failure.
        run_script(r, c.setting + "x;\nselect 2;\n");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(with_path_as_s(r.log, r.path), c.log);
        // The statement keeps the line end that followed "x;", hence "\nselect 2"; finding it last
        // means the run continued.
        bool ran_on = r.rec.statements().back() == "\nselect 2";
        EXPECT_EQ(ran_on, c.result == 0);
    }
}

// A value that is not a whole number makes run throw invalid_argument, and the empty backtick pair
// is refused too. The earlier 1 stays in vars() as a long long, so the policy still holds for a
// later run.
TEST(PsqlErrorPolicy, OnErrorStopMustBeAWholeNumber) {
    for (const char* value : {"on", "off", "1.5", "1x", "``"}) {
        SCOPED_TRACE(value);
        Recorder rec;
        ScriptDir dir;
        qvPsql::Psql psql(rec);
        std::string path = dir.write(
            "s.sql", std::string("\\set ON_ERROR_STOP 1\n\\set ON_ERROR_STOP ") + value + "\n");
        EXPECT_THROW(psql.run(path), std::invalid_argument);
        // the refused value does not turn the policy off for a later run
        const long long* kept = std::get_if<long long>(&psql.vars().at("ON_ERROR_STOP"));
        // get_if gives null unless the variable still holds a number.
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(*kept, 1);
    }
    // other variables take any text and change nothing
    ScriptRun r;
    // Any other variable takes free text such as on without complaint.
    run_script(r, "\\set FOO on\nselect 1;\n");
    EXPECT_EQ(r.result, 0);
}

TEST(PsqlVariables, PersistAcrossRunsOfOneRunner) {
    Recorder rec;
    rec.fail_with = [](const std::string& s) -> std::optional<std::string> {
        if (s == "x") return "ERROR:  boom";
        return std::nullopt;
    };
    ScriptDir dir;
    qvPsql::Psql psql(rec);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(psql.vars().at("ON_ERROR_STOP")));
    EXPECT_EQ(psql.run(dir.write("a.sql",
                                 "\\set ON_ERROR_STOP 1\n\\set GREETING `echo${IFS}hi`\n"
                                 "\\set CUT `echo hi`\n")),
              0);
    // The backtick output keeps its final line end.
    EXPECT_EQ(std::get<std::string>(psql.vars().at("GREETING")), "hi\n");
    // a value ends at the first blank, and one backtick is left alone
    EXPECT_EQ(std::get<std::string>(psql.vars().at("CUT")), "`echo");
    EXPECT_EQ(psql.run(dir.write("b.sql", "x;\n")), 1);
    // a fresh runner starts with ON_ERROR_STOP absent
    qvPsql::Psql fresh(rec);
    EXPECT_EQ(fresh.run(dir.path("b.sql")), 0);
}

// An include runs with its own variables: ON_ERROR_STOP set in inc.sql stops inc.sql at its
// failing statement but not the includer, where the policy stays absent. The include sits between
// select and 'outer', and the outer statement still arrives whole. A missing include is logged as
// an error and the run continues.
TEST(PsqlInclude, RunsWithItsOwnRunnerVariablesAndLineNumbers) {
    ScriptDir dir;
    dir.write("sub/inc.sql",
              "\\set ON_ERROR_STOP 1\nselect 'inc';\nfail;\nselect 'not reached';\n");
    std::string main = dir.write("sub/main.sql",
                                 "select\n"
                                 "\\i inc.sql\n"
                                 "'outer';\n"
                                 "\\i missing.sql\n"
                                 "fail;\n"
                                 "select 'end';\n");
    Recorder rec;
    rec.fail_with = [](const std::string& s) -> std::optional<std::string> {
        if (s.ends_with("fail")) return "ERROR:  failed";
        return std::nullopt;
    };
    LogTail tail;
    qvPsql::Psql psql(rec);
    EXPECT_EQ(psql.run(main), 0);
    // Each file's messages use its own line numbers: inc.sql:2 and main.sql:4.
    EXPECT_THAT(rec.statements(), ElementsAre("select 'inc'", "\nfail", "select\n'outer'", "\nfail",
                                              "\nselect 'end'"));
    const std::string inc = dir.path("sub/inc.sql");
    EXPECT_TRUE(tail.contains("ERROR", inc + ":2: ERROR:  failed"));
    EXPECT_TRUE(tail.contains("ERROR", "cannot open file [" + dir.path("sub/missing.sql") + "]"));
    EXPECT_TRUE(tail.contains("DEBUG", main + ":4: ERROR:  failed"));  // outer stays off
    // The include's setting has not leaked into the outer runner.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(psql.vars().at("ON_ERROR_STOP")));
}

// An include whose resolved file is already in the chain being run is a cycle. Here a.sql includes
// b.sql, which includes ./a.sql. The cycle is logged with the whole chain and skipped, so a and b
// run once each, and the spelling ./a.sql does not hide the repeat.
TEST(PsqlInclude, AnIncludeCycleIsAnErrorAndRunsNothingTwice) {
    ScriptDir dir;
    const std::string a = dir.write("a.sql", "select 'a';\n\\i b.sql\nselect 'a end';\n");
    const std::string b = dir.write("b.sql", "select 'b';\n\\i ./a.sql\nselect 'b end';\n");
    // the same file twice in a row is no cycle; a file naming itself is one
    const std::string twice =
        dir.write("twice.sql", "\\i leaf.sql\n\\i leaf.sql\n\\i twice.sql\n\\i twice.sql\n");
    dir.write("leaf.sql", "select 'leaf';\n");
    Recorder rec;
    LogTail tail;
    qvPsql::Psql psql(rec);
    EXPECT_EQ(psql.run(a), 0);
    EXPECT_THAT(rec.statements(),
                ElementsAre("select 'a'", "select 'b'", "\nselect 'b end'", "\nselect 'a end'"));
    EXPECT_TRUE(tail.contains(
        "ERROR", b + ":1: include cycle: " + a + " -> " + b + " -> " + dir.path("./a.sql")));

    // Clearing the events makes statements() show only the next run.
    rec.events.clear();
    EXPECT_EQ(psql.run(twice), 0);
    EXPECT_THAT(rec.statements(), ElementsAre("select 'leaf'", "select 'leaf'"));
    EXPECT_TRUE(tail.contains("ERROR", twice + ":2: include cycle: " + twice + " -> " + twice));

    // the error policy decides whether the cycle ends the script
    const std::string strict =
        dir.write("strict.sql", "\\set ON_ERROR_STOP 1\n\\i strict.sql\nselect 'after';\n");
    rec.events.clear();
    // Under ON_ERROR_STOP the cycle error ends the script with 1 before select 'after' is sent.
    EXPECT_EQ(psql.run(strict), 1);
    EXPECT_THAT(rec.statements(), testing::IsEmpty());
}

TEST(PsqlInclude, NestingStopsAtTheDepthLimit) {
    ScriptDir dir;
    const int files = qvPsql::Psql::max_include_depth + 5;
    for (int i = 0; i < files; ++i)
        dir.write("n" + std::to_string(i) + ".sql",
                  "select " + std::to_string(i) + ";\n\\i n" + std::to_string(i + 1) + ".sql\n");
    Recorder rec;
    LogTail tail;
    qvPsql::Psql psql(rec);
    EXPECT_EQ(psql.run(dir.path("n0.sql")), 0);
    EXPECT_EQ(rec.statements().size(), std::size_t(qvPsql::Psql::max_include_depth + 1));
    const std::string last = std::to_string(qvPsql::Psql::max_include_depth);
    EXPECT_TRUE(tail.contains(
        "ERROR", dir.path("n" + last + ".sql") + ":1: includes nested deeper than 64, [" +
                     dir.path("n" + std::to_string(qvPsql::Psql::max_include_depth + 1) + ".sql") +
                     "] not run"));
}

// 40 files, each including the next twice, would ask for 2^39 runs of the
// last: the run ends at the limit, as failed, and says why once.
TEST(PsqlInclude, TheIncludesOfOneRunAreLimited) {
    // Only f39.sql holds a statement, so everything sent comes from one of the many runs of
    // f39.sql.
    ScriptDir dir;
    const int files = 40;
    for (int i = 0; i < files; ++i) {
        const std::string next = "\\i f" + std::to_string(i + 1) + ".sql\n";
        dir.write("f" + std::to_string(i) + ".sql", i + 1 < files ? next + next : "select 1;\n");
    }
    Recorder rec;
    LogTail tail;
    qvPsql::Psql psql(rec);
    // Each statement needs includes to reach it, so the run sends at most max_includes statements
    // and fails with 1.
    EXPECT_EQ(psql.run(dir.path("f0.sql")), 1);
    const std::size_t limit = qvPsql::settings().max_includes;
    EXPECT_LE(rec.statements().size(), limit);
    std::vector<std::string> errors;
    for (const auto& r : tail.records())
        if (r.level == "ERROR") errors.push_back(r.message);
    // The limit message is written once, not once per refused include.
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    EXPECT_THAT(errors[0],
                HasSubstr(": more than " + std::to_string(limit) + " includes in one run, ["));

    // the limit counts per run: the next run starts from 0
    dir.write("small.sql", "\\i f39.sql\n\\i f39.sql\n");
    // Two includes of f39.sql stay far below the limit because the count starts again at 0.
    EXPECT_EQ(psql.run(dir.path("small.sql")), 0);
}

// The name replaces the last path part of the including source. Absolute names stay as they are,
// ".." is not normalised, and a URL is treated like a path.
TEST(PsqlInclude, NamesResolveAgainstTheSourcesDirectory) {
    EXPECT_EQ(qvPsql::resolve_relative("a.sql", "b.sql"), "b.sql");
    EXPECT_EQ(qvPsql::resolve_relative("dir/a.sql", "b.sql"), "dir/b.sql");
    EXPECT_EQ(qvPsql::resolve_relative("/a.sql", "b.sql"), "/b.sql");
    EXPECT_EQ(qvPsql::resolve_relative("/x/a.sql", "../b.sql"), "/x/../b.sql");
    EXPECT_EQ(qvPsql::resolve_relative("dir/a.sql", "/abs/b.sql"), "/abs/b.sql");
    EXPECT_EQ(qvPsql::resolve_relative("http://h/s/a.sql", "b.sql"), "http://h/s/b.sql");
}

// What an observer hears of a run.
class Heard : public qvPsql::Observer {
  public:
    // One statement_done report, copied out of the StatementDone so it is still valid after the
    // call returns.
    struct Statement {
        std::string source;
        int first_line;
        qvPsql::StatementDone::Outcome outcome;
        std::string error;
        int depth;
    };
    std::vector<std::string> read;  // "<source> <statements> <depth>"
    std::vector<Statement> done;
    // When set, runs after each report is stored.
    std::function<void()> on_statement;

    // Each call becomes one string such as "<path> 5 0" for five statements at depth 0.
    void source_read(std::string_view source, std::size_t statements, int depth) override {
        read.push_back(std::string(source) + " " + std::to_string(statements) + " " +
                       std::to_string(depth));
    }
    void statement_done(const qvPsql::StatementDone& d) override {
        done.push_back(
            {std::string(d.source), d.first_line, d.outcome, std::string(d.error), d.depth});
        if (on_statement) on_statement();
    }
};

// The count made before a script runs is what the run then sends, and every
// statement is told with the line it began on.
TEST(PsqlObserver, TheCountBeforeTheRunIsWhatItSends) {
    // s.sql counts 5: select 1, select 2, the parenthesised select, the \copy and the quoted
    // function body. The empty statements, the comment and the unterminated last line do not
    // count; inc.sql adds 2 at depth 1.
    ScriptDir dir;
    dir.write("d.txt", "1\n");
    const std::string inc = dir.write("inc.sql", "select 4;\nselect\n5;\n");
    const std::string script = dir.write("s.sql",
                                         "\\set ON_ERROR_STOP 0\n"
                                         "select 1; select 2;\n"
                                         ";;\n"
                                         "select 'a;b'\n"
                                         "  , (1;2);\n"
                                         "-- comment;\n"
                                         "\\copy t from 'd.txt' \n"
                                         "\\i inc.sql\n"
                                         "\\echo x\n"
                                         "create function f() as '\n"
                                         ";\n"
                                         "';\n"
                                         "  select 3");
    Recorder rec;
    Heard heard;
    qvPsql::Psql psql(rec);
    psql.set_observer(&heard);
    EXPECT_EQ(psql.run(script), 0);
    EXPECT_THAT(heard.read, ElementsAre(script + " 5 0", inc + " 2 1"));
    std::vector<std::string> seen;
    // Each report becomes the file name, the first line and " failed" for a nonzero outcome, e.g.
    // "inc.sql:2". These first lines count from 1, unlike the log messages.
    for (const auto& d : heard.done)
        seen.push_back(d.source.substr(d.source.rfind('/') + 1) + ":" +
                       std::to_string(d.first_line) + (d.outcome == 0 ? "" : " failed"));
    EXPECT_THAT(seen, ElementsAre("s.sql:2", "s.sql:2", "s.sql:4", "s.sql:7", "inc.sql:1",
                                  "inc.sql:2", "s.sql:10", "s.sql:13 failed"));
    EXPECT_EQ(heard.done.back().error, "statement not terminated by ';' at end of file, not run");
    // Entry 4 is inc.sql's first statement, reported one level deep.
    EXPECT_EQ(heard.done[4].depth, 1);
}

// SIGINT or SIGTERM cancel the running statement; what the runner must add is
// that nothing after it is sent, in includes and includers alike.
TEST(PsqlStop, ARequestedStopSendsNothingMore) {
    // inc.sql is included twice, and the stop comes during the first copy's slow statement. After
    // it neither select 3, select 4 nor the second include is sent, and the stop is logged once.
    ScriptDir dir;
    dir.write("inc.sql", "select 2;\nslow;\nselect 3;\n");
    const std::string script =
        dir.write("s.sql", "select 1;\n\\i inc.sql\nselect 4;\n\\i inc.sql\n");
    Recorder rec;
    bool signalled = false;
    // The first statement containing slow requests the stop and answers with the server's cancel
    // error; every other statement succeeds.
    rec.fail_with = [&](const std::string& s) -> std::optional<std::string> {
        if (signalled || s.find("slow") == std::string::npos) return std::nullopt;
        signalled = true;
        qvPsql::request_stop();  // as the signal handler does, with the cancel
        return "ERROR:  canceling statement due to user request";
    };
    LogTail tail;
    qvPsql::Psql psql(rec);
    const int result = psql.run(script);
    // Read before withdrawing: the run must leave the request in place, not clear it itself.
    const bool still_requested = qvPsql::stop_requested();
    // Without withdrawing the request, the next run would stop at once.
    qvPsql::request_stop(false);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(still_requested);
    EXPECT_THAT(rec.statements(), ElementsAre("select 1", "select 2", "\nslow"));
    const std::vector<std::string> log = tail.lines();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "ERROR " + dir.path("inc.sql") +
                             ":2: run stopped on request, the rest of the script is not run"),
              1);
    EXPECT_EQ(psql.run(script), 0) << "withdrawn, the next run goes through";
}

// The text between the first and the last backtick runs as one shell command and its output is
// spliced in; with fewer than two backticks the text is returned unchanged. Standard error is
// mixed into the output, standard input is closed, and the exit status is ignored.
TEST(PsqlShell, SubstitutesBetweenTheFirstAndTheLastBacktick) {
    Recorder rec;
    qvPsql::Psql psql(rec);
    EXPECT_EQ(psql.shell("no backticks"), "no backticks");
    EXPECT_EQ(psql.shell("one ` only"), "one ` only");
    EXPECT_EQ(psql.shell("a `printf 'x\\ny\\n'` b"), "a x\ny\n b");  // final line end kept
    // the outermost pair: "echo a``echo b" runs as one command line
    EXPECT_EQ(psql.shell("`echo a``echo b`"), "aecho b\n");
    EXPECT_EQ(psql.shell("`echo out; echo err >&2`"), "out\nerr\n");
    // standard input is closed, not inherited and not /dev/null
    EXPECT_EQ(psql.shell("`readlink /proc/$$/fd/0 || echo closed`"), "closed\n");
    EXPECT_EQ(psql.shell("`false`"), "");  // the exit status is not looked at
}

TEST(PsqlShell, EchoLogsTheCommandsOutputOnOneLine) {
    ScriptRun r;
    // \echo logs the output without its line end, unlike \set, which keeps it.
    run_script(r, "\\echo [`echo${IFS}hello`]\n");
    EXPECT_EQ(with_path_as_s(r.log, r.path), std::vector<std::string>{"INFO S:0: [hello]"});
}

TEST(PsqlMessages, FmtMsgPutsOneLineWithTheLineBeforeTheCurrent) {
    ScriptRun r;
    r.rec.fail_with = [](const std::string& s) -> std::optional<std::string> {
        if (s.find("bad") != std::string::npos)
            return "ERROR:  syntax error at or near \"bad\"\r\nLINE 2: bad\n        ^\n";
        return std::nullopt;
    };
    std::string script;
    for (int i = 1; i < 42; ++i) script += "-- line " + std::to_string(i) + "\n";
    script += "bad;\n";  // line 42
    run_script(r, script);
    EXPECT_THAT(with_path_as_s(r.log, r.path),
                testing::Contains("DEBUG S:41: ERROR:  syntax error at or near \"bad\"LINE 2: bad"
                                  "        ^"));
}

// Messages with bytes outside ASCII go to the console under a number from a counter shared by all
// runners, while the log gets only a placeholder with that number. The valid UTF-8 \echo takes
// number first, so a's fmt_msg gets first + 1.
TEST(PsqlMessages, NonAsciiMessagesGoToTheConsoleWithANumber) {
    Recorder rec;
    ScriptDir dir;
    qvPsql::Psql a(rec), b(rec);
    const int first = qvPsql::unformattable_error_id;
    std::string logged_a, logged_b;
    // capture_stdout collects what the callback prints so the console text can be compared in
    // full.
    std::string console = psqltest::capture_stdout([&] {
        ASSERT_EQ(a.run(dir.write("a.sql",
                                  "\n\n\\echo Gr\xc3\xbc\xc3\x9f"
                                  "e\n")),
                  0);
        logged_a = a.fmt_msg("ERROR:  r\xe9sum\xe9\n");
        logged_b = b.fmt_msg("plain");
    });
    EXPECT_EQ(logged_a, dir.path("a.sql") +
                            ":2: <cannot unicode(msg), printing on console with ID [#" +
                            std::to_string(first + 1) + "]>");
    EXPECT_EQ(logged_b, ":-1: plain");  // never ran: no name, line 0
    EXPECT_EQ(console, "ERROR: Quenvar bootstrap #" + std::to_string(first) +
                           ":\nGr\xc3\xbc\xc3\x9f"
                           "e\n" +
                           "ERROR: Quenvar bootstrap #" + std::to_string(first + 1) +
                           ":\nERROR:  r\xe9sum\xe9\n");
    EXPECT_EQ(qvPsql::unformattable_error_id, first + 2);  // shared by all runners
}

// A missing file and a directory both fail to open: run returns 1, logs one ERROR, and the
// recorder sees no event at all, not even a cursor.
TEST(PsqlSources, MissingOrUnreadableSourcesFailWithOne) {
    ScriptDir dir;
    Recorder rec;
    qvPsql::Psql psql(rec);
    for (const std::string& name : {dir.path("nope.sql"), dir.path()}) {
        LogTail tail;
        EXPECT_EQ(psql.run(name), 1);
        EXPECT_THAT(tail.lines(), ElementsAre("ERROR cannot open file [" + name + "]"));
    }
    EXPECT_THAT(rec.events, IsEmpty());
}

// One copy case; events lists what the recorder sees from the copy up to and including the next
// execute.
struct CopyCase {
    const char* name;
    std::string line;
    bool fail_after_two;
    std::string on_error_stop;
    int result;
    std::vector<std::string> events;  // from the copy up to the next statement
};

// \copy from a file is sent as COPY FROM STDIN, the file's lines as data events. The name resolves
// against the script's directory, and a last line without a line end is sent as it is. Then level
// 3 returns and the usual commit and close follow. A data failure is logged with the data file and
// line, and under ON_ERROR_STOP the run ends right after level 3.
TEST(PsqlCopy, CopyFromStreamsTheDataFileAsCopyFromStdin) {
    const CopyCase cases[] = {
        {"the data goes as COPY FROM STDIN",
         "\\copy t (a, b) from 'data/d.txt' with csv  \n",
         false,
         "0",
         0,
         {"copy copy t (a, b) from stdin with csv", "data 1,x\n", "data 2,y\n", "data 3,z",
          "level 3", "commit", "close", "cursor", "commit", "close", "level 0", "cursor",
          "execute select 'after'"}},
        {"nothing after the closing quote (the line's end, maybe with a CR) is a copy too",
         "\\copy t from 'data/d.txt'\r\n",
         false,
         "0",
         0,
         {"copy copy t from stdin", "data 1,x\n", "data 2,y\n", "data 3,z", "level 3", "commit",
          "close", "cursor", "commit", "close", "level 0", "cursor", "execute select 'after'"}},
        {"a failure goes on without ON_ERROR_STOP",
         "\\copy t from 'data/d.txt' csv\n",
         true,
         "0",
         0,
         {"copy copy t from stdin csv", "data 1,x\n", "data 2,y\n", "level 3", "commit", "close",
          "cursor", "commit", "close", "level 0", "cursor", "execute select 'after'"}},
        {"a failure stops under ON_ERROR_STOP",
         "\\copy t from 'data/d.txt' csv\n",
         true,
         "1",
         1,
         {"copy copy t from stdin csv", "data 1,x\n", "data 2,y\n", "level 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRun r;
        std::string data = r.dir.write("data/d.txt", "1,x\n2,y\n3,z");
        if (c.fail_after_two) r.rec.copy_fails_after = 2;
        LogTail tail;
        run_script(r,
                   "\\set ON_ERROR_STOP " + c.on_error_stop + "\n" + c.line + "select 'after';\n");
        EXPECT_EQ(r.result, c.result);
        const auto& ev = r.rec.events;
        // Before the copy come the run's first cursor, then commit, close, level 0 and a fresh
        // cursor, as for any statement.
        auto copy = std::find_if(ev.begin(), ev.end(),
                                 [](const std::string& e) { return e.starts_with("copy "); });
        ASSERT_NE(copy, ev.end());
        // the copy runs on a new cursor in autocommit, like a statement
        EXPECT_THAT(std::vector<std::string>(ev.begin(), copy),
                    ElementsAre("cursor", "commit", "close", "level 0", "cursor"));
        auto next = std::find_if(copy, ev.end(),
                                 [](const std::string& e) { return e.starts_with("execute "); });
        // The range includes the execute event itself; when no statement follows it runs to the
        // end.
        if (next != ev.end()) ++next;
        EXPECT_EQ(std::vector<std::string>(copy, next), c.events);
        if (c.fail_after_two) {
            // The data error names the data file and line, not the script.
            EXPECT_TRUE(tail.contains("ERROR", data + ": 2: ERROR:  bad data"));
        }
    }
}

// The system's host, with a record of how sources were read.
class WatchedHost : public qvPsql::Host {
  public:
    // read_whole and opened record which paths took each entry point. blocks counts reads that
    // returned data, and over_capacity notes any read that returned more than asked.
    std::vector<std::string> read_whole, opened;
    std::size_t blocks = 0;
    bool over_capacity = false;

    std::optional<std::string> read_file(const std::string& path) override {
        read_whole.push_back(path);
        return qvPsql::system_host().read_file(path);
    }
    std::optional<qvPsql::BlockSource> open_file(const std::string& path) override {
        opened.push_back(path);
        auto source = qvPsql::system_host().open_file(path);
        if (!source) return source;
        // The lambda captures this, so the host must outlive the source it hands out.
        return [this, source = std::move(*source)](char* buffer, std::size_t capacity) {
            const std::size_t n = source(buffer, capacity);
            blocks += n > 0;
            over_capacity = over_capacity || n > capacity;
            return n;
        };
    }
    std::optional<std::string> fetch_url(const std::string& url) override {
        return qvPsql::system_host().fetch_url(url);
    }
    std::string run_shell(const std::string& command) override {
        return qvPsql::system_host().run_shell(command);
    }
};

// The script is read whole, but a \copy data file is opened and read in blocks no larger than the
// buffer: 20000 lines arrive as 20000 data events over more than ten reads. open_file is asked for
// the directory too; the run logs that it cannot open it and ends with 1.
TEST(PsqlCopy, ALocalDataFileIsReadAsItIsSentNeverWhole) {
    ScriptDir dir;
    std::string data;
    for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    const std::string data_file = dir.write("data/big.csv", data);
    std::filesystem::create_directories(dir.path("data/a_directory"));
    const std::string script = dir.write(
        "s.sql", "\\copy t from 'data/big.csv' csv \n\\copy t from 'data/a_directory' csv \n");
    Recorder rec;
    WatchedHost host;
    LogTail tail;
    qvPsql::Psql psql(rec, host);
    EXPECT_EQ(psql.run(script), 1);
    EXPECT_THAT(host.read_whole, ElementsAre(script));
    EXPECT_THAT(host.opened, ElementsAre(data_file, dir.path("data/a_directory")));
    EXPECT_GT(host.blocks, 10u);  // 4 KB blocks of a 300 KB file
    EXPECT_FALSE(host.over_capacity);
    const auto lines = std::count_if(rec.events.begin(), rec.events.end(),
                                     [](const std::string& e) { return e.starts_with("data "); });
    EXPECT_EQ(lines, 20000);
    EXPECT_THAT(tail.lines(), Contains("ERROR " + script + ":1: cannot open data file [" +
                                       dir.path("data/a_directory") + "]"));
}

// A missing data file ends the run with 1 even with ON_ERROR_STOP absent, and the statement after
// it is never sent. The name in the message is resolved against the script's directory.
TEST(PsqlCopy, AMissingDataFileEndsTheRun) {
    ScriptRun r;
    run_script(r, "\\copy t from 'nope.txt' with csv\nselect 1;\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_THAT(r.rec.statements(), IsEmpty());
    EXPECT_THAT(with_path_as_s(r.log, r.path),
                ElementsAre("ERROR S:0: cannot open data file [" + r.dir.path("nope.txt") + "]"));
}

}  // namespace
