// Time zones and zoned timestamps.
#include <time.h>

#include <cstdio>
#include <stdexcept>

#include "qvDateTime.h"
#include "qvDateTime_calendar.h"

namespace qvDateTime {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Both bounds are inclusive; a failure reads like "month must be in 1..12, not 13".
void check_range(const char* what, int value, int low, int high) {
    if (value < low || value > high)
        throw std::invalid_argument(std::string(what) + " must be in " + std::to_string(low) +
                                    ".." + std::to_string(high) + ", not " + std::to_string(value));
}

// Rounds toward minus infinity when the signs differ and the division is inexact: -1 by
// kMicrosPerDay gives -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// mktime() on the wall-clock fields: the C library decides standard or DST time.
struct tm local_rules_at(const cZonedTimestamp& wall) {
    // With tm_isdst at -1 mktime() decides between standard and DST time for these wall fields and
    // fills tm_gmtoff and tm_zone.
    struct tm tm {};
    tm.tm_year = wall.year() - 1900;
    tm.tm_mon = wall.month() - 1;
    tm.tm_mday = wall.day();
    tm.tm_hour = wall.hour();
    tm.tm_min = wall.minute();
    tm.tm_sec = wall.second();
    tm.tm_isdst = -1;
    ::tzset();
    // A result of -1 is also a valid time, one second before the epoch, so the still negative
    // tm_isdst is what marks failure; ::timezone counts seconds west, hence the negation below.
    if (::mktime(&tm) == static_cast<time_t>(-1) && tm.tm_isdst < 0) {
        // not representable: fall back to standard time
        tm.tm_isdst = 0;
        tm.tm_gmtoff = -::timezone;
        tm.tm_zone = ::tzname[0];
    }
    return tm;
}

}  // namespace

// ---------------------------------------------------------------------------

cFixedOffsetTimezone::cFixedOffsetTimezone(int offset_minutes, std::string name)
    : offset_minutes_(offset_minutes), name_(std::move(name)) {}

// Every timestamp gets the same offset and no DST part.
duration cFixedOffsetTimezone::utcoffset(const cZonedTimestamp&) const {
    return std::chrono::minutes(offset_minutes_);
}
duration cFixedOffsetTimezone::dst(const cZonedTimestamp&) const { return duration::zero(); }
std::string cFixedOffsetTimezone::tzname(const cZonedTimestamp&) const { return name_; }
std::string cFixedOffsetTimezone::repr() const {
    return "<cFixedOffsetTimezone: " + name_ + " (" + std::to_string(offset_minutes_) +
           " minutes east of UTC)>";
}

// Each call runs mktime() on the wall fields, so the offset follows the local rules at that date.
duration cLocalTimezone::utcoffset(const cZonedTimestamp& wall) const {
    return std::chrono::seconds(local_rules_at(wall).tm_gmtoff);
}
duration cLocalTimezone::dst(const cZonedTimestamp& wall) const {
    struct tm tm = local_rules_at(wall);
    if (tm.tm_isdst <= 0) return duration::zero();
    // For example, gmtoff 7200 and ::timezone -3600 give 3600 seconds of DST.
    return std::chrono::seconds(tm.tm_gmtoff + ::timezone);  // gmtoff minus standard offset
}
std::string cLocalTimezone::tzname(const cZonedTimestamp& wall) const {
    struct tm tm = local_rules_at(wall);
    return tm.tm_zone ? tm.tm_zone : "";
}
std::string cLocalTimezone::repr() const { return "<cLocalTimezone>"; }

// ---------------------------------------------------------------------------

