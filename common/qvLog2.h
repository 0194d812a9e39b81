// The one log file of a run: set-up, named loggers, line layout, stack dumps.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qvLog2 {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
const char* level_name(Level level);

// One value substituted into a printf-style log format. %s shows any value by
// its text form (an absent value as "None"), %d/%i/%x an integer, %f/%e/%g a number.
class Arg {
public:
    Arg(std::nullopt_t) {}
    Arg(std::nullptr_t) {}
    Arg(const char* s) {
        if (s) v_ = std::string(s);
    }
    Arg(std::string s) : v_(std::move(s)) {}
    Arg(std::string_view s) : v_(std::string(s)) {}
    Arg(bool b) : v_(b) {}
    Arg(char c) : v_(std::string(1, c)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    Arg(T i) {
        if constexpr (std::is_signed_v<T>)
            v_ = static_cast<long long>(i);
        else
            v_ = static_cast<unsigned long long>(i);
    }
    template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    Arg(T d) : v_(static_cast<double>(d)) {}
    template <class T>
    Arg(const std::optional<T>& o) {
        if (o) *this = Arg(*o);
    }

    bool absent() const { return std::holds_alternative<std::monostate>(v_); }
    std::string text() const;  // the text form, as %s shows it
    long long as_integer() const;
    double as_double() const;

private:
    std::variant<std::monostate, std::string, long long, unsigned long long, double, bool> v_;
};

// Substitutes args into fmt the way Python's "%" operator does for the
// conversions s, r, d, i, u, x, X, o, f, F, e, E, g, G, c and "%%", with flags,
// width and precision. Missing arguments leave the conversion as written;
// surplus arguments are appended, so a bad format never loses a value or throws.
std::string format(std::string_view fmt, const std::vector<Arg>& args);

// A format text together with the place of the call that logs it.
struct Fmt {
    std::string_view text;
    std::source_location where;
    Fmt(const char* t, std::source_location w = std::source_location::current())
        : text(t), where(w) {}
    Fmt(const std::string& t, std::source_location w = std::source_location::current())
        : text(t), where(w) {}
    Fmt(std::string_view t, std::source_location w = std::source_location::current())
        : text(t), where(w) {}
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    template <class... A>
    void log(Level level, Fmt f, const A&... args) {
        emit(level, f, sizeof...(A) == 0 ? std::string(f.text) : format(f.text, {Arg(args)...}),
             false);
    }
    template <class... A>
    void debug(Fmt f, const A&... args) { log(Level::DEBUG, f, args...); }
    template <class... A>
    void info(Fmt f, const A&... args) { log(Level::INFO, f, args...); }
    template <class... A>
    void warning(Fmt f, const A&... args) { log(Level::WARNING, f, args...); }
    template <class... A>
    void error(Fmt f, const A&... args) { log(Level::ERROR, f, args...); }
    template <class... A>
    void critical(Fmt f, const A&... args) { log(Level::CRITICAL, f, args...); }
    // ERROR record followed by the kind and text of the exception being handled.
    template <class... A>
    void exception(Fmt f, const A&... args) {
        emit(Level::ERROR, f,
             sizeof...(A) == 0 ? std::string(f.text) : format(f.text, {Arg(args)...}), true);
    }

private:
    void emit(Level level, const Fmt& f, std::string message, bool with_exception);
    std::string name_;
};

// Loggers are obtained by dotted name; the same name gives the same logger.
Logger& get_logger(std::string_view name);

// The log set-up: resolves the name from the raw arguments, opens the file and
// writes the start banner. On failure it prints the file and the system's error
// on standard error and ends the process with status 1. A second call does nothing.
void setup(int argc, const char* const* argv);

// Log file name resolution, without side effects (the default directory is
// neither created nor checked). raw_args excludes the program name.
struct LogfileLocation {
    std::string directory;  // absolute
    std::string file_name;
    bool is_default_directory = false;  // "~/.<base name>", created by the set-up
    std::string full_name() const;
};
LogfileLocation resolve_logfile_name(const std::string& program_path,
                                     const std::vector<std::string>& raw_args);
std::string program_base_name(const std::string& program_path);

// full path of the log file; empty before the set-up
const std::string& logfile_name();

// Writes the synced-log record and forces everything to the file.
void flush();

// Decides the encoding used to turn byte strings into text in the log.
// An unknown explicit encoding throws std::invalid_argument and leaves it unchanged.
bool set_string_encoding(std::optional<std::string> encoding = std::nullopt);
const std::string& string_encoding();

// Dumps the frames of the error being handled (else the last one that went
// unhandled) with their registered local values, outermost frame first.
void log_stack_trace(std::optional<std::string> message = std::nullopt);

// Secrets (passwords) registered here are masked in every record before it is
// written, whichever logger or format carries them.
void register_secret(std::string_view secret);
std::string mask_secrets(std::string text);

}  // namespace qvLog2
