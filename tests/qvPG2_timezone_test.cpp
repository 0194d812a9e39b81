// The client time zone: detection on the first connection, probing that
// leaves the session alone, and the numeric fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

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

// The first connection sends its whole preparation at once, taking the first
// zone candidate as valid. When the server refuses it, the rest of that
// message never ran: it is sent step by step after the expansion, and the
// session ends up prepared as it would have been. Runs in a child of its own,
// before this process has connected.
namespace {
// The status of the child: 0 when the session is prepared as it should be.
int prepare_after_a_refused_candidate() {
    set_tz("JST");  // an abbreviation: no zone name for the server
    auto conn = get_connection(
        {.dsn = pg().conninfo(), .readonly = false, .verbose = true, .pooled = false});
    if (conn->transaction_open()) return 2;  // the preparation ended what it began
    const std::string facts[] = {
        default_client_timezone().value_or(""),
        postgresql_version_string ? "version text" : "",
        scalar(*conn, "show timezone").as_text(),
        scalar(*conn, "show datestyle").as_text(),
        scalar(*conn, "show default_transaction_read_only").as_text(),
        scalar(*conn, "show transaction_isolation").as_text(),
    };
    const std::string expected[] = {"Asia/Tokyo", "version text", "Asia/Tokyo",
                                    "ISO, MDY",   "off",          "serializable"};
    for (std::size_t i = 0; i < std::size(facts); ++i)
        if (facts[i] != expected[i]) {
            std::fprintf(stderr, "got [%s], expected [%s]\n", facts[i].c_str(),
                         expected[i].c_str());
            return 1;
        }
    return 0;
}
}  // namespace

TEST(TimeZone, FirstConnectionRecoversFromARefusedFirstCandidate) {
    pg();
    EXPECT_EXIT(std::exit(prepare_after_a_refused_candidate()), ::testing::ExitedWithCode(0), "");
}

// runs before the other connections of this process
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
