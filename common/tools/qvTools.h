// General utilities: standard directories, directory creation, temporary file
// names, loading script modules (data import plug-ins) by name, value and text
// helpers, the update check, mail and the console error handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qvBorg.h"
#include "qvExceptions.h"

struct pg_conn;

// ---------------------------------------------------------------------------
// Data import plug-ins.
//
// A data import script is a shared library "<name>.so" in the configured script
// base directory; "<name>" is its name (a configured name may carry the ".so").
// It exports, with C linkage:
//
//   extern "C" int run(PGconn* conn);
//
// which carries out the import on the open connection it is handed: the owner's
// session of the newly bootstrapped database, in whatever transaction state the
// bootstrapper left it; the script commits what it wants kept. It returns 0 when
// the import worked. Any other value means the import failed: the bootstrapper
// treats it as an error raised by the script and the data import step fails. A
// C++ exception escaping run() fails the step the same way.
//
// It may also export
//
//   extern "C" void qv_plugin_init();
//
// which the loader calls once, right after loading. It may throw; the exception
// reaches the caller of import_module_from_directory() unchanged and the module
// is not registered. Static constructors of a plug-in must not throw.
//
// A plug-in is loaded just before it runs and unloaded right after (see
// unload_module), so the next use of the same name loads it afresh; it should
// keep no state that has to survive that.
using qv_plugin_run_fn = int (*)(struct pg_conn*);
using qv_plugin_init_fn = void (*)();

namespace qvTools {

// The load error: a script module that cannot be found, or a file that cannot be
// loaded as one.
class ImportError : public qvExceptions::Error {
  public:
    explicit ImportError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "ImportError"; }
};

// File name extension of script modules.
inline constexpr const char* kScriptModuleExtension = ".so";

// A loaded script module. The library stays loaded while any reference to the
// module exists; the last one to go unloads it.
class cScriptModule {
  public:
    // Loads the library file (no search, no registry, no qv_plugin_init);
    // ImportError when it cannot be loaded.
    cScriptModule(std::string name, std::string file);
    ~cScriptModule();
    cScriptModule(const cScriptModule&) = delete;
    cScriptModule& operator=(const cScriptModule&) = delete;

    const std::string& name() const { return name_; }
    const std::string& file() const { return file_; }
    // "<module 'name' from '/dir/name.so'>"
    std::string repr() const;

    // An exported symbol; null when the module has none of that name.
    void* symbol(const char* symbol_name) const;

    // Calls the entry point run(conn). A module without run(), or a non-zero
    // result, fails with qvExceptions::Error; exceptions of run() pass through.
    void run(struct pg_conn* conn) const;

  private:
    std::string name_;
    std::string file_;
    void* handle_;
};
using ScriptModulePtr = std::shared_ptr<const cScriptModule>;

// The process-wide, ordered list of directories searched for script modules.
// Entries are compared as plain text.
std::vector<std::string>& module_search_path();

// Loads the script module module_name (".so" optional) from the directory
// module_path and gives it. module_path is appended to the search path when it
// is not on it; the module is then looked for in the search path's order, so a
// module of that name in an earlier directory wins. A registered name is given
// again without loading anything. Cannot be found or loaded: ImportError; an
// exception of the module's qv_plugin_init passes through unchanged. Afterwards
// module_path is off the search path if it was not on it before, if
// always_remove_path is true, or if the load failed.
ScriptModulePtr import_module_from_directory(const std::string& module_path,
                                             std::string module_name,
                                             bool always_remove_path = false);

// Removes the module (".so" optional) from the registry; the library is unloaded
// once no other reference is left. false when no module of that name is registered.
bool unload_module(std::string module_name);

// ---------------------------------------------------------------------------
// Directories and files.

// Creates the directory with all missing parents; true also when it exists.
// A path that exists and is no directory fails with std::filesystem::filesystem_error;
// any other failure to create is ignored (callers check the directory if they need it).
bool mkdir(const std::string& directory);

// A full path name free in the directory at the time of the call; the file does
// not exist on return and nothing reserves the name. tmp_dir is used when it
// exists and is writable and searchable, else the system's temporary directory.
// prefix defaults to "quenvar-"; suffix absent or empty gives ".tmp", and one
// without a leading "." gets one.
std::string get_unique_filename(const std::optional<std::string>& prefix = std::nullopt,
                                const std::optional<std::string>& suffix = std::nullopt,
                                const std::optional<std::string>& tmp_dir = std::nullopt);

