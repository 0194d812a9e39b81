// Client-side rendering of statement parameters as SQL literals.
#include <charconv>
#include <cmath>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// a leading blank keeps "1-%s" with -5 from becoming the comment "1--5"
std::string signed_number(std::string text) {
    if (!text.empty() && text[0] == '-') return " " + text;
    return text;
}

// Gives a value as SQL literal text in the client encoding. When out_of_line is given, a bytea of
// at least out_of_line_bytes is not inlined: a pointer into value is appended, and "$n" is
// returned, n being the new count (the first such value becomes $1). The value must therefore
// outlive the use of that list.
std::string quote_wire(Connection& conn, const Value& value,
                       std::vector<const std::string*>* out_of_line = nullptr) {
    PGconn* pg = conn.raw();
    const std::string& charset = Connection::Access::charset(conn);
    switch (value.kind()) {
        case Value::Kind::Null:
            return "NULL";
        case Value::Kind::Bool:
            return value.as_bool() ? "true" : "false";
        case Value::Kind::Int:
            return signed_number(std::to_string(value.as_int()));
        case Value::Kind::Double: {
            double d = value.as_double();
            // Bare NaN or Infinity would be read as identifiers, so they go as quoted float casts.
            if (std::isnan(d)) return "'NaN'::float";
            if (std::isinf(d)) return d > 0 ? "'Infinity'::float" : "'-Infinity'::float";
            char buf[64];
            // to_chars gives the shortest text that reads back as the same double, for example 0.1
            // as "0.1" and -2.5 as " -2.5"; 64 bytes is enough for any double.
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return signed_number(std::string(buf, r.ptr));
        }
        case Value::Kind::Numeric: {
            const Numeric& dec = value.as_numeric();
            // The special numeric values are not valid bare numbers, so they are quoted and cast
            // to numeric.
            if (dec.is_nan() || dec.str() == "Infinity" || dec.str() == "-Infinity")
                return "'" + dec.str() + "'::numeric";
            return signed_number(dec.str());
        }
        case Value::Kind::Text: {
            // text cannot hold one, and the quoting would stop at it
            if (value.as_text().find('\0') != std::string::npos)
                throw DataError("text value contains a NUL byte, not sent");
            // The text is converted to the client charset first, because PQescapeLiteral escapes
            // by the connection's encoding and returns the literal with its quotes.
            std::string bytes = to_client(value.as_text(), charset);
            char* esc = PQescapeLiteral(pg, bytes.data(), bytes.size());
            if (!esc)
                throw DataError("cannot quote text value: " +
                                decode_replacing(PQerrorMessage(pg), charset));
            std::unique_ptr<char, PQmemDeleter> owner(esc);
            return std::string(esc);
        }
        case Value::Kind::Bytea: {
            const std::string& data = value.as_bytea().data;
            if (out_of_line && data.size() >= out_of_line_bytes) {
                out_of_line->push_back(&data);
                return "$" + std::to_string(out_of_line->size());
            }
            size_t len = 0;
            unsigned char* esc = PQescapeByteaConn(
                pg, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &len);
            if (!esc)
                throw DataError("cannot quote binary value: " +
                                decode_replacing(PQerrorMessage(pg), charset));
            std::unique_ptr<unsigned char, PQmemDeleter> owner(esc);
            // When standard_conforming_strings is off or not reported, the E'' form is used so
            // that the backslashes in the escaped bytes are read as escapes.
            const char* std_strings = PQparameterStatus(pg, "standard_conforming_strings");
            bool plain = std_strings && std::string_view(std_strings) == "on";
            // len counts the trailing NUL
            return std::string(plain ? "'" : "E'") +
                   std::string(reinterpret_cast<char*>(esc), len ? len - 1 : 0) + "'::bytea";
        }
        case Value::Kind::Timestamp:
            return cTimestampAdapter::getquoted(value.as_timestamp());
        // Renders as a parenthesised list, such as "(1, 2)" for IN (%s); an empty array gives
        // "()". Items are quoted without out_of_line, so a large bytea inside an array is always
        // inlined.
        case Value::Kind::Array: {
            std::string out = "(";
            const Array& items = value.as_array();
            for (size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                out += quote_wire(conn, items[i]);
            }
            return out + ")";
        }
    }
    return "NULL";
}
}  // namespace

