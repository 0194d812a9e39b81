// The fuzzy timestamp: a local timestamp and its accuracy.
#include "qvDateTime_fuzzy.h"

#include <cstdio>
#include <stdexcept>

#include "qvDateTime_calendar.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.datetime"); }

// Returns the value unchanged so that it can sit in the member initializer list; an accuracy
// outside acc_years..acc_subseconds throws before the object exists.
int checked_accuracy(int accuracy) {
    if (accuracy < acc_years || accuracy > acc_subseconds)
        throw std::invalid_argument(
            qvLog2::format("cFuzzyTimestamp: accuracy must be between %s and %s, not [%s]",
                           {acc_years, acc_subseconds, accuracy}));
    return accuracy;
}

// Copies the wall-clock fields as the zoned timestamp shows them in its own zone, with no
// conversion to the local rules; the microseconds are not passed, so they become zero.
local_timestamp wall_clock_of(const cZonedTimestamp& ts) {
    return make_local_timestamp(ts.year(), ts.month(), ts.day(), ts.hour(), ts.minute(),
                                ts.second());
}

}  // namespace

// All three parameters are ignored: the timestamp is taken from the clock, accuracy is forced to
// acc_subseconds, and modifier stays default-constructed.
cFuzzyTimestamp::cFuzzyTimestamp(std::nullopt_t, int, std::string)
    : timestamp(local_now()), accuracy(acc_subseconds) {}

cFuzzyTimestamp::cFuzzyTimestamp(local_timestamp timestamp_, int accuracy_, std::string modifier_)
    : timestamp(timestamp_),
      accuracy(checked_accuracy(accuracy_)),
      modifier(std::move(modifier_)) {}

cFuzzyTimestamp::cFuzzyTimestamp(const cZonedTimestamp& timestamp_, int accuracy_,
                                 std::string modifier_)
    : cFuzzyTimestamp(wall_clock_of(timestamp_), accuracy_, std::move(modifier_)) {}

// The accuracy picks one fixed pattern. The hour case uses a 12-hour clock, so 15:04 gives
// "2009-07-21 03PM".
std::string cFuzzyTimestamp::format_accurately() const {
    switch (accuracy) {
        case acc_years:
            return std::to_string(detail::fields_of(timestamp).year);
        case acc_months:
            return detail::format_local(timestamp, "%m/%Y");
        case acc_weeks:
            // nothing names a week better than its ISO number
            return detail::format_local(timestamp, "%G-W%V");
        case acc_days:
            return detail::format_local(timestamp, "%Y-%m-%d");
        case acc_hours:
            return detail::format_local(timestamp, "%Y-%m-%d %I%p");
        case acc_minutes:
            return detail::format_local(timestamp, "%Y-%m-%d %H:%M");
        case acc_seconds:
            return detail::format_local(timestamp, "%Y-%m-%d %H:%M:%S");
        case acc_subseconds:
            return local_timestamp_text(timestamp);
    }
    // Reached only when the public accuracy field was assigned a value outside the scale after
    // construction, since every case of the switch returns.
    throw std::invalid_argument(
        qvLog2::format("cFuzzyTimestamp.format_accurately(): invalid accuracy [%s]", {accuracy}));
}

std::string cFuzzyTimestamp::repr() const {
    // A missing name is shown as "?" rather than failing, so repr works even for an accuracy
    // outside the scale.
    const auto name = _accuracy_strings.find(accuracy);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return qvLog2::format(
        "<[%s]: timestamp [%s], accuracy [%s] (%s), modifier [%s] at %s>",
        {"cFuzzyTimestamp", local_timestamp_text(timestamp), accuracy,
         name == _accuracy_strings.end() ? "?" : name->second, modifier, address});
}

std::string cFuzzyTimestamp::strftime(const std::string& format_string) const {
    // Only acc_seconds honours the caller's pattern. Every other accuracy, acc_subseconds
    // included, ignores format_string.
    if (accuracy == acc_seconds) return detail::format_local(timestamp, format_string);
    return format_accurately();
}

cZonedTimestamp cFuzzyTimestamp::get_zoned_timestamp() const {
    // Tries the local rules at the timestamp's own date, then at the current time, then a zero
    // offset named "UTC". The offset is then turned from seconds into whole minutes, rounding
    // toward minus infinity: 3690 gives 61, and -3690 gives -((3690+59)/60) = -62.
    auto rules = detail::local_rules_at(timestamp);
    if (!rules) {
        rules = detail::local_rules_at(local_now());
        log().debug("no local offset from GMT for [%s], using the current one [%s]",
                    local_timestamp_text(timestamp), rules ? rules->gmtoff : 0);
        if (!rules) rules = detail::local_rules{0, "UTC"};
    }
    // whole minutes, rounded down
    const long minutes = rules->gmtoff >= 0 ? rules->gmtoff / 60 : -((-rules->gmtoff + 59) / 60);
    // The fields include the microseconds, so the zoned result keeps the timestamp's full
    // precision.
    const detail::local_fields f = detail::fields_of(timestamp);
    return cZonedTimestamp(
        f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond,
        std::make_shared<const cFixedOffsetTimezone>(static_cast<int>(minutes), rules->zone));
}

}  // namespace qvDateTime
