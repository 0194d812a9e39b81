// Durations to short texts and back.
#include "qvDateTime_intervals.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qvDateTime_calendar.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

using detail::utf8_characters;

// Result of floor_divmod; for a positive divisor r lies in 0..b-1 and a == q*b + r.
struct quotient {
    std::int64_t q, r;
};
// floor division by a positive divisor
quotient floor_divmod(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so a negative a leaves a negative remainder; the
    // correction moves q down by one and r into range: a = -7, b = 3 gives q = -2, r = -1, then q
    // = -3, r = 2.
    std::int64_t q = a / b, r = a % b;
    if (r < 0) {
        --q;
        r += b;
    }
    return {q, r};
}

// The last character of the translation of key (a whole UTF-8 sequence).
std::string last_character(const char* key) {
    const std::string translated = _(key);
    const auto chars = utf8_characters(translated);
    // Only the final UTF-8 character is kept, so a longer translation still yields one unit
    // letter; an empty translation yields no letter.
    return chars.empty() ? std::string() : std::string(chars.back());
}

std::string number(std::int64_t n) { return std::to_string(n); }
std::string two_digits(std::int64_t n) { return qvLog2::format("%02d", {n}); }

}  // namespace

std::string format_interval(duration interval, int accuracy_wanted) {
    const duration_parts parts = split_duration(interval);
    // Each step divides only what the step before left over: years come off the days first, the
    // rest goes to months, and what remains is split into weeks and days.
    const auto [years, after_years] = floor_divmod(parts.days, avg_days_per_gregorian_year);
    const auto [months, after_months] = floor_divmod(after_years, avg_days_per_gregorian_month);
    const auto [weeks, days] = floor_divmod(after_months, days_per_week);
    // 3725 seconds, for example, give 1 hour, 2 minutes and 5 seconds.
    const int hours = parts.seconds / 3600;
    const int minutes = parts.seconds % 3600 / 60;
    const int seconds = parts.seconds % 60;

    std::string text;
    // Every unit after years is written with a leading space, which trimming removes when there
    // are no years; a text with no nonzero unit stays empty.
    auto done = [&] { return std::string(detail::trim(text)); };
    if (years > 0) text += number(years) + last_character("interval_format_tag::years::y");
    // Each check ends the text before the first unit beyond the wanted accuracy; a zero count is
    // skipped but does not end it, so 3 weeks and 2 hours at day accuracy give only the weeks.
    if (accuracy_wanted < acc_months) return done();
    if (months > 0) text += " " + number(months) + last_character("interval_format_tag::months::m");
    if (accuracy_wanted < acc_weeks) return done();
    if (weeks > 0) text += " " + number(weeks) + last_character("interval_format_tag::weeks::w");
    if (accuracy_wanted < acc_days) return done();
    if (days > 0) text += " " + number(days) + last_character("interval_format_tag::days::d");
    if (accuracy_wanted < acc_hours) return done();
    if (hours > 0) text += " " + number(hours) + "/24";
    if (accuracy_wanted < acc_minutes) return done();
    if (minutes > 0) text += " " + number(minutes) + "/60";
    if (accuracy_wanted < acc_seconds) return done();
    if (seconds > 0) text += " " + number(seconds) + "/60";
    return done();
}

