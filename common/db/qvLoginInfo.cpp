// The login parameter record.
#include "qvLoginInfo.h"

#include <cctype>
#include <limits>
#include <stdexcept>
#include <vector>

#include "qvLog2.h"
#include "qvText.h"

namespace qvLoginInfo {

namespace {

// Absent and white-space-only values both count as blank, so get_dsn leaves out an entry of "  "
// as well as a missing one; each byte goes to std::isspace as unsigned char, because a negative
// char value there is undefined.
bool is_blank(const std::optional<std::string>& value) {
    if (!value) return true;
    for (unsigned char c : *value)
        if (!std::isspace(c)) return false;
    return true;
}

std::string text_or_empty(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

// Examples: "localhost" is written unchanged; "my db" becomes 'my db'; "O'Neil" becomes 'O\'Neil';
// an empty value becomes '' so that the keyword still has a value.
std::string quote_dsn_value(std::string_view value) {
    bool needs_quotes = value.empty();
    for (unsigned char c : value)
        if (std::isspace(c) || c == '\'' || c == '\\') needs_quotes = true;
    if (!needs_quotes) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The value is parsed as long long first and then range-checked, so "3000000000" is absent rather
// than wrapped to a negative int.
std::optional<int> parse_whole_number(std::string_view text) {
    const std::optional<long long> number = qvText::parse_integer(text);
    if (!number || *number < std::numeric_limits<int>::min() ||
        *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*number);
}

// The exception is thrown before value_ is assigned, so a failed assignment leaves the previous
// port in place.
cPort& cPort::operator=(std::string_view text) {
    std::optional<int> number = parse_whole_number(text);
    if (!number)
        throw std::invalid_argument("invalid literal for int() with base 10: '" +
                                    std::string(text) + "'");
    value_ = *number;
    return *this;
}

// Unlike cPort's text assignment, this never throws: -1 marks the bad port, and get_dsn then
// writes "port=-1".
void LoginInfo::SetPort(std::string_view value) {
    if (std::optional<int> number = parse_whole_number(value)) {
        port = *number;
        return;
    }
    port = -1;
    qvLog2::get_logger("qv.db").warning("tried to set port to '%s', set to -1", value);
}

// Password and host become empty text, not absent, so get_dsn drops them as blank, and the two
// colon-separated forms write an empty port.
void LoginInfo::Clear() {
    user = "guest";
    password = "";
    host = "";
    port = 5432;
    database = "quenvar_v9";
    profile_ = "default";
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, int,
           std::optional<std::string>, std::optional<std::string>>
LoginInfo::GetInfo() const {
    return {user, password, host, port, database, profile_};
}

std::string LoginInfo::GetInfoStr() const {
    return qvLog2::format("host:port=%s:%s, db=%s, user=%s, pw=??",
                          {host, static_cast<int>(port), database, user});
}

// After Clear() the result is "dbname=quenvar_v9 port=5432 user=guest": the host and password are
// blank and left out, and the entries are joined by single blanks.
std::string LoginInfo::get_dsn() const {
    std::vector<std::string> entries;
    if (!is_blank(database)) entries.push_back("dbname=" + quote_dsn_value(*database));
    if (!is_blank(host)) entries.push_back("host=" + quote_dsn_value(*host));
    entries.push_back("port=" + std::to_string(static_cast<int>(port)));
    if (!is_blank(user)) entries.push_back("user=" + quote_dsn_value(*user));
    if (!is_blank(password)) entries.push_back("password=" + quote_dsn_value(*password));
    std::string dsn;
    for (const auto& entry : entries) {
        if (!dsn.empty()) dsn += ' ';
        dsn += entry;
    }
    return dsn;
}

// The port is dropped only when a host is present and empty; an absent host still writes it. After
// Clear() the result is (":quenvar_v9:guest:", ":").
std::pair<std::string, std::string> LoginInfo::GetPGDB_DSN() const {
    const std::string port_text =
        (host && host->empty()) ? "" : std::to_string(static_cast<int>(port));
    return {text_or_empty(host) + ":" + text_or_empty(database) + ":" + text_or_empty(user) + ":" +
                text_or_empty(password),
            text_or_empty(host) + ":" + port_text};
}

// After Clear() the result is "::quenvar_v9:guest:": an empty host, an empty port, then the
// database, the user and an empty password.
std::string LoginInfo::GetDBAPI_DSN() const {
    const std::string port_text =
        (host && host->empty()) ? "" : std::to_string(static_cast<int>(port));
    return text_or_empty(host) + ":" + port_text + ":" + text_or_empty(database) + ":" +
           text_or_empty(user) + ":" + text_or_empty(password);
}

}  // namespace qvLoginInfo
