// Candidates for a typed date fragment, step by step.
#include <time.h>

#include <cerrno>
#include <stdexcept>

#include "qvDateTime_calendar.h"
#include "qvDateTime_freeform.h"
#include "qvDateTime_fuzzy.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

using namespace detail;
using Matches = std::vector<cFuzzyMatch>;
using qvLog2::format;

// A candidate is silently dropped when the timestamp is absent, for example when date arithmetic
// fails. The cFuzzyTimestamp constructor still throws on an accuracy outside the scale.
void add(Matches& out, std::optional<local_timestamp> ts, int accuracy, std::string label) {
    if (ts) out.push_back({cFuzzyTimestamp(*ts, accuracy), std::move(label)});
}
// A suggestion carries no data: its label is a longer fragment for the user to go on typing.
void suggest(Matches& out, std::string label) { out.push_back({std::nullopt, std::move(label)}); }

// The label of a timestamp built by a function of it, when there is one.
template <class F>
void add(Matches& out, std::optional<local_timestamp> ts, int accuracy, F label) {
    // The labelling function runs only when there is a timestamp to label.
    if (ts) add(out, ts, accuracy, label(*ts));
}

std::string text_form(local_timestamp ts, int accuracy) {
    return cFuzzyTimestamp(ts, accuracy).format_accurately();
}

// The first count characters of a translation, lower-cased: trigger letters by position.
std::vector<std::string> trigger_letters(const char* key, size_t count) {
    // Counts UTF-8 characters, not bytes. A translation shorter than count gives fewer letters.
    // The position of each letter, not the letter itself, decides which case it triggers.
    const std::string letters = lower_case(_(key));
    std::vector<std::string> out;
    for (std::string_view ch : utf8_characters(letters)) {
        if (out.size() == count) break;
        out.emplace_back(ch);
    }
    return out;
}

// A row of candidates: a shift from now (months or days) and its label.
struct Row {
    // Months in single_dot and numbers_only' month rows, days in the week rows; the caller's
    // arithmetic decides which.
    int shift;
    const char* label;
};

// The length of the month months away from now, by gregorian_month_length.
int month_length_from(local_timestamp now, int months) {
    // Returns 0 when the month arithmetic fails, so no day number passes the callers' range check
    // and that row is skipped.
    const auto target = add_months(now, months);
    return target ? gregorian_month_length[fields_of(*target).month] : 0;
}

// ---------------------------------------------------------------------------

// "14." - the 14th of this, the next and the last month
Matches single_dot(std::string_view text) {
    // Accepts one or two digits, a full stop and nothing else but spaces. "14." then tries this
    // month, next month and last month, in that order.
    Scanner s(text);
    s.spaces();
    const auto n = s.digits(1, 2);
    if (!n || !s.literal('.')) return {};
    s.spaces();
    if (!s.at_end()) return {};
    const local_timestamp now = local_now();
    Matches out;
    const Row targets[] = {
        {0, "%s.%s.%s - a %s this month"},
        {1, "%s.%s.%s - a %s next month"},
        {-1, "%s.%s.%s - a %s last month"},
    };
    for (const Row& row : targets) {
        // A row whose month is shorter than the typed day is skipped: "31." gives no row for a
        // 30-day month.
        if (*n < 1 || *n > month_length_from(now, row.shift)) continue;
        add(out, add_months(now, row.shift, *n), acc_days, [&](local_timestamp ts) {
            const local_fields f = fields_of(ts);
            return format(row.label, {f.day, f.month, f.year, weekday_name(ts)});
        });
    }
    return out;
}