std::string format_interval_medically(duration interval) {
    constexpr double kMonth = 30.33;
    const duration_parts parts = split_duration(interval);
    const std::int64_t days = parts.days;
    const int seconds = parts.seconds;

    // Years are counted in 364-day units, and one day per four full years is added to the
    // remainder before months: 800 days give 2 years, a rest of 72 and 2 months, so "2y 2m".
    if (days > 363) {
        const auto [years, rest] = floor_divmod(days, 364);
        const std::int64_t leap_days = years / 4;
        const auto months = static_cast<std::int64_t>(std::floor((rest + leap_days) / kMonth));
        if (months == 0) return number(years) + "y";
        return number(years) + "y " + number(months) + "m";
    }
    // 45 days give 1 month, a rest of 14.67, 2 weeks and 0.67 days, which is cut to 0: "1m 2w".
    if (days > 30) {
        const double months = std::floor(days / kMonth);
        const double rest = days - months * kMonth;
        const double weeks = std::floor(rest / 7);
        // fractions are cut before they are tested: 31 days are "1mo", not "1mo 0d"
        const auto whole_days = static_cast<std::int64_t>(rest - weeks * 7);
        const auto whole_weeks = static_cast<std::int64_t>(weeks);
        std::string text = number(static_cast<std::int64_t>(months));
        // The sum is below one exactly when there are no whole weeks and no whole days, so "mo"
        // stands alone and "m" is always followed by weeks or days.
        text += static_cast<std::int64_t>(weeks + (rest - weeks * 7)) == 0 ? "mo" : "m";
        if (whole_weeks != 0) text += " " + number(whole_weeks) + "w";
        if (whole_days != 0) text += " " + number(whole_days) + "d";
        return text;
    }
    if (days > 7) return number(days) + "d";
    // The whole hours of the remaining seconds follow in parentheses: 2 days and 10800 seconds
    // give "2d (3h)".
    if (days >= 1) {
        const int hours = seconds / 3600;
        if (hours == 0) return number(days) + "d";
        return number(days) + "d (" + number(hours) + "h)";
    }
    if (seconds > 18000) return number(seconds / 3600) + "h";
    // 5400 seconds give "1:30"; whole hours drop the minutes, so 7200 seconds give "2h".
    if (seconds > 3600) {
        const int hours = seconds / 3600, minutes = seconds % 3600 / 60;
        if (minutes == 0) return number(hours) + "h";
        return number(hours) + ":" + two_digits(minutes);
    }
    // exactly one hour lands here: "0:60"
    if (seconds > 300) return "0:" + two_digits(seconds / 60);
    // Up to 300 seconds: under a minute "45s", whole minutes "0:05", otherwise minutes and
    // unpadded seconds joined by a dot, 94 seconds giving "1.34s" and 65 seconds "1.5s".
    const int minutes = seconds / 60, rest = seconds % 60;
    if (minutes == 0) return number(rest) + "s";
    if (rest == 0) return "0:" + two_digits(minutes);
    return number(minutes) + "." + number(rest) + "s";
}

// ---------------------------------------------------------------------------
// str2interval

namespace {

using Chars = std::vector<std::string_view>;

// A multi-byte UTF-8 character is never a space or a digit here.
bool is_space(std::string_view ch) { return ch.size() == 1 && detail::is_space(ch[0]); }
bool is_digit(std::string_view ch) { return ch.size() == 1 && detail::is_digit(ch[0]); }

// The accepted letters of one unit: every character of the translation.
class Letters {
  public:
    // Without a translation the key minus its tag is left, e.g. "yYaA"; each remaining character
    // becomes one accepted letter.
    Letters(const char* key, std::string_view tag) : text_(detail::remove_all(_(key), tag)) {
        for (std::string_view ch : utf8_characters(text_)) chars_.emplace_back(ch);
    }
    bool has(std::string_view ch) const {
        for (const auto& c : chars_)
            if (c == ch) return true;
        return false;
    }

