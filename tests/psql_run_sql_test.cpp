// The qv_run_sql front end, run as a program against the private cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "pg_cluster.h"
#include "psql_test_helpers.h"
#include "qvFiles.h"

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

    EXPECT_EQ(run(dsn()), 1);  // no script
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

}  // namespace
