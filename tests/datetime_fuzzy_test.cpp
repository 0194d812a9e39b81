// Fuzzy timestamps and the candidates for typed date fragments, at fixed nows
// in a central European zone (TZ as a POSIX rule).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <type_traits>
#include <vector>

#include "datetime_test_helpers.h"
#include "qvDateTime_fuzzy.h"

using namespace qvDateTime;
using dttest::FixedNow;
using dttest::kBerlin;
using Lines = std::vector<std::string>;

namespace {

// A match as one line: the label, and for a candidate with data its text
// form and accuracy.
Lines rendered(const std::vector<cFuzzyMatch>& matches) {
    Lines out;
    // Lines keep the order of the matches, so each expected list also checks the ranking of the
    // candidates.
    for (const auto& m : matches)
        out.push_back(m.data ? m.label + " | " + m.data->format_accurately() + " | " +
                                   std::string(_accuracy_strings.at(m.data->accuracy))
                             : m.label);
    return out;
}

// A case pairs an input text with its exact rendered lines in order. An empty list means the input
// gives no candidates.
struct Case {
    const char* text;
    Lines expected;
};

// Every case runs with the default arguments, meaning no default time and no caller patterns. The
// clock and zone come from the FixedNow in the calling test.
void expect_matches(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text [") + c.text + "]");
        EXPECT_EQ(rendered(str2fuzzy_timestamp_matches(c.text)), c.expected);
    }
}

}  // namespace

TEST(FuzzyMatches, ASummerTuesday) {
    // While now lives, the clock reads Tuesday 2009-07-21 15:04:05.25 in the kBerlin zone, and
    // every relative candidate below is counted from it.
    FixedNow now(kBerlin, 2009, 7, 21, 15, 4, 5, 250000);
    // For the bare number 5 the candidates come in this order: day 5 of this, next and last month;
    // 5 days and 5 weeks ahead at full time of day; May of this, next and last year; labels that
    // extend the input; weekday 5 of this, next and last week; then a year label. Weekday 5 is
    // Friday, so "this week" gives 24 July. Letters mean today, tomorrow, yesterday and now. Upper
    // case and over-long counts like 123d give nothing.
    expect_matches({
        {"14.",
         {"14.7.2009 - a Tuesday this month | 2009-07-14 | days",
          "14.8.2009 - a Friday next month | 2009-08-14 | days",
          "14.6.2009 - a Sunday last month | 2009-06-14 | days"}},
        {" 0. ", {}},
        {"14..", {}},
        {"2009", {"2009 | 2009 | years"}},
        {"5",
         {"5. of July (this month) - a Sunday | 2009-07-05 | days",
          "5. of August (next month) - a Wednesday | 2009-08-05 | days",
          "5. of June (last month) - a Friday | 2009-06-05 | days",
          "in 5 day(s) - Sunday, 2009-07-26 | 2009-07-26 15:04:05.250000 | subseconds",
          "in 5 week(s) - Tuesday, 2009-08-25 | 2009-08-25 15:04:05.250000 | subseconds",
          "05/2009 (May this year) | 05/2009 | months",
          "05/2010 (May next year) | 05/2010 | months",
          "05/2008 (May last year) | 05/2008 | months", "5/200", "5/199", "5/198", "5/19",
          "Friday this week (24 of July) | 2009-07-24 | days",
          "Friday next week (31 of July) | 2009-07-31 | days",
          "Friday last week (17 of July) | 2009-07-17 | days", "1905/"}},
        {"200",
         {"in 200 day(s) - Saturday, 2010-02-06 | 2010-02-06 15:04:05.250000 | subseconds",
          "2009-07-21 | 2009-07-21 | days", "07/2009 | 07/2009 | months", "2009/", "2010/",
          "2008/"}},
        {"198",
         {"in 198 day(s) - Thursday, 2010-02-04 | 2010-02-04 15:04:05.250000 | subseconds", "1980/",
          "1981/", "1982/", "1983/", "1984/", "1985/", "1986/", "1987/", "1988/", "1989/"}},
        {"5/",
         {"1905/", "2005/", "1995/", "05/2009 | 05/2009 | months", "05/2010 | 05/2010 | months",
          "05/2008 | 05/2008 | months", "05/200", "05/20", "05/199", "05/198", "05/197", "05/19"}},
        {"30/", {"1930/"}},
        {"5/2010", {"05/2010 | 05/2010 | months"}},
        {" 12 // 2010 ", {"12/2010 | 12/2010 | months"}},
        {"13/2010", {}},
        {"d", {"today (Tuesday, 2009-07-21) | 2009-07-21 | days"}},
        {"m", {"tomorrow (Wednesday, 2009-07-22) | 2009-07-22 | days"}},
        {" y ", {"yesterday (Monday, 2009-07-20) | 2009-07-20 | days"}},
        {"n",
         {"right now (Tuesday, 2009-07-21 15:04:05.250000) | 2009-07-21 15:04:05.250000 | "
          "subseconds"}},
        {"D", {}},
        {"-3d", {"3 day(s) ago - Saturday, 2009-07-18 | 2009-07-18 | days"}},
        {"3w", {"in 3 week(s) - Tuesday, 2009-08-11 | 2009-08-11 | days"}},
        {"- 2 w", {"2 week(s) ago - Tuesday, 2009-07-07 | 2009-07-07 | days"}},
        {"+4m", {"in 4 month(s) - Saturday, 2009-11-21 | 2009-11-21 | days"}},
        {"2y", {"in 2 year(s) - Thursday, 2011-07-21 | 07/2011 | months"}},
        {"3h", {"in 3 hour(s) - 18:04 | 2009-07-21 18:04:05.250000 | subseconds"}},
        {"5H", {}},
        {"123d", {}},
        {"", {}},
        {"no date here", {}},
    });
}

