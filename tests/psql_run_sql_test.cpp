// The qv_run_sql front end, run as a program against the private cluster.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pg_cluster.h"
#include "psql_test_helpers.h"
#include "qvFiles.h"
#include "qvPsql.h"

using psqltest::ScriptDir;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string program = QV_BINARY_DIR "/qv_run_sql";

// one shell word
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// set before the cluster starts: the server's log shows every statement
const bool kLogAllStatements = (qvtest::set_cluster_settings({"log_statement=all"}), true);

struct RunSql : testing::Test {
    const qvtest::Cluster& cluster = qvtest::cluster();
    std::string db = cluster.create_database("runsql");
    ScriptDir dir;
    std::string log_file = dir.path("run.log");
    std::string output;

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(program)) << "build the qv_run_sql target first";
    }
    // runs qv_run_sql with args after the environment settings env; answers its status
    int run(const std::string& args, const std::string& env = "") {
        return qvtest::run_command(env + " " + program + " --log-file=" + log_file + " " + args,
                                   &output);
    }
    std::string log() const { return qvFiles::read_file(log_file).value_or(""); }
    std::string dsn() const { return quoted("--dsn=" + cluster.conninfo(db)); }
    std::string tables() const {
        return cluster.psql(
            "select coalesce(string_agg(relname, ',' order by relname), '') from pg_class "
            "where relnamespace = 'public'::regnamespace",
            db);
    }
};

TEST_F(RunSql, RunsTheScriptsInOrderThroughOneRunner) {
    std::string a = dir.write("a.sql", "\\set ON_ERROR_STOP 1\ncreate table a (x int);\n");
    std::string b = dir.write("b.sql", "create table b (x int);\n");
    EXPECT_EQ(run(dsn() + " " + a + " " + b), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(tables(), "a,b");
    EXPECT_THAT(log(), HasSubstr("successfully imported [" + b + "]"));
}

// libcurl is loaded by the first fetch, not at start: a run that fetches
// nothing never maps it (the shell that \\echo runs looks at its parent)
TEST_F(RunSql, ARunWithoutUrlsDoesNotLoadLibcurl) {
    std::string local = dir.write(
        "local.sql",
        "create table a (x int);\n\\echo curl mapped: `grep -c libcurl /proc/$PPID/maps`\n");
    EXPECT_EQ(run(dsn() + " " + local), 0) << output;
    EXPECT_THAT(log(), HasSubstr(local + ":1: curl mapped: 0"));
    EXPECT_EQ(tables(), "a");
}

// The statements commit without waiting for the WAL flush; one commit that
// waits follows each script's work before its success is told.
TEST_F(RunSql, EachScriptEndsWithOneFlushingCommit) {
    ASSERT_TRUE(kLogAllStatements);
    std::string a = dir.write(
        "a.sql", "create table probe as select current_setting('synchronous_commit') as s;\n");
    const std::size_t start = cluster.server_log().size();
    EXPECT_EQ(run(dsn() + " " + a), 0) << output;
    const std::string server_log = cluster.server_log().substr(start);
    EXPECT_EQ(cluster.psql("select s from probe", db), "off");
    const std::size_t work = server_log.find("create table probe");
    const std::size_t flush =
        server_log.find("pg_logical_emit_message(true, 'quenvar', 'durable')");
    ASSERT_NE(work, std::string::npos) << server_log;
    ASSERT_NE(flush, std::string::npos) << server_log;
    EXPECT_LT(work, flush);
    EXPECT_THAT(log(), HasSubstr("successfully imported [" + a + "]"));
}

// the last line of output
std::string last_line(const std::string& text) {
    const std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    const std::size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin + 1));
}

