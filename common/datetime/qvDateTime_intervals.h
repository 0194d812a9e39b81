// Intervals and apparent ages: short texts for durations, durations from short
// typed texts, and the age between two timestamps as a person states it.
//
// Unit letters come from the translation function (keys such as
// "interval_format_tag::years::y", "y::year_abbreviation", "yYaA_keys_year");
// the formatting operations expect non-negative values and do not check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvDateTime.h"

namespace qvDateTime {

// "12y 1m 2w 3d 4/24 5/60 6/60", down to the wanted accuracy; years of 365 and
// months of 30 days. A zero interval gives the empty text.
std::string format_interval(duration interval, int accuracy_wanted = acc_seconds);

// A compact text whose form depends on the size: "1y 1m", "1m 1w 2d", "1mo",
// "30d", "1d (1h)", "5h", "1:30", "0:05", "1.34s", "1s".
std::string format_interval_medically(duration interval);

// The age field by field, in this order.
struct cApparentAge {
    int years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
    friend bool operator==(const cApparentAge&, const cApparentAge&) = default;
};

// The apparent age from start to end (default: timestamp_now_here()). Years,
// months and days go by the wall clock of each end (its fields as they stand);
// the time of day is counted on end's clock, and within the first day it is the
// time elapsed. An end before start fails with std::invalid_argument.
cApparentAge calculate_apparent_age(const cZonedTimestamp& start,
                                    const std::optional<cZonedTimestamp>& end = std::nullopt);

// "2y 1m", "1m1w3d", "1mo", "9d", "2d (3h)", "7h", "1:30", "0:07", "2.5s", "5s".
std::string format_apparent_age_medically(const cApparentAge& age);

// The duration a typed text denotes: "7" (years), "17m", "3/12", "12w", "5d",
// "7h", "7/24", "190/60", "12y 7m", "10m1w", each with any leading "~". Absent
// for any other text, and for a value beyond the range of the duration type.
std::optional<duration> str2interval(std::string_view str_interval);

}  // namespace qvDateTime