TEST(FuzzyMatches, FreeFormFamiliesAndPatterns) {
    FixedNow now(kBerlin, 2009, 7, 21, 15, 4, 5);
    // Every input that names 21 July 2009 without a time, or with midnight typed, renders as this
    // single day-accuracy line.
    const Lines july21 = {"2009-07-21 | 2009-07-21 | days"};
    // A typed time other than midnight raises the accuracy to subseconds. Impossible dates, hours
    // or meridiem words give no candidates at all.
    expect_matches({
        // midnight typed counts as no time typed
        {"21.7.2009 00:00", july21},
        {"21.07.2009 14:30",
         {"2009-07-21 14:30:00.000000 | 2009-07-21 14:30:00.000000 | subseconds"}},
        {"2009-07-21T14:30:05.5",
         {"2009-07-21 14:30:05.500000 | 2009-07-21 14:30:05.500000 | subseconds"}},
        {"21. 7. 2009", july21},
        {"2009-07-21", july21},
        // European order first; the US order only when that names no date
        {"5/6/2009", {"2009-06-05 | 2009-06-05 | days"}},
        {"7/21/2009", july21},
        {"7-21-2009", july21},
        {"20090721", july21},
        {"July 21, 2009 2:30 pm",
         {"2009-07-21 14:30:00.000000 | 2009-07-21 14:30:00.000000 | subseconds"}},
        {"21 jul 2009", july21},
        {"21-Jul-2009", july21},
        {"21. July 2009", july21},
        {"31.2.2009", {}},
        {"21.7.2009 25:00", {}},
        {"21.7.2009 2:30 xm", {}},
        // the built-in patterns
        {"2009.07.21", july21},
        {"2009/7/21", july21},
        {"2009/02/31", {}},
    });
}

