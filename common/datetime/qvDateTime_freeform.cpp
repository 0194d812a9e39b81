// Free-form dates and times of day, family by family.
#include "qvDateTime_freeform.h"

#include <array>
#include <string>

#include "qvDateTime_calendar.h"

namespace qvDateTime::detail {

namespace {

using namespace std::chrono;

// Longer texts hold no date of any family.
constexpr size_t kMaxText = 200;

// Absent when any part is missing or out of range, with the day checked against the month's real
// length: 29.2.2001 reads as no date, and parse_date moves on to the next family.
std::optional<local_days> valid_date(std::optional<int> year, std::optional<int> month,
                                     std::optional<int> day) {
    if (!year || !month || !day) return std::nullopt;
    if (*year < kMinYear || *year > kMaxYear || *month < 1 || *month > 12 || *day < 1 ||
        *day > days_in_month(*year, *month))
        return std::nullopt;
    return local_days{std::chrono::year{*year} / std::chrono::month{unsigned(*month)} /
                      std::chrono::day{unsigned(*day)}};
}

// A separator between numbers, with optional white space around it.
bool separator(Scanner& s, char sep) {
    // White space on both sides of the separator lets "21. 7. 2009" read like "21.7.2009".
    s.spaces();
    if (!s.literal(sep)) return false;
    s.spaces();
    return true;
}

struct Numbers {
    std::optional<int> a, b, c;
};

// n{sizes[0]} sep n{sizes[1]} sep n{sizes[2]}, the whole text
std::optional<Numbers> three_numbers(std::string_view text, char sep,
                                     std::array<std::pair<size_t, size_t>, 3> sizes) {
    // The sizes are the fewest and most digits of each number. The whole text must be used, so a
    // trailing word makes the layout fail.
    Scanner s(text);
    Numbers n;
    n.a = s.digits(sizes[0].first, sizes[0].second);
    if (!n.a || !separator(s, sep)) return std::nullopt;
    n.b = s.digits(sizes[1].first, sizes[1].second);
    if (!n.b || !separator(s, sep)) return std::nullopt;
    n.c = s.digits(sizes[2].first, sizes[2].second);
    if (!n.c || !s.at_end()) return std::nullopt;
    return n;
}

// One or two digits for day and month, exactly four for the year.
constexpr std::pair<size_t, size_t> kShort{1, 2}, kYear{4, 4};

std::optional<local_days> euro(std::string_view text) {
    // At most one separator fits a given text, and when its numbers form no valid date the family
    // fails. So 7/21/2009 reads month 21, fails here and is then taken by us as 21 July, while
    // 3/4/2009 is 3 April.
    for (char sep : {'.', '/', '-'})
        if (auto n = three_numbers(text, sep, {kShort, kShort, kYear}))
            return valid_date(n->c, n->b, n->a);
    return std::nullopt;
}

std::optional<local_days> iso(std::string_view text) {
    auto n = three_numbers(text, '-', {kYear, kShort, kShort});
    return n ? valid_date(n->a, n->b, n->c) : std::nullopt;
}

std::optional<local_days> us(std::string_view text) {
    auto n = three_numbers(text, '/', {kShort, kShort, kYear});
    return n ? valid_date(n->c, n->a, n->b) : std::nullopt;
}

std::optional<local_days> altus(std::string_view text) {
    auto n = three_numbers(text, '-', {kShort, kShort, kYear});
    return n ? valid_date(n->c, n->a, n->b) : std::nullopt;
}

std::optional<local_days> altiso(std::string_view text) {
    Scanner s(text);
    const auto packed = s.digits(8, 8);
    if (!packed || !s.at_end()) return std::nullopt;
    // 20090721 splits by division and remainder into 2009, 7 and 21.
    return valid_date(*packed / 10000, *packed / 100 % 100, *packed % 100);
}

// Month names, looked up only when a text has a word in it.
class MonthNames {
  public:
    // The name list is built on the first lookup only, so texts that a numeric family reads never
    // call strftime. The word is lowered like the names, and the first equal name wins.
    std::optional<int> find(std::string_view word) {
        if (!loaded_) {
            names_ = month_names();
            loaded_ = true;
        }
        const std::string wanted = lower_case(word);
        for (const auto& [name, month] : names_)
            if (!name.empty() && name == wanted) return month;
        return std::nullopt;
    }

