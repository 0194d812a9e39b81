// Value and text helpers.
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

#include "qvExceptions.h"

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
using LooseValue = std::variant<std::monostate, bool, long long, double, Decimal, std::string>;

// The value's text form: None, True/False, 42, 0.1, 1.0, the decimal's and the text itself.
std::string to_text(const LooseValue& value);
bool is_null(const LooseValue& value);
// Equality across the number kinds (1 == 1.0 == Decimal 1 == True); texts
// equal texts; null equals null.
bool values_equal(const LooseValue& a, const LooseValue& b);

// Fills the value's text form into a template holding exactly one "%s" ("%%"
// stands for "%"); absent when the template holds anything else.
std::optional<std::string> fill_template(const std::string& tmpl, const LooseValue& value);

// An operation that coalesce applies to the initial value by name, with one argument.
using CoalesceOperation =
    std::function<LooseValue(const LooseValue& value, const LooseValue& argument)>;
// Built in: "format" (printf-style, the argument is the format), "upper",
// "lower", "strip" (argument: the characters, null for white space), "zfill"
// (argument: the width). Registering a name again replaces it.
void register_coalesce_operation(const std::string& name, CoalesceOperation operation);

struct CoalesceOptions {
    LooseValue instead{};
    std::optional<std::string> template_initial{};
    std::optional<std::string> template_instead{};
    std::vector<LooseValue> none_equivalents{LooseValue{}};
    // (operation name, argument); an unknown name throws std::invalid_argument
    std::optional<std::pair<std::string, LooseValue>> function_initial{};
};
// initial, or instead when initial is one of none_equivalents, each filled
// into its template when one is given. A failed fill of template_instead
// throws std::invalid_argument; a failed fill of template_initial gives the
// template itself.
LooseValue coalesce(const LooseValue& initial, const CoalesceOptions& options = {});
LooseValue old_coalesce(const LooseValue& initial, const LooseValue& instead = {},
                        const std::optional<std::string>& template_initial = std::nullopt,
                        const std::optional<std::string>& template_instead = std::nullopt,
                        const std::vector<LooseValue>& none_equivalents = {LooseValue{}});

// null when value equals none_equivalent, else value (SQL NULLIF).
LooseValue none_if(const LooseValue& value, const LooseValue& none_equivalent = {});

// null -> none_return, true -> true_return, false -> false_return; any other
// value throws std::invalid_argument.
LooseValue bool2subst(const LooseValue& boolean, const LooseValue& true_return = true,
                      const LooseValue& false_return = false, const LooseValue& none_return = {});
// true_str when the value counts as true (not null, zero or empty), else false_str.
std::string bool2str(const LooseValue& boolean, const std::string& true_str = "True",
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
std::pair<bool, LooseValue> input2decimal(const LooseValue& initial);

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

}  // namespace qvTools