// A day, month or weekday 0 names none: the rows that would need one are left out.
Matches numbers_only(std::string_view text) {
    // Up to four digits. A value of 0 still reaches the rows that need no day, month or weekday,
    // such as "in 0 day(s)" and the "0/200" completions.
    Scanner s(text);
    s.spaces();
    const auto number = s.digits(1, 4);
    s.spaces();
    if (!number || !s.at_end()) return {};
    const int n = *number;
    const local_timestamp now = local_now();
    const local_fields today = fields_of(now);
    Matches out;

    // Moves by whole years counted in months. With today in May 2024, "2010" shifts by (2010 -
    // 2024) * 12 = -168 months.
    if (n > 1850 && n < 2100)
        add(out, add_months(now, std::int64_t{n - today.year} * 12), acc_years,
            [](local_timestamp ts) { return text_form(ts, acc_years); });
    const Row days_of_month[] = {
        {0, "%d. of %s (this month) - a %s"},
        {1, "%d. of %s (next month) - a %s"},
        {-1, "%d. of %s (last month) - a %s"},
    };
    for (const Row& row : days_of_month) {
        if (n < 1 || n > month_length_from(now, row.shift)) continue;
        add(out, add_months(now, row.shift, n), acc_days, [&](local_timestamp ts) {
            return format(_(row.label), {n, month_name(ts), weekday_name(ts)});
        });
    }
    if (n <= 400)
        add(out, add_days(now, n), acc_subseconds, [&](local_timestamp ts) {
            return format(_("in %d day(s) - %s"), {n, long_date(ts)});
        });
    if (n <= 50)
        add(out, add_days(now, std::int64_t{n} * days_per_week), acc_subseconds,
            [&](local_timestamp ts) {
                return format(_("in %d week(s) - %s"), {n, long_date(ts)});
            });
    // Shifts from the current month to month n. With today in May and n = 3, the shifts are -2, 10
    // and -14 months: March this year, next year and last year.
    if (n >= 1 && n < 13) {
        const Row months_of_year[] = {
            {0, "%s (%s this year)"},
            {12, "%s (%s next year)"},
            {-12, "%s (%s last year)"},
        };
        for (const Row& row : months_of_year)
            add(out, add_months(now, row.shift + n - today.month), acc_months,
                [&](local_timestamp ts) {
                    return format(_(row.label), {text_form(ts, acc_months), month_name(ts)});
                });
    }
    if (n < 13)
        for (const char* completion : {"%s/200", "%s/199", "%s/198", "%s/19"})
            suggest(out, format(completion, {n}));
    if (n >= 1 && n < 8) {
        // The ISO encoding runs from Monday = 1 to Sunday = 7, so n - weekday reaches weekday n of
        // the current week. On a Wednesday, "5" adds 2 days for Friday, 9 for next Friday and -5
        // for last Friday.
        const int weekday = static_cast<int>(
            std::chrono::weekday{std::chrono::floor<std::chrono::days>(now)}.iso_encoding());
        const Row weeks[] = {
            {0, "%s this week (%s of %s)"},
            {7, "%s next week (%s of %s)"},
            {-7, "%s last week (%s of %s)"},
        };
        for (const Row& row : weeks)
            add(out, add_days(now, n - weekday + row.shift), acc_days, [&](local_timestamp ts) {
                return format(_(row.label), {weekday_name(ts), fields_of(ts).day, month_name(ts)});
            });
    }
    // Reads the number as a year of the 1900s: "85" suggests "1985/".
    if (n < 100) suggest(out, format("%s/", {1900 + n}));
    // "200" is taken as the start of a 200x year: it offers today, this month, and this, next and
    // last year as completions.
    if (n == 200) {
        add(out, now, acc_days, text_form(now, acc_days));
        add(out, now, acc_months, format("%.2d/%s", {today.month, today.year}));
        for (int shift : {0, 1, -1}) suggest(out, format("%s/", {today.year + shift}));
    }
    // Offers the ten years of the decade: "195" suggests "1950/" through "1959/".
    if (n >= 190 && n < 200)
        for (int digit = 0; digit <= 9; ++digit) suggest(out, format("%s%s/", {n, digit}));
    return out;
}

// "5/" - a month or a two-digit year; "5/2010" - month and year
Matches single_slash(std::string_view text) {
    // One or two digits followed by one or more slashes. Extra slashes are swallowed, so "5//"
    // reads as "5/".
    Scanner s(text);
    s.spaces();
    const auto n = s.digits(1, 2);
    if (!n) return {};
    s.spaces();
    if (!s.literal('/')) return {};
    while (s.literal('/')) {
    }
    s.spaces();
    const local_timestamp now = local_now();
    const local_fields today = fields_of(now);
    Matches out;
    if (!s.at_end()) {
        // After the slash only a four-digit year is accepted. "5/10" gives nothing rather than a
        // two-digit year.
        const auto year = s.digits(4, 4);
        s.spaces();
        if (!year || !s.at_end()) return {};
        // a month outside 1 to 12 names no month
        if (*n < 1 || *n > 12) return {};
        // The shift is counted in months from now. With today in May 2024, "3/2010" gives (2010 -
        // 2024) * 12 + (3 - 5) = -170 months.
        add(out, add_months(now, std::int64_t{*year - today.year} * 12 + (*n - today.month)),
            acc_months, [](local_timestamp ts) { return text_form(ts, acc_months); });
        return out;
    }
    // "5/" first suggests "1905/", then "2005/" (n below 26), then "1995/" (n below 10), before
    // the month rows for months 1 to 12.
    suggest(out, format("%s/", {*n + 1900}));
    if (*n < 26) suggest(out, format("%s/", {*n + 2000}));
    if (*n < 10) suggest(out, format("%s/", {*n + 1990}));
    if (*n > 0 && *n < 13) {
        for (int years : {0, 12, -12})
            add(out, add_months(now, years + *n - today.month), acc_months,
                [&](local_timestamp ts) {
                    // The month is zero-padded: "5/" labels its rows "05/2024" and so on.
                    return format("%.2d/%s", {*n, fields_of(ts).year});
                });
        for (const char* completion :
             {"%.2d/200", "%.2d/20", "%.2d/199", "%.2d/198", "%.2d/197", "%.2d/19"})
            suggest(out, format(completion, {*n}));
    }
    return out;
}