  private:
    bool loaded_ = false;
    std::vector<std::pair<std::string, int>> names_;
};

bool word_character(char c) {
    // A word ends at white space, a digit, a comma, a dash or a full stop, so in 21-Jul-2009 the
    // word is Jul.
    return !is_space(c) && !is_digit(c) && c != ',' && c != '-' && c != '.';
}

// A month name, optionally abbreviated with a full stop.
std::optional<int> month_word(Scanner& s, MonthNames& names) {
    const std::string_view rest = s.rest();
    size_t len = 0;
    while (len < rest.size() && word_character(rest[len])) ++len;
    if (len == 0) return std::nullopt;
    auto month = names.find(rest.substr(0, len));
    // "Mär." and "Jul." as well as "Mär" and "Jul"; some locales' abbreviations end in "."
    if (!month && len < rest.size() && rest[len] == '.') {
        month = names.find(rest.substr(0, len + 1));
        if (month) ++len;
    }
    if (!month) return std::nullopt;
    // Moves the scanner past the matched word one character at a time, then past one full stop if
    // it follows, so "Jul." is consumed even when "jul" matched without the stop.
    for (size_t i = 0; i < len; ++i) s.literal(rest[i]);
    s.literal('.');
    return month;
}

// at least one blank or the dash, with white space around it
bool word_gap(Scanner& s, bool dash_allowed) {
    // True when white space or a dash was taken: "21 July", "21-Jul" and "21 - Jul" pass, "21July"
    // does not.
    const size_t before = s.pos();
    s.spaces();
    if (dash_allowed && s.literal('-')) s.spaces();
    return s.pos() != before;
}

std::optional<local_days> lit(std::string_view text, MonthNames& names) {
    Scanner s(text);
    const auto month = month_word(s, names);
    if (!month) return std::nullopt;
    s.spaces();
    const auto day = s.digits(1, 2);
    if (!day) return std::nullopt;
    // Day and year must be set apart by white space, a comma or both: "July 21, 2009" and "Jul 21
    // 2009" read, but "July 212009" does not, since the day takes at most two digits.
    const size_t before = s.pos();
    s.spaces();
    s.literal(',');
    s.spaces();
    if (s.pos() == before) return std::nullopt;
    const auto year = s.digits(4, 4);
    if (!year || !s.at_end()) return std::nullopt;
    return valid_date(year, month, day);
}

std::optional<local_days> altlit(std::string_view text, MonthNames& names) {
    Scanner s(text);
    const auto day = s.digits(1, 2);
    if (!day || !word_gap(s, true)) return std::nullopt;
    const auto month = month_word(s, names);
    if (!month || !word_gap(s, true)) return std::nullopt;
    const auto year = s.digits(4, 4);
    if (!year || !s.at_end()) return std::nullopt;
    return valid_date(year, month, day);
}

std::optional<local_days> eurlit(std::string_view text, MonthNames& names) {
    Scanner s(text);
    const auto day = s.digits(1, 2);
    // The full stop must follow the day directly, while month and year may be joined or spaced:
    // "21.Jul.2009" and "21. Juli 2009" both read.
    if (!day || !s.literal('.')) return std::nullopt;
    s.spaces();
    const auto month = month_word(s, names);
    if (!month) return std::nullopt;
    s.spaces();
    const auto year = s.digits(4, 4);
    if (!year || !s.at_end()) return std::nullopt;
    return valid_date(year, month, day);
}

std::optional<local_days> parse_date(std::string_view text) {
    // The numeric families come first and need no month names. One MonthNames is shared by the
    // word families, so the names are built at most once per text.
    for (auto family : {euro, iso, us, altus, altiso})
        if (auto date = family(text)) return date;
    MonthNames names;
    for (auto family : {lit, altlit, eurlit})
        if (auto date = family(text, names)) return date;
    return std::nullopt;
}

// "am" or "pm" in any case: 0 and 12 hours to add, absent otherwise
std::optional<int> meridiem(std::string_view text) {
    const std::string word = lower_case(text);
    if (word == "am") return 0;
    if (word == "pm") return 12;
    return std::nullopt;
}

// An hour of one or two digits and a colon are required, and minutes take exactly two digits.
std::optional<microseconds> parse_time(std::string_view text) {
    Scanner s(text);
    auto hour = s.digits(1, 2);
    if (!hour || !s.literal(':')) return std::nullopt;
    const auto minute = s.digits(2, 2);
    if (!minute || *minute > 59) return std::nullopt;
    int second = 0, micro = 0;
    if (s.literal(':')) {
        const auto sec = s.digits(2, 2);
        if (!sec || *sec > 59) return std::nullopt;
        second = *sec;
        if (s.literal('.')) {
            const std::string_view rest = s.rest();
            size_t n = 0;
            while (n < rest.size() && is_digit(rest[n])) ++n;
            // Any number of fraction digits is accepted: ".25" gives 250000 microseconds and
            // ".1234567" gives 123456.
            if (n == 0) return std::nullopt;
            // microseconds: the first six digits, the rest cut off
            for (size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < n ? rest[i] - '0' : 0);
            for (size_t i = 0; i < n; ++i) s.literal(rest[i]);
        }
    }
    s.spaces();
    // Whatever follows must be am or pm, which needs an hour from 1 to 12: 12am is 0, 12pm is 12,
    // 2pm is 14, and 14:30pm fails.
    if (!s.at_end()) {
        const auto add = meridiem(s.rest());
        if (!add || *hour < 1 || *hour > 12) return std::nullopt;
        hour = *hour % 12 + *add;
    }
    // Without am or pm the hour is a 24-hour value and must be at most 23.
    if (*hour > 23) return std::nullopt;
    return hours{*hour} + minutes{*minute} + seconds{second} + microseconds{micro};
}

struct Parts {
    std::string_view date, time;
};

// The time of day after a "T" between digits, or in the last word (and an
// "am"/"pm" word after it) when that holds a colon.
Parts split_time(std::string_view text) {
    // A T or t with a digit on each side splits first: 2009-07-21T14:30 gives the date 2009-07-21
    // and the time 14:30. The loop skips both ends so that each candidate has two neighbours.
    for (size_t i = 1; i + 1 < text.size(); ++i)
        if ((text[i] == 'T' || text[i] == 't') && is_digit(text[i - 1]) && is_digit(text[i + 1]))
            return {text.substr(0, i), text.substr(i + 1)};
    auto last_word_start = [](std::string_view t) {
        size_t i = t.size();
        while (i > 0 && !is_space(t[i - 1])) --i;
        return i;
    };
    size_t start = last_word_start(text);
    // When the last word is am or pm, the time starts one word earlier: in "July 21, 2009 2:30 PM"
    // the time is "2:30 PM".
    if (meridiem(text.substr(start)) && start > 0)
        start = last_word_start(trim(text.substr(0, start)));
    const std::string_view time = text.substr(start);
    // A single word, or a last word without a colon, leaves the whole text as the date and the
    // time empty.
    if (start == 0 || time.find(':') == std::string_view::npos) return {text, {}};
    std::string_view date = trim(text.substr(0, start));
    // A comma before the time belongs to neither part: "21 July 2009, 14:30" gives the date "21
    // July 2009".
    if (!date.empty() && date.back() == ',') date = trim(date.substr(0, date.size() - 1));
    return {date, time};
}

}  // namespace

std::optional<free_form> parse_free_form(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > kMaxText) return std::nullopt;
    const Parts parts = split_time(text);
    // No time part means midnight, a zero time of day.
    microseconds time{0};
    if (!parts.time.empty()) {
        // A time part that is present but is no valid time of day fails the whole text, without
        // the date being tried.
        const auto parsed = parse_time(parts.time);
        if (!parsed) return std::nullopt;
        time = *parsed;
    }
    const auto date = parse_date(parts.date);
    if (!date) return std::nullopt;
    return free_form{*date, time};
}

}  // namespace qvDateTime::detail