TEST(FuzzyMatches, DefaultTimeAndCallerPatterns) {
    FixedNow now(kBerlin, 2009, 7, 21, 15, 4, 5);
    // The default time applies both when no time is typed and when midnight is typed. A typed
    // 14:30 overrides it.
    const auto half_past_eight = std::chrono::hours(8) + std::chrono::minutes(30);
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("21.7.2009", half_past_eight)),
              Lines{"2009-07-21 08:30 | 2009-07-21 08:30 | minutes"});
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("21.7.2009 0:00", half_past_eight)),
              Lines{"2009-07-21 08:30 | 2009-07-21 08:30 | minutes"});
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("21.7.2009 14:30", half_past_eight)),
              Lines{"2009-07-21 14:30:00.000000 | 2009-07-21 14:30:00.000000 | subseconds"});

    // the caller's patterns come after the free-form parser and before the built-in ones
    const std::vector<fuzzy_pattern> patterns = {
        {"%d %b %Y %H:%M", acc_minutes}, {"%Y.%m.%d", acc_months}, {"%m/%Y", acc_days}};
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("21 Jul 2009 14:30", std::nullopt, patterns)),
              (Lines{"2009-07-21 14:30:00.000000 | 2009-07-21 14:30:00.000000 | subseconds",
                     "2009-07-21 14:30 | 2009-07-21 14:30 | minutes"}));
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("2009.07.21", std::nullopt, patterns)),
              (Lines{"07/2009 | 07/2009 | months", "2009-07-21 | 2009-07-21 | days"}));
    // a pattern without a day gives the first of the month
    EXPECT_EQ(rendered(str2fuzzy_timestamp_matches("07/1999", std::nullopt, patterns)),
              (Lines{"07/1999 | 07/1999 | months", "1999-07-01 | 1999-07-01 | days"}));

    // A default time of a full 24 hours and a pattern accuracy of 9 are both rejected with
    // std::invalid_argument.
    EXPECT_THROW(str2fuzzy_timestamp_matches("5", std::chrono::hours(24)), std::invalid_argument);
    EXPECT_THROW(str2fuzzy_timestamp_matches("5", std::nullopt, {{"%Y", 9}}),
                 std::invalid_argument);
}

TEST(FuzzyMatches, EndOfAThirtyDayMonth) {
    FixedNow now(kBerlin, 2009, 4, 30, 14, 30);
    // Counted from 30 April: 31 days lands on 31 May, and 31 weeks, which is 217 days, lands on 3
    // December. "1m" keeps day 30 in May. "-2m" has no 30 February to land on, so it gives 28
    // February.
    expect_matches({
        // April has no 31st: no candidate for this month
        {"31.",
         {"31.5.2009 - a Sunday next month | 2009-05-31 | days",
          "31.3.2009 - a Tuesday last month | 2009-03-31 | days"}},
        {"31",
         {"31. of May (next month) - a Sunday | 2009-05-31 | days",
          "31. of March (last month) - a Tuesday | 2009-03-31 | days",
          "in 31 day(s) - Sunday, 2009-05-31 | 2009-05-31 14:30:00.000000 | subseconds",
          "in 31 week(s) - Thursday, 2009-12-03 | 2009-12-03 14:30:00.000000 | subseconds",
          "1931/"}},
        {"1m", {"in 1 month(s) - Saturday, 2009-05-30 | 2009-05-30 | days"}},
        {"-2m", {"2 month(s) ago - Saturday, 2009-02-28 | 2009-02-28 | days"}},
        // day, month and weekday 0 name nothing: only the other rows remain
        {"0",
         {"in 0 day(s) - Thursday, 2009-04-30 | 2009-04-30 14:30:00.000000 | subseconds",
          "in 0 week(s) - Thursday, 2009-04-30 | 2009-04-30 14:30:00.000000 | subseconds", "0/200",
          "0/199", "0/198", "0/19", "1900/"}},
        {"0/", {"1900/", "2000/", "1990/"}},
    });
}

