// Helpers of the final checks (the checks themselves are members of database).
#pragma once

#include <string>

#include "qvPG2.h"

namespace bootstrap_qv_db_system {

// The hba line that Quenvar clients need, matched from a line's first character.
inline constexpr const char* kStandardAuthRegex = "local.*samegroup.*\\+qv-logins";
// Where the documentation on configuring PostgreSQL for Quenvar lives.
inline constexpr const char* kPostgresqlDocumentationUrl =
    "https://www.quenvar.org/documentation/server/configuring-postgresql";

bool hba_line_is_standard(const std::string& line);

// The answers of a plausibility pair compared by type: numbers as numbers
// (3 equals 3.0), texts as texts, and two nulls are equal.
bool plausibility_values_equal(const qvPG2::Value& old_value, const qvPG2::Value& new_value);

}  // namespace bootstrap_qv_db_system
