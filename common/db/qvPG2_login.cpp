// qvPG2: connection strings, the default login and the login prompts.
#include "qvPG2_login.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "qvExceptions.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace qvPG2 {

bool auto_request_login_params = true;

namespace {

// Every message of this file goes to the "qv.db" logger, looked up on each call.
qvLog2::Logger& log() { return qvLog2::get_logger("qv.db"); }

// The default login and the two connection strings below change only in set_default_login;
// get_default_dsn fills them by prompting while _default_dsn is absent.
std::optional<qvLoginInfo::LoginInfo> _default_login;
std::optional<std::string> _default_dsn;
// Built by make_dsn with the password left out, so the log lines of set_default_login never carry
// it.
std::optional<std::string> _default_dsn_logged;  // the same without its password entry
// a plain pointer: constant-initialised, so a toolkit edge may install its
// dialog from a static initialiser
GuiLoginDialog _gui_login_dialog = nullptr;

// Absent, empty and whitespace-only values count as blank: "  " is blank, " a" is not.
bool is_blank(const std::optional<std::string>& value) {
    if (!value) return true;
    // The byte goes through unsigned char so that std::isspace gets a valid argument for bytes
    // above 127.
    for (unsigned char c : *value)
        if (!std::isspace(c)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Terminal input. Ctrl-C must end a prompt (not the process), so SIGINT is
// caught while the prompts run and waited for together with the input.

volatile sig_atomic_t g_interrupted = 0;
// The handler only sets the flag; read_line checks it and throws KeyboardInterrupt, so the prompt
// unwinds normally.
void on_interrupt(int) { g_interrupted = 1; }

// Both are thrown only by read_line and caught in request_login_params_tui, which turns them into
// cLoginCancelled and qvExceptions::ConnectionError.
struct KeyboardInterrupt {};
struct EndOfInput {};

class InterruptCatcher {
  public:
    InterruptCatcher() {
        // Reset so that a Ctrl-C from an earlier round of prompts does not cancel this one.
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_action_);
        // SIGINT is blocked except inside ppoll(), so it cannot slip in
        // between the check of the flag and the wait
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        ::sigprocmask(SIG_BLOCK, &block, &old_mask_);
        // The wait mask is the caller's mask minus SIGINT, so ppoll is the only place where SIGINT
        // can be delivered.
        wait_mask_ = old_mask_;
        sigdelset(&wait_mask_, SIGINT);
    }
    ~InterruptCatcher() {
        ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGINT, &old_action_, nullptr);
    }
    // Copying is deleted because each copy's destructor would restore the mask and the handler
    // again.
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // One line from fd, without its line feed.
    std::string read_line(int fd) const {
        std::string line;
        for (;;) {
            // A SIGINT that arrives after this check stays pending, because it is blocked; the
            // ppoll below then returns EINTR at once and the loop comes back here.
            if (g_interrupted) throw KeyboardInterrupt{};
            struct pollfd pfd {
                fd, POLLIN, 0
            };
            // A null timeout waits without limit, so only input, an error or SIGINT end the wait.
            if (::ppoll(&pfd, 1, nullptr, &wait_mask_) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "waiting for input");
            }
            char c;
            // One byte per read, so nothing after the line feed is taken from fd; the next prompt
            // reads from the same descriptor.
            const ssize_t n = ::read(fd, &c, 1);
            if (n == 1) {
                if (c == '\n') return line;
                line += c;
            } else if (n == 0 || (n < 0 && errno == EIO)) {  // EIO: the terminal hung up
                // End of input with nothing read ends the prompts; a partial line is given back
                // first. Input "abc" without a line feed gives "abc", and the next call throws
                // EndOfInput.
                if (line.empty()) throw EndOfInput{};
                return line;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw std::system_error(errno, std::generic_category(), "reading input");
            }
        }
    }

  private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    sigset_t wait_mask_{};
};

