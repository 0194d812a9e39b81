// Local time-zone facts, found once per process from the C library.
#include <gnu/libc-version.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qvDateTime.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvText.h"

namespace qvDateTime {

// Filled by init() from the C library; each stays empty until init() has run.
std::optional<bool> dst_locally_in_use;
std::optional<bool> dst_currently_in_effect;
std::optional<long> current_local_utc_offset_in_seconds;
std::optional<std::chrono::seconds> current_local_timezone_interval;
std::optional<std::string> current_local_iso_numeric_timezone_string;
std::optional<std::string> current_local_timezone_name;
std::optional<std::string> local_standard_timezone_name;
std::optional<std::string> local_dst_timezone_name;
// Null until init() has run; timestamp_now_here() throws while it is.
std::shared_ptr<const cFixedOffsetTimezone> qvCurrentLocalTimezone;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.datetime"); }

// Bytes from the system in the locale's encoding, as UTF-8; bytes that do not
// decode become U+FFFD (an encoding iconv does not know: as ASCII).
std::string decode_system_bytes(std::string_view bytes) {
    try {
        return qvText::convert(bytes, qvI18N::get_encoding(), "UTF-8", qvText::OnBad::Replace);
    } catch (const qvText::UnknownEncoding&) {
        return qvText::convert(bytes, "ASCII", "UTF-8", qvText::OnBad::Replace);
    }
}

std::string describe_tm(const struct tm& tm) {
    // snprintf cuts the text at the buffer's size; year, month and day of year are shown counted
    // from 1.
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "tm(year=%d, mon=%d, mday=%d, hour=%d, min=%d, sec=%d, wday=%d, yday=%d, "
                  "isdst=%d, gmtoff=%ld, zone=%s)",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_wday, tm.tm_yday + 1, tm.tm_isdst, tm.tm_gmtoff,
                  tm.tm_zone ? tm.tm_zone : "");
    return buf;
}

// The C library's view of the zone. glibc keeps no DST offset of its own
// (no altzone): it is read from a broken-down time of this year that has DST.
struct SystemZone {
    bool daylight = false;
    long standard_west = 0;  // seconds west of UTC
    long dst_west = 0;       // seconds west of UTC
    std::string standard_name;
    std::string dst_name;
};

// The current time's tm gives one of the two offsets; samples 30 days apart over the next year
// look for the other and stop once both are known. In summer with gmtoff 7200 and DST, a winter
// sample with gmtoff 3600 gives standard_west -3600 and dst_west -7200. Without a DST sample the
// DST offset equals the standard one; without a standard sample it comes from ::timezone.
SystemZone read_system_zone(const struct tm& now_local, time_t now) {
    SystemZone z;
    z.daylight = ::daylight != 0;
    z.standard_name = ::tzname[0] ? ::tzname[0] : "";
    z.dst_name = ::tzname[1] ? ::tzname[1] : "";
    std::optional<long> standard_east, dst_east;
    if (now_local.tm_isdst > 0)
        dst_east = now_local.tm_gmtoff;
    else
        standard_east = now_local.tm_gmtoff;
    // one sample per month over the coming year
    for (int month = 1; month <= 12 && !(standard_east && dst_east); ++month) {
        const time_t sample = now + static_cast<time_t>(month) * 30 * 86400;
        struct tm tm {};
        // A sample the C library cannot convert is skipped and the next month is tried.
        if (!::localtime_r(&sample, &tm)) continue;
        if (tm.tm_isdst > 0 && !dst_east) dst_east = tm.tm_gmtoff;
        if (tm.tm_isdst == 0 && !standard_east) standard_east = tm.tm_gmtoff;
    }
    z.standard_west = standard_east ? -*standard_east : ::timezone;
    z.dst_west = dst_east ? -*dst_east : z.standard_west;
    return z;
}

void log_facility_version_once() {
    // The flag keeps the version line to one per process however often init() runs.
    static bool done = false;
    if (done) return;
    done = true;
    log().info("date/time facility: C library (glibc %s) time zone functions and C++ <chrono>",
               ::gnu_get_libc_version());
}

const char* python_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// The sign is written only for negative offsets and the hours have no upper bound: -12600 seconds
// give "-03:30:00", 19800 give "05:30:00".
std::string format_utc_offset(std::chrono::seconds offset) {
    long long s = offset.count();
    const bool west = s < 0;
    if (west) s = -s;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", west ? "-" : "", s / 3600, s / 60 % 60,
                  s % 60);
    return buf;
}

std::string current_local_timezone_repr() {
    if (!qvCurrentLocalTimezone) return "qvCurrentLocalTimezone not initialized";
    return qvCurrentLocalTimezone->repr();
}