cZonedTimestamp::cZonedTimestamp(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond, TimezonePtr tz)
    : year_(year),
      month_(month),
      day_(day),
      hour_(hour),
      minute_(minute),
      second_(second),
      microsecond_(microsecond),
      tz_(std::move(tz)) {
    // The day's upper bound comes from days_in_month, so day 29 of month 2 depends on the year;
    // any failure throws std::invalid_argument.
    check_range("year", year, 1, 9999);
    check_range("month", month, 1, 12);
    check_range("day", day, 1, detail::days_in_month(year, month));
    check_range("hour", hour, 0, 23);
    check_range("minute", minute, 0, 59);
    check_range("second", second, 0, 59);
    check_range("microsecond", microsecond, 0, 999'999);
    if (!tz_) throw std::invalid_argument("a zoned timestamp needs a time zone");
}

// Microseconds of the wall fields since 1970-01-01 00:00, ignoring the zone: 1970-01-02 00:00:01
// gives 86,401,000,000.
std::int64_t cZonedTimestamp::wall_microseconds() const {
    using namespace std::chrono;
    const sys_days date{year_month_day{std::chrono::year{year_},
                                       std::chrono::month{static_cast<unsigned>(month_)},
                                       std::chrono::day{static_cast<unsigned>(day_)}}};
    const std::int64_t days_since_epoch = date.time_since_epoch().count();
    return days_since_epoch * kMicrosPerDay +
           ((hour_ * 60 + minute_) * 60 + second_) * kMicrosPerSecond + microsecond_;
}

cZonedTimestamp cZonedTimestamp::from_wall_microseconds(std::int64_t wall, TimezonePtr tz) {
    using namespace std::chrono;
    // floor_div keeps rest in 0..kMicrosPerDay-1 also before 1970: wall -1 gives 1969-12-31
    // 23:59:59.999999.
    const std::int64_t days_since_epoch = floor_div(wall, kMicrosPerDay);
    std::int64_t rest = wall - days_since_epoch * kMicrosPerDay;
    const year_month_day date{sys_days{days{days_since_epoch}}};
    const int micro = static_cast<int>(rest % kMicrosPerSecond);
    rest /= kMicrosPerSecond;
    // A year outside 1..9999 makes the constructor throw.
    return cZonedTimestamp(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                           static_cast<int>(unsigned(date.day())), static_cast<int>(rest / 3600),
                           static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), micro,
                           std::move(tz));
}

// Wall time minus the zone's offset at that wall time.
std::int64_t cZonedTimestamp::utc_microseconds() const {
    return wall_microseconds() - utcoffset().count();
}

int cZonedTimestamp::isoweekday() const {
    using namespace std::chrono;
    const weekday wd{sys_days{year_month_day{std::chrono::year{year_},
                                             std::chrono::month{static_cast<unsigned>(month_)},
                                             std::chrono::day{static_cast<unsigned>(day_)}}}};
    // iso_encoding numbers Monday 1 through Sunday 7.
    return static_cast<int>(wd.iso_encoding());
}

// Fields not given keep their value; the result is checked again, so 31 January with month 2
// throws.
cZonedTimestamp cZonedTimestamp::replace(const Fields& f) const {
    return cZonedTimestamp(f.year.value_or(year_), f.month.value_or(month_), f.day.value_or(day_),
                           f.hour.value_or(hour_), f.minute.value_or(minute_),
                           f.second.value_or(second_), f.microsecond.value_or(microsecond_), tz_);
}

// Microseconds appear only when nonzero, and the offset's seconds only when nonzero: an offset of
// -12600 seconds gives "-03:30".
std::string cZonedTimestamp::str() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year_, month_, day_, hour_,
                  minute_, second_);
    std::string out = buf;
    if (microsecond_ != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", microsecond_);
        out += buf;
    }
    const long long offset = std::chrono::duration_cast<std::chrono::seconds>(utcoffset()).count();
    const long long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    out += buf;
    if (magnitude % 60 != 0) {
        std::snprintf(buf, sizeof buf, ":%02lld", magnitude % 60);
        out += buf;
    }
    return out;
}

cZonedTimestamp cZonedTimestamp::operator+(duration d) const {
    // The duration is added to the wall time, not to UTC, so across a DST change of a
    // cLocalTimezone the UTC difference can differ from d.
    return from_wall_microseconds(wall_microseconds() + d.count(), tz_);
}

duration operator-(const cZonedTimestamp& a, const cZonedTimestamp& b) {
    return duration(a.utc_microseconds() - b.utc_microseconds());
}

// Equality and ordering compare UTC microseconds, so the same instant in two zones compares equal.
bool operator==(const cZonedTimestamp& a, const cZonedTimestamp& b) {
    return a.utc_microseconds() == b.utc_microseconds();
}

std::strong_ordering operator<=>(const cZonedTimestamp& a, const cZonedTimestamp& b) {
    return a.utc_microseconds() <=> b.utc_microseconds();
}

}  // namespace qvDateTime
