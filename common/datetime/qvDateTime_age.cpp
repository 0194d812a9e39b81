// Apparent ages: field by field, as a person states an age.
#include <stdexcept>
#include <string>

#include "qvDateTime_calendar.h"
#include "qvDateTime_intervals.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

using Fields = cZonedTimestamp::Fields;

// The field of a timestamp and a copy with that field set, by position:
// 0 month, 1 day, 2 hour, 3 minute, 4 second.
int field(const cZonedTimestamp& ts, int which) {
    switch (which) {
        case 0:
            return ts.month();
        case 1:
            return ts.day();
        case 2:
            return ts.hour();
        case 3:
            return ts.minute();
        default:
            return ts.second();
    }
}

// length: of the month of start, in the year where the fields are compared
cZonedTimestamp with_field_of(const cZonedTimestamp& work, const cZonedTimestamp& base, int which,
                              int length) {
    switch (which) {
        case 0: {
            // a day the month of start does not have becomes its last
            Fields f{.month = base.month()};
            if (work.day() > length) f.day = length;
            return work.replace(f);
        }
        case 1:
            return work.replace({.day = base.day()});
        case 2:
            return work.replace({.hour = base.hour()});
        case 3:
            return work.replace({.minute = base.minute()});
        default:
            return work.replace({.second = base.second()});
    }
}

// A unit text: the translation of key without its tag.
std::string unit(const char* key, std::string_view tag) { return detail::remove_all(_(key), tag); }

std::string two_digits(int n) { return qvLog2::format("%02d", {n}); }

}  // namespace

cApparentAge calculate_apparent_age(const cZonedTimestamp& start,
                                    const std::optional<cZonedTimestamp>& end_given) {
    const cZonedTimestamp end = end_given ? *end_given : timestamp_now_here();
    if (end < start)
        throw std::invalid_argument(qvLog2::format(
            "calculate_apparent_age(): <end> (%s) before <start> %s", {end.str(), start.str()}));
    if (end == start) return {};

    // The fields of end are compared with those of start within one year: end
    // is moved into the year of start. An end on 29 February cannot move into a
    // year without one; then start moves into the year of end instead (which
    // has that day), so that the age is the one a start in a leap year would
    // give: from 2001-03-01 to 2004-02-29 is 2 years 11 months 28 days, like
    // from 2000-03-01 to 2004-02-29 less one year.
    cZonedTimestamp base = start;
    cZonedTimestamp work = end;
    if (end.month() == 2 && end.day() == 29 && !detail::is_leap_year(start.year()))
        base = start.replace({.year = end.year()});
    else
        work = end.replace({.year = start.year()});

    // The month of start counts with its real length, also as the period of the
    // days: with February always 28 days, 2000-02-29 to 2004-02-29 came out as
    // 4 years 11 months 27 days, and 2000-02-29 to 2000-03-01 as no time at all.
    const int month_length = detail::days_in_month(base.year(), start.month());
    int result[6] = {end.year() - start.year(), 0, 0, 0, 0, 0};
    if (work < base) --result[0];
    const int periods[5] = {12, month_length, 24, 60, 60};
    for (int which = 0; which < 5; ++which) {
        int difference = field(work, which) - field(start, which);
        work = with_field_of(work, base, which, month_length);
        if (work < base) --difference;
        if (difference < 0) difference += periods[which];
        result[which + 1] = difference;
    }
    return {result[0], result[1], result[2], result[3], result[4], result[5]};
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
