// Configuration: the INI dialect, the layered configuration store with its
// command-line source, and the in-place INI writer. Logs under "qv.cfg".
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvBorg.h"
#include "qvExceptions.h"

namespace qvCfg2 {

struct OptionValue;
// What a lookup with the policies append/extend collects: one element per value.
using ValueList = std::vector<OptionValue>;

// A stored value: a text, an INI list of texts, or true (a command-line flag
// without a value). A ValueList is only ever an answer of get(), never stored
// by the reader or the command line.
struct OptionValue : std::variant<std::string, std::vector<std::string>, bool, ValueList> {
    using variant::variant;
    OptionValue(const char* text) : variant(std::string(text)) {}

    friend bool operator==(const OptionValue& a, const OptionValue& b) {
        return static_cast<const variant&>(a) == static_cast<const variant&>(b);
    }
};

// The text of a text value; absent for anything else (absent included).
std::optional<std::string> as_text(const std::optional<OptionValue>& value);
// The items of a list of texts; absent for anything else.
std::optional<std::vector<std::string>> as_list(const std::optional<OptionValue>& value);
// True for the flag value of a command-line option without a value.
bool is_flag(const std::optional<OptionValue>& value);
// A yes/no option: true for the command-line flag and for the texts "1", "yes",
// "true" and "on", false for "0", "no", "false" and "off" (any case, blanks
// around ignored); absent for anything else, absent included.
std::optional<bool> as_boolean(const std::optional<OptionValue>& value);
// Display form for logs and messages: a text as is, a list as ['a', 'b'],
// the flag as True, absent as None.
std::string to_text(const std::optional<OptionValue>& value);
std::ostream& operator<<(std::ostream& out, const OptionValue& value);

// Option path to value, as read from one INI stream or held by one source.
using Options = std::map<std::string, OptionValue>;

// The option path: group and option name joined by "::".
std::string option_path(std::string_view group, std::string_view option);

// ---- errors ---------------------------------------------------------------

// An INI stream that does not follow the dialect. errmsg is
// "INI-stream parsing error" (bad group or option line); line (1-based) and
// reason say where and why, for a message that points the reader at it.
class ParseError : public qvExceptions::Error {
  public:
    explicit ParseError(std::string msg = "INI-stream parsing error", std::size_t line_ = 0,
                        std::string reason_ = {})
        : Error(std::move(msg)), line(line_), reason(std::move(reason_)) {}
    const char* kind() const noexcept override { return "ParseError"; }
    std::size_t line;  // 0: not known
    std::string reason;
};

// The stream ended inside a multi-line list:
// "end of config stream but still in list". line is where the list opened.
class UnclosedListError : public ParseError {
  public:
    UnclosedListError(std::size_t opened_on = 0, std::string reason_ = {})
        : ParseError("end of config stream but still in list", opened_on, std::move(reason_)) {}
    const char* kind() const noexcept override { return "UnclosedListError"; }
};

// Input bytes that are not valid in the stated encoding (or an unknown encoding).
class DecodingError : public qvExceptions::Error {
  public:
    explicit DecodingError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "DecodingError"; }
};

// A command line that does not fit the declared options. `option` names the
// offending option as written (e.g. "--conf-fil", "-x"); errmsg names it too.
class CommandLineError : public qvExceptions::Error {
  public:
    CommandLineError(std::string msg, std::string offending_option)
        : Error(std::move(msg)), option(std::move(offending_option)) {}
    const char* kind() const noexcept override { return "CommandLineError"; }
    std::string option;
};

// ---- the reader -------------------------------------------------------------

// Parses lines of the INI dialect (line ends may still be attached). Throws
// ParseError / UnclosedListError; a partly parsed stream is never returned.
// `description` names the input in log lines.
Options parse_INI_stream(const std::vector<std::string>& lines,
                         std::string_view description = "list of lines");
// Reads the whole stream, decodes it from `encoding` (DecodingError on bad
// bytes or an unknown encoding), splits it at line feeds and parses it.
Options parse_INI_stream(std::istream& stream, const std::string& encoding = "utf8",
                         std::string_view description = "stream");

// ---- the store --------------------------------------------------------------

enum class Policy {
    Return,  // answer with this source's value at once
    Append,  // collect the value as one element
    Extend,  // collect a list value's items one by one, any other value as one element
};

struct SourceRef {
    std::string source;
    Policy policy = Policy::Return;
};
using SourceOrder = std::vector<SourceRef>;