// ---------------------------------------------------------------------------
// Standard directories, shared by every qvPaths object of the process.

struct PathsState {
    std::string app_name;
    std::optional<std::string> home_dir;  // cached after the first read
    std::string local_base_dir;
    std::string working_dir;
    std::string user_config_dir;
    std::string system_config_dir;
    std::string system_app_data_dir;
    bool already_inited = false;
};

// What the path detection asks of a GUI toolkit; the wxWidgets edge
// (common/wx) supplies one, so this library never depends on the toolkit.
class cGuiToolkit {
  public:
    virtual ~cGuiToolkit() = default;
    // the toolkit application object's name
    virtual std::string app_name() const = 0;
    // the toolkit's standard directories
    virtual std::string user_config_dir() const = 0;
    virtual std::string config_dir() const = 0;
    virtual std::string data_dir() const = 0;
    // the toolkit's port ("wxGTK", "wxMSW", ...)
    virtual std::string port_name() const = 0;
};

class qvPaths : public qvBorg::cBorg<qvPaths, PathsState> {
  public:
    // The first construction in the process detects the paths (init_paths) and
    // may fail as init_paths does; later constructions detect nothing.
    explicit qvPaths(const std::optional<std::string>& app_name = std::nullopt,
                     const cGuiToolkit* wx = nullptr);

    // Detects all directories anew; gives true. Fails with std::invalid_argument
    // for an unusable home directory or configuration directory in it. With a
    // toolkit the directories are detected once more through its standard
    // paths, each keeping the plain value when the toolkit's is unusable
    // (except the user's configuration directory, whose failure propagates).
    bool init_paths(const std::optional<std::string>& app_name = std::nullopt,
                    const cGuiToolkit* wx = nullptr);

    // The user's home directory: readable, writable and searchable, else
    // std::invalid_argument "[qvPaths:home_dir]: invalid path [%s]". Read-only.
    std::string home_dir() const;

    const std::string& local_base_dir() const { return borg_state().local_base_dir; }
    void set_local_base_dir(std::string dir) { borg_state().local_base_dir = std::move(dir); }
    const std::string& working_dir() const { return borg_state().working_dir; }
    void set_working_dir(std::string dir) { borg_state().working_dir = std::move(dir); }

    // Validated on assignment: the path must be readable and searchable, else
    // std::invalid_argument "[qvPaths:<attribute>]: invalid path [%s]" and the
    // attribute keeps its value.
    const std::string& user_config_dir() const { return borg_state().user_config_dir; }
    void set_user_config_dir(const std::string& dir);
    const std::string& system_config_dir() const { return borg_state().system_config_dir; }
    void set_system_config_dir(const std::string& dir);
    const std::string& system_app_data_dir() const { return borg_state().system_app_data_dir; }
    void set_system_app_data_dir(const std::string& dir);

    bool already_inited() const { return borg_state().already_inited; }
    const std::string& app_name() const { return borg_state().app_name; }

  private:
    void log_paths(const std::string& started_as) const;
};

}  // namespace qvTools

// ---------------------------------------------------------------------------
// Value and text helpers.

namespace qvTools {

// An exact decimal number of the General Decimal Arithmetic: sign,
// coefficient and exponent, or one of the special values.
class Decimal {
  public:
    enum class Kind { Finite, Infinity, NaN, sNaN };

    // The to-number conversion: [sign] digits [. digits] [E [sign] digits],
    // or Inf, Infinity, NaN, sNaN (any case; NaNs with optional diagnostic
    // digits). Absent for any other text, and for an exponent beyond
    // +-999999999999999999.
    static std::optional<Decimal> from_string(std::string_view text);
    static Decimal from_integer(long long value);

    // The to-scientific-string conversion ("1", "0.0", "1.2E+7", "-Infinity", "NaN").
    std::string str() const;
    Kind kind() const { return kind_; }
    bool negative() const { return negative_; }
    bool is_zero() const { return kind_ == Kind::Finite && coefficient_ == "0"; }
    double to_double() const;
    // numeric equality: 1.0 == 1; a NaN equals nothing
    friend bool operator==(const Decimal& a, const Decimal& b);

