// Internal: text helpers shared by the runner's line rules and its execution.
#pragma once

#include <string_view>

namespace qvPsql::internal {

// the C locale's white space: blank, tab, line feed, carriage return, form feed, vertical tab
bool is_space(char c);
bool only_white_space(std::string_view s);

}  // namespace qvPsql::internal
