// Small value helpers: regular expression escaping, the interval test and
// the message of a database error.
#include <string_view>

#include "qvI18N.h"
#include "qvPG2_internal.h"
#include "qvText.h"

namespace qvPG2 {

std::string sanitize_pg_regex(const std::string& expression, bool /*escape_all*/) {
    static constexpr std::string_view kSpecial = "()[+.*";
    std::string out;
    out.reserve(expression.size() + 8);
    for (char c : expression) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

bool is_pg_interval(const Value& candidate) {
    const NamedArgs args{{"candidate", candidate}};
    try {
        run_ro_queries({}, {{"select %(candidate)s::interval", args}});
        return true;
    } catch (const std::exception&) {
        // not directly: perhaps through its text form (a number of seconds)
    }
    try {
        run_ro_queries({}, {{"select %(candidate)s::text::interval", args}});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string extract_msg_from_pg_exception(const std::exception& error) {
    const auto* ours = dynamic_cast<const qvExceptions::Error*>(&error);
    std::string message = ours ? ours->errmsg : std::string(error.what());
    if (message.empty()) return "cannot extract message from exception";
    // the layer's messages are text already; anything else is in the locale's encoding
    if (qvText::is_valid_utf8(message)) return message;
    return decode_replacing(message, qvI18N::get_encoding());
}

}  // namespace qvPG2