TEST_F(RunSql, TheFirstFailingScriptEndsTheRunWithItsErrorOnTheLastLine) {
    std::string a = dir.write("a.sql", "\\set ON_ERROR_STOP 1\nselect * from nope;\n");
    std::string b = dir.write("b.sql", "create table b (x int);\n");
    EXPECT_EQ(run(dsn() + " " + a + " " + b), 1);
    EXPECT_THAT(output, testing::StartsWith(a + ":2: ERROR:  relation \"nope\" does not exist\n"
                                                "LINE 1: select * from nope\n"));
    EXPECT_EQ(last_line(output), "qv_run_sql: script failed: " + a +
                                     ":2: ERROR:  relation \"nope\" does not exist (log file <" +
                                     log_file + ">)");
    EXPECT_EQ(tables(), "");
    EXPECT_THAT(log(), HasSubstr(a + ":1: ERROR:  relation \"nope\" does not exist"));

    // a missing script fails the same way
    EXPECT_EQ(run(dsn() + " " + dir.path("missing.sql")), 1);
    EXPECT_THAT(output, HasSubstr("script failed: " + dir.path("missing.sql")));
}

// Every failed statement is told on standard error with the line it begins
// on, also when the script goes on; what the server says reaches the
// terminal without its control characters.
TEST_F(RunSql, EveryFailureIsToldWithTheLineItsStatementBeginsOn) {
    std::string a = dir.write("a.sql",
                              "select * from nope;\n"
                              "\n"
                              "select\n"
                              "  1/0;\n"
                              "do 'begin raise exception ''bad%'', chr(27) || ''[2J''; end';\n"
                              "create table made (x int);\n");
    EXPECT_EQ(run(dsn() + " " + a), 0) << output;
    EXPECT_THAT(output, HasSubstr(a + ":1: ERROR:  relation \"nope\" does not exist\n"));
    EXPECT_THAT(output, HasSubstr(a + ":3: ERROR:  division by zero\n"));
    EXPECT_THAT(output, HasSubstr(a + ":5: ERROR:  bad?[2J\n"));
    EXPECT_EQ(output.find('\033'), std::string::npos);
    EXPECT_EQ(tables(), "made");
}