void print_out(std::string_view raw) {
    // Prompts can hold a host or user taken from a login record, so they are made printable; the
    // flush shows the prompt before the read blocks.
    const std::string text = qvLog2::printable(raw);  // prompts name what a file gave
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string prompted_input(const InterruptCatcher& input, const std::string& prompt,
                           const std::string& default_value) {
    print_out(prompt);
    std::string answer = input.read_line(STDIN_FILENO);
    // An empty answer takes the default, so an empty value cannot be entered while the default is
    // not empty.
    return answer.empty() ? default_value : answer;
}

// Echo off for as long as it lives; the terminal's settings come back whatever happens.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        // When the settings cannot be read, active_ stays false and the destructor leaves the
        // terminal alone.
        if (::tcgetattr(fd_, &saved_) != 0) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input that was typed before echo went off.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
    }
    bool active() const { return active_; }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    struct termios saved_ {};
    bool active_ = false;
};

std::string read_password(const InterruptCatcher& input, const std::string& prompt) {
    // /dev/tty is used so that the password comes from the controlling terminal even when standard
    // input is redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    qvFiles::UniqueFd closer(tty);
    if (tty >= 0) {
        EchoOff echo_off(tty);
        // Without echo switched off, this branch is skipped and the fallback below reads standard
        // input instead.
        if (echo_off.active()) {
            qvFiles::write_all(tty, qvLog2::printable(prompt));
            std::string password = input.read_line(tty);
            // The Enter key was not echoed, so the line feed is written here to end the prompt
            // line.
            qvFiles::write_all(tty, "\n");
            return password;
        }
    }
    // no terminal to switch: read standard input, and say that it may echo
    std::fputs("Warning: Password input may be echoed.\n", stderr);
    print_out(prompt);
    return input.read_line(STDIN_FILENO);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string make_dsn(const std::optional<std::string>& database,
                     const std::optional<std::string>& host, const DsnPort& port,
                     const std::optional<std::string>& user,
                     const std::optional<std::string>& password) {
    std::vector<std::string> entries;
    auto add = [&](const char* keyword, const std::optional<std::string>& value) {
        // Blank values leave their entry out. make_dsn("db") with the other arguments at their
        // defaults gives a dbname entry, then "port=5432" and "sslmode=prefer".
        if (!is_blank(value))
            entries.push_back(std::string(keyword) + "=" + qvLoginInfo::quote_dsn_value(*value));
    };
    add("dbname", database);
    add("host", host);
    add("port", port.text);
    add("user", user);
    add("password", password);
    // Added unconditionally, so the string is never empty.
    entries.emplace_back("sslmode=prefer");
    std::string dsn;
    for (const auto& entry : entries) {
        if (!dsn.empty()) dsn += ' ';
        dsn += entry;
    }
    return dsn;
}

std::string get_default_dsn() {
    if (_default_dsn) return *_default_dsn;
    // If request_login_params throws, nothing is set, and the next call prompts again.
    set_default_login(request_login_params());
    return _default_dsn.value_or("");
}

qvLoginInfo::LoginInfo get_default_login() {
    // Called only for its side effect: it prompts when no default exists yet.
    get_default_dsn();
    return _default_login.value_or(qvLoginInfo::LoginInfo{});
}

bool set_default_login(std::optional<qvLoginInfo::LoginInfo> login) {
    if (!login) return false;
    // A blank host becomes absent, so make_dsn leaves out "host=".
    if (is_blank(login->host)) login->host = std::nullopt;

    std::optional<std::string> previous_login;
    if (_default_login) previous_login = _default_login->GetInfoStr();
    log().info("setting default login from [%s] to [%s]", previous_login, login->GetInfoStr());

    std::string dsn = make_dsn(login->database, login->host, static_cast<int>(login->port),
                               login->user, login->password);
    std::string dsn_logged = make_dsn(login->database, login->host, static_cast<int>(login->port),
                                      login->user, std::nullopt);
    log().info("setting default DSN from [%s] to [%s]", _default_dsn_logged, dsn_logged);

    // The defaults are replaced only after both strings are built and logged.
    _default_login = std::move(login);
    _default_dsn = std::move(dsn);
    _default_dsn_logged = std::move(dsn_logged);
    return true;
}

qvLoginInfo::LoginInfo login_from_environment() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    qvLoginInfo::LoginInfo login;
    // An empty or unset PGHOST gives an empty host, not an absent one; set_default_login later
    // turns it into absent.
    login.host = env("PGHOST").value_or("");
    login.database = env("PGDATABASE").value_or("quenvar_v14");
    login.user = env("PGUSER");
    // Without PGPORT the record keeps the port that LoginInfo starts with.
    if (auto port = env("PGPORT")) login.SetPort(*port);
    return login;
}

