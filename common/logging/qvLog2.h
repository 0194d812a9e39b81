// The one log file of a run: set-up, named loggers, line layout, stack dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qvLog2 {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
const char* level_name(Level level);

// A number as the log writes it: a whole number as an integer ("60"), any
// other in the shortest form that reads back the same ("0.25", "1e-07"), in
// every locale.
std::string number_text(double d);

// One value substituted into a printf-style log format. %s shows any value by
// its text form (an absent value as "None"), %d/%i/%x an integer, %f/%e/%g a number.
class Arg {
  public:
    Arg(std::nullopt_t) {}
    Arg(std::nullptr_t) {}
    Arg(const char* s) : v_(from_c_string(s)) {}
    Arg(std::string s) : v_(std::move(s)) {}
    Arg(std::string_view s) : v_(std::string(s)) {}
    Arg(bool b) : v_(b) {}
    Arg(char c) : v_(std::string(1, c)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    Arg(T i) : v_(widen(i)) {}
    template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    Arg(T d) : v_(static_cast<double>(d)) {}
    template <class T>
    Arg(const std::optional<T>& o) : v_(o ? Arg(*o).v_ : Variant{}) {}

    bool absent() const { return std::holds_alternative<std::monostate>(v_); }
    std::string text() const;  // the text form, as %s shows it
    long long as_integer() const;
    double as_double() const;

  private:
    using Variant =
        std::variant<std::monostate, std::string, long long, unsigned long long, double, bool>;
    static Variant from_c_string(const char* s) { return s ? Variant(std::string(s)) : Variant{}; }
    template <class T>
    static Variant widen(T i) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<long long>(i);
        else
            return static_cast<unsigned long long>(i);
    }
    Variant v_;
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
    void debug(Fmt f, const A&... args) {
        log(Level::DEBUG, f, args...);
    }
    template <class... A>
    void info(Fmt f, const A&... args) {
        log(Level::INFO, f, args...);
    }
    template <class... A>
    void warning(Fmt f, const A&... args) {
        log(Level::WARNING, f, args...);
    }
    template <class... A>
    void error(Fmt f, const A&... args) {
        log(Level::ERROR, f, args...);
    }
    template <class... A>
    void critical(Fmt f, const A&... args) {
        log(Level::CRITICAL, f, args...);
    }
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
// writes the start banner. The file is created with mode 0600, never through a
// symbolic link, and closed on exec. On failure it prints the file and the
// system's error on standard error and ends the process with status 1. A
// second call does nothing.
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

// A record could not be written (reported once on standard error); the
// program then ends with a non-zero status.
bool write_failed();

// Writes the synced-log record and forces everything to the file.
void flush();

// While one lives, the records of this thread are kept and go to the file
// together, in one write, when it ends: for dumps of many lines. Records of
// other threads wait until then. Nests.
class WriteTogether {
  public:
    WriteTogether();
    ~WriteTogether();
    WriteTogether(const WriteTogether&) = delete;
    WriteTogether& operator=(const WriteTogether&) = delete;
};

// Decides the encoding used to turn byte strings into text in the log.
// An unknown explicit encoding throws std::invalid_argument and leaves it unchanged.
bool set_string_encoding(std::optional<std::string> encoding = std::nullopt);
const std::string& string_encoding();

// Turns a byte string into UTF-8 text, reading it in the given encoding;
// undecodable bytes become U+FFFD. An unknown encoding throws std::invalid_argument.
std::string decode_bytes(std::string_view bytes, const std::string& encoding);

// Dumps the frames of the error being handled (else the last one that went
// unhandled) with their registered local values, outermost frame first.
// Errors other than qvExceptions::Error carry no stack of their own: for them
// the stack of the code handling them is shown.
void log_stack_trace(std::optional<std::string> message = std::nullopt,
                     std::source_location where = std::source_location::current());

// The top-level handler hands over the error that nobody caught, so that a
// later log_stack_trace outside any handler can still show it.
void remember_unhandled(std::exception_ptr error);

// ---- local values for the stack dump ----------------------------------------

// How a watched value is shown in the stack dump.
template <class T>
std::string local_text(const T& value) {
    if constexpr (std::is_same_v<T, std::vector<unsigned char>> ||
                  std::is_same_v<T, std::vector<std::byte>>) {
        // a byte string: decoded like every byte string the log shows
        return decode_bytes(
            std::string_view(reinterpret_cast<const char*>(value.data()), value.size()),
            string_encoding());
    } else if constexpr (std::is_constructible_v<Arg, const T&>) {
        return Arg(value).text();
    } else if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "<value without text form>";
    }
}

// The local values a function registers while it runs. When a
// qvExceptions::Error is built beneath it, the texts of all registered values
// of this thread are taken into the error, and the stack dump shows them under
// the frame of the registering function. Declare it after the values it
// watches: they are read by reference.
//
//     qvLog2::FrameLocals locals;
//     locals.watch("cmd", cmd).add("rows", [&] { return std::to_string(rows.size()); });
//
// or, for plain variables, QV_FRAME_LOCALS(cmd, args);
class FrameLocals {
  public:
    explicit FrameLocals(std::source_location where = std::source_location::current());
    ~FrameLocals();
    FrameLocals(const FrameLocals&) = delete;
    FrameLocals& operator=(const FrameLocals&) = delete;