TEST(FuzzyMatches, ThirtyFirstOfJanuary) {
    // Sunday 31 January falls in the week that starts on Monday 25 January, so Tuesday of this
    // week is the 26th. "1m" lands on 28 February because February has no 31st.
    FixedNow now(kBerlin, 2010, 1, 31, 10, 0);
    expect_matches({
        {"30.",
         {"30.1.2010 - a Saturday this month | 2010-01-30 | days",
          "30.12.2009 - a Wednesday last month | 2009-12-30 | days"}},
        // next month is February, not 31 February rolled into March
        {"2",
         {"2. of January (this month) - a Saturday | 2010-01-02 | days",
          "2. of February (next month) - a Tuesday | 2010-02-02 | days",
          "2. of December (last month) - a Wednesday | 2009-12-02 | days",
          "in 2 day(s) - Tuesday, 2010-02-02 | 2010-02-02 10:00:00.000000 | subseconds",
          "in 2 week(s) - Sunday, 2010-02-14 | 2010-02-14 10:00:00.000000 | subseconds",
          "02/2010 (February this year) | 02/2010 | months",
          "02/2011 (February next year) | 02/2011 | months",
          "02/2009 (February last year) | 02/2009 | months", "2/200", "2/199", "2/198", "2/19",
          "Tuesday this week (26 of January) | 2010-01-26 | days",
          "Tuesday next week (2 of February) | 2010-02-02 | days",
          "Tuesday last week (19 of January) | 2010-01-19 | days", "1902/"}},
        {"1m", {"in 1 month(s) - Sunday, 2010-02-28 | 2010-02-28 | days"}},
        {"m", {"tomorrow (Monday, 2010-02-01) | 2010-02-01 | days"}},
    });
}

TEST(FuzzyMatches, LeapDay) {
    FixedNow now(kBerlin, 2024, 2, 29, 9, 15);
    // One year from or before a leap day gives 28 February, at month accuracy. A full date of 29.2
    // is accepted in 2024 and refused in 2023.
    expect_matches({
        // month lengths go by the calendar constants: February has 28 days
        {"29.",
         {"29.3.2024 - a Friday next month | 2024-03-29 | days",
          "29.1.2024 - a Monday last month | 2024-01-29 | days"}},
        {"1y", {"in 1 year(s) - Friday, 2025-02-28 | 02/2025 | months"}},
        {"-1y", {"1 year(s) ago - Tuesday, 2023-02-28 | 02/2023 | months"}},
        {"-1m", {"1 month(s) ago - Monday, 2024-01-29 | 2024-01-29 | days"}},
        {"2023", {"2023 | 2023 | years"}},
        {"y", {"yesterday (Wednesday, 2024-02-28) | 2024-02-28 | days"}},
        {"m", {"tomorrow (Friday, 2024-03-01) | 2024-03-01 | days"}},
        {"29.2.2024", {"2024-02-29 | 2024-02-29 | days"}},
        {"29.2.2023", {}},
    });
}

TEST(FuzzyMatches, DstChangeDays) {
    {
        // spring: 02:00 CET becomes 03:00 CEST
        FixedNow now(kBerlin, 2024, 3, 31, 1, 30);
        // The hours count elapsed time. On this day 02:00 jumps to 03:00, so 01:30 plus 2 hours
        // reads 04:30, and 2 hours before reads 23:30 of the day before.
        expect_matches({
            {"2h", {"in 2 hour(s) - 04:30 | 2024-03-31 04:30:00.000000 | subseconds"}},
            {"-2h", {"2 hour(s) ago - 23:30 | 2024-03-30 23:30:00.000000 | subseconds"}},
            {"1d", {"in 1 day(s) - Monday, 2024-04-01 | 2024-04-01 | days"}},
            {"n",
             {"right now (Sunday, 2024-03-31 01:30:00.000000) | 2024-03-31 01:30:00.000000 | "
              "subseconds"}},
        });
    }
    {
        // autumn: 03:00 CEST becomes 02:00 CET
        FixedNow now(kBerlin, 2024, 10, 27, 1, 30);
        // Here 03:00 summer time becomes 02:00, so 01:30 plus 2 elapsed hours reads 02:30 again,
        // now in winter time.
        expect_matches({
            {"2h", {"in 2 hour(s) - 02:30 | 2024-10-27 02:30:00.000000 | subseconds"}},
            {"d", {"today (Sunday, 2024-10-27) | 2024-10-27 | days"}},
        });
    }
}

