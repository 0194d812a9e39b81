// The bootstrap target sections: the user record with its password
// resolution, and the values that environment variables may override.
#pragma once

#include <optional>
#include <string>

namespace bootstrap_qv_db_system {

// Written as a user's password, it says that the user has none.
inline constexpr const char* kNoPasswordKeyword = "NO_PASSWORD";

// True when the password stands for "none": absent, empty or the keyword.
bool is_no_password(const std::optional<std::string>& password);

// A database user, built from the section "user <alias>". Construction fails
// with ConstructorError ("need user alias", "cannot get user name") or, for an
// empty password in a non-interactive run, std::invalid_argument
// "no password for user <name>".
class user {
  public:
    explicit user(const std::optional<std::string>& alias,
                  const std::optional<std::string>& password = std::nullopt);

    std::string alias;
    std::string group;  // "user <alias>"
    std::string name;
    std::optional<std::string> password;  // absent: connect without one
};

// The placeholder password of an owner role that exists already; it is never
// used to connect or to set a password.
inline constexpr const char* kExistingOwnerPlaceholder = "<existing owner: password unknown>";

// The port of every server: QV_DB_PORT when set, else the section's `port`.
std::optional<std::string> server_port(const std::string& section);

// The database name of a "database <alias>" section: the variable named by
// `override name by` when it is set (even to the empty text), else `name`.
std::optional<std::string> database_name(const std::string& section);

// Prints the prompt and reads a line from standard input, with echo switched
// off when that is a terminal.
std::optional<std::string> read_line_without_echo(const std::string& prompt);

}  // namespace bootstrap_qv_db_system
