// Calendar arithmetic on local timestamps (std::chrono's calendar), the local
// rules (the C library's mktime/localtime_r), locale names (strftime).
#include "qvDateTime_calendar.h"

#include <locale.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <stdexcept>

#include "qvI18N.h"
#include "qvLog2.h"
#include "qvUtf8.h"

namespace qvDateTime {

namespace detail {

namespace {

using namespace std::chrono;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

bool in_year_range(std::int64_t year) { return year >= kMinYear && year <= kMaxYear; }

// Builds the C library's broken-down time from the fields. struct tm has no place for
// microseconds, so they are dropped. tm_isdst of -1 lets mktime decide from its own rules whether
// DST applies.
struct tm tm_of(const local_fields& f) {
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return tm;
}

// mktime on the fields; the normalised copy carries the DST flag, offset and
// zone name. Absent when the C library cannot represent the time.
std::optional<struct tm> normalised(local_timestamp ts) {
    struct tm tm = tm_of(fields_of(ts));
    // mktime returns -1 both on failure and for the valid instant one second before 1970, so errno
    // is cleared first and only EOVERFLOW counts as failure.
    errno = 0;
    const time_t t = ::mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
    return tm;
}

}  // namespace

bool is_leap_year(int year) { return std::chrono::year{year}.is_leap(); }

// year_month_day_last gives the month's real last day, so February follows leap years:
// days_in_month(2000, 2) is 29 and days_in_month(2001, 2) is 28.
int days_in_month(int year, int month) {
    const year_month_day_last last{
        std::chrono::year{year}, month_day_last{std::chrono::month{static_cast<unsigned>(month)}}};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Splits at the floor of the day, so a time before 1970 still gets a time of day from 00:00 to
// 23:59:59.999999; hh_mm_ss then breaks that remainder into its fields.
local_fields fields_of(local_timestamp ts) {
    const auto date = floor<days>(ts);
    const year_month_day ymd{date};
    const hh_mm_ss<microseconds> time{ts - date};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count()),
            static_cast<int>(time.subseconds().count())};
}

// Absent when any field is out of range, with the day checked against the month's real length: 29
// February 2001 and hour 24 both give nothing.
std::optional<local_timestamp> timestamp_of(const local_fields& f) {
    if (!in_year_range(f.year) || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > days_in_month(f.year, f.month) || f.hour < 0 || f.hour > 23 || f.minute < 0 ||
        f.minute > 59 || f.second < 0 || f.second > 59 || f.microsecond < 0 ||
        f.microsecond > 999'999)
        return std::nullopt;
    const year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{unsigned(f.month)},
                             std::chrono::day{unsigned(f.day)}};
    return local_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
           microseconds{f.microsecond};
}

std::optional<local_timestamp> add_months(local_timestamp ts, std::int64_t months,
                                          std::optional<int> day) {
    local_fields f = fields_of(ts);
    // month count since year 0, in 64 bits: no overflow for any int month shift
    const std::int64_t index = std::int64_t{f.year} * 12 + (f.month - 1) + months;
    // Floor division by 12, so a negative index lands in the year before: index -1 gives year -1
    // and, below, month 12.
    const std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
    if (!in_year_range(year)) return std::nullopt;
    f.year = static_cast<int>(year);
    f.month = static_cast<int>(index - year * 12) + 1;
    const int length = days_in_month(f.year, f.month);
    // Without a requested day, the day is clamped to the new month's length, so 31 January 2009
    // plus one month is 28 February 2009. A requested day is kept as given, and timestamp_of
    // rejects it when the month is too short.
    f.day = day ? *day : std::min(f.day, length);
    return timestamp_of(f);
}

std::optional<local_timestamp> add_days(local_timestamp ts, std::int64_t count) {
    // beyond this no result can be in range, and the sum cannot overflow
    if (count > 4'000'000 || count < -4'000'000) return std::nullopt;
    const local_timestamp moved = ts + days{count};
    if (!in_year_range(fields_of(moved).year)) return std::nullopt;
    return moved;
}

// Converts with localtime_r on whole seconds and carries the sub-second part over separately.
local_timestamp local_from_sys(system_clock::time_point tp) {
    const auto micro = floor<microseconds>(tp.time_since_epoch());
    const auto whole = floor<seconds>(micro);
    const time_t t = static_cast<time_t>(whole.count());
    struct tm tm {};
    // When the C library cannot convert the instant, or its fields form no valid timestamp, the
    // instant's own count is taken as the wall clock, which is the UTC wall clock.
    if (!::localtime_r(&t, &tm)) return local_timestamp{} + micro;
    // A leap second reported as tm_sec 60 is held at 59, since timestamp_of accepts no second
    // above 59.
    const local_fields f{tm.tm_year + 1900,
                         tm.tm_mon + 1,
                         tm.tm_mday,
                         tm.tm_hour,
                         tm.tm_min,
                         std::min(tm.tm_sec, 59),
                         static_cast<int>((micro - whole).count())};
    if (auto ts = timestamp_of(f)) return *ts;
    return local_timestamp{} + micro;
}

// The inverse of local_from_sys. mktime applies the local rules to the wall-clock fields, errno
// tells failure from the instant one second before 1970 as in normalised, and the microseconds
// that tm_of drops are added back from ts.
std::optional<system_clock::time_point> sys_from_local(local_timestamp ts) {
    struct tm tm = tm_of(fields_of(ts));
    errno = 0;
    const time_t t = ::mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
    // the system clock counts finer than seconds and holds fewer years than the
    // calendar (1677 to 2262 in nanoseconds): beyond them its count wraps around
    constexpr auto kLatest = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    constexpr auto kEarliest = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
    if (t > kLatest || t < kEarliest) return std::nullopt;
    const auto sub = ts - floor<seconds>(ts);
    return system_clock::time_point{seconds{t}} + sub;
}

// Adds elapsed time, not wall-clock time: the timestamp goes to an instant, moves there and comes
// back through the local rules. In a zone whose clock jumps from 02:00 to 03:00, 01:30 plus 3600
// seconds reads 03:30.
std::optional<local_timestamp> add_elapsed(local_timestamp ts, seconds elapsed) {
    const auto instant = sys_from_local(ts);
    if (!instant) return std::nullopt;
    const local_timestamp moved = local_from_sys(*instant + elapsed);
    if (!in_year_range(fields_of(moved).year)) return std::nullopt;
    return moved;
}

// Gives tm_gmtoff, the offset east of UTC in seconds, and the zone abbreviation that the local
// rules give for this wall-clock time; the name is empty when the C library gives none.
std::optional<local_rules> local_rules_at(local_timestamp ts) {
    const auto tm = normalised(ts);
    if (!tm) return std::nullopt;
    return local_rules{tm->tm_gmtoff, tm->tm_zone ? tm->tm_zone : ""};
}

// strftime texts are in the locale's encoding. Pure ASCII is returned as it is, without asking the
// converter.
std::string decode_locale_bytes(std::string_view bytes) {
    bool ascii = true;
    for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(bytes);
    try {
        return qvLog2::decode_bytes(bytes, qvI18N::get_encoding());
    } catch (const std::invalid_argument&) {
        // an encoding the converter does not know: keep what is plain ASCII
        std::string out;
        // ASCII bytes stay as they are, and each byte of 0x80 or above becomes the three-byte
        // sequence in the literal, so the readable parts survive.
        for (char c : bytes)
            out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xEF\xBF\xBD";
        return out;
    }
}

// strftime uses tm_wday and tm_yday as they stand, so both are derived here from the date.
// c_encoding counts Sunday as 0, and tm_yday counts the days since 1 January, which is 0.
std::string format_local(local_timestamp ts, const std::string& pattern) {
    const local_fields f = fields_of(ts);
    struct tm tm = tm_of(f);
    const auto date = floor<days>(ts);
    tm.tm_wday = static_cast<int>(weekday{date}.c_encoding());
    tm.tm_yday = static_cast<int>(
        (date - local_days{year_month_day{std::chrono::year{f.year}, January, std::chrono::day{1}}})
            .count());
    // Not in DST, unless the local rules below are asked and give another answer.
    tm.tm_isdst = 0;
    // the local rules are asked only for the conversions that show them (%Z, %z, %s, %+)
    if (pattern.find_first_of("Zzs+") != std::string::npos)
        if (const auto rules = normalised(ts)) {
            tm.tm_isdst = rules->tm_isdst;
            tm.tm_gmtoff = rules->tm_gmtoff;
            tm.tm_zone = rules->tm_zone;
        }
    // the trailing blank tells an empty result from a buffer that is too small
    const std::string fmt = pattern.c_str() + std::string(" ");
    // The buffer starts at 64 bytes plus four per pattern character. Each failing try makes it
    // four times larger, and once it passes 1 MiB the result is an empty text.
    std::string buf(64 + 4 * fmt.size(), '\0');
    for (;;) {
        const size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) {
            // n - 1 drops the appended blank.
            buf.resize(n - 1);
            break;
        }
        if (buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 4);
    }
    return decode_locale_bytes(buf);
}

