#include "pg_cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The private cluster every database test relies on: reachable over the
// socket with trust and over TCP with the superuser's password only.
TEST(PrivateCluster, AcceptsSocketAndPasswordLogins) {
    const auto& c = qvtest::cluster();
    EXPECT_EQ(c.psql("select 6*7"), "42");
    std::string db = c.create_database();
    EXPECT_EQ(c.psql("select current_database()", db), db);
    EXPECT_EQ(c.psql("show server_encoding"), "UTF8");

    std::string out;
    std::string ok = c.client_bin_dir + "/psql -X -A -t -d \"" +
                     c.tcp_conninfo("postgres", "postgres", c.superuser_password) +
                     "\" -c 'select 1'";
    EXPECT_EQ(qvtest::run_command(ok, &out), 0) << out;
    std::string bad = "PGPASSWORD= " + c.client_bin_dir + "/psql -X -A -t -w -d \"" +
                      c.tcp_conninfo("postgres", "postgres", "wrong") + "\" -c 'select 1'";
    EXPECT_NE(qvtest::run_command(bad, &out), 0);
    EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
}

// The cluster runs the server build it was given ($QV_TEST_PG_BINDIR), so a
// test program run against another major really talks to that major.
TEST(PrivateCluster, RunsTheServerBuildItWasGiven) {
    const auto& c = qvtest::cluster();
    EXPECT_EQ(std::stoi(c.psql("select current_setting('server_version_num')")) / 10000,
              c.server_major);
    if (const char* dir = std::getenv("QV_TEST_PG_BINDIR"); dir && *dir) {
        EXPECT_EQ(c.bin_dir, dir);
    }
    EXPECT_GE(c.server_major, 13);
}
