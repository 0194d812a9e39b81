// The limits on fetching scripts by URL and on the includes of a run, as the
// configuration sets them.
#pragma once

#include <optional>
#include <string>

#include "qvPsql.h"

namespace bootstrap_qv_db_system {

// The [installation] options that set the limits, as read (absent: unset).
struct UrlLimitOptions {
    std::optional<std::string> connect_timeout = std::nullopt;  // url connect timeout, seconds
    std::optional<std::string> low_speed_limit =
        std::nullopt;  // url low speed limit, bytes per second
    std::optional<std::string> low_speed_time = std::nullopt;  // url low speed time, seconds
    std::optional<std::string> max_redirects = std::nullopt;   // url max redirects
    std::optional<std::string> max_size = std::nullopt;        // url max size, bytes
    std::optional<std::string> max_time = std::nullopt;        // url max time, seconds
    std::optional<std::string> ca_file = std::nullopt;         // url ca file
};

// Sets limits from the options; an unset option keeps its value. Answers the
// console message for the first value that is not a number in range, and then
// leaves limits unchanged.
std::optional<std::string> apply_url_limit_options(const UrlLimitOptions& options,
                                                   qvPsql::UrlLimits& limits);

// Reads the options from [installation] and sets the runner's limits (also
// "max includes", the includes one run may make); logs the limits in effect.
// Answers the console message of a bad value.
std::optional<std::string> configure_url_limits();

}  // namespace bootstrap_qv_db_system