inline const SourceOrder kDefaultSourceOrder{{"internal", Policy::Return}};

struct CfgState {
    std::map<std::string, Options> sources;
    // source name -> file name; absent for a source standing in for a file
    // that could not be opened
    std::map<std::string, std::optional<std::string>> source_files;
};

// The process-wide configuration store: every qvCfgData object is the same store.
class qvCfgData : public qvBorg::cBorg<qvCfgData, CfgState> {
  public:
    qvCfgData() = default;

    // Looks the option up along the source order. Without a group the group is
    // the first source's name (so {"cli"} finds "--quiet" as given). Answers
    // the stored value (Return), a ValueList (Append/Extend), or absent.
    // Unknown sources are logged and skipped; never throws.
    std::optional<OptionValue> get(const std::optional<std::string>& group,
                                   const std::string& option,
                                   const SourceOrder& source_order = kDefaultSourceOrder) const;

    // Stores the value in memory only. Without a source: "internal" (created
    // when missing); a named source must exist (qvExceptions::KeyError).
    // Without a group the group is the source's name. An empty option name
    // throws std::invalid_argument.
    void set_option(const std::string& option, OptionValue value,
                    const std::optional<std::string>& group = std::nullopt,
                    const std::optional<std::string>& source = std::nullopt);

    // Parses the lines and replaces the source with them. A failed parse is
    // logged and rethrown; the source then keeps its previous content.
    void add_stream_source(const std::string& source, const std::vector<std::string>& lines,
                           std::string_view description = "list of lines");
    void add_stream_source(const std::string& source, std::istream& stream,
                           const std::string& encoding = "utf8",
                           std::string_view description = "stream");

    // Loads a file as the source, replacing it. A file that cannot be opened
    // (or no file name) leaves the source empty and registered with an absent
    // file: not an error. Parse/decoding errors are passed on.
    void add_file_source(const std::string& source, const std::optional<std::string>& file,
                         const std::string& encoding = "utf8");

    // Deletes the source and its file registration; unknown sources are only logged.
    void remove_source(const std::string& source);

    // Reloads the file into every source registered with it; does nothing for
    // a file no source knows.
    void reload_file_source(const std::string& file, const std::string& encoding = "utf8");

    // Parses the arguments (after the program name) into a new source "cli",
    // replacing the old one. short_options: letters, a ":" after a letter
    // means it takes a value. long_options: names, a trailing "=" means it
    // takes a value. Options are stored as "cli::--name" / "cli::-x" with the
    // value text, or true for no or an empty value; the last repeat wins;
    // non-options and everything after "--" are dropped. Long options may be
    // abbreviated to a unique prefix. Throws CommandLineError (unknown or
    // ambiguous option, missing value, value for a flag); "cli" then stays as it was.
    void add_cli(const std::vector<std::string>& args, const std::string& short_options = "",
                 const std::vector<std::string>& long_options = {});
    // The same over main()'s arguments (argv[0] is skipped).
    void add_cli(int argc, const char* const* argv, const std::string& short_options = "",
                 const std::vector<std::string>& long_options = {});

    // Source name -> file name (absent when the file could not be opened).
    const std::map<std::string, std::optional<std::string>>& source_files() const {
        return borg_state().source_files;
    }
    bool has_source(const std::string& source) const {
        return borg_state().sources.count(source) > 0;
    }
    // Every option of the source, by path; absent for an unknown source.
    const Options* source_options(const std::string& source) const {
        auto found = borg_state().sources.find(source);
        return found == borg_state().sources.end() ? nullptr : &found->second;
    }
};

// ---- the writer -------------------------------------------------------------

// Sets `option` in [group] of an INI file in place, keeping every other line:
// a text (or flag) value replaces or adds the line "option = value"; a list
// of texts (std::vector<std::string>, or a ValueList whose elements are shown
// by to_text) replaces or adds the items of the multi-line list. The new
// content goes into "<file>.qvCfg2.new.conf" beside the (symlink-resolved)
// file, created afresh with mode 0600, then gets the old file's owner and
// permission bits and is renamed over it: readers see the old or the new
// file, whole. File errors are thrown (std::filesystem::filesystem_error),
// decoding errors as DecodingError; the old file then stays unchanged.
void set_option_in_INI_file(const std::string& filename, const std::string& group,
                            const std::string& option, const OptionValue& value,
                            const std::string& encoding = "utf8");

}  // namespace qvCfg2
