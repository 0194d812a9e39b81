// The client time zone: detection on the first connection, probing that
// leaves the session alone, and the numeric fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "qvDateTime.h"
#include "qvPG2.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::scalar;

namespace {
const qvtest::Cluster& pg() { return qvtest::cluster(); }

void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    qvDateTime::init();
}
}  // namespace

// runs first: no connection of this process exists yet
TEST(TimeZone, FirstConnectionAdoptsTheZoneNamedByTZ) {
    pg();  // the cluster is started before TZ changes
    set_tz("America/Sao_Paulo");
    ASSERT_FALSE(default_client_timezone().has_value());
    auto raw = get_raw_connection({.dsn = pg().conninfo()});
    EXPECT_EQ(default_client_timezone(), "America/Sao_Paulo");
    EXPECT_EQ(timezone_statement(), "set timezone to %s");

    auto conn = qvpgtest::connect_rw();
    EXPECT_EQ(scalar(*conn, "show timezone").as_text(), "America/Sao_Paulo");
}

TEST(TimeZone, ProbingLeavesTheSessionAsItWas) {
    auto conn = get_raw_connection({.dsn = pg().conninfo()});
    std::string before = scalar(*conn, "show timezone").as_text();
    conn->rollback();
    EXPECT_TRUE(validate_timezone(*conn, "Asia/Kolkata"));
    EXPECT_FALSE(validate_timezone(*conn, "Mars/Olympus_Mons"));
    EXPECT_FALSE(validate_timezone(*conn, ""));
    EXPECT_EQ(expand_timezone(*conn, "JST"), "Asia/Tokyo");
    EXPECT_EQ(expand_timezone(*conn, "no such abbreviation"), "no such abbreviation");
    EXPECT_FALSE(conn->transaction_open());
    EXPECT_EQ(scalar(*conn, "show timezone").as_text(), before);
}

// Scanning the server's zone list costs more than the rest of a session's
// set-up: it happens only for a name that the server refuses as it is.
TEST(TimeZone, ZoneListIsScannedOnlyForANameTheServerRefuses) {
    auto raw = get_raw_connection({.dsn = pg().conninfo()});
    const auto scans = [](qvtest::StatementTrace& counter) {
        const auto sent = counter.statements();
        return std::count_if(sent.begin(), sent.end(), [](const std::string& s) {
            return s.find("pg_timezone_names") != std::string::npos;
        });
    };
    {
        set_tz("Asia/Kolkata");
        qvtest::StatementTrace counter(*raw);
        detect_client_timezone(*raw);
        EXPECT_EQ(default_client_timezone(), "Asia/Kolkata");
        EXPECT_EQ(scans(counter), 0);
    }
    {
        // an abbreviation is no zone name for the server: its expansion is used
        set_tz("JST");
        qvtest::StatementTrace counter(*raw);
        detect_client_timezone(*raw);
        EXPECT_EQ(default_client_timezone(), "Asia/Tokyo");
        EXPECT_EQ(timezone_statement(), "set timezone to %s");
        EXPECT_EQ(scans(counter), 1);
    }
}

TEST(TimeZone, UnusableZoneNameFallsBackToTheNumericOffset) {
    // glibc reads the zone file by its path; the server takes no paths
    set_tz("/usr/share/zoneinfo/Asia/Kolkata");
    auto raw = get_raw_connection({.dsn = pg().conninfo()});
    detect_client_timezone(*raw);
    EXPECT_EQ(default_client_timezone(), qvDateTime::current_local_iso_numeric_timezone_string);
    EXPECT_EQ(timezone_statement(), "set time zone interval %s hour to minute");

    auto conn = qvpgtest::connect_rw();
    EXPECT_EQ(scalar(*conn, "select extract(timezone from now())::int").as_int(),
              5 * 3600 + 30 * 60);

    EXPECT_TRUE(set_default_client_timezone("Europe/Berlin"));
    EXPECT_EQ(timezone_statement(), "set timezone to %s");
    auto later = qvpgtest::connect_rw();
    EXPECT_EQ(scalar(*later, "show timezone").as_text(), "Europe/Berlin");
}
