/*
 * Reads the server's identifier length limit with a read-only query and finds the first name whose
 * byte length exceeds it.
 */
#include "generator_identifiers.h"

#include <stdexcept>

#include "qvPG2.h"

namespace qvGeneratorText {

int max_identifier_length(qvPG2::Cursor& cursor) {
    const auto result =
        qvPG2::run_ro_queries(qvPG2::Link(cursor), {{"show max_identifier_length", {}}});
    if (!result.rows || result.rows->empty())
        throw std::runtime_error("the server did not tell its max_identifier_length");
    // std::stoi throws on an answer that is not a number, so such an answer fails the caller too.
    return std::stoi((*result.rows)[0][0].as_text());
}

std::optional<std::string> first_too_long(const std::vector<std::string>& names, int max_length) {
    for (const auto& name : names)
        if (name.size() > static_cast<std::size_t>(max_length)) return name;
    return std::nullopt;
}

}  // namespace qvGeneratorText
