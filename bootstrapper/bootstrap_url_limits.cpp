/*
 * Reads the [installation] options that bound fetching scripts by URL, and the one that bounds
 * includes, and sets them in the runner's settings. Each value arrives as text and must be an
 * integer in its option's range. A bad value is logged and returned as the console message, and
 * nothing is changed then. Values are checked first and written afterwards, so either every value
 * takes effect or none does. The limits then in effect are logged, including those the
 * configuration left at their defaults.
 */
#include "bootstrap_url_limits.h"

#include <limits>

#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvText.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

}  // namespace

std::optional<std::string> apply_url_limit_options(const UrlLimitOptions& options,
                                                   qvPsql::UrlLimits& limits) {
    // Every value is written to this copy, and the copy is assigned back only after all of them
    // passed, so a bad value leaves the caller's limits as they were.
    qvPsql::UrlLimits set = limits;
    // a day is more than any fetch of a script may wait
    constexpr long kDay = 24 * 60 * 60;
    // Each row ties an option's text to the field of the copy it sets and to its range. Redirects
    // may be 0, and every other count needs at least 1.
    const struct {
        const char* option;
        const std::optional<std::string>& value;
        long& target;
        long lowest, highest;
    } counts[] = {
        {"url connect timeout", options.connect_timeout, set.connect_timeout_seconds, 1, kDay},
        {"url low speed limit", options.low_speed_limit, set.low_speed_bytes, 1,
         std::numeric_limits<long>::max()},
        {"url low speed time", options.low_speed_time, set.low_speed_seconds, 1, kDay},
        {"url max redirects", options.max_redirects, set.max_redirects, 0, 100},
        {"url max time", options.max_time, set.total_timeout_seconds, 1, kDay},
    };
    for (const auto& count : counts) {
        if (!count.value) continue;
        // number_in refuses text that is not an integer and values outside the range: "86401" for
        // url max time is one more than kDay and gives the message. The cast cannot overflow
        // because every highest fits a long.
        auto value = number_in(*count.value, count.lowest, count.highest);
        if (!value) return invalid_installation_value(count.option, *count.value);
        count.target = static_cast<long>(*value);
    }
    // Handled apart from the table because its field is a size_t and its range reaches the largest
    // long long.
    if (options.max_size) {
        auto value = number_in(*options.max_size, 1, std::numeric_limits<long long>::max());
        if (!value) return invalid_installation_value("url max size", *options.max_size);
        set.max_bytes = static_cast<std::size_t>(*value);
    }
    // Taken as written without a check; an empty text logs as the system's authorities.
    if (options.ca_file) set.ca_file = *options.ca_file;
    limits = set;
    return std::nullopt;
}

std::optional<std::string> configure_url_limits() {
    const UrlLimitOptions options{
        .connect_timeout = cfg_get_text("installation", "url connect timeout"),
        .low_speed_limit = cfg_get_text("installation", "url low speed limit"),
        .low_speed_time = cfg_get_text("installation", "url low speed time"),
        .max_redirects = cfg_get_text("installation", "url max redirects"),
        .max_size = cfg_get_text("installation", "url max size"),
        .max_time = cfg_get_text("installation", "url max time"),
        .ca_file = cfg_get_text("installation", "url ca file"),
    };
    std::optional<long long> max_includes;
    // Checked before the URL options, but stored only after they are accepted, so a bad URL value
    // leaves max includes unchanged too.
    if (auto text = cfg_get_text("installation", "max includes")) {
        max_includes = number_in(*text, 1, 1000000);
        if (!max_includes) {
            const std::string problem = invalid_installation_value("max includes", *text);
            log().error("%s", problem);
            return problem;
        }
    }
    // Applies straight to the runner's settings; on a bad value they keep what they held.
    if (auto problem = apply_url_limit_options(options, qvPsql::settings().url_limits)) {
        log().error("%s", *problem);
        return problem;
    }
    if (max_includes) qvPsql::settings().max_includes = static_cast<std::size_t>(*max_includes);
    const qvPsql::UrlLimits& limits = qvPsql::settings().url_limits;
    // Reads back from the settings, so the log shows what is in effect and not only what the file
    // set.
    log().info(
        "URL sources: connect within %d s, at least %d bytes/s over %d s, at most %d redirects "
        "and %d bytes, done within %d s, certificates checked against [%s]; at most %d includes",
        limits.connect_timeout_seconds, limits.low_speed_bytes, limits.low_speed_seconds,
        limits.max_redirects, static_cast<long long>(limits.max_bytes),
        limits.total_timeout_seconds,
        limits.ca_file.empty() ? std::string("the system's authorities") : limits.ca_file,
        qvPsql::settings().max_includes);
    return std::nullopt;
}

}  // namespace bootstrap_qv_db_system
