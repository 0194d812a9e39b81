// Fuzzy timestamps: a local timestamp together with the accuracy down to which
// it is known, and the parsers that turn a fragment a user is typing into an
// ordered list of candidates for a completion list.
//
// Every "now" comes from the module's clock (qvDateTime.h). Weekday and month
// names come from the active locale (LC_TIME), decoded from the locale's
// encoding; shown texts pass through the translation function.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvDateTime.h"

namespace qvDateTime {

// ---------------------------------------------------------------------------
// Local timestamps: a proleptic Gregorian date and a time of day with
// microseconds, in local time, without a zone. The local rules (TZ) tell their
// offset from GMT.

using local_timestamp = std::chrono::local_time<std::chrono::microseconds>;

// The clock's current time under the local rules.
local_timestamp local_now();
// Fields out of range (29 February 2001, hour 24, year 0 or 10000, ...) fail
// with std::invalid_argument.
local_timestamp make_local_timestamp(int year, int month, int day, int hour = 0, int minute = 0,
                                     int second = 0, int microsecond = 0);
// The full text form: "2009-07-21 15:04:05.250000".
std::string local_timestamp_text(local_timestamp ts);
// The instant under the local rules (a wall-clock time that a DST change skips
// or repeats gets the one mktime chooses); absent when the system cannot tell.
std::optional<std::chrono::system_clock::time_point> local_to_system(local_timestamp ts);

// ---------------------------------------------------------------------------

class cFuzzyTimestamp {
  public:
    // Without a timestamp: the clock's current local time at acc_subseconds with
    // an empty modifier; the accuracy and modifier given are ignored.
    explicit cFuzzyTimestamp(std::nullopt_t = std::nullopt, int accuracy = acc_subseconds,
                             std::string modifier = {});
    // An accuracy outside acc_years..acc_subseconds fails with std::invalid_argument.
    cFuzzyTimestamp(local_timestamp timestamp, int accuracy = acc_subseconds,
                    std::string modifier = {});
    // Takes the wall-clock fields down to whole seconds; the microseconds and the
    // zone are dropped.
    cFuzzyTimestamp(const cZonedTimestamp& timestamp, int accuracy = acc_subseconds,
                    std::string modifier = {});
    // Other kinds of timestamp do not convert: the type system refuses them.

    local_timestamp timestamp;
    int accuracy;
    std::string modifier;

    // The text form by accuracy: "2009", "07/2009", "2009-W30" (ISO week),
    // "2009-07-21", "2009-07-21 03PM", "2009-07-21 15:04", "2009-07-21 15:04:05",
    // the full text form. An accuracy set outside the scale fails with
    // std::invalid_argument.
    std::string format_accurately() const;
    // "<[cFuzzyTimestamp]: timestamp [...], accuracy [4] (days), modifier [] at 0x...>"
    std::string repr() const;
    // The timestamp formatted with the strftime pattern at acc_seconds only; at
    // every other accuracy format_accurately().
    std::string strftime(const std::string& format_string) const;
    std::string Format(const std::string& format_string) const { return strftime(format_string); }
    local_timestamp get_local_timestamp() const { return timestamp; }
    // In a fixed-offset zone with the local offset and zone name at the
    // timestamp's date (the current offset when the local rules cannot tell).
    cZonedTimestamp get_zoned_timestamp() const;
};

// A candidate: a fuzzy timestamp with the text to show, or (without data) a
// longer fragment the user may pick to go on typing.
struct cFuzzyMatch {
    std::optional<cFuzzyTimestamp> data;
    std::string label;
};

// No text gives more candidates than this, plus one for each of the caller's
// patterns (a bare number below 8 gives the most: 16).
inline constexpr size_t kMostFuzzyMatches = 24;

// A strptime pattern and the accuracy of what it gives.
using fuzzy_pattern = std::pair<std::string, int>;

// The candidates for a typed fragment, in order: day with a full stop, bare
// numbers, month or year with a slash, one-letter shortcuts, explicit offsets
// from now, free-form dates with an optional time, then the caller's patterns
// and the built-in ("%Y.%m.%d", acc_days) and ("%Y/%m/%d", acc_days). A text
// that nothing recognises gives no candidates. default_time is the time of day
// for a free-form date typed without one; outside 0 to 24 hours, or a pattern
// accuracy outside the scale, fails with std::invalid_argument.
std::vector<cFuzzyMatch> str2fuzzy_timestamp_matches(
    std::string_view str2parse, std::optional<duration> default_time = std::nullopt,
    const std::vector<fuzzy_pattern>& patterns = {});

}  // namespace qvDateTime
