// The qv_run_sql front end, run as a program against the private cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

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

TEST_F(RunSql, TheFirstFailingScriptEndsTheRunWithOneLine) {
    std::string a = dir.write("a.sql", "\\set ON_ERROR_STOP 1\nselect * from nope;\n");
    std::string b = dir.write("b.sql", "create table b (x int);\n");
    EXPECT_EQ(run(dsn() + " " + a + " " + b), 1);
    EXPECT_EQ(output, "qv_run_sql: script failed: " + a + " (log file <" + log_file + ">)\n");
    EXPECT_EQ(tables(), "");
    EXPECT_THAT(log(), HasSubstr(a + ":1: ERROR:  relation \"nope\" does not exist"));

    // a missing script fails the same way
    EXPECT_EQ(run(dsn() + " " + dir.path("missing.sql")), 1);
    EXPECT_THAT(output, HasSubstr("script failed: " + dir.path("missing.sql")));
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

// Records that cannot reach the log make the run fail, said once on the console.
TEST_F(RunSql, ALogThatCannotBeWrittenFailsTheRun) {
    std::string a = dir.write("a.sql", "create table despite_full_log (x int);\n");
    const int status =
        qvtest::run_command(program + " --log-file=/dev/full " + dsn() + " " + a, &output);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "cannot write to log file [/dev/full]: No space left on device\n");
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

// A script too large to copy into memory is mapped and given back as it runs;
// it must run exactly as a small one: every statement, the right line numbers.
TEST_F(RunSql, ALargeScriptRunsAsASmallOneDoes) {
    const std::string half = filler(qvPsql::Source::map_threshold / 2 + 12345);
    const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    const std::string text = "\\set ON_ERROR_STOP 1\ncreate table first (x int);\n" + half +
                             "create table middle (x int);\n" + half + half +
                             "create table last (x int);\nselect * from nope;\n" +
                             "create table never (x int);\n";
    ASSERT_GT(text.size(), qvPsql::Source::map_threshold);
    const std::string script = dir.write("large.sql", text);
    EXPECT_EQ(run(dsn() + " " + script), 1);
    EXPECT_EQ(tables(), "first,last,middle");
    // the failing statement is on line lines(text) - 1, reported one less
    EXPECT_THAT(log(), HasSubstr(script + ":" + std::to_string(lines(text) - 2) +
                                 ": ERROR:  relation \"nope\" does not exist"));
}

// A mapped script that shrinks while it runs (truncated here by the script's
// own backtick command) must end the run as failed, without running anything
// of what can no longer be read, and without killing the process.
TEST_F(RunSql, AScriptThatShrinksWhileItRunsFails) {
    const std::string script = dir.path("shrinks.sql");
    dir.write("shrinks.sql", "create table before_cut (x int);\n\\echo `truncate -s 0 " + script +
                                 "`\ncreate table after_cut (x int);\n" +
                                 filler(qvPsql::Source::map_threshold) +
                                 "create table at_end (x int);\n");
    EXPECT_EQ(run(dsn() + " " + script), 1) << output;
    EXPECT_THAT(output, HasSubstr("script failed: " + script));
    EXPECT_EQ(tables(), "before_cut");
    EXPECT_THAT(log(), HasSubstr("cannot read file [" + script + "]"));
}

}  // namespace