// "n", "d", "m", "y" - now, today, tomorrow, yesterday
Matches single_char(std::string_view text) {
    Scanner s(text);
    s.spaces();
    // Exactly one character with optional spaces around it. The position of that character among
    // the translated trigger letters selects the case in order: now, today, tomorrow, yesterday.
    const std::string_view typed = s.character();
    s.spaces();
    if (typed.empty() || !s.at_end()) return {};
    const auto letters = trigger_letters("ndmy (single character date triggers)", 4);
    size_t position = 0;
    while (position < letters.size() && letters[position] != typed) ++position;
    const local_timestamp now = local_now();
    Matches out;
    switch (position) {
        case 0:
            add(out, now, acc_subseconds,
                format(_("right now (%s, %s)"), {weekday_name(now), local_timestamp_text(now)}));
            break;
        case 1:
            add(out, now, acc_days, format(_("today (%s)"), {long_date(now)}));
            break;
        case 2:
            add(out, add_days(now, 1), acc_days,
                [](local_timestamp ts) { return format(_("tomorrow (%s)"), {long_date(ts)}); });
            break;
        case 3:
            add(out, add_days(now, -1), acc_days,
                [](local_timestamp ts) { return format(_("yesterday (%s)"), {long_date(ts)}); });
            break;
    }
    return out;
}

// "-3d", "+2w", "5m", "1 y" - an offset from now
Matches explicit_offset(std::string_view text) {
    Scanner s(text);
    s.spaces();
    // An optional sign, one or two digits and one unit character, with spaces allowed between
    // them. Only "-" means the past.
    const bool past = s.literal('-');
    if (!past) s.literal('+');
    s.spaces();
    const auto number = s.digits(1, 2);
    s.spaces();
    const std::string_view typed = s.character();
    s.spaces();
    if (!number || typed.empty() || !s.at_end()) return {};
    const int n = *number, signed_n = past ? -n : n;
    const auto letters = trigger_letters("hdwmy (single character date offset triggers)", 5);
    size_t position = 0;
    while (position < letters.size() && letters[position] != typed) ++position;
    const local_timestamp now = local_now();
    // Builds a labeller that picks the future or past template. The label shows n, not signed_n,
    // so "-3d" reads "3 day(s) ago".
    const auto dated = [&](const char* future, const char* ago) {
        return [=](local_timestamp ts) {
            return format(_(past ? ago : future), {n, long_date(ts)});
        };
    };
    Matches out;
    switch (position) {
        case 0:
            // hours are elapsed time: across a DST change the wall clock moves by one more or less
            add(out, add_elapsed(now, std::chrono::hours(signed_n)), acc_subseconds,
                [&](local_timestamp ts) {
                    return format(_(past ? "%d hour(s) ago - %s" : "in %d hour(s) - %s"),
                                  {n, format_local(ts, "%H:%M")});
                });
            break;
        case 1:
            add(out, add_days(now, signed_n), acc_days,
                dated("in %d day(s) - %s", "%d day(s) ago - %s"));
            break;
        case 2:
            add(out, add_days(now, std::int64_t{signed_n} * days_per_week), acc_days,
                dated("in %d week(s) - %s", "%d week(s) ago - %s"));
            break;
        case 3:
            // Months and years shift the calendar date and keep the time of day. Months yield a
            // day accuracy, years a month accuracy.
            add(out, add_months(now, signed_n), acc_days,
                dated("in %d month(s) - %s", "%d month(s) ago - %s"));
            break;
        case 4:
            add(out, add_months(now, std::int64_t{signed_n} * 12), acc_months,
                dated("in %d year(s) - %s", "%d year(s) ago - %s"));
            break;
    }
    return out;
}