  private:
    Kind kind_ = Kind::Finite;
    bool negative_ = false;
    std::string coefficient_ = "0";  // digits without leading zeros; NaN: diagnostic digits
    int64_t exponent_ = 0;
};

// A loosely typed value as the helpers take it: null, a truth value, an
// integer, a floating-point number, a decimal or a text.
using Value = std::variant<std::monostate, bool, long long, double, Decimal, std::string>;

// The value's text form: None, True/False, 42, 0.1, 1.0, the decimal's and the text itself.
std::string to_text(const Value& value);
bool is_null(const Value& value);
// Equality across the number kinds (1 == 1.0 == Decimal 1 == True); texts
// equal texts; null equals null.
bool values_equal(const Value& a, const Value& b);

// Fills the value's text form into a template holding exactly one "%s" ("%%"
// stands for "%"); absent when the template holds anything else.
std::optional<std::string> fill_template(const std::string& tmpl, const Value& value);

// An operation that coalesce applies to the initial value by name, with one argument.
using CoalesceOperation = std::function<Value(const Value& value, const Value& argument)>;
// Built in: "format" (printf-style, the argument is the format), "upper",
// "lower", "strip" (argument: the characters, null for white space), "zfill"
// (argument: the width). Registering a name again replaces it.
void register_coalesce_operation(const std::string& name, CoalesceOperation operation);

struct CoalesceOptions {
    Value instead{};
    std::optional<std::string> template_initial{};
    std::optional<std::string> template_instead{};
    std::vector<Value> none_equivalents{Value{}};
    // (operation name, argument); an unknown name throws std::invalid_argument
    std::optional<std::pair<std::string, Value>> function_initial{};
};
// initial, or instead when initial is one of none_equivalents, each filled
// into its template when one is given. A failed fill of template_instead
// throws std::invalid_argument; a failed fill of template_initial gives the
// template itself.
Value coalesce(const Value& initial, const CoalesceOptions& options = {});
Value old_coalesce(const Value& initial, const Value& instead = {},
                   const std::optional<std::string>& template_initial = std::nullopt,
                   const std::optional<std::string>& template_instead = std::nullopt,
                   const std::vector<Value>& none_equivalents = {Value{}});

// null when value equals none_equivalent, else value (SQL NULLIF).
Value none_if(const Value& value, const Value& none_equivalent = {});

// null -> none_return, true -> true_return, false -> false_return; any other
// value throws std::invalid_argument.
Value bool2subst(const Value& boolean, const Value& true_return = true,
                 const Value& false_return = false, const Value& none_return = {});
// true_str when the value counts as true (not null, zero or empty), else false_str.
std::string bool2str(const Value& boolean, const std::string& true_str = "True",
                     const std::string& false_str = "False");

inline constexpr int CAPS_NONE = 0;
inline constexpr int CAPS_FIRST = 1;
inline constexpr int CAPS_ALLCAPS = 2;
inline constexpr int CAPS_WORDS = 3;
inline constexpr int CAPS_NAMES = 4;
inline constexpr int CAPS_FIRST_ONLY = 5;
// Capitalises UTF-8 text by the Unicode case mappings. CAPS_FIRST,
// CAPS_NAMES and CAPS_FIRST_ONLY throw std::out_of_range for empty text; an
// unknown mode prints an error line on standard output and leaves the text.
std::string capitalize(const std::string& text, std::optional<int> mode = CAPS_NAMES);

// (true, the decimal) or (false, the input after its float/comma/blank
// treatment). Never throws.
std::pair<bool, Value> input2decimal(const Value& initial);

inline constexpr int64_t _kB = 1024;
inline constexpr int64_t _MB = 1024 * _kB;
inline constexpr int64_t _GB = 1024 * _MB;
inline constexpr int64_t _TB = 1024 * _GB;
inline constexpr int64_t _PB = 1024 * _TB;
// "1 Byte", "10000 Bytes", "97.7 kB" ... filled into the template;
// std::invalid_argument for a template without exactly one "%s".
std::string size2str(int64_t size = 0, const std::string& tmpl = "%s");

// Word wrap at blanks, keeping existing line breaks; no width breaks at every blank.
std::string wrap(const std::string& text, std::optional<size_t> width = std::nullopt,
                 const std::string& initial_indent = "", const std::string& subsequent_indent = "",
                 const std::string& eol = "\n");
// Joins the lines of the text into one; lengths count characters.
std::string unwrap(const std::string& text, std::optional<size_t> max_length = std::nullopt,
                   bool strip_whitespace = true, bool remove_empty_lines = true,
                   const std::string& line_separator = " // ");

std::string tex_escape_string(const std::string& text);

// MD5 of the file's bytes: 32 lower-case hex digits, or the 16 raw bytes.
// Open and read errors throw std::system_error.
std::string file2md5(const std::string& filename, bool return_hex = true);

// Converts between UTF-8 and another encoding; std::invalid_argument for an
// unknown encoding, std::range_error for bytes or characters it cannot take.
std::string encode_text(std::string_view utf8, const std::string& encoding);
std::string decode_text(std::string_view bytes, const std::string& encoding);

// A source of text lines, one per call, absent at the end.
using LineSource = std::function<std::optional<std::string>()>;
LineSource lines_of(std::vector<std::string> lines);

// The lines of the source one at a time, each encoded in the encoding.
class unicode2charset_encoder {
  public:
    explicit unicode2charset_encoder(LineSource lines, std::string encoding = "utf-8")
        : lines_(std::move(lines)), encoding_(std::move(encoding)) {}
    std::optional<std::string> next();

