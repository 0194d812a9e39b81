// Date and time: local time-zone facts, time zones, zoned timestamps, the
// accuracy scale and calendar constants. Free of any GUI toolkit.
//
// UTC offsets are counted EAST of Greenwich throughout: a zone ahead of UTC has a
// positive offset. The C library counts seconds west; every value taken from it
// is negated.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvDateTime {

// A signed span of time.
using duration = std::chrono::microseconds;

// A duration as days (any sign), seconds (0 to 86399) and microseconds (0 to
// 999999): -1 hour is -1 day and 82800 seconds.
struct duration_parts {
    std::int64_t days;
    int seconds;
    int microseconds;
};
duration_parts split_duration(duration d);

// ---------------------------------------------------------------------------
// The clock. Every "now" of the module (timestamp_now_here, the fuzzy timestamp
// parsers, the default end of an apparent age) reads this one clock, so that
// tests and reproducible runs can fix it.

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Installs a clock and gives the previous one; an empty function stands for the
// system clock. Not thread-safe: set it before the clock is read.
Clock set_clock(Clock clock);
std::chrono::system_clock::time_point clock_now();

class cZonedTimestamp;

// ---------------------------------------------------------------------------
// Time zones. Each answers, for a wall-clock timestamp, its UTC offset (east
// positive), the DST adjustment in force and the zone's name. The zone of the
// timestamp handed in is ignored: only its wall-clock fields count.

class cTimezone {
  public:
    virtual ~cTimezone() = default;
    virtual duration utcoffset(const cZonedTimestamp& wall) const = 0;
    virtual duration dst(const cZonedTimestamp& wall) const = 0;
    virtual std::string tzname(const cZonedTimestamp& wall) const = 0;
    // diagnostic form
    virtual std::string repr() const = 0;
};

// A constant offset from UTC, in minutes east, with a name; no DST.
class cFixedOffsetTimezone final : public cTimezone {
  public:
    cFixedOffsetTimezone(int offset_minutes, std::string name);
    int offset_minutes() const { return offset_minutes_; }
    duration utcoffset(const cZonedTimestamp&) const override;
    duration dst(const cZonedTimestamp&) const override;
    std::string tzname(const cZonedTimestamp&) const override;
    std::string repr() const override;

  private:
    int offset_minutes_;
    std::string name_;
};

// The system's own rules (TZ / the C library), evaluated for each wall-clock time.
// A wall-clock time that the system skips or repeats at a DST change gets
// whichever offset the C library's mktime chooses.
class cLocalTimezone final : public cTimezone {
  public:
    duration utcoffset(const cZonedTimestamp& wall) const override;
    duration dst(const cZonedTimestamp& wall) const override;
    std::string tzname(const cZonedTimestamp& wall) const override;
    std::string repr() const override;
};

using TimezonePtr = std::shared_ptr<const cTimezone>;

// ---------------------------------------------------------------------------
// A zoned timestamp: proleptic Gregorian date (years 1 to 9999), time of day with
// microseconds, and a time zone. Timestamps compare and subtract by the UTC
// instant they denote; adding a duration moves the wall clock and keeps the zone.

class cZonedTimestamp {
  public:
    // Fields out of range (month 13, 29 February 2001, hour 24, ...) and a null
    // zone fail with std::invalid_argument.
    cZonedTimestamp(int year, int month, int day, int hour, int minute, int second, int microsecond,
                    TimezonePtr tz);

    int year() const { return year_; }
    int month() const { return month_; }  // 1 to 12
    int day() const { return day_; }
    int hour() const { return hour_; }
    int minute() const { return minute_; }
    int second() const { return second_; }
    int microsecond() const { return microsecond_; }
    const TimezonePtr& tzinfo() const { return tz_; }

    duration utcoffset() const { return tz_->utcoffset(*this); }
    duration dst() const { return tz_->dst(*this); }
    std::string tzname() const { return tz_->tzname(*this); }
    // 1 Monday ... 7 Sunday
    int isoweekday() const;

    // The UTC instant, as microseconds since 1970-01-01 00:00 UTC.
    std::int64_t utc_microseconds() const;

