// Calendar arithmetic on local timestamps, the local rules through the C
// library, locale-formatted names, and small text helpers shared by the
// interval and fuzzy timestamp parsers.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvDateTime_fuzzy.h"

namespace qvDateTime::detail {

inline constexpr int kMinYear = 1;
inline constexpr int kMaxYear = 9999;

// The month's length in the real calendar (29 days in February of a leap year).
int days_in_month(int year, int month);
bool is_leap_year(int year);

struct local_fields {
    int year, month, day, hour, minute, second, microsecond;
};
local_fields fields_of(local_timestamp ts);
// Absent when a field is out of range, years outside 1 to 9999 included.
std::optional<local_timestamp> timestamp_of(const local_fields& f);

// Calendar arithmetic keeps the time of day; results outside years 1 to 9999
// are absent. Moving by months lands in the target month on the given day, or
// on the timestamp's own day cut to the target month's length: 31 January plus
// one month is the last day of February.
std::optional<local_timestamp> add_months(local_timestamp ts, std::int64_t months,
                                          std::optional<int> day = std::nullopt);
std::optional<local_timestamp> add_days(local_timestamp ts, std::int64_t days);
// Elapsed time: through the system's clock, so that a DST change in between
// moves the wall clock.
std::optional<local_timestamp> add_elapsed(local_timestamp ts, std::chrono::seconds elapsed);

local_timestamp local_from_sys(std::chrono::system_clock::time_point tp);
// The instant under the local rules; absent when mktime cannot represent it.
std::optional<std::chrono::system_clock::time_point> sys_from_local(local_timestamp ts);

// The offset from GMT (seconds, east positive) and the zone name that the
// local rules give at the timestamp; absent when mktime cannot tell.
struct local_rules {
    long gmtoff;
    std::string zone;
};
std::optional<local_rules> local_rules_at(local_timestamp ts);

// Bytes in the locale's encoding as UTF-8; bytes that do not decode become U+FFFD.
std::string decode_locale_bytes(std::string_view bytes);
// strftime of the timestamp in the active locale, decoded from the locale's
// encoding. %Z and %z show the local rules at the timestamp.
std::string format_local(local_timestamp ts, const std::string& pattern);
std::string weekday_name(local_timestamp ts);  // "Tuesday"
std::string month_name(local_timestamp ts);    // "July"
std::string long_date(local_timestamp ts);     // "Tuesday, 2009-07-21"
// Full and abbreviated month names of the active locale and of the C locale,
// lower-cased, with their month numbers.
std::vector<std::pair<std::string, int>> month_names();

// ---------------------------------------------------------------------------
// Text helpers

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
std::string_view trim(std::string_view text);
// The characters of a UTF-8 text; a byte that starts no valid sequence stands
// for itself.
std::vector<std::string_view> utf8_characters(std::string_view text);
// Lower-cased: ASCII letters always, other letters as the active locale's
// character type knows them.
std::string lower_case(std::string_view text);
// Every occurrence of what removed.
std::string remove_all(std::string text, std::string_view what);

// Reads a text from left to right; each reader consumes what it matched and
// nothing when it fails.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ == text_.size(); }
    size_t pos() const { return pos_; }
    std::string_view rest() const { return text_.substr(pos_); }
    // optional white space
    void spaces() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }
    // the character c
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // a run of min to max digits that no further digit follows, as its value
    std::optional<int> digits(size_t min, size_t max) {
        size_t end = pos_;
        while (end < text_.size() && is_digit(text_[end])) ++end;
        if (end - pos_ < min || end - pos_ > max) return std::nullopt;
        int value = 0;
        for (; pos_ < end; ++pos_) value = value * 10 + (text_[pos_] - '0');
        return value;
    }
    // one UTF-8 character (empty at the end)
    std::string_view character() {
        if (at_end()) return {};
        const std::string_view ch = utf8_characters(text_.substr(pos_, 4)).front();
        pos_ += ch.size();
        return ch;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace qvDateTime::detail
