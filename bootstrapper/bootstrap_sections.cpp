/*
 * Resolves what the target sections say about users, ports and database names, and reads typed
 * passwords. A user record takes its name from the section "user <alias>" and its password from
 * the caller, from the section, or, in an interactive run, from a prompt. The run state remembers
 * that prompt's answer for each section. For the port and the database name, environment variables
 * win over the configuration.
 */
#include "bootstrap_sections.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "bootstrap_options.h"
#include "bootstrap_signals.h"
#include "bootstrap_state.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// True for the empty text too, so a name of "" or " \t" counts as blank.
bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

bool is_no_password(const std::optional<std::string>& password) {
    return !password || password->empty() || *password == kNoPasswordKeyword;
}

std::optional<std::string> read_line_without_echo(const std::string& prompt) {
    const int fd = STDIN_FILENO;
    termios saved{};
    // Echo is switched off only on a terminal whose settings could be read; piped input is read as
    // it comes.
    const bool tty = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
    // Holds the saved settings from before echo goes off until the function returns.
    std::optional<TerminalRestore> restore_on_interrupt;
    if (tty) {
        restore_on_interrupt.emplace(fd, saved);
        // echo goes off before the prompt shows, so nothing typed is ever echoed
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so later output starts on a fresh line after the hidden
        // input; TCSAFLUSH below also drops input typed before the prompt.
        silent.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &silent);
    }
    print_prompt(prompt);
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    // Restored before the result is looked at, so end of input also leaves the terminal as it was.
    if (tty) ::tcsetattr(fd, TCSANOW, &saved);
    if (!got) return std::nullopt;
    // A line ending in CR LF loses the CR, e.g. "secret\r" becomes "secret".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

user::user(const std::optional<std::string>& alias_, const std::optional<std::string>& password_) {
    if (!alias_) throw qvExceptions::ConstructorError("need user alias");
    alias = *alias_;
    group = "user " + alias;
    auto role = cfg_get_text(group, "name");
    if (!role) {
        report_missing_group("user", alias);
        throw qvExceptions::ConstructorError("cannot get user name");
    }
    name = *role;

    // A password passed in wins over the section, even the keyword or the empty text;
    // is_no_password judges it later.
    if (password_) {
        password = password_;
    } else {
        auto configured = cfg_get_text(group, "password");
        // With no password key at all, password stays absent and connections go without one.
        if (!configured) {
            log().info("password not defined, assuming connect via IDENT/TRUST");
        } else if (!configured->empty()) {
            password = configured;
        } else if (run_state()._interactive) {
            auto& typed = run_state()._typed_passwords;
            // Keyed by the section name, so each user section is asked for at most once per run.
            if (auto known = typed.find(group); known != typed.end()) {
                // the checks before changes asked for it already
                password = known->second;
            } else {
                print_always(
                    qvLog2::format(_("I need the password for the database user [%s]."), {name}));
                // End of input gives the empty password, which is remembered like a typed one and
                // so not asked for again.
                password = read_line_without_echo(_("Please type the password: ")).value_or("");
                typed[group] = *password;
            }
        } else {
            log().warning("cannot get password for database user [%s]", name);
            throw std::invalid_argument("no password for user " + name);
        }
    }
}

std::optional<std::string> server_port(const std::string& section) {
    const char* variable = "QV_DB_PORT";
    // Set even to the empty text, the variable wins over the section's port.
    if (const char* port = std::getenv(variable)) {
        log().info("using database port [%s] from environment variable [%s]", port, variable);
        return std::string(port);
    }
    log().info("environment variable [%s] is not set, using database port from config file",
               variable);
    return cfg_get_text(section, "port");
}

std::optional<std::string> database_name(const std::string& section) {
    std::optional<std::string> name;
    bool overridden = false;
    if (auto variable = cfg_get_text(section, "override name by")) {
        if (const char* value = std::getenv(variable->c_str())) {
            name = value;
            overridden = true;
        } else {
            log().info("environment variable [%s] is not set, using database name from config file",
                       *variable);
        }
    }
    // Also reached when `override name by` is absent or names an unset variable.
    if (!overridden) name = cfg_get_text(section, "name");
    // Example: the variable set to "" gives "", which is blank and so yields no name at all.
    if (!name || blank(*name)) return std::nullopt;
    return name;
}

}  // namespace bootstrap_qv_db_system