// Scans for %: "%%" becomes "%", "%s" takes the next positional value, and "%(name)s" takes the
// named value. The text between placeholders is converted to the client charset piece by piece.
// For example, "select %s, '100%%'" with (5) gives "select 5, '100%'".
std::string render_wire(Connection& conn, std::string_view statement, const Args& args,
                        std::vector<const std::string*>* out_of_line) {
    const std::string& charset = Connection::Access::charset(conn);
    // With no args the statement is sent unscanned, so a "%%" stays doubled, and the connection is
    // not checked.
    if (args.absent()) return to_client(statement, charset);
    if (!conn.raw() || conn.closed()) throw InterfaceError("connection already closed");
    const NamedArgs* named = args.named();
    const PosArgs* positional = args.positional();
    std::string out;
    out.reserve(statement.size() + 32);
    size_t next_pos = 0;
    size_t plain_start = 0;
    auto flush_plain = [&](size_t upto) {
        out += to_client(statement.substr(plain_start, upto - plain_start), charset);
    };
    auto fail = [&](const std::string& why) {
        throw ProgrammingError(why, std::string(statement));
    };
    for (size_t i = 0; i < statement.size(); ++i) {
        if (statement[i] != '%') continue;
        flush_plain(i);
        if (i + 1 >= statement.size()) fail("incomplete placeholder at the end of the statement");
        char c = statement[i + 1];
        if (c == '%') {
            out += '%';
            ++i;
        } else if (c == 's') {
            if (!positional) fail("placeholder %s needs a sequence of values, not a map");
            if (next_pos >= positional->size())
                fail("not enough values for the placeholders (" +
                     std::to_string(positional->size()) + " given)");
            out += quote_wire(conn, (*positional)[next_pos++], out_of_line);
            ++i;
        } else if (c == '(') {
            // The name runs to the first ')' after "%(", so a name cannot itself contain ')'.
            size_t close = statement.find(')', i + 2);
            if (close == std::string_view::npos || close + 1 >= statement.size() ||
                statement[close + 1] != 's')
                fail("malformed placeholder %(name)s");
            if (!named) fail("placeholder %(name)s needs a map of values, not a sequence");
            std::string_view name = statement.substr(i + 2, close - i - 2);
            auto it = named->find(name);
            if (it == named->end())
                fail("no value for placeholder [%(" + std::string(name) + ")s]");
            out += quote_wire(conn, it->second, out_of_line);
            i = close + 1;
        } else {
            fail(std::string("unsupported placeholder character [") + c + "]");
        }
        // The next plain text starts after the placeholder's last character: the 's', or the
        // second '%'.
        plain_start = i + 1;
    }
    flush_plain(statement.size());
    // Unused positional values are an error, but named values the statement never mentions are
    // allowed.
    if (positional && next_pos != positional->size())
        fail("not all values used by the placeholders (" + std::to_string(positional->size()) +
             " given, " + std::to_string(next_pos) + " used)");
    return out;
}

// The bytes render_wire builds are converted back from the client charset, for showing the
// statement rather than sending it.
std::string render_statement(Connection& conn, std::string_view statement, const Args& args) {
    return from_client(render_wire(conn, statement, args), Connection::Access::charset(conn));
}

// quote_wire uses the raw connection directly, so the closed check is made here.
std::string quote_value(Connection& conn, const Value& value) {
    if (!conn.raw() || conn.closed()) throw InterfaceError("connection already closed");
    return from_client(quote_wire(conn, value), Connection::Access::charset(conn));
}

// Each double quote is doubled and the whole name is wrapped in quotes, so my"tab becomes
// "my""tab". Case is kept exactly as given.
std::string quote_ident(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace qvPG2