// tzset() must come before the reads below, since ::tzname, ::timezone and ::daylight reflect TZ
// only after it.
void init() {
    auto& lg = log();
    log_facility_version_once();
    ::tzset();

    // 1. what the system says
    const auto now_chrono = clock_now();
    const time_t now = std::chrono::system_clock::to_time_t(now_chrono);
    struct tm local {
    }, utc{};
    ::localtime_r(&now, &local);
    ::gmtime_r(&now, &utc);
    char utc_buf[64], ctime_buf[64];
    std::strftime(utc_buf, sizeof utc_buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::strftime(ctime_buf, sizeof ctime_buf, "%a %b %d %H:%M:%S %Y", &local);
    lg.debug("current time (date/time facility): %s", utc_buf);
    lg.debug("current time (system clock, local): %s", ctime_buf);
    lg.debug("current local time (broken down): %s", describe_tm(local));
    lg.debug("current UTC time (broken down): %s", describe_tm(utc));
    const char* tz_env = std::getenv("TZ");
    if (tz_env)
        lg.debug("$TZ: [%s]", decode_system_bytes(tz_env));
    else
        lg.debug("$TZ not defined");
    const SystemZone zone = read_system_zone(local, now);
    lg.debug(
        "C library: daylight flag [%s], standard offset [%s], DST offset [%s] (seconds west "
        "of UTC)",
        zone.daylight ? 1 : 0, zone.standard_west, zone.dst_west);
    lg.debug("C library: zone names (standard, DST): [%s], [%s]",
             decode_system_bytes(zone.standard_name), decode_system_bytes(zone.dst_name));
    lg.debug("date/time facility: offset from GMT [%s] seconds", local.tm_gmtoff);

    // 2. zone names
    local_standard_timezone_name = decode_system_bytes(zone.standard_name);
    local_dst_timezone_name = decode_system_bytes(zone.dst_name);

    // 3. + 4. DST flags
    dst_locally_in_use = zone.daylight;
    // A negative tm_isdst, meaning unknown, counts as no DST.
    dst_currently_in_effect = local.tm_isdst > 0;
    lg.debug("DST currently in effect: [%s]", python_bool(*dst_currently_in_effect));
    if (*dst_currently_in_effect && !*dst_locally_in_use)
        lg.error("system inconsistency: DST not in use - but DST currently in effect ?");

    // 5. the offset, east positive
    if (*dst_currently_in_effect) {
        // The C library's offsets are seconds west; they are negated here to store east as
        // positive.
        current_local_utc_offset_in_seconds = -zone.dst_west;
        lg.debug(
            "DST currently%sin effect: using UTC offset of [%s] seconds instead of [%s] "
            "seconds",
            " ", -zone.dst_west, -zone.standard_west);
    } else {
        current_local_utc_offset_in_seconds = -zone.standard_west;
        lg.debug(
            "DST currently%sin effect: using UTC offset of [%s] seconds instead of [%s] "
            "seconds",
            " not ", -zone.standard_west, -zone.dst_west);
    }

    // 6.
    if (*current_local_utc_offset_in_seconds > 0)
        lg.debug("UTC offset is positive, assuming EAST of Greenwich (clock is \"ahead\")");
    else if (*current_local_utc_offset_in_seconds < 0)
        lg.debug("UTC offset is negative, assuming WEST of Greenwich (clock is \"behind\")");
    else
        lg.debug("UTC offset is ZERO, assuming Greenwich Time");

    // 7. the offset as the facility computes it, and its text form
    current_local_timezone_interval = std::chrono::seconds(local.tm_gmtoff);
    lg.debug("current local timezone interval: [%s]",
             format_utc_offset(*current_local_timezone_interval));
    std::string numeric = format_utc_offset(*current_local_timezone_interval);
    for (char& c : numeric)
        if (c == ',') c = '.';
    current_local_iso_numeric_timezone_string = numeric;

    // 8.
    if (tz_env)
        current_local_timezone_name = decode_system_bytes(tz_env);
    else if (*dst_currently_in_effect)
        current_local_timezone_name = *local_dst_timezone_name;
    else
        current_local_timezone_name = *local_standard_timezone_name;

    // 9. whole minutes, rounded down
    const long offset = *current_local_utc_offset_in_seconds;
    // Minutes are rounded toward minus infinity: -12601 seconds give -(12601 + 59) / 60 = -211,
    // while 12601 give 210.
    const long minutes = offset >= 0 ? offset / 60 : -((-offset + 59) / 60);
    // The zone keeps this one offset; a later DST change shows only after init() runs again.
    qvCurrentLocalTimezone = std::make_shared<const cFixedOffsetTimezone>(
        static_cast<int>(minutes), *current_local_iso_numeric_timezone_string);
}

cZonedTimestamp timestamp_now_here() {
    // The local copy keeps the zone alive for this call even if init() replaces the global.
    const auto zone = qvCurrentLocalTimezone;
    if (!zone) throw qvExceptions::Error(current_local_timezone_repr());
    const std::int64_t now_utc =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_now().time_since_epoch())
            .count();
    // Wall time is UTC plus the zone's offset: 330 minutes add 19,800,000,000 microseconds.
    const std::int64_t offset = std::int64_t{zone->offset_minutes()} * 60 * 1'000'000;
    return cZonedTimestamp::from_wall_microseconds(now_utc + offset, zone);
}

}  // namespace qvDateTime
