// The server's limit on identifier length, against which the generators
// check every name they derive from a catalogue name before writing DDL. A
// longer name would be cut by the server without an error, and two names
// cut to the same text would then be one object: the second table's
// "drop function ... cascade" would remove the first table's triggers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvPG2 {
class Cursor;
}

namespace qvGeneratorText {

// The server's max_identifier_length (bytes; 63 unless the server was built
// otherwise), read through the cursor.
int max_identifier_length(qvPG2::Cursor& cursor);

// The first of the names longer than max_length bytes; absent when all fit.
std::optional<std::string> first_too_long(const std::vector<std::string>& names, int max_length);

}  // namespace qvGeneratorText
