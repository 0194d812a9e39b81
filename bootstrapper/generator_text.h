// Text helpers shared by the two schema generators: template filling, the
// separator element and the check that a catalogue name may stand unquoted.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvGeneratorText {

// The comment line that closes each group of generated elements: two minus
// signs, a blank and 46 minus signs.
inline constexpr std::string_view separator = "-- ----------------------------------------------";

// Replaces every "{name}" of the template by its value in one pass over the
// template: values are never searched for placeholders themselves. A brace
// pair whose name is not given stays as written.
std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

std::string join(const std::vector<std::string>& parts, std::string_view glue);

// Catalogue names go into the DDL unquoted. That is only sound for names that
// PostgreSQL reads back unquoted as the very same name, so anything else is
// refused with qvExceptions::InvalidInputError before it can reach a script.
// `what` says which kind of name it is, for the error text.
const std::string& plain_name(const std::string& name, std::string_view what);
// A type name as the catalogue gives it: a plain name, optionally followed by "[]".
const std::string& plain_type_name(const std::string& name);

// A sequence of values in the form the log shows lists: ['a', 'b'].
std::string list_text(const std::vector<std::string>& values);

}  // namespace qvGeneratorText