    // A copy with the given fields changed; validated like the constructor.
    struct Fields {
        std::optional<int> year{}, month{}, day{}, hour{}, minute{}, second{}, microsecond{};
    };
    cZonedTimestamp replace(const Fields& f) const;

    // "2009-03-15 14:22:05+05:30", with ".ffffff" after the seconds when they
    // have a fraction and the offset as the zone gives it (seconds when not whole minutes).
    std::string str() const;

    cZonedTimestamp operator+(duration d) const;
    cZonedTimestamp operator-(duration d) const { return *this + (-d); }
    friend duration operator-(const cZonedTimestamp& a, const cZonedTimestamp& b);
    friend bool operator==(const cZonedTimestamp& a, const cZonedTimestamp& b);
    friend std::strong_ordering operator<=>(const cZonedTimestamp& a, const cZonedTimestamp& b);

    // Wall-clock fields as microseconds since 1970-01-01 00:00 of the same wall clock.
    std::int64_t wall_microseconds() const;
    static cZonedTimestamp from_wall_microseconds(std::int64_t wall, TimezonePtr tz);

  private:
    int year_, month_, day_, hour_, minute_, second_, microsecond_;
    TimezonePtr tz_;
};

// ---------------------------------------------------------------------------
// Accuracy scale: down to which unit a timestamp is known; larger is finer.

inline constexpr int acc_years = 1;
inline constexpr int acc_months = 2;
inline constexpr int acc_weeks = 3;
inline constexpr int acc_days = 4;
inline constexpr int acc_hours = 5;
inline constexpr int acc_minutes = 6;
inline constexpr int acc_seconds = 7;
inline constexpr int acc_subseconds = 8;

inline const std::map<int, std::string_view> _accuracy_strings = {
    {acc_years, "years"},     {acc_months, "months"},         {acc_weeks, "weeks"},
    {acc_days, "days"},       {acc_hours, "hours"},           {acc_minutes, "minutes"},
    {acc_seconds, "seconds"}, {acc_subseconds, "subseconds"},
};

// Calendar constants; they ignore leap years.
// gregorian_month_length[m] for month m = 1..12 (index 0 is unused).
inline constexpr std::array<int, 13> gregorian_month_length = {0,  31, 28, 31, 30, 31, 30,
                                                               31, 31, 30, 31, 30, 31};
inline constexpr int avg_days_per_gregorian_year = 365;
inline constexpr int avg_days_per_gregorian_month = 30;
inline constexpr int avg_seconds_per_day = 86400;
inline constexpr int days_per_week = 7;

// ---------------------------------------------------------------------------
// Local time-zone facts, process-wide. All absent until init() has run; written
// only by init(), read afterwards.

extern std::optional<bool> dst_locally_in_use;
extern std::optional<bool> dst_currently_in_effect;
extern std::optional<long> current_local_utc_offset_in_seconds;
extern std::optional<std::chrono::seconds> current_local_timezone_interval;
// "05:30:00" east, "-03:30:00" west: readable by PostgreSQL as an interval
// "hour to minute"; never contains a comma.
extern std::optional<std::string> current_local_iso_numeric_timezone_string;
extern std::optional<std::string> current_local_timezone_name;
extern std::optional<std::string> local_standard_timezone_name;
extern std::optional<std::string> local_dst_timezone_name;
// The local zone as a fixed offset (whole minutes, named by the numeric text);
// null until init().
extern std::shared_ptr<const cFixedOffsetTimezone> qvCurrentLocalTimezone;

// Diagnostic form of qvCurrentLocalTimezone: the marker text before init().
std::string current_local_timezone_repr();

// Determines the facts above from the C library (TZ included) at the clock's
// current time and replaces what they held. The facts stay frozen until the
// next call, even across a DST change.
void init();

// The clock's current time in qvCurrentLocalTimezone. Before init() it fails
// with qvExceptions::Error.
cZonedTimestamp timestamp_now_here();

// The text form of a signed offset: "[-]HH:MM:SS" (the sign only west of Greenwich).
std::string format_utc_offset(std::chrono::seconds offset);

}  // namespace qvDateTime