  private:
    LineSource lines_;
    std::string encoding_;
};

// A CSV reader's error: a malformed line, a cell that does not decode, a map
// row whose length differs from the header's.
class CsvError : public qvExceptions::Error {
  public:
    explicit CsvError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "CsvError"; }
};

// The spreadsheet dialect by default.
struct CsvDialect {
    char delimiter = ',';
    std::optional<char> quotechar = '"';  // absent: quotes are plain characters
    bool doublequote = true;              // "" inside a quoted cell is one "
    std::optional<char> escapechar;
    bool skipinitialspace = false;
    bool strict = false;  // a stray quote or an unterminated quoted cell is an error
    size_t field_size_limit = 131072;
};

struct CsvOptions {
    CsvDialect dialect;
    std::string encoding = "utf-8";
    bool dict = false;  // map mode
    std::optional<std::vector<std::string>> fieldnames;
};

// Reads CSV rows lazily from text lines (with or without their line ends):
// rows of cells, or in map mode maps from header name to cell.
class unicode_csv_reader {
  public:
    using Row = std::vector<std::string>;
    using Map = std::map<std::string, std::string>;
    using Record = std::variant<Row, Map>;

    explicit unicode_csv_reader(LineSource lines, CsvOptions options = {});
    // The next row or map; absent at the end. Throws CsvError.
    std::optional<Record> next();
    // Row mode only: the next row.
    std::optional<Row> next_row();
    // The number of the last line read.
    size_t line_num() const { return line_num_; }

  private:
    std::optional<Row> parse_record();
    unicode2charset_encoder encoded_;
    CsvOptions options_;
    std::optional<Row> header_;
    size_t line_num_ = 0;
};

// Named special characters (UTF-8).
inline constexpr const char* u_right_double_angle_quote = "\u00AB";
inline constexpr const char* u_registered_trademark = "\u00AE";
inline constexpr const char* u_plus_minus = "\u00B1";
inline constexpr const char* u_left_double_angle_quote = "\u00BB";
inline constexpr const char* u_one_quarter = "\u00BC";
inline constexpr const char* u_one_half = "\u00BD";
inline constexpr const char* u_three_quarters = "\u00BE";
inline constexpr const char* u_ellipsis = "\u2026";
inline constexpr const char* u_left_arrow = "\u2190";
inline constexpr const char* u_right_arrow = "\u2192";
inline constexpr const char* u_sum = "\u2211";
inline constexpr const char* u_corresponds_to = "\u2258";
inline constexpr const char* u_infinity = "\u221E";
inline constexpr const char* u_diameter = "\u2300";
inline constexpr const char* u_checkmark_crossed_out = "\u237B";
inline constexpr const char* u_frowning_face = "\u2639";
inline constexpr const char* u_smiling_face = "\u263A";
inline constexpr const char* u_black_heart = "\u2665";
inline constexpr const char* u_checkmark_thin = "\u2713";
inline constexpr const char* u_checkmark_thick = "\u2714";
inline constexpr const char* u_writing_hand = "\u270D";
inline constexpr const char* u_pencil_1 = "\u270E";
inline constexpr const char* u_pencil_2 = "\u270F";
inline constexpr const char* u_pencil_3 = "\u2710";
inline constexpr const char* u_latin_cross = "\u271D";
inline constexpr const char* u_replacement_character = "\uFFFD";