qvLoginInfo::LoginInfo request_login_params(const std::optional<qvLoginInfo::LoginInfo>& initial) {
    if (!auto_request_login_params) throw qvExceptions::Error("Cannot request login parameters.");
    if (std::getenv("DISPLAY")) {
        try {
            return request_login_params_gui_wx(initial);
        } catch (const cLoginCancelled&) {
            throw;  // the user's answer, not a dialog that could not be shown
        } catch (...) {
            log().exception("cannot request login parameters in a dialog, using text mode");
        }
    }
    return request_login_params_tui(initial);
}

GuiLoginDialog set_gui_login_dialog(GuiLoginDialog dialog) {
    // The previous dialog is returned so that a caller can restore it.
    GuiLoginDialog previous = _gui_login_dialog;
    _gui_login_dialog = dialog;
    return previous;
}

qvLoginInfo::LoginInfo request_login_params_gui_wx(
    const std::optional<qvLoginInfo::LoginInfo>& initial) {
    if (!_gui_login_dialog)
        throw qvExceptions::NoGuiError(
            "this program has no graphical toolkit: cannot show the login dialog");
    std::optional<qvLoginInfo::LoginInfo> login = _gui_login_dialog(initial);
    // An absent result from the dialog means the user cancelled.
    if (!login) throw cLoginCancelled(_("Can't connect to database without login information!"));
    return *std::move(login);
}

qvLoginInfo::LoginInfo request_login_params_tui(
    const std::optional<qvLoginInfo::LoginInfo>& initial) {
    // the defaults in brackets: the initial record's, else the usual ones
    std::string host_prompt = _("host ['' = non-TCP/IP]: ");
    std::string host_default, database_default = "quenvar_v14", user_default;
    std::string port_default = "5432";
    std::string user_prompt = _("user name: ");
    if (initial) {
        if (!is_blank(initial->host)) {
            host_default = *initial->host;
            host_prompt = qvLog2::format(_("host [%s]: "), {host_default});
        }
        if (!is_blank(initial->database)) database_default = *initial->database;
        if (!is_blank(initial->user)) {
            user_default = *initial->user;
            user_prompt = qvLog2::format(_("user name [%s]: "), {user_default});
        }
        // With an initial record, its port is always offered, even when the other fields are
        // blank.
        port_default = std::to_string(initial->GetPort());
    }
    qvLoginInfo::LoginInfo login;
    InterruptCatcher input;
    try {
        print_out("\n" + _("Please enter the required login parameters:") + "\n");
        login.host = prompted_input(input, host_prompt, host_default);
        login.port =
            prompted_input(input, qvLog2::format(_("port [%s]: "), {port_default}), port_default);
        login.database = prompted_input(
            input, qvLog2::format(_("database [%s]: "), {database_default}), database_default);
        login.user = prompted_input(input, user_prompt, user_default);
        // login.user is always set by the line before, so dereferencing it is sound.
        login.password = read_password(
            input, qvLog2::format(_("password for \"%s\" (not shown): "), {*login.user}));
    } catch (const KeyboardInterrupt&) {
        log().warning("user cancelled text mode login dialog");
        print_out("user cancelled text mode login dialog\n");
        // Ctrl-C is a cancellation, like the dialog's Cancel; end of input below is reported as a
        // plain connection error instead.
        throw cLoginCancelled(_("Cannot connect to database without login information!"));
    } catch (const EndOfInput&) {
        log().warning("end of input in text mode login dialog");
        throw qvExceptions::ConnectionError(
            _("Cannot connect to database without login information (end of input)!"));
    }
    return login;
}

}  // namespace qvPG2