    FrameLocals& add(std::string name, std::function<std::string()> text);
    template <class T>
    FrameLocals& watch(std::string name, const T& value) {
        return add(std::move(name), [&value] { return local_text(value); });
    }

    const std::source_location& where() const { return where_; }
    const std::vector<std::pair<std::string, std::function<std::string()>>>& values() const {
        return values_;
    }

  private:
    std::source_location where_;
    std::vector<std::pair<std::string, std::function<std::string()>>> values_;
};

// The texts of one FrameLocals at the moment an error was built.
struct LocalsSnapshot {
    std::string file;               // source file of the registering function
    std::string function;           // that function's name as the compiler spells it
    unsigned line = 0;              // where it registered
    const void* address = nullptr;  // of the FrameLocals, inside the registering frame
    std::vector<std::pair<std::string, std::string>> values;  // name, value text
};
// All registered local values of this thread, outermost function first.
// Never throws; a value whose text cannot be had shows why.
std::vector<LocalsSnapshot> snapshot_frame_locals() noexcept;

// The safety net under every record: the value of a "password=..." pair
// (quoted or not), the literal after the word password in a statement, in
// any spelling ('x', E'x', U&'x', $$x$$, $tag$x$tag$, also on a later line)
// and the password of a URL ("scheme://user:x@host") are replaced by
// "********". Nothing else is touched, so masking cannot point at a password
// that happens to be an ordinary word. Passwords are kept out of records
// where those are built (below).
std::string mask_password_values(std::string text);

// A statement that names "password" or "passphrase" anywhere (also inside a
// literal run as dynamic SQL) may carry a secret in any of its literals.
bool may_set_password(std::string_view statement);
// The statement with the body of every literal replaced by "********".
std::string mask_literals(std::string_view statement);
// Whether the statement ends inside a literal it opened (its rest, and its
// secret, may then follow in the next statement).
bool ends_inside_literal(std::string_view statement);
// A server message about a statement that may set a password: every literal
// of the statement wherever the message shows it, and the context lines
// that quote the statement ("LINE n: ...", its caret line, "QUERY: ..."),
// masked. every_word: each word of the statement is secret (the rest of a
// literal that the statement before opened).
std::string mask_message_about(std::string_view message, std::string_view statement,
                               bool every_word = false);
// Settings whose values are not logged: names that hold "password",
// "passphrase" or "command" (ssl_passphrase_command, archive_command, ...).
bool names_a_secret(std::string_view setting);

// Text for a terminal: C0 and C1 control characters (escape sequences that
// retitle or clear it, a carriage return that overwrites a line), also the
// bytes 0x80 to 0x9F outside a UTF-8 character, become "?", a tab a blank;
// line feeds stay.
std::string printable(std::string_view text);

}  // namespace qvLog2

// QV_FRAME_LOCALS(a, b, c) registers the named variables of the enclosing scope.
#define QV_FRAME_LOCALS(...)                                         \
    ::qvLog2::FrameLocals QV_LOCALS_CAT(qv_frame_locals_, __LINE__); \
    QV_LOCALS_CAT(qv_frame_locals_, __LINE__) QV_LOCALS_FOR_EACH(__VA_ARGS__)

#define QV_LOCALS_CAT(a, b) QV_LOCALS_CAT2(a, b)
#define QV_LOCALS_CAT2(a, b) a##b
#define QV_LOCALS_PARENS ()
#define QV_LOCALS_EXPAND(...) QV_LOCALS_EXPAND3(QV_LOCALS_EXPAND3(QV_LOCALS_EXPAND3(__VA_ARGS__)))
#define QV_LOCALS_EXPAND3(...) QV_LOCALS_EXPAND2(QV_LOCALS_EXPAND2(QV_LOCALS_EXPAND2(__VA_ARGS__)))
#define QV_LOCALS_EXPAND2(...) QV_LOCALS_EXPAND1(QV_LOCALS_EXPAND1(QV_LOCALS_EXPAND1(__VA_ARGS__)))
#define QV_LOCALS_EXPAND1(...) __VA_ARGS__
#define QV_LOCALS_FOR_EACH(...) __VA_OPT__(QV_LOCALS_EXPAND(QV_LOCALS_FOR_EACH_STEP(__VA_ARGS__)))
#define QV_LOCALS_FOR_EACH_STEP(first, ...) \
    .watch(#first, first) __VA_OPT__(QV_LOCALS_FOR_EACH_AGAIN QV_LOCALS_PARENS(__VA_ARGS__))
#define QV_LOCALS_FOR_EACH_AGAIN() QV_LOCALS_FOR_EACH_STEP