TEST(FuzzyTimestamp, ConstructionRules) {
    FixedNow now(kBerlin, 2009, 7, 21, 15, 4, 5, 250000);
    // A nullopt timestamp means now. The accuracy is then set to subseconds and the modifier left
    // empty, whatever was passed in.
    const cFuzzyTimestamp current(std::nullopt, acc_days, "ignored");
    EXPECT_EQ(current.timestamp, now.now());
    EXPECT_EQ(current.accuracy, acc_subseconds);
    EXPECT_EQ(current.modifier, "");
    EXPECT_EQ(cFuzzyTimestamp().timestamp, now.now());

    // From a zoned timestamp with a +05:30 offset, the local wall-clock time 15:04:05 is kept and
    // the 250000 microseconds are dropped, as the expected value shows.
    const auto zone = std::make_shared<cFixedOffsetTimezone>(330, "+05:30");
    const cFuzzyTimestamp zoned(cZonedTimestamp(2009, 7, 21, 15, 4, 5, 250000, zone), acc_seconds);
    EXPECT_EQ(zoned.timestamp, make_local_timestamp(2009, 7, 21, 15, 4, 5));
    EXPECT_EQ(zoned.accuracy, acc_seconds);

    // Accuracies 0 and 9 lie outside the eight used in the forms table. acc_days is 4 in the repr
    // check.
    EXPECT_THROW(cFuzzyTimestamp(now.now(), 0), std::invalid_argument);
    EXPECT_THROW(cFuzzyTimestamp(now.now(), 9), std::invalid_argument);
    // the two kinds of timestamp only; anything else does not compile
    static_assert(!std::is_constructible_v<cFuzzyTimestamp, std::string>);
    static_assert(!std::is_constructible_v<cFuzzyTimestamp, std::chrono::system_clock::time_point>);
}

TEST(FuzzyTimestamp, TextFormsByAccuracy) {
    FixedNow now(kBerlin, 2009, 7, 21, 15, 4, 5);
    // The loop below changes the accuracy of this one object, and each form is derived from the
    // same stored timestamp.
    cFuzzyTimestamp ts(make_local_timestamp(2009, 7, 21, 15, 4, 5, 250000), acc_years, "approx.");
    const std::pair<int, const char*> forms[] = {
        {acc_years, "2009"},
        {acc_months, "07/2009"},
        {acc_weeks, "2009-W30"},
        {acc_days, "2009-07-21"},
        {acc_hours, "2009-07-21 03PM"},
        {acc_minutes, "2009-07-21 15:04"},
        {acc_seconds, "2009-07-21 15:04:05"},
        {acc_subseconds, "2009-07-21 15:04:05.250000"},
    };
    for (const auto& [accuracy, text] : forms) {
        ts.accuracy = accuracy;
        // At week accuracy the form is the ISO week: 21 July 2009 lies in week 30. At hour
        // accuracy it is a 12-hour clock form.
        EXPECT_EQ(ts.format_accurately(), text);
        // the pattern counts at acc_seconds only
        EXPECT_EQ(ts.strftime("%d.%m.%Y %H:%M"),
                  accuracy == acc_seconds ? "21.07.2009 15:04" : text);
        // Format follows the same rule as strftime: the pattern is used only at acc_seconds.
        EXPECT_EQ(ts.Format("%H"), accuracy == acc_seconds ? "15" : text);
    }
    ts.accuracy = acc_days;
    // repr ends with the object's address, so the regex accepts any hex digits there.
    EXPECT_THAT(ts.repr(), testing::MatchesRegex("<\\[cFuzzyTimestamp\\]: timestamp "
                                                 "\\[2009-07-21 15:04:05\\.250000\\], accuracy "
                                                 "\\[4\\] \\(days\\), modifier \\[approx\\.\\] "
                                                 "at 0x[0-9a-f]+>"));
    // An accuracy written straight into the field is not checked until a text form is asked for.
    ts.accuracy = 9;
    EXPECT_THROW(ts.format_accurately(), std::invalid_argument);
}

