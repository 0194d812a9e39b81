#include "pg_cluster.h"

#include <gtest/gtest.h>

// The private cluster every database test relies on: reachable over the
// socket with trust and over TCP with the superuser's password only.
TEST(PrivateCluster, AcceptsSocketAndPasswordLogins) {
    const auto& c = qvtest::cluster();
    EXPECT_EQ(c.psql("select 6*7"), "42");
    std::string db = c.create_database();
    EXPECT_EQ(c.psql("select current_database()", db), db);
    EXPECT_EQ(c.psql("show server_encoding"), "UTF8");

    std::string out;
    std::string ok = c.bin_dir + "/psql -X -A -t -d \"" +
                     c.tcp_conninfo("postgres", "postgres", c.superuser_password) +
                     "\" -c 'select 1'";
    EXPECT_EQ(qvtest::run_command(ok, &out), 0) << out;
    std::string bad = "PGPASSWORD= " + c.bin_dir + "/psql -X -A -t -w -d \"" +
                      c.tcp_conninfo("postgres", "postgres", "wrong") + "\" -c 'select 1'";
    EXPECT_NE(qvtest::run_command(bad, &out), 0);
    EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
}
