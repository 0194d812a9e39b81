// The free-form date and time parsers behind the fuzzy timestamp matches.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qvDateTime::detail {

struct free_form {
    std::chrono::local_days date;
    std::chrono::microseconds time;  // zero when the text has no time
};

// A date in one of the families, tried in this order (the first that reads the
// whole date part with valid values wins):
//   euro    21.7.2009, 21/7/2009, 21-7-2009, 21. 7. 2009   (day, month, year)
//   iso     2009-07-21
//   us      7/21/2009                                       (month, day, year)
//   altus   7-21-2009
//   altiso  20090721
//   lit     July 21, 2009   Jul 21 2009
//   altlit  21 July 2009    21-Jul-2009
//   eurlit  21. Juli 2009   21.Jul. 2009
// Month names are the active locale's and the English ones, full or
// abbreviated, in any case; years have four digits. A time of day may follow
// after white space or a "T": 14:30, 14:30:05, 14:30:05.25, 2:30pm, 2:30 PM.
// Absent when no family reads the date or the time is no valid time of day.
std::optional<free_form> parse_free_form(std::string_view text);

}  // namespace qvDateTime::detail