TEST(FuzzyTimestamp, ZonedByTheLocalRulesAtItsDate) {
    // Now is fixed in January, yet each case gets the offset that holds at its own date. At
    // 2024-03-31 01:59 winter time still applies, and at 03:00 summer time does.
    FixedNow now(kBerlin, 2009, 1, 10, 12, 0);
    struct Case {
        local_timestamp ts;
        int offset_minutes;
        const char* zone;
    };
    const Case cases[] = {
        {make_local_timestamp(2009, 7, 21, 15, 4, 5, 250000), 120, "CEST"},
        {make_local_timestamp(2009, 1, 21, 15, 4, 5), 60, "CET"},
        {make_local_timestamp(2024, 3, 31, 1, 59), 60, "CET"},
        {make_local_timestamp(2024, 3, 31, 3, 0), 120, "CEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(local_timestamp_text(c.ts));
        // The result must carry a cFixedOffsetTimezone whose offset and name match the rules at
        // that moment.
        const cZonedTimestamp zoned = cFuzzyTimestamp(c.ts).get_zoned_timestamp();
        const auto* zone = dynamic_cast<const cFixedOffsetTimezone*>(zoned.tzinfo().get());
        ASSERT_NE(zone, nullptr);
        EXPECT_EQ(zone->offset_minutes(), c.offset_minutes);
        EXPECT_EQ(zoned.tzname(), c.zone);
        // Converting back gives the same local time, cut to whole seconds.
        EXPECT_EQ(cFuzzyTimestamp(zoned).timestamp, std::chrono::floor<std::chrono::seconds>(c.ts));
    }
    const cZonedTimestamp summer =
        cFuzzyTimestamp(make_local_timestamp(2009, 7, 21, 15, 4, 5, 250000)).get_zoned_timestamp();
    // str keeps the microseconds and appends the offset.
    EXPECT_EQ(summer.str(), "2009-07-21 15:04:05.250000+02:00");
    EXPECT_EQ(summer.microsecond(), 250000);
}

// Names come from the active locale; this machine may have only the C locales.
TEST(FuzzyMatches, NamesFollowTheActiveLocale) {
    // A null argument only queries the locale. The name is copied because a later setlocale call
    // may overwrite the returned string.
    const char* before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before ? before : "C";
    // A failed setlocale leaves the locale as it was, so skipping here needs no restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no German locale de_DE.UTF-8 on this machine (generate it with "
                        "locale-gen, or localedef into a directory named by LOCPATH)";
    {
        // The inner scope ends the FixedNow before the locale is restored.
        FixedNow now(kBerlin, 2009, 3, 21, 15, 4, 5);
        expect_matches({
            {"14.",
             {"14.3.2009 - a Samstag this month | 2009-03-14 | days",
              "14.4.2009 - a Dienstag next month | 2009-04-14 | days",
              "14.2.2009 - a Samstag last month | 2009-02-14 | days"}},
            {"d", {"today (Samstag, 2009-03-21) | 2009-03-21 | days"}},
            // German and English month names both read
            {"21. März 2009", {"2009-03-21 | 2009-03-21 | days"}},
            {"21 march 2009", {"2009-03-21 | 2009-03-21 | days"}},
        });
        const auto matches = str2fuzzy_timestamp_matches("3");
        ASSERT_GT(matches.size(), 5u);
        // Index 5 is the "this year" month row, after three day-of-month rows and the day and week
        // rows, as in the list for "5". The month name in it follows the locale.
        EXPECT_EQ(matches[5].label, "03/2009 (März this year)");
    }
    // Puts back the locale that was active before the test, so later tests see the same names.
    std::setlocale(LC_ALL, saved.c_str());
}