// a date in one of the free-form families, with an optional time of day
Matches free_form_date(std::string_view text, std::optional<duration> default_time) {
    const auto parsed = parse_free_form(text);
    if (!parsed) return {};
    // The parsed date plus the parsed time of day. A date typed without a time gets a time of
    // zero.
    local_timestamp ts = local_timestamp{parsed->date} + parsed->time;
    int accuracy = acc_subseconds;
    if (parsed->time == duration::zero()) {
        // midnight typed counts as no time typed
        accuracy = acc_days;
        // The caller has already checked default_time to be in [0, 24h). For example, a default of
        // 9 hours gives 09:00 at minute accuracy.
        if (default_time) {
            ts += *default_time;
            accuracy = acc_minutes;
        }
    }
    Matches out;
    add(out, ts, accuracy, text_form(ts, accuracy));
    return out;
}

// The text read by a strptime pattern as local time, through the system's clock
// and back; absent when it does not fit or names no date the clock can hold.
std::optional<local_timestamp> by_pattern(const std::string& text, const std::string& pattern) {
    struct tm tm {};
    tm.tm_mday = 1;  // a pattern without a day means the first, not the day before
    const char* end = ::strptime(text.c_str(), pattern.c_str(), &tm);
    // The pattern must consume the whole text: a trailing character after a matched date rejects
    // it.
    if (!end || *end != '\0') return std::nullopt;
    // Lets mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    // The fields as parsed are kept to detect mktime's normalisation afterwards.
    const struct tm asked = tm;
    errno = 0;
    const time_t t = ::mktime(&tm);
    // Only -1 together with EOVERFLOW counts as failure. A -1 without it is a real instant, one
    // second before the epoch.
    if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
    // mktime rolls 31 February into March: that date is out of range
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday)
        return std::nullopt;
    struct tm back {};
    // The instant is read back as local fields. A leap second 60 is clamped to 59 to fit the
    // timestamp, and microseconds are zero.
    if (!::localtime_r(&t, &back)) return std::nullopt;
    return timestamp_of({back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour,
                         back.tm_min, std::min(back.tm_sec, 59), 0});
}

Matches by_patterns(std::string_view text, const std::vector<fuzzy_pattern>& patterns) {
    Matches out;
    // Patterns read the text with leading and trailing spaces removed.
    const std::string trimmed(trim(text));
    // a NUL byte would end the text early for strptime: no pattern reads the whole text
    if (trimmed.find('\0') != std::string::npos) return out;
    static const std::vector<fuzzy_pattern> built_in = {{"%Y.%m.%d", acc_days},
                                                        {"%Y/%m/%d", acc_days}};
    // The caller's patterns are tried before the two built-in ones. Each pattern that reads the
    // text adds its own candidate, so one text can give several.
    for (const auto* list : {&patterns, &built_in})
        for (const fuzzy_pattern& pattern : *list) {
            const int accuracy = pattern.second;
            add(out, by_pattern(trimmed, pattern.first), accuracy,
                [accuracy](local_timestamp t) { return text_form(t, accuracy); });
        }
    return out;
}

}  // namespace

std::vector<cFuzzyMatch> str2fuzzy_timestamp_matches(std::string_view str2parse,
                                                     std::optional<duration> default_time,
                                                     const std::vector<fuzzy_pattern>& patterns) {
    // Both arguments are validated before any parsing, so a bad call throws without producing
    // partial results.
    if (default_time && (*default_time < duration::zero() || *default_time >= std::chrono::days(1)))
        throw std::invalid_argument(format(
            "str2fuzzy_timestamp_matches(): default time [%s] microseconds is no time of day",
            {default_time->count()}));
    for (const auto& [pattern, accuracy] : patterns)
        if (accuracy < acc_years || accuracy > acc_subseconds)
            throw std::invalid_argument(format(
                "str2fuzzy_timestamp_matches(): accuracy [%s] of pattern [%s] is not on the scale",
                {accuracy, pattern}));
    Matches all;
    // Every step runs on every input, and the results are concatenated in this fixed order. A step
    // that does not recognise the text contributes nothing.
    for (Matches step : {single_dot(str2parse), numbers_only(str2parse), single_slash(str2parse),
                         single_char(str2parse), explicit_offset(str2parse),
                         free_form_date(str2parse, default_time), by_patterns(str2parse, patterns)})
        for (auto& match : step) all.push_back(std::move(match));
    return all;
}

}  // namespace qvDateTime
