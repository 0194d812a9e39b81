// The login parameter record in which the parameters of one login travel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace qvLoginInfo {

// A libpq connection string value: written unchanged, or between single quotes
// with each quote and backslash escaped when it is empty or holds white space,
// a single quote or a backslash (libpq would otherwise split or misread it).
std::string quote_dsn_value(std::string_view value);

// A whole number as text ("5432", " -1 ", "+7"); absent for anything else.
std::optional<int> parse_whole_number(std::string_view text);

// The port field: assigning a number stores it; assigning text converts it and
// fails with std::invalid_argument when the text is no whole number.
class cPort {
  public:
    cPort(int port = 5432) : value_(port) {}
    cPort& operator=(int port) {
        value_ = port;
        return *this;
    }
    cPort& operator=(std::string_view text);
    cPort& operator=(const std::string& text) { return *this = std::string_view(text); }
    cPort& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
    operator int() const { return value_; }

  private:
    int value_;
};

class LoginInfo {
  public:
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // empty or absent: a local (non-TCP/IP) connection
    cPort port;
    std::optional<std::string> database;

    void SetUser(std::optional<std::string> value) { user = std::move(value); }
    const std::optional<std::string>& GetUser() const { return user; }
    void SetDatabase(std::optional<std::string> value) { database = std::move(value); }
    const std::optional<std::string>& GetDatabase() const { return database; }
    void SetHost(std::optional<std::string> value) { host = std::move(value); }
    const std::optional<std::string>& GetHost() const { return host; }
    const std::optional<std::string>& GetPassword() const { return password; }
    int GetPort() const { return port; }
    void SetProfile(std::optional<std::string> value) { profile_ = std::move(value); }
    const std::optional<std::string>& GetProfile() const { return profile_; }

    void SetPort(int value) { port = value; }
    // Text that is no whole number sets -1 and logs a warning.
    void SetPort(std::string_view value);

    // user "guest", empty password and host, port 5432, database "quenvar_v9", profile "default"
    void Clear();

    // user, password, host, port, database, profile
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
               int, std::optional<std::string>, std::optional<std::string>>
    GetInfo() const;

    // "host:port=%s:%s, db=%s, user=%s, pw=??" - never shows the password
    std::string GetInfoStr() const;

    // "dbname=.. host=.. port=.. user=.. password=..": blank or absent entries
    // left out except the port, which is always written; no sslmode.
    std::string get_dsn() const;

    // ("host:database:user:password", "host:port"); absent fields show as empty
    // text, and the port is empty when the host is the empty text.
    std::pair<std::string, std::string> GetPGDB_DSN() const;
    // "host:port:database:user:password", the port empty as above
    std::string GetDBAPI_DSN() const;

  private:
    std::optional<std::string> profile_;
};

}  // namespace qvLoginInfo
