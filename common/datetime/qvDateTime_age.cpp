// Apparent ages: field by field, as a person states an age.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qvDateTime_calendar.h"
#include "qvDateTime_intervals.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t time_of_day(const cZonedTimestamp& ts) {
    return ((ts.hour() * 60LL + ts.minute()) * 60 + ts.second()) * 1'000'000 + ts.microsecond();
}

// the wall clock's midnight of the timestamp's date
std::int64_t midnight(const cZonedTimestamp& ts) {
    return ts.wall_microseconds() - time_of_day(ts);
}

// A unit text: the translation of key without its tag.
std::string unit(const char* key, std::string_view tag) { return detail::remove_all(_(key), tag); }

std::string two_digits(int n) { return qvLog2::format("%02d", {n}); }

}  // namespace

// Years, months and days go by the wall clock: the date and time of day of each
// end as it stands in its own zone, so that noon to noon of the next day is one
// day also when DST began in between (the ends of an age are mostly
// get_zoned_timestamp() and timestamp_now_here(), fixed offsets taken at
// different times of the year). The hours, minutes and seconds are those on
// end's clock since start's time of day on the last day begun; within the first
// day, and whenever end's wall clock stands before start's (the hour repeated
// when DST ends), they are the time that elapsed, so that a newborn seen three
// wall-clock hours after a midnight birth, across the hour skipped, is 2 hours old.
cApparentAge calculate_apparent_age(const cZonedTimestamp& start,
                                    const std::optional<cZonedTimestamp>& end_given) {
    const cZonedTimestamp end = end_given ? *end_given : timestamp_now_here();
    if (end < start)
        throw std::invalid_argument(qvLog2::format(
            "calculate_apparent_age(): <end> (%s) before <start> %s", {end.str(), start.str()}));
    if (end == start) return {};

    const std::int64_t start_date = midnight(start), start_time = time_of_day(start);
    const std::int64_t end_date = midnight(end);

    // start's time of day on the given date, on end's clock; on start's own date
    // that is start itself
    auto at_start_time = [&](std::int64_t date) {
        if (date == start_date) return start;
        return cZonedTimestamp::from_wall_microseconds(date + start_time, end.tzinfo());
    };
    auto clock_fields = [](std::int64_t micros, cApparentAge age) {
        const std::int64_t seconds = micros < 0 ? 0 : micros / 1'000'000;
        age.hours = static_cast<int>(seconds / 3600);
        age.minutes = static_cast<int>(seconds / 60 % 60);
        age.seconds = static_cast<int>(seconds % 60);
        return age;
    };

    if (end_date <= start_date) return clock_fields((end - start).count(), {});

    // the day of end counts only once start's time of day has come on it
    cZonedTimestamp anchor = at_start_time(end_date);
    const bool day_begun = !(end < anchor);
    if (!day_begun) anchor = at_start_time(end_date - kMicrosPerDay);

    cApparentAge age;
    age.years = end.year() - start.year();
    age.months = end.month() - start.month();
    age.days = end.day() - start.day() - (day_begun ? 0 : 1);
    // the period of the days is the month of start with its real length (a leap
    // February has 29 days), the months' one year
    if (age.days < 0) {
        age.days += detail::days_in_month(start.year(), start.month());
        --age.months;
    }
    if (age.months < 0) {
        age.months += 12;
        --age.years;
    }
    return clock_fields((end - anchor).count(), age);
}

std::string format_apparent_age_medically(const cApparentAge& age) {
    const std::string y = unit("y::year_abbreviation", "::year_abbreviation");
    const std::string m = unit("m::month_abbreviation", "::month_abbreviation");
    const std::string d = unit("d::day_abbreviation", "::day_abbreviation");
    const std::string h = unit("h::hour_abbreviation", "::hour_abbreviation");
    const std::string s = unit("s::second_abbreviation", "::second_abbreviation");
    const auto n = [](int value) { return std::to_string(value); };

    if (age.years > 0) {
        std::string text = n(age.years) + y;
        if (age.months != 0) text += " " + n(age.months) + m;
        return text;
    }
    if (age.months > 0) {
        if (age.days == 0)
            return n(age.months) + unit("mo::month_only_abbreviation", "::month_only_abbreviation");
        std::string text = n(age.months) + m;
        const int weeks = age.days / 7, days = age.days % 7;
        if (weeks != 0) text += n(weeks) + unit("w::week_abbreviation", "::week_abbreviation");
        if (days != 0) text += n(days) + d;
        return text;
    }
    if (age.days > 7) return n(age.days) + d;
    if (age.days > 0) {
        std::string text = n(age.days) + d;
        if (age.hours != 0) text += " (" + n(age.hours) + h + ")";
        return text;
    }
    if (age.hours > 5) return n(age.hours) + h;
    if (age.hours > 0) {
        if (age.minutes == 0) return n(age.hours) + h;
        return n(age.hours) + ":" + two_digits(age.minutes);
    }
    if (age.minutes > 5) return "0:" + two_digits(age.minutes);
    if (age.minutes == 0) return n(age.seconds) + s;
    if (age.seconds == 0) return "0:" + two_digits(age.minutes);
    return n(age.minutes) + "." + n(age.seconds) + s;
}

}  // namespace qvDateTime