// ---------------------------------------------------------------------------
// Update check, mail and the console error handler.

// Mail defaults; the programs may change them at start-up.
extern std::string default_mail_sender;    // sender when the caller names none
extern std::string default_mail_receiver;  // receiver when the caller names none
extern std::string default_mail_server;    // "host" or "host:port", port 25 by default

// Endpoints and limits of the update check and mail, in one place; the
// programs may change them at start-up, tests through qvScoped::Override.
struct Settings {
    std::string update_info_url = "https://www.quenvar.org/downloads/quenvar-versions.txt";
    std::string web_site = "https://www.quenvar.org";  // named in the update message
    long fetch_timeout_seconds = 30;                   // whole fetch of the versions file
    std::size_t fetch_size_limit = 1024 * 1024;        // bytes of the versions file
    long mail_timeout_seconds = 60;                    // whole SMTP conversation
    // certificate authorities the mail server's certificate is checked against
    // (a PEM file); empty: the system's
    std::string mail_ca_file;
    std::size_t mail_attachment_size_limit = 25u << 20;  // bytes of one attachment
};
Settings& settings();

// (true, message) for a newer release, (false, none) when up to date, (none,
// message) when it cannot tell. A versions file that breaks the INI dialect
// throws the parser's error. URLs: http, https and file only.
std::pair<std::optional<bool>, std::optional<std::string>> check_for_update(
    const std::string& url, const std::string& current_branch, const std::string& current_version,
    bool consider_latest_branch = false);

// A mail failure: no connection, refused login, every receiver refused, a
// text the encoding cannot carry, an unknown transfer encoding.
class MailError : public qvExceptions::Error {
  public:
    explicit MailError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "MailError"; }
};

struct MailAuth {
    std::string user;
    std::string password;
};

struct Attachment {
    std::string path;
    std::optional<std::string> type;      // MIME type
    std::optional<std::string> encoding;  // content transfer encoding
};

struct Mail {
    std::optional<std::string> sender;
    std::optional<std::vector<std::string>> receiver;
    std::optional<std::string> message;
    std::optional<std::string> server;
    std::optional<MailAuth> auth;
    int debug = 0;  // > 0 logs the SMTP conversation (credentials left out)
    std::optional<std::string> subject;
};

// Sends a MIME multipart/mixed mail: the text, then one part per attachment.
// The server is "host[:port]" (SMTP, port 25) or "smtps://host[:port]" (TLS
// from the start, port 465). With credentials the conversation is encrypted
// (STARTTLS required, or SMTPS) and the login must happen before anything is
// sent. false, with the reason logged and nothing sent, without a message,
// when a login was asked for and the server offers no STARTTLS or no
// authentication, or an attachment is no regular file or larger than
// mail_attachment_size_limit; false when some receivers were refused.
// MailError for the failures above; attachments that cannot be opened or
// read throw std::system_error; addresses that are no plain addresses
// std::invalid_argument.
bool send_mail(const Mail& mail, const std::string& encoding = "quoted-printable",
               const std::vector<Attachment>& attachments = {});
// Sends the text as a plain mail in the character set `encoding`, without MIME.
bool send_mail_old(const Mail& mail, const std::string& encoding = "latin1");

// Prints the framed report of an error nobody caught and logs it at
// critical level.
void handle_uncaught_exception_console(const std::string& type, const std::string& value,
                                       const std::string& trace);
// Installs a terminate handler that reports the uncaught error through
// handle_uncaught_exception_console, then hands it to the handler installed
// before (by default the runtime's, which reports it on standard error and aborts).
void install_console_exception_handler();

}  // namespace qvTools