  private:
    std::string text_;
    std::vector<std::string> chars_;
};

struct InputUnits {
    Letters year{"yYaA_keys_year", "_keys_year"};
    Letters month{"mM_keys_month", "_keys_month"};
    Letters week{"wW_keys_week", "_keys_week"};
    Letters day{"dD_keys_day", "_keys_day"};
    Letters hour{"hH_keys_hour", "_keys_hour"};
};

// Larger numbers cannot give a duration in range; they need no exact value.
constexpr std::uint64_t kTooLarge = 1'000'000'000'000'000ULL;

// A run of digits from at; empty when there is none. Its value saturates at kTooLarge.
struct DigitRun {
    size_t end;
    std::uint64_t value;
};
std::optional<DigitRun> digits_at(const Chars& c, size_t at) {
    // value never exceeds kTooLarge before a step, so value * 10 + 9 stays below the uint64 limit
    // and is clamped before it could wrap.
    std::uint64_t value = 0;
    size_t i = at;
    for (; i < c.size() && is_digit(c[i]); ++i)
        value = std::min(kTooLarge, value * 10 + static_cast<std::uint64_t>(c[i][0] - '0'));
    if (i == at) return std::nullopt;
    return DigitRun{i, value};
}

size_t skip_spaces(const Chars& c, size_t i) {
    while (i < c.size() && is_space(c[i])) ++i;
    return i;
}

// One or more letters of the unit from i to the end.
bool letters_to_end(const Chars& c, size_t i, const Letters& unit) {
    // An empty tail is rejected, so at least one unit letter must follow; any other character
    // after it, a space included, fails.
    if (i >= c.size()) return false;
    for (; i < c.size(); ++i)
        if (!unit.has(c[i])) return false;
    return true;
}

// Optional white space, "/", optional white space and exactly the denominator.
bool fraction_of(const Chars& c, size_t i, std::string_view denominator) {
    // The rest must equal the denominator exactly: "3 / 12" matches "12", "3/120" and "3/1 2" do
    // not.
    i = skip_spaces(c, i);
    if (i >= c.size() || c[i] != "/") return false;
    i = skip_spaces(c, i + 1);
    std::string rest;
    for (; i < c.size(); ++i) rest += c[i];
    return rest == denominator;
}

// Unit letters or white space (at least one), a second number, optional white
// space and one or more letters of the second unit: the second number.
std::optional<std::uint64_t> compound(const Chars& c, size_t i, const Letters& first,
                                      const Letters& second) {
    // For "12y 7m" the skip passes "y" and the space, the digits give 7 and "m" runs to the end,
    // so 7 is returned; spaces alone also separate, so "12 7m" gives 7 too.
    const size_t begin = i;
    while (i < c.size() && (first.has(c[i]) || is_space(c[i]))) ++i;
    if (i == begin) return std::nullopt;
    const auto n2 = digits_at(c, i);
    if (!n2) return std::nullopt;
    if (!letters_to_end(c, skip_spaces(c, n2->end), second)) return std::nullopt;
    return n2->value;
}

// Dividing the largest count by the unit before multiplying tests for overflow without causing it.
std::optional<duration> in_units(std::uint64_t count, duration unit) {
    if (count >
        static_cast<std::uint64_t>(std::numeric_limits<duration::rep>::max() / unit.count()))
        return std::nullopt;
    return unit * static_cast<duration::rep>(count);
}

std::optional<duration> in_days(std::uint64_t count) {
    return in_units(count, std::chrono::days(1));
}

}  // namespace

std::optional<duration> str2interval(std::string_view str_interval) {
    const std::string text(detail::trim(str_interval));
    const Chars c = utf8_characters(text);
    size_t i = 0;
    while (i < c.size() && c[i] == "~") ++i;
    i = skip_spaces(c, i);
    const auto first = digits_at(c, i);
    if (!first) return std::nullopt;
    const std::uint64_t n = first->value;
    const size_t after = first->end;
    const InputUnits units;

    // Months above 12 carry into years of 365 days, the rest count 30 days: "17m" gives 365 + 5 *
    // 30 = 515 days.
    const auto years_months = [](std::uint64_t years, std::uint64_t months) {
        return in_days((years + months / 12) * 365 + months % 12 * 30);
    };
    // 1: a bare number, or year letters directly after it
    bool only_year_letters = true;
    // True for a bare number and for year letters with no space before them: "7" and "7y" each
    // give 7 * 365 days.
    for (size_t j = after; j < c.size(); ++j) only_year_letters &= units.year.has(c[j]);
    if (only_year_letters) return in_days(n * 365);
    // 2 to 5: a unit after optional white space
    const size_t unit_at = skip_spaces(c, after);
    // Units are tried in this order, so a character in two unit sets is read as the first of them.
    if (letters_to_end(c, unit_at, units.month)) return years_months(0, n);
    if (letters_to_end(c, unit_at, units.week)) return in_days(n * 7);
    if (letters_to_end(c, unit_at, units.day)) return in_days(n);
    if (letters_to_end(c, unit_at, units.hour)) return in_units(n, std::chrono::hours(1));
    // 6 to 10: fractions
    if (fraction_of(c, after, "12")) return years_months(0, n);
    if (fraction_of(c, after, "52")) return in_days(n * 7);
    if (fraction_of(c, after, "7")) return in_days(n);
    if (fraction_of(c, after, "24")) return in_units(n, std::chrono::hours(1));
    if (fraction_of(c, after, "60")) return in_units(n, std::chrono::minutes(1));
    // 11: years and months; 12: months and weeks
    if (const auto months = compound(c, after, units.year, units.month))
        return years_months(n, *months);
    // Every 4 weeks carry into a month of 30 days: "10m1w" gives 10 * 30 + 7 = 307 days, "1m5w"
    // gives 2 * 30 + 7 = 67.
    if (const auto weeks = compound(c, after, units.month, units.week))
        return in_days((n + *weeks / 4) * 30 + *weeks % 4 * 7);
    return std::nullopt;
}

}  // namespace qvDateTime
