// The layer's error categories and the one place that maps SQLSTATE to them.
#include <cctype>
#include <cstring>

#include "qvPG2_internal.h"

namespace qvPG2 {

// The message carries the DSN with its password removed, while the dsn member keeps the string as
// given; each construction logs the message at error level.
cAuthenticationError::cAuthenticationError(std::string dsn_, std::string prev_val_)
    : OperationalError("PostgreSQL: " + prev_val_ + "DSN: " + dsn_without_password(dsn_)),
      dsn(std::move(dsn_)),
      prev_val(std::move(prev_val_)) {
    db_log().error("%s", errmsg);
}

// The message names the encoding on a line of its own after the server's text.
cEncodingError::cEncodingError(std::string encoding_, std::string prev_val_)
    : OperationalError("PostgreSQL: " + prev_val_ + "\nencoding: " + encoding_),
      encoding(std::move(encoding_)),
      prev_val(std::move(prev_val_)) {}

// Always throws, choosing by the SQLSTATE class, its first two characters: "23505" is class 23, an
// IntegrityError. A code shorter than two, such as an empty one, gives OperationalError; classes
// listed nowhere give DatabaseError.
void raise_for_sqlstate(const std::string& sqlstate, const std::string& message,
                        const std::string& statement) {
    if (sqlstate.size() < 2) throw OperationalError(message, statement, sqlstate);
    const std::string cls = sqlstate.substr(0, 2);
    auto in = [&cls](std::initializer_list<const char*> classes) {
        for (const char* c : classes)
            if (cls == c) return true;
        return false;
    };
    if (cls == "22") throw DataError(message, statement, sqlstate);
    if (cls == "23") throw IntegrityError(message, statement, sqlstate);
    if (in({"42", "20", "21", "26", "34", "3D", "3F", "44"}))
        throw ProgrammingError(message, statement, sqlstate);
    if (in({"08", "28", "40", "53", "54", "55", "57", "58", "F0", "HV"}))
        throw OperationalError(message, statement, sqlstate);
    if (cls == "0A") throw NotSupportedError(message, statement, sqlstate);
    if (in({"24", "25", "2B", "2D", "2F", "38", "39", "3B", "P0", "XX"}))
        throw InternalError(message, statement, sqlstate);
    throw DatabaseError(message, statement, sqlstate);
}

std::string renumber_error_position(std::string message, int lines) {
    // "...\nLINE <n>: <text>\n<blanks>^\n..."
    const std::size_t at = message.find("\nLINE ");
    if (lines <= 0 || at == std::string::npos) return message;
    const std::size_t digits = at + 6;
    std::size_t end = digits;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    // Only the exact form "LINE <digits>: " is renumbered.
    if (end == digits || message.compare(end, 2, ": ") != 0) return message;
    const int line = std::stoi(message.substr(digits, end - digits));
    if (line <= lines) return message;
    const std::string renumbered = std::to_string(line - lines);
    // The new number is smaller, so it is never wider and this difference cannot wrap.
    const std::size_t narrower = (end - digits) - renumbered.size();
    message.replace(digits, end - digits, renumbered);
    // the caret line is indented past "LINE <n>: ": as much narrower as the number
    const std::size_t caret = message.find('\n', digits);
    // Blanks are removed only when the caret line really starts with that many.
    if (caret != std::string::npos && narrower > 0 &&
        message.compare(caret + 1, narrower, std::string(narrower, ' ')) == 0)
        message.erase(caret + 1, narrower);
    return message;
}

// Always throws. The message comes from the result, or from the connection when there is none or
// it is empty, decoded with bad bytes replaced.
void raise_from_result(Connection& conn, const PGresult* result, const std::string& statement,
                       int lines_sent_before) {
    const std::string& charset = Connection::Access::charset(conn);
    std::string message;
    std::string sqlstate;
    if (result) {
        message = decode_replacing(PQresultErrorMessage(result), charset);
        if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = s;
        // Renumbered only when the server reported a position within the statement.
        if (PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION))
            message = renumber_error_position(std::move(message), lines_sent_before);
    }
    if (message.empty() && conn.raw())
        message = decode_replacing(PQerrorMessage(conn.raw()), charset);
    // the error travels to logs, consoles and dialogs: a password it quotes stays here
    if (qvLog2::may_set_password(statement))
        message = qvLog2::mask_message_about(message, statement);
    // Checked before the SQLSTATE mapping: a broken link marks the connection lost and always
    // gives OperationalError, whatever class the last statement's error had.
    if (conn.raw() && PQstatus(conn.raw()) == CONNECTION_BAD) {
        Connection::Access::mark_lost(conn);
        // whatever the server said last, the session is gone
        throw OperationalError(message, statement, sqlstate);
    }
    raise_for_sqlstate(sqlstate, message, statement);
}

namespace {
// Splits a key=value connection string into its entries, keeping each
// entry's text as written (quotes and escapes included).
std::vector<std::pair<std::string, std::string>> split_conninfo(std::string_view dsn) {
    // Example: "host=a password = 'x y'" gives (host, "host=a") and (password, "password = 'x
    // y'"). A backslash keeps the next character, so \' does not end a quoted value; a word
    // without '=' becomes an entry of its own.
    std::vector<std::pair<std::string, std::string>> entries;
    size_t i = 0;
    while (i < dsn.size()) {
        while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
        if (i >= dsn.size()) break;
        size_t start = i;
        while (i < dsn.size() && dsn[i] != '=' && !std::isspace(static_cast<unsigned char>(dsn[i])))
            ++i;
        std::string key(dsn.substr(start, i - start));
        while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
        if (i < dsn.size() && dsn[i] == '=') {
            ++i;
            while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
            if (i < dsn.size() && dsn[i] == '\'') {
                ++i;
                while (i < dsn.size() && dsn[i] != '\'') {
                    if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
                    ++i;
                }
                // An unclosed quote takes the rest of the string as the value.
                if (i < dsn.size()) ++i;
            } else {
                while (i < dsn.size() && !std::isspace(static_cast<unsigned char>(dsn[i]))) {
                    if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
                    ++i;
                }
            }
        }
        entries.emplace_back(key, std::string(dsn.substr(start, i - start)));
    }
    return entries;
}
}  // namespace

std::string dsn_without_password(std::string_view dsn) {
    if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
        // URI form: user:password@host and ?password=...
        std::string uri(dsn);
        size_t scheme_end = uri.find("://") + 3;
        size_t at = uri.find('@', scheme_end);
        size_t slash = uri.find('/', scheme_end);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            size_t colon = uri.find(':', scheme_end);
            if (colon != std::string::npos && colon < at) uri.erase(colon, at - colon);
        }
        size_t q = uri.find('?');
        if (q != std::string::npos) {
            std::string query = uri.substr(q + 1), kept;
            size_t pos = 0;
            while (pos <= query.size()) {
                size_t amp = query.find('&', pos);
                std::string part =
                    query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
                // Empty parts, as from "&&", are dropped along with password entries.
                if (!part.starts_with("password=") && !part.empty())
                    kept += (kept.empty() ? "" : "&") + part;
                if (amp == std::string::npos) break;
                pos = amp + 1;
            }
            uri = uri.substr(0, q) + (kept.empty() ? "" : "?" + kept);
        }
        return uri;
    }
    std::string out;
    for (const auto& [key, text] : split_conninfo(dsn)) {
        if (key == "password") continue;
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

}  // namespace qvPG2