std::string weekday_name(local_timestamp ts) { return format_local(ts, "%A"); }
std::string month_name(local_timestamp ts) { return format_local(ts, "%B"); }
std::string long_date(local_timestamp ts) { return format_local(ts, "%A, %Y-%m-%d"); }

// Lists lowercased name and month number pairs: the active locale's full and abbreviated names
// first, then the C locale's from strftime_l. A month appears several times, and a name can repeat
// across the two sets.
std::vector<std::pair<std::string, int>> month_names() {
    std::vector<std::pair<std::string, int>> names;
    for (int m = 1; m <= 12; ++m) {
        // Any day of the month would serve for %B and %b; the first of the month in 2001 is used.
        const local_timestamp ts =
            local_days{std::chrono::year{2001} / std::chrono::month{unsigned(m)} / 1};
        names.emplace_back(lower_case(format_local(ts, "%B")), m);
        names.emplace_back(lower_case(format_local(ts, "%b")), m);
    }
    // the English names as well, whatever the active locale
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    // newlocale runs once, on the first call. When it fails, only the active locale's names are
    // listed.
    if (c_locale) {
        for (int m = 1; m <= 12; ++m) {
            // %B and %b read only tm_mon, so the rest of tm stays zero.
            struct tm tm {};
            tm.tm_mon = m - 1;
            for (const char* pattern : {"%B", "%b"}) {
                char buf[64];
                // strftime_l returns 0 when a name does not fit in 64 bytes, which adds an empty
                // name; MonthNames::find skips empty names.
                const size_t n = ::strftime_l(buf, sizeof buf, pattern, &tm, c_locale);
                names.emplace_back(lower_case(std::string_view(buf, n)), m);
            }
        }
    }
    return names;
}