// Ways a script fails that used to pass for success.
TEST_F(RunSql, ScriptsThatFailAtTheirEndsFailTheRun) {
    dir.write("load.sql",
              "begin;\ncreate table lost (x int);\ninsert into a select generate_series(1, "
              "1000);\n");
    const struct {
        const char* name;
        std::string script;
        std::string stopped_by;  // after "script failed: S:"
    } cases[] = {
        {"lines that end at a lone CR",
         "\\set ON_ERROR_STOP 1\rcreate table a (x int);\rselect * from nope;\r"
         "create table never (x int);\r",
         "3: ERROR:  relation \"nope\" does not exist"},
        {"a statement without its ;",
         "\\set ON_ERROR_STOP 1\ncreate table a (x int);\ncreate table never\n  (x int)\n",
         "3: statement not terminated by ';' at end of file, not run"},
        {"an include that leaves its transaction open",
         "\\set ON_ERROR_STOP 1\ncreate table a (x int);\n\\i load.sql\ncreate table never (x "
         "int);\n",
         "3: included script [" + dir.path("load.sql") +
             "] left a transaction open; its work was rolled back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster.psql("drop table if exists a", db);
        const std::string s = dir.write("s.sql", c.script);
        EXPECT_EQ(run(dsn() + " " + s), 1);
        EXPECT_EQ(last_line(output), "qv_run_sql: script failed: " + s + ":" + c.stopped_by +
                                         " (log file <" + log_file + ">)");
        EXPECT_EQ(tables(), "a");
        EXPECT_EQ(cluster.psql("select count(*) from a", db), "0");
    }
}

TEST_F(RunSql, WithoutDsnLibpqsEnvironmentDecides) {
    std::string a = dir.write("a.sql", "create table from_env (x int);\n");
    const std::string env = "PGHOST=" + cluster.host + " PGPORT=" + std::to_string(cluster.port) +
                            " PGUSER=postgres PGDATABASE=" + db;
    EXPECT_EQ(run(a, env), 0) << output;
    EXPECT_EQ(tables(), "from_env");
}

TEST_F(RunSql, ConnectionAndUsageFailuresAreOneLine) {
    std::string a = dir.write("a.sql", "select 1;\n");
    EXPECT_EQ(run(quoted("--dsn=host=" + cluster.host + " port=1") + " " + a), 1);
    EXPECT_THAT(output, testing::StartsWith("qv_run_sql: cannot connect: "));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;

    EXPECT_EQ(run(dsn()), 2);  // no script: a usage error
    EXPECT_THAT(output, HasSubstr("no script given"));
}

TEST_F(RunSql, ThePasswordOfTheDsnNeverShows) {
    const std::string& pw = cluster.superuser_password;
    ASSERT_FALSE(pw.empty());
    std::string a = dir.write("a.sql", "select * from nope;\n\\set ON_ERROR_STOP 1\nfail;\n");
    std::string tcp = quoted("--dsn=" + cluster.tcp_conninfo(db, "postgres", pw));
    EXPECT_EQ(run(tcp + " " + a), 1);
    EXPECT_THAT(output, Not(HasSubstr(pw)));
    EXPECT_THAT(log(), HasSubstr("relation \"nope\" does not exist"));
    EXPECT_THAT(log(), Not(HasSubstr(pw)));
}

// The password need not be on the command line, where every account can read
// it: libpq's environment and password file supply it, and the usage says so.
TEST_F(RunSql, ThePasswordComesFromTheEnvironmentOrThePasswordFile) {
    const std::string& pw = cluster.superuser_password;
    const std::string tcp = "PGHOST=127.0.0.1 PGPORT=" + std::to_string(cluster.port) +
                            " PGUSER=postgres PGDATABASE=" + db;
    const std::string entry = "127.0.0.1:" + std::to_string(cluster.port) + ":*:postgres:" + pw;
    std::string passfile = dir.write("passfile", entry + "\n");
    std::filesystem::permissions(passfile, std::filesystem::perms(0600));
    std::string home = dir.path("home");
    std::filesystem::create_directories(home);
    std::string pgpass = dir.write("home/.pgpass", entry + "\n");
    std::filesystem::permissions(pgpass, std::filesystem::perms(0600));
    const struct {
        const char* table;
        std::string env;
    } cases[] = {
        {"by_pgpassword", "PGPASSWORD=" + quoted(pw) + " PGPASSFILE=/nonexistent"},
        {"by_pgpassfile", "PGPASSFILE=" + passfile},
        {"by_home_pgpass", "HOME=" + home + " PGPASSFILE="},
        {"refused", "PGPASSFILE=/nonexistent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        std::string a = dir.write("a.sql", std::string("create table ") + c.table + " (x int);\n");
        const int status = run(a, "env -u PGPASSWORD " + tcp + " " + c.env);
        EXPECT_EQ(status, std::string(c.table) == "refused" ? 1 : 0) << output;
        EXPECT_THAT(output, Not(HasSubstr(pw)));
        EXPECT_THAT(log(), Not(HasSubstr(pw)));
    }
    EXPECT_EQ(tables(), "by_home_pgpass,by_pgpassfile,by_pgpassword");

    EXPECT_EQ(qvtest::run_command(program + " --help", &output), 0);
    for (const char* named : {"[--dsn=CONNINFO]", "PGPASSWORD", "PGPASSFILE", "~/.pgpass"})
        EXPECT_THAT(output, HasSubstr(named));
}

// Records that cannot reach the log (a full disk, here a file size limit)
// make the run fail, said once on the console.
TEST_F(RunSql, ALogThatCannotBeWrittenFailsTheRun) {
    std::string a = dir.write("a.sql", "create table despite_full_log (x int);\n");
    const std::string log = dir.path("full.log");
    const int status = qvtest::run_command(
        "trap '' XFSZ; ulimit -f 2; exec " + program + " --log-file=" + log + " " + dsn() + " " + a,
        &output);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "cannot write to log file [" + log + "]: File too large\n");
    EXPECT_EQ(tables(), "despite_full_log");
}

// n comment lines of filler: the splitter drops them, nothing reaches the server
std::string filler(std::size_t bytes) {
    const std::string line = "-- " + std::string(60, 'x') + "\n";
    std::string out;
    out.reserve(bytes + line.size());
    while (out.size() < bytes) out += line;
    return out;
}

constexpr std::size_t large_script = 8u << 20;

// A large script runs exactly as a small one: every statement, the right line numbers.
TEST_F(RunSql, ALargeScriptRunsAsASmallOneDoes) {
    const std::string half = filler(large_script / 2 + 12345);
    const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    const std::string text = "\\set ON_ERROR_STOP 1\ncreate table first (x int);\n" + half +
                             "create table middle (x int);\n" + half + half +
                             "create table last (x int);\nselect * from nope;\n" +
                             "create table never (x int);\n";
    ASSERT_GT(text.size(), large_script);
    const std::string script = dir.write("large.sql", text);
    EXPECT_EQ(run(dsn() + " " + script), 1);
    EXPECT_EQ(tables(), "first,last,middle");
    // the failing statement is on line lines(text) - 1, reported one less
    EXPECT_THAT(log(), HasSubstr(script + ":" + std::to_string(lines(text) - 2) +
                                 ": ERROR:  relation \"nope\" does not exist"));
}

// A script is read whole before it runs: whatever happens to its file while it
// runs (here through the script's own backtick command), what runs is the
// script as it was read.
TEST_F(RunSql, AScriptChangedWhileItRunsRunsAsItWasRead) {
    const std::string script = dir.path("changes.sql");
    const struct {
        const char* name;
        std::string change;  // a shell command
    } cases[] = {
        {"rewritten in place", "sed s/at_end/xx_end/ " + script + " > " + script + ".new && cat " +
                                   script + ".new > " + script},
        {"cut short", "truncate -s 0 " + script},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cluster.psql("drop table if exists before_change, after_change, at_end, xx_end", db);
        dir.write("changes.sql", "create table before_change (x int);\n\\echo `" + c.change +
                                     "`\ncreate table after_change (x int);\n" +
                                     filler(large_script) + "create table at_end (x int);\n");
        EXPECT_EQ(run(dsn() + " " + script), 0) << output;
        EXPECT_EQ(tables(), "after_change,at_end,before_change");
        EXPECT_EQ(qvFiles::read_file(script).value_or("").find("table at_end"), std::string::npos)
            << "the file did not change";
    }
}

// SIGINT and SIGTERM: the running statement is cancelled and nothing after it
// is sent; the run says so and ends with 1.
TEST_F(RunSql, ASignalCancelsTheRunningStatementAndEndsTheRun) {
    cluster.psql("create table t (x int)", db);
    const struct {
        int signo;
        const char* name;
        std::string script;
    } cases[] = {
        {SIGTERM, "SIGTERM",
         "insert into t select 1 from pg_sleep(600);\ncreate table after_signal (x int);\n"},
        {SIGINT, "SIGINT",
         "begin;\ninsert into t values (2);\nselect pg_sleep(600);\ncommit;\n"
         "create table after_signal (x int);\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir.write("slow.sql", c.script);
        const std::string out_file = dir.path("out.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string dsn_arg = "--dsn=" + cluster.conninfo(db);
            const std::string log_arg = "--log-file=" + log_file;
            ::execl(program.c_str(), program.c_str(), dsn_arg.c_str(), log_arg.c_str(),
                    script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(cluster.statement_running("pg_sleep\\(600\\)"));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signo), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string said = qvFiles::read_file(out_file).value_or("");
        EXPECT_THAT(said, HasSubstr("canceling statement due to user request"));
        EXPECT_EQ(last_line(said), std::string("qv_run_sql: interrupted (") + c.name +
                                       "): the running statement was cancelled, nothing more "
                                       "was sent (log file <" +
                                       log_file + ">)");
        // the statement no longer runs (a statement left running would commit
        // when its sleep is over), and nothing of it or after it is there
        std::string still_running;
        for (int i = 0; i < 100; ++i) {
            still_running = cluster.psql(
                "select count(*) from pg_stat_activity where state = 'active' and query ~ "
                "'pg_sleep\\(600\\)' and pid <> pg_backend_pid()");
            if (still_running == "0") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(still_running, "0");
        EXPECT_EQ(cluster.psql("select count(*) from t", db), "0");
        EXPECT_EQ(tables(), "t");
    }
}

}  // namespace
