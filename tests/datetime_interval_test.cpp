// Intervals to texts and back, apparent ages and their short forms.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "datetime_test_helpers.h"
#include "qvDateTime.h"
#include "qvDateTime_intervals.h"

using namespace qvDateTime;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Makes a new zero-offset zone named UTC on each call; it is the default zone of at().
TimezonePtr utc() { return std::make_shared<cFixedOffsetTimezone>(0, "UTC"); }

// Builds a wall-clock timestamp with zero microseconds. When no zone is passed it falls back to
// utc(), so most cases give only a date and perhaps an hour.
cZonedTimestamp at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                   TimezonePtr tz = nullptr) {
    return cZonedTimestamp(y, mo, d, h, mi, s, 0, tz ? tz : utc());
}

}  // namespace

// split_duration() is expected to keep days signed and the rest non-negative. Minus one hour and
// one microsecond becomes -1 day, 86400 - 3600 - 1 = 82799 seconds and 999999 microseconds, which
// add back to -3600.000001 seconds.
TEST(DurationParts, NegativeSpansKeepSecondsAndMicrosecondsPositive) {
    const auto parts = split_duration(-hours(1) - std::chrono::microseconds(1));
    EXPECT_EQ(parts.days, -1);
    EXPECT_EQ(parts.seconds, 82799);
    EXPECT_EQ(parts.microseconds, 999999);
    // A positive span splits field by field with no borrow.
    const auto plain = split_duration(days(3) + seconds(7) + std::chrono::microseconds(5));
    EXPECT_EQ(plain.days, 3);
    EXPECT_EQ(plain.seconds, 7);
    EXPECT_EQ(plain.microseconds, 5);
}