// ---------------------------------------------------------------------------

std::string_view trim(std::string_view text) {
    // A text of only white space gives an empty view.
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

namespace {

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none.
size_t utf8_length(std::string_view text) {
    // text must not be empty: the first byte is read unchecked.
    const auto b0 = static_cast<unsigned char>(text[0]);
    size_t len;
    char32_t min;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    // The lead byte keeps only its payload bits: 0x7F >> len masks 5, 4 or 3 bits for 2, 3 or 4
    // bytes. For the bytes C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes below 0x800), values past 0x10FFFF and the
    // surrogate range. Each accepted sequence is therefore the one shortest form of one code
    // point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Decodes a sequence that utf8_length has accepted. It checks nothing itself, so callers pass only
// such sequences.
char32_t decode_one(std::string_view ch) {
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1) return b0;
    char32_t cp = b0 & (0x7F >> ch.size());
    for (size_t i = 1; i < ch.size(); ++i) cp = (cp << 6) | (ch[i] & 0x3F);
    return cp;
}

}  // namespace

std::vector<std::string_view> utf8_characters(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        // A byte that starts no valid sequence becomes a piece of its own. The loop therefore
        // always advances, and the pieces joined give back the text byte for byte.
        const size_t len = std::max<size_t>(utf8_length(text), 1);
        out.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

// ASCII letters are lowered directly, whatever the locale. A multi-byte character goes through
// towlower of the C library's current locale and back to UTF-8. A stray byte of 0x80 or above is a
// one-byte piece and is copied unchanged.
std::string lower_case(std::string_view text) {
    std::string out;
    for (std::string_view ch : utf8_characters(text)) {
        if (ch.size() == 1) {
            const char c = ch[0];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (utf8_length(ch) == ch.size()) {
            qvUtf8::append(out, static_cast<char32_t>(
                                    std::towlower(static_cast<std::wint_t>(decode_one(ch)))));
        } else {
            out += ch;
        }
    }
    return out;
}

std::string remove_all(std::string text, std::string_view what) {
    // An empty what would be found at every position and the loop would never end, so the text is
    // returned unchanged.
    if (what.empty()) return text;
    // The search resumes where the match was erased and never rescans what lies before it:
    // removing "ab" from "aabb" leaves "ab", because the occurrence formed by the join starts
    // before that point.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
    return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------

local_timestamp local_now() { return detail::local_from_sys(clock_now()); }

// Throws std::invalid_argument naming the fields when timestamp_of rejects them; the detail
// functions signal the same thing with an empty optional.
local_timestamp make_local_timestamp(int year, int month, int day, int hour, int minute, int second,
                                     int microsecond) {
    auto ts = detail::timestamp_of({year, month, day, hour, minute, second, microsecond});
    if (!ts)
        throw std::invalid_argument(
            qvLog2::format("no such local timestamp: %s-%s-%s %s:%s:%s.%s",
                           {year, month, day, hour, minute, second, microsecond}));
    return *ts;
}

// Absent when mktime cannot represent the time or the instant falls outside system_clock's range.
std::optional<std::chrono::system_clock::time_point> local_to_system(local_timestamp ts) {
    return detail::sys_from_local(ts);
}

// The six fraction digits are always written, even when zero: 2009-07-21 14:30:00.000000.
std::string local_timestamp_text(local_timestamp ts) {
    const detail::local_fields f = detail::fields_of(ts);
    return qvLog2::format("%04d-%02d-%02d %02d:%02d:%02d.%06d",
                          {f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond});
}

}  // namespace qvDateTime
