// Local time-zone facts, time zones and zoned timestamps.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pg_cluster.h"
#include "qvDateTime.h"

using namespace qvDateTime;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// Sets TZ for the test process (unset for nullptr) and restores it afterwards.
class ZoneTest : public ::testing::Test {
  protected:
    // Remembers TZ before the test changes it; an unset TZ stays nullopt, so TearDown unsets it
    // again rather than setting it empty.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    // Restores TZ, then reruns init() so later tests see the facts of the restored zone rather
    // than the last test's.
    void TearDown() override {
        use_tz(saved_ ? saved_->c_str() : nullptr);
        init();
    }
    // tzset() makes the C library reread TZ; without it the library keeps using the old zone.
    static void use_tz(const char* tz) {
        if (tz)
            ::setenv("TZ", tz, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// A POSIX rule "XST-1XDT-2" whose DST period does or does not contain today.
std::string dst_rule(bool dst_now) {
    // The day of the year is taken from the UTC date; the twenty-day margin keeps the local date
    // inside the period as well.
    const time_t now = ::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    const int today = utc.tm_yday + 1;
    // Jn days run 1 to 365 with no 29 February. wrap folds any day into that range, so on day 10 a
    // start of today - 20 becomes 355 and the period runs across the new year.
    auto wrap = [](int day) { return ((day - 1) % 365 + 365) % 365 + 1; };
    // Outside DST the period starts 100 days ahead and ends 200 ahead, so it cannot hold today.
    const int start = dst_now ? wrap(today - 20) : wrap(today + 100);
    const int end = dst_now ? wrap(today + 20) : wrap(today + 200);
    // Standard time is one hour east and DST two, each switch at midnight.
    return "XST-1XDT-2,J" + std::to_string(start) + "/0,J" + std::to_string(end) + "/0";
}

TimezonePtr fixed(int offset_minutes, const char* name = "fixed") {
    return std::make_shared<cFixedOffsetTimezone>(offset_minutes, name);
}

}  // namespace

// POSIX TZ offsets count west as positive, so IST-5:30 is 19800 seconds east, while the module's
// facts are expected east-positive. A rule without a DST part reports no DST in use and the
// standard name for both names.
TEST_F(ZoneTest, FactsFollowTheCLibraryEastPositive) {
    struct Case {
        std::string tz;
        bool in_use, in_effect;
        long offset_seconds;
        int offset_minutes;
        std::string numeric;
        std::string standard_name, dst_name;
    };
    const Case cases[] = {
        {"IST-5:30", false, false, 19800, 330, "05:30:00", "IST", "IST"},
        {"NST3:30", false, false, -12600, -210, "-03:30:00", "NST", "NST"},
        {"UTC0", false, false, 0, 0, "00:00:00", "UTC", "UTC"},
        {dst_rule(true), true, true, 7200, 120, "02:00:00", "XST", "XDT"},
        {dst_rule(false), true, false, 3600, 60, "01:00:00", "XST", "XDT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        use_tz(c.tz.c_str());
        init();
        EXPECT_EQ(dst_locally_in_use, c.in_use);
        EXPECT_EQ(dst_currently_in_effect, c.in_effect);
        EXPECT_EQ(current_local_utc_offset_in_seconds, c.offset_seconds);
        EXPECT_EQ(current_local_timezone_interval, std::chrono::seconds(c.offset_seconds));
        EXPECT_EQ(current_local_iso_numeric_timezone_string, c.numeric);
        EXPECT_EQ(local_standard_timezone_name, c.standard_name);
        EXPECT_EQ(local_dst_timezone_name, c.dst_name);
        EXPECT_EQ(current_local_timezone_name, c.tz);
        ASSERT_TRUE(qvCurrentLocalTimezone);
        EXPECT_EQ(qvCurrentLocalTimezone->offset_minutes(), c.offset_minutes);
        // A timestamp in the frozen local zone carries today's offset even for a 2009 date, and
        // names itself by the numeric text.
        const cZonedTimestamp probe(2009, 3, 15, 0, 0, 0, 0, qvCurrentLocalTimezone);
        EXPECT_EQ(probe.tzname(), c.numeric);
    }
}

TEST_F(ZoneTest, ZoneNameIsTheTZValueDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"Europe/Berlin", "Europe/Berlin"},
        {"", ""},
        // the test runs in the C locale: a byte outside ASCII does not decode
        {"Bad\xff", "Bad\xEF\xBF\xBD"},
    };
    for (const auto& [tz, name] : cases) {
        SCOPED_TRACE(tz);
        use_tz(tz.c_str());
        init();
        EXPECT_EQ(current_local_timezone_name, name);
    }
}

// The numeric zone text must read back through the server as an hour-to-minute interval: 05:30:00
// as 19800 seconds and -03:30:00 as -12600.
TEST_F(ZoneTest, ServerReadsTheNumericZoneTextAsHoursAndMinutes) {
    const std::pair<const char*, const char*> cases[] = {{"IST-5:30", "19800"},
                                                         {"NST3:30", "-12600"}};
    for (const auto& [tz, seconds] : cases) {
        SCOPED_TRACE(tz);
        use_tz(tz);
        init();
        const std::string sql = "select extract(epoch from interval '" +
                                *current_local_iso_numeric_timezone_string + "' hour to minute)";
        std::string out = qvtest::cluster().psql(sql);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        // Trailing newlines and spaces are trimmed and everything from a decimal point on is cut,
        // so only whole seconds are compared.
        EXPECT_EQ(out.substr(0, out.find('.')), seconds);
    }
}

// now_here must use the very zone object in qvCurrentLocalTimezone and lie within five seconds of
// the system clock.
TEST_F(ZoneTest, NowHereIsTheCurrentInstantInTheFrozenLocalZone) {
    use_tz("IST-5:30");
    init();
    const cZonedTimestamp now_here = timestamp_now_here();
    const auto now_utc = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_EQ(now_here.utcoffset(), minutes(330));
    EXPECT_EQ(now_here.tzinfo(), qvCurrentLocalTimezone);
    EXPECT_LT(std::llabs(now_here.utc_microseconds() - now_utc), 5'000'000LL);

    // the facts stay as init() found them until it runs again
    use_tz("NST3:30");
    // Changing TZ without rerunning init() leaves the offset at +5:30.
    EXPECT_EQ(timestamp_now_here().utcoffset(), minutes(330));
}

// 12:00 at +5:30 is 06:30 UTC, equal to the UTC timestamp; 08:00 UTC is 90 minutes later although
// its wall clock is earlier.
TEST(ZonedTimestamp, ComparesAndSubtractsByInstant) {
    const cZonedTimestamp india(2009, 3, 15, 12, 0, 0, 0, fixed(330));
    const cZonedTimestamp utc_same(2009, 3, 15, 6, 30, 0, 0, fixed(0));
    const cZonedTimestamp utc_later_but_earlier_wall(2009, 3, 15, 8, 0, 0, 0, fixed(0));
    EXPECT_EQ(india, utc_same);
    EXPECT_EQ(india - utc_same, hours(0));
    EXPECT_LT(india, utc_later_but_earlier_wall);
    EXPECT_EQ(utc_later_but_earlier_wall - india, minutes(90));

    // across a year boundary, west against east
    const cZonedTimestamp newfoundland(2009, 12, 31, 22, 0, 0, 0, fixed(-210));
    const cZonedTimestamp paris(2010, 1, 1, 2, 0, 0, 0, fixed(60));
    EXPECT_EQ(newfoundland - paris, minutes(30));
    EXPECT_EQ(paris - newfoundland, minutes(-30));
    EXPECT_GT(newfoundland, paris);

    const cZonedTimestamp one_micro_later(2009, 3, 15, 6, 30, 0, 1, fixed(0));
    EXPECT_EQ(one_micro_later - india, std::chrono::microseconds(1));
}

TEST(ZonedTimestamp, WallClockArithmeticAndFields) {
    // 2009 is not a leap year, so an hour after 23:30 on 28 February is 1 March, and 59 days back
    // (31 + 28) is 31 December 2008. tzname() gives the zone's own name.
    const cZonedTimestamp t(2009, 2, 28, 23, 30, 0, 0, fixed(-210, "west"));
    const cZonedTimestamp later = t + hours(1);
    EXPECT_EQ(later.str(), "2009-03-01 00:30:00-03:30");
    EXPECT_EQ(later.tzname(), "west");
    EXPECT_EQ((t - hours(24 * 59)).str(), "2008-12-31 23:30:00-03:30");
    EXPECT_EQ(cZonedTimestamp(2009, 3, 15, 12, 0, 0, 7, fixed(330)).str(),
              "2009-03-15 12:00:00.000007+05:30");
    EXPECT_EQ(t.isoweekday(), 6);  // a Saturday

    // replace() to 29 February must throw in 2009 and succeed once the year is 2008. A month of
    // 13, an hour of 24 or a null zone must throw too.
    EXPECT_THROW(t.replace({.day = 29}), std::invalid_argument);
    EXPECT_EQ(t.replace({.year = 2008, .day = 29}).str(), "2008-02-29 23:30:00-03:30");
    EXPECT_THROW(cZonedTimestamp(2009, 13, 1, 0, 0, 0, 0, fixed(0)), std::invalid_argument);
    EXPECT_THROW(cZonedTimestamp(2009, 1, 1, 24, 0, 0, 0, fixed(0)), std::invalid_argument);
    EXPECT_THROW(cZonedTimestamp(2009, 1, 1, 0, 0, 0, 0, nullptr), std::invalid_argument);
}

// Without init(), timestamps in a cLocalTimezone are expected to take the rule's offset for their
// own date: +1 in January, +2 with one hour of DST in July. 15 January to 15 July 2009 is 181
// days, less the hour the offset gains.
TEST_F(ZoneTest, LocalTimezoneFollowsTheSystemRulesPerWallClock) {
    use_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    auto local = std::make_shared<cLocalTimezone>();
    const cZonedTimestamp winter(2009, 1, 15, 12, 0, 0, 0, local);
    const cZonedTimestamp summer(2009, 7, 15, 12, 0, 0, 0, local);
    EXPECT_EQ(winter.utcoffset(), minutes(60));
    EXPECT_EQ(winter.dst(), minutes(0));
    EXPECT_EQ(winter.tzname(), "CET");
    EXPECT_EQ(summer.utcoffset(), minutes(120));
    EXPECT_EQ(summer.dst(), minutes(60));
    EXPECT_EQ(summer.tzname(), "CEST");
    EXPECT_EQ(summer, cZonedTimestamp(2009, 7, 15, 10, 0, 0, 0, fixed(0)));
    EXPECT_EQ(summer - winter, hours(24 * 181 - 1));
}