// The expected spans follow a year of 365 days, a month of 30 and a week of 7. The fractions /12,
// /52, /7, /24 and /60 read as months, weeks, days, hours and minutes, so 7/12 is 210 days and
// 190/60 is three hours ten. Months past twelve count as 365-day years, so 17 months is 365 + 5 *
// 30 = 515 days and "1y 25m" is 365 + 730 + 30 days.
TEST(Str2Interval, EveryFormAndWhatIsNotOne) {
    struct Case {
        const char* text;
        // nullopt where the text must be rejected, a span otherwise.
        std::optional<duration> expected;
    };
    // In "10m1w" the span is 300 + 7 = 307 days, and in "1m 6w" the six weeks count as a month and
    // two weeks, 30 + 30 + 14 = 74. Other denominators, a denominator with a leading zero,
    // decimals, signs and a lone tilde are all rejected.
    const Case cases[] = {
        // 1: a bare number means years; year letters must follow directly
        {"7", days(2555)},
        {"~ 12", days(4380)},
        {"~~\t12", days(4380)},
        {"  7  ", days(2555)},
        {"0", duration::zero()},
        {"12a", days(4380)},
        {"12yY", days(4380)},
        {"12 a", std::nullopt},
        // 2 to 5: unit letters after optional white space
        {"17 m", days(515)},
        {"17\tM", days(515)},
        {"12w", days(84)},
        {"3 d", days(3)},
        {"5h", hours(5)},
        {"5HH", hours(5)},
        // 6 to 10: fractions
        {"7/12", days(210)},
        {"7\t/\t12", days(210)},
        {"7/52", days(49)},
        {"7/7", days(7)},
        {"7/24", hours(7)},
        {"190/60", hours(3) + minutes(10)},
        {"7/13", std::nullopt},
        {"7/012", std::nullopt},
        // 11: years and months; 12: months and weeks
        {"12a1m", days(4410)},
        {"12 a 1  M", days(4410)},
        {"12\ty\t1\tm", days(4410)},
        {"12y7m", days(4590)},
        {"1y 25m", days(3 * 365 + 30)},
        {"10m1w", days(307)},
        {"1m 6w", days(60 + 14)},
        {"12a1", std::nullopt},
        {"12 1m", days(4410)},  // white space alone separates years and months
        // nothing else
        {"", std::nullopt},
        {"~", std::nullopt},
        {"m", std::nullopt},
        {"1.5y", std::nullopt},
        {"-3d", std::nullopt},
        {"invalid interval input", std::nullopt},
        // values the duration type cannot hold give nothing rather than a wrong span
        {"100000", days(36'500'000)},
        {"1000000", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"9999999999999/60", std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags a failure with the text of its case, since every case shares the one
        // EXPECT_EQ below.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str2interval(c.text), c.expected);
    }
}

// format_interval() is expected to split the span into years, months, weeks and days, then hours
// as /24 and minutes and seconds as /60. Zero parts and parts finer than the accuracy are left
// out: 84 days is 2 * 30 + 3 * 7 + 3, "2m 3w 3d", and 36 hours is "1d 12/24".
TEST(FormatInterval, PartsDownToTheWantedAccuracy) {
    struct Case {
        duration interval;
        int accuracy;
        const char* expected;
    };
    // 400 days is 365 + 30 + 5, so the text grows from "1y" to "1y 1m 5d 3/24 4/60 5/60" as the
    // accuracy gets finer. Weeks add nothing because there are none, and subseconds add nothing
    // because the span has no microseconds.
    const duration mixed = days(400) + hours(3) + minutes(4) + seconds(5);
    // The zero span gives an empty text, and 9 days plus a second at day accuracy drops the
    // second, giving "1w 2d".
    const Case cases[] = {
        {days(4410), acc_seconds, "12y 1m"},
        {days(84), acc_seconds, "2m 3w 3d"},
        {hours(36), acc_seconds, "1d 12/24"},
        {minutes(190), acc_seconds, "3/24 10/60"},
        {days(4410), acc_years, "12y"},
        {days(7), acc_seconds, "1w"},
        {duration::zero(), acc_seconds, ""},
        {mixed, acc_years, "1y"},
        {mixed, acc_months, "1y 1m"},
        {mixed, acc_weeks, "1y 1m"},
        {mixed, acc_days, "1y 1m 5d"},
        {mixed, acc_hours, "1y 1m 5d 3/24"},
        {mixed, acc_minutes, "1y 1m 5d 3/24 4/60"},
        {mixed, acc_seconds, "1y 1m 5d 3/24 4/60 5/60"},
        {mixed, acc_subseconds, "1y 1m 5d 3/24 4/60 5/60"},
        {days(9) + seconds(1), acc_days, "1w 2d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_interval(c.interval, c.accuracy), c.expected);
    }
    // Without an accuracy the text goes down to seconds, so 61 minutes show as an hour and a
    // minute.
    EXPECT_EQ(format_interval(minutes(61)), "1/24 1/60");  // default: seconds
}

// format_interval_medically() is expected to pick a coarser form the larger the span. From two
// hours on it shows whole hours with the minutes dropped, then days with an odd hour in brackets,
// months from 31 days on, and from 364 days years alone or with months.
TEST(FormatIntervalMedically, FormBySize) {
    struct Case {
        duration interval;
        const char* expected;
    };
    const Case cases[] = {
        {seconds(1), "1s"},       {duration::zero(), "0s"},
        {seconds(60), "0:01"},    {seconds(94), "1.34s"},
        {seconds(301), "0:05"},   {hours(1), "0:60"},
        {minutes(90), "1:30"},    {hours(2), "2h"},
        {hours(5), "5h"},         {hours(5) + minutes(30), "5h"},
        {hours(25), "1d (1h)"},   {days(2) + minutes(59), "2d"},
        {days(8), "8d"},          {days(30), "30d"},
        {days(31), "1mo"},        {days(37), "1m 6d"},
        {days(40), "1m 1w 2d"},   {days(60), "1m 4w 1d"},
        {days(363), "11m 4w 1d"}, {days(364), "1y"},
        {days(400), "1y 1m"},     {days(1460), "4y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_interval_medically(c.interval), c.expected);
    }
}

// Each field is the end's value minus the start's, borrowing from the next larger field when
// negative, and a borrowed month adds the days of start's month. 2000-05-20 to 2001-05-10 gives 1y
// 0m -10d, then 0y 11m and -10 + 31 = 21 days.
TEST(ApparentAge, FieldByFieldWithBorrows) {
    struct Case {
        const char* what;
        cZonedTimestamp start, end;
        cApparentAge expected;
    };
    // The case a time short chains two borrows: 31 Jan 12:00 to 31 Mar 06:00 gives 2m 0d -6h, then
    // 18 hours and -1 day, then 1 month and -1 + 31 = 30 days. Across a common February the same
    // chain gives -28 + 28 = 0 days, and across a leap one 1 day. In the two-zones case both ends
    // are 11:00 UTC, so the age is zero.
    const Case cases[] = {
        {"a year less ten days", at(2000, 5, 20), at(2001, 5, 10), {0, 11, 21, 0, 0, 0}},
        {"a day less half an hour",
         at(2000, 5, 20, 10, 30),
         at(2000, 5, 21, 10),
         {0, 0, 0, 23, 30, 0}},
        // the day period is the 31 days of May, the month of start
        {"across June", at(2000, 5, 20), at(2000, 7, 10), {0, 1, 21, 0, 0, 0}},
        {"exact years", at(1990, 3, 15, 8), at(2010, 3, 15, 8), {20, 0, 0, 0, 0, 0}},
        {"one second", at(2000, 1, 1), at(2000, 1, 1, 0, 0, 1), {0, 0, 0, 0, 0, 1}},
        {"over new year", at(1999, 12, 31, 23, 59, 59), at(2000, 1, 1), {0, 0, 0, 0, 0, 1}},
        // end's day past the last day of start's month still counts in full:
        // the age grows by a day a day to the end of the longer month
        {"end of a long month", at(2000, 4, 10), at(2000, 5, 31), {0, 1, 21, 0, 0, 0}},
        {"28 March from February", at(2001, 2, 10), at(2001, 3, 28), {0, 1, 18, 0, 0, 0}},
        {"29 March from February", at(2001, 2, 10), at(2001, 3, 29), {0, 1, 19, 0, 0, 0}},
        {"30 March from February", at(2001, 2, 10), at(2001, 3, 30), {0, 1, 20, 0, 0, 0}},
        {"31 March from February", at(2001, 2, 10), at(2001, 3, 31), {0, 1, 21, 0, 0, 0}},
        {"31 May from April", at(2001, 4, 15), at(2001, 5, 31), {0, 1, 16, 0, 0, 0}},
        {"30 March from 27 February", at(2001, 2, 27), at(2001, 3, 30), {0, 1, 3, 0, 0, 0}},
        {"31 March from 31 January, a time short",
         at(2001, 1, 31, 12),
         at(2001, 3, 31, 6),
         {0, 1, 30, 18, 0, 0}},
        // a leap February has 29 days, as month and as the period of the days
        {"a leap day", at(2000, 2, 29), at(2000, 3, 1), {0, 0, 1, 0, 0, 0}},
        {"across a leap day", at(2000, 2, 28, 23), at(2000, 3, 1, 1), {0, 0, 1, 2, 0, 0}},
        {"across a common February", at(2001, 2, 28, 23), at(2001, 3, 1, 1), {0, 0, 0, 2, 0, 0}},
        {"the same instant in two zones",
         at(2000, 1, 1, 12, 0, 0, std::make_shared<cFixedOffsetTimezone>(60, "+1")),
         at(2000, 1, 1, 11),
         {0, 0, 0, 0, 0, 0}},
        // end on 29 February, start's year without one: start moves into end's year
        {"29 Feb, start in March", at(2001, 3, 1), at(2004, 2, 29), {2, 11, 28, 0, 0, 0}},
        {"29 Feb, start in January", at(2001, 1, 31), at(2004, 2, 29), {3, 0, 29, 0, 0, 0}},
        {"29 Feb, start on 28 Feb", at(2001, 2, 28), at(2004, 2, 29), {3, 0, 1, 0, 0, 0}},
        {"29 Feb, start with a time",
         at(2001, 3, 1, 12),
         at(2004, 2, 29, 6),
         {2, 11, 27, 18, 0, 0}},
        // the same ends from a leap year start: one year more, nothing else differs
        {"29 Feb, leap start in March", at(2000, 3, 1), at(2004, 2, 29), {3, 11, 28, 0, 0, 0}},
        {"29 Feb, leap start in January", at(2000, 1, 31), at(2004, 2, 29), {4, 0, 29, 0, 0, 0}},
        {"29 Feb, leap start on 28 Feb", at(2000, 2, 28), at(2004, 2, 29), {4, 0, 1, 0, 0, 0}},
        {"29 Feb to 29 Feb", at(2000, 2, 29), at(2004, 2, 29), {4, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cApparentAge age = calculate_apparent_age(c.start, c.end);
        // On failure the fields are streamed out one by one, so the message shows the age that was
        // computed.
        EXPECT_EQ(age, c.expected)
            << age.years << "y " << age.months << "m " << age.days << "d " << age.hours << "h "
            << age.minutes << "min " << age.seconds << "s";
    }
}

// Mixed offsets: a start from get_zoned_timestamp() in winter, an end from
// timestamp_now_here() in summer. Days go by the wall clock, a span within the
// first day by the time elapsed; a borrow must not ripple through every field.
TEST(ApparentAge, AcrossADaylightSavingChange) {
    // Fixed offsets of one and two hours east stand for the two sides of the change.
    const auto cet = std::make_shared<cFixedOffsetTimezone>(60, "CET");
    const auto cest = std::make_shared<cFixedOffsetTimezone>(120, "CEST");
    struct Case {
        const char* what;
        cZonedTimestamp start, end;
        cApparentAge expected;
        const char* shown;
    };
    // Noon to noon is 23 elapsed hours in March and 25 in October, yet one day by the wall clock.
    // Midnight CET to 03:00 CEST is 23:00 to 01:00 UTC, two elapsed hours. In the repeated hour
    // 02:30 CEST is 00:30 UTC and 02:10 CET is 01:10 UTC, forty minutes on although the clock
    // reads earlier.
    const Case cases[] = {
        {"noon to noon as DST begins",
         at(2024, 3, 30, 12, 0, 0, cet),
         at(2024, 3, 31, 12, 0, 0, cest),
         {0, 0, 1, 0, 0, 0},
         "1d"},
        {"born at midnight, seen at three the same night",
         at(2024, 3, 31, 0, 0, 0, cet),
         at(2024, 3, 31, 3, 0, 0, cest),
         {0, 0, 0, 2, 0, 0},
         "2h"},
        {"born the evening before",
         at(2024, 3, 30, 23, 0, 0, cet),
         at(2024, 3, 31, 3, 0, 0, cest),
         {0, 0, 0, 3, 0, 0},
         "3h"},
        {"two weeks later, half an hour short",
         at(2024, 3, 20, 12, 0, 0, cet),
         at(2024, 4, 5, 11, 30, 0, cest),
         {0, 0, 15, 23, 30, 0},
         "15d"},
        {"noon to noon as DST ends",
         at(2024, 10, 26, 12, 0, 0, cest),
         at(2024, 10, 27, 12, 0, 0, cet),
         {0, 0, 1, 0, 0, 0},
         "1d"},
        // the hour repeated: the wall clock stands 20 minutes before start
        {"40 minutes in the repeated hour",
         at(2024, 10, 27, 2, 30, 0, cest),
         at(2024, 10, 27, 2, 10, 0, cet),
         {0, 0, 0, 0, 40, 0},
         "0:40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cApparentAge age = calculate_apparent_age(c.start, c.end);
        EXPECT_EQ(age, c.expected)
            << age.years << "y " << age.months << "m " << age.days << "d " << age.hours << "h "
            << age.minutes << "min " << age.seconds << "s";
        // Each age is also rendered in its short form; at fifteen days its hours and minutes no
        // longer show.
        EXPECT_EQ(format_apparent_age_medically(age), c.shown);
    }

    // an end in the system's own zone, whose rules know the change
    dttest::FixedNow berlin(dttest::kBerlin, 2024, 3, 31, 12, 0);
    // cLocalTimezone follows the TZ rule set by the FixedNow above, so the end's offset comes from
    // the system rules for that date, and the ages must equal those of the fixed-offset cases.
    const auto local = std::make_shared<cLocalTimezone>();
    EXPECT_EQ(
        calculate_apparent_age(at(2024, 3, 30, 12, 0, 0, cet), at(2024, 3, 31, 12, 0, 0, local)),
        (cApparentAge{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(
        calculate_apparent_age(at(2024, 3, 31, 0, 0, 0, cet), at(2024, 3, 31, 3, 0, 0, local)),
        (cApparentAge{0, 0, 0, 2, 0, 0}));
}

// An end earlier than start must throw std::invalid_argument with exactly this text; FAIL() marks
// a return without a throw.
TEST(ApparentAge, EndBeforeStartIsAValueError) {
    try {
        calculate_apparent_age(at(2000, 1, 2), at(2000, 1, 1));
        FAIL() << "no error for an end before start";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "calculate_apparent_age(): <end> (2000-01-01 00:00:00+00:00) before <start> "
                     "2000-01-02 00:00:00+00:00");
    }
}

TEST(ApparentAge, EndDefaultsToNowFromTheClock) {
    dttest::FixedNow fixed(dttest::kBerlin, 2001, 5, 10, 0, 0);
    // init() runs after FixedNow has set TZ and the clock, so qvCurrentLocalTimezone is the Berlin
    // zone. With no end given, the end is the frozen now, 2001-05-10, giving the same 11 months 21
    // days as the first field-by-field case.
    init();
    const cZonedTimestamp start(2000, 5, 20, 0, 0, 0, 0, qvCurrentLocalTimezone);
    EXPECT_EQ(calculate_apparent_age(start), (cApparentAge{0, 11, 21, 0, 0, 0}));
}

// The expected form depends on the largest nonzero field. Years show with any months. Months run
// weeks and days together without blanks. Days show an hour in brackets at 2 days 3 hours but not
// at 9 days 4 hours. Below that come whole hours, hours and minutes as h:mm, seconds alone, and
// "0s" for nothing.
TEST(FormatApparentAgeMedically, FirstRuleThatApplies) {
    struct Case {
        cApparentAge age;
        const char* expected;
    };
    const Case cases[] = {
        {{2, 0, 0, 0, 0, 0}, "2y"},    {{2, 3, 5, 0, 0, 0}, "2y 3m"},
        {{0, 1, 0, 0, 0, 0}, "1mo"},   {{0, 1, 10, 0, 0, 0}, "1m1w3d"},
        {{0, 1, 14, 0, 0, 0}, "1m2w"}, {{0, 1, 3, 5, 0, 0}, "1m3d"},
        {{0, 0, 9, 4, 0, 0}, "9d"},    {{0, 0, 2, 3, 0, 0}, "2d (3h)"},
        {{0, 0, 2, 0, 5, 0}, "2d"},    {{0, 0, 0, 7, 15, 0}, "7h"},
        {{0, 0, 0, 2, 0, 9}, "2h"},    {{0, 0, 0, 1, 30, 0}, "1:30"},
        {{0, 0, 0, 0, 7, 5}, "0:07"},  {{0, 0, 0, 0, 0, 5}, "5s"},
        {{0, 0, 0, 0, 3, 0}, "0:03"},  {{0, 0, 0, 0, 2, 5}, "2.5s"},
        {{0, 0, 0, 0, 0, 0}, "0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_apparent_age_medically(c.age), c.expected);
    }
}
