// Value helpers modelled on SQL null handling, capitalisation, sizes and text shaping.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "qvI18N.h"
#include "qvLog2.h"
#include "qvTools.h"
#include "qvUtf8.h"

namespace qvTools {

namespace {

// ---- text as code points ----------------------------------------------------------

// UTF-8 to code points; a byte that is not part of a valid sequence is kept
// as U+DC80 + byte, so that from_code_points gives the same bytes back.
std::u32string to_code_points(std::string_view s) {
    // The reservation allows at most one code point per byte, which is the upper bound.
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3 and 11110xxx gives 4. A continuation byte or a byte from 0xF8 upwards gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut off by the end of the text fails here.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // The minima reject overlong forms (C0 80 decodes to 0, below 0x80); values beyond
        // U+10FFFF and the surrogate range are rejected too.
        if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            // Only the lead byte is escaped and the scan moves on by one byte, so the following
            // bytes are examined again on their own. A trailing E2 82 gives U+DCE2 and U+DC82.
            out.push_back(0xDC80 + c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string from_code_points(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) {
        // The escapes run from 0xDC80 to 0xDCFF, matching exactly the bytes 0x80 to 0xFF;
        // to_code_points never emits a real code point in this range, because surrogates are
        // rejected.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC80);
        } else {
            qvUtf8::append(out, cp);
        }
    }
    return out;
}

// the Unicode full case mappings, independent of the process's locale
std::string to_upper(const std::string& text) {
    std::string out;
    // The root locale avoids language-specific rules; full mappings may change the length, as "ß"
    // upper-cases to "SS".
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}
std::string to_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// the first character (code point) and the rest
std::pair<std::string, std::string> split_first(const std::string& text) {
    // The capitalisation modes that split the text therefore throw on an empty text.
    if (text.empty()) throw std::out_of_range("capitalize(): empty text has no first character");
    std::u32string cps = to_code_points(text);
    // The split is by code point, so the first part of "élan" is the two-byte "é".
    return {from_code_points(cps.substr(0, 1)), from_code_points(cps.substr(1))};
}

bool is_blank32(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x1C ||
           c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string strip32(std::u32string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank32(s[b])) ++b;
    while (e > b && is_blank32(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

// Trailing characters found in the set are removed in any order, e.g. "ab-.-" with set "-." gives
// "ab".
void rstrip_chars(std::u32string& s, std::u32string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::u32string_view::npos) s.pop_back();
}

// ---- coalesce operations -----------------------------------------------------------

qvLog2::Arg to_arg(const LooseValue& v) {
    // A null becomes an empty optional, and a Decimal is formatted through its double value.
    return std::visit(
        [](const auto& x) -> qvLog2::Arg {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return qvLog2::Arg(std::nullopt);
            else if constexpr (std::is_same_v<T, Decimal>)
                return qvLog2::Arg(x.to_double());
            else
                return qvLog2::Arg(x);
        },
        v);
}

// Only the text alternative is accepted; a number passed as the argument throws.
std::string text_argument(const LooseValue& v, const char* operation) {
    if (const std::string* s = std::get_if<std::string>(&v)) return *s;
    throw std::invalid_argument(std::string("coalesce(): operation [") + operation +
                                "] needs a text argument");
}

// The map is built once on first use; register_coalesce_operation and coalesce touch it only while
// holding g_operations_mutex.
std::map<std::string, CoalesceOperation>& operations() {
    static std::map<std::string, CoalesceOperation> ops{
        {"format",
         [](const LooseValue& v, const LooseValue& arg) -> LooseValue {
             // The argument is the format, and the value is its only argument.
             return qvLog2::format(text_argument(arg, "format"), {to_arg(v)});
         }},
        {"upper",
         [](const LooseValue& v, const LooseValue&) -> LooseValue { return to_upper(to_text(v)); }},
        {"lower",
         [](const LooseValue& v, const LooseValue&) -> LooseValue { return to_lower(to_text(v)); }},
        {"strip",
         [](const LooseValue& v, const LooseValue& arg) -> LooseValue {
             std::u32string s = to_code_points(to_text(v));
             // Without an argument, Unicode blanks are stripped from both ends; with one, every
             // character of the argument is stripped from both ends: "xxabcx" with "x" gives
             // "abc".
             if (is_null(arg)) return from_code_points(strip32(s));
             std::u32string chars = to_code_points(text_argument(arg, "strip"));
             rstrip_chars(s, chars);
             size_t b = 0;
             while (b < s.size() && chars.find(s[b]) != std::u32string::npos) ++b;
             return from_code_points(s.substr(b));
         }},
        {"zfill",
         [](const LooseValue& v, const LooseValue& arg) -> LooseValue {
             const long long* width = std::get_if<long long>(&arg);
             if (!width) throw std::invalid_argument("coalesce(): operation [zfill] needs a width");
             std::u32string s = to_code_points(to_text(v));
             // Lengths are counted in code points; a width of zero or less, or a text already that
             // long, leaves the text unchanged.
             if (*width <= 0 || s.size() >= static_cast<size_t>(*width)) return from_code_points(s);
             size_t pad = static_cast<size_t>(*width) - s.size();
             // The zeros go after a leading sign: "-42" with width 5 gives "-0042".
             size_t at = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
             s.insert(at, pad, U'0');
             return from_code_points(s);
         }},
    };
    return ops;
}
std::mutex g_operations_mutex;

// Only ASCII letters, digits and '_' count, so for CAPS_WORDS the bytes of "é" separate words and
// "élan" becomes "éLan".
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---- values --------------------------------------------------------------------------

std::string to_text(const LooseValue& value) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // Null, booleans and special doubles are spelled "None", "True", "False", "nan"
                // and "inf".
                return "None";
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "True" : "False";
            } else if constexpr (std::is_same_v<T, long long>) {
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(x)) return "nan";
                if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
                char buffer[64];
                // to_chars gives the shortest text that reads back to the same double.
                auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
                std::string s(buffer, end);
                // A whole number gets ".0" so that it reads as a float: 1.0 gives "1.0", while
                // "1e+20" is kept as it is.
                if (s.find_first_of(".e") == std::string::npos) s += ".0";
                return s;
            } else if constexpr (std::is_same_v<T, Decimal>) {
                return x.str();
            } else {
                return x;
            }
        },
        value);
}

bool is_null(const LooseValue& value) { return std::holds_alternative<std::monostate>(value); }

bool values_equal(const LooseValue& a, const LooseValue& b) {
    auto integral = [](const LooseValue& v) -> std::optional<long long> {
        // A boolean counts as 0 or 1, so true equals the integer 1.
        if (const bool* x = std::get_if<bool>(&v)) return *x ? 1 : 0;
        if (const long long* x = std::get_if<long long>(&v)) return *x;
        return std::nullopt;
    };
    auto is_number = [&](const LooseValue& v) {
        return integral(v) || std::holds_alternative<double>(v) ||
               std::holds_alternative<Decimal>(v);
    };
    // A null equals only another null.
    if (is_null(a) || is_null(b)) return is_null(a) && is_null(b);
    if (is_number(a) && is_number(b)) {
        auto ia = integral(a), ib = integral(b);
        if (ia && ib) return *ia == *ib;
        // When neither side is a double, the comparison is exact in Decimal; as soon as one side
        // is a double, both are compared as doubles.
        if (!std::holds_alternative<double>(a) && !std::holds_alternative<double>(b)) {
            Decimal da = ia ? Decimal::from_integer(*ia) : std::get<Decimal>(a);
            Decimal db = ib ? Decimal::from_integer(*ib) : std::get<Decimal>(b);
            return da == db;
        }
        auto as_double = [&](const LooseValue& v) {
            if (auto i = integral(v)) return static_cast<double>(*i);
            if (const Decimal* d = std::get_if<Decimal>(&v)) return d->to_double();
            return std::get<double>(v);
        };
        return as_double(a) == as_double(b);
    }
    const std::string* sa = std::get_if<std::string>(&a);
    const std::string* sb = std::get_if<std::string>(&b);
    // Texts equal only texts, so "1" does not equal 1.
    return sa && sb && *sa == *sb;
}

// The template must hold exactly one "%s"; "%%" gives a literal '%'. "%s MB" fills, while "%s/%s",
// "%d" or a trailing lone "%" give none.
std::optional<std::string> fill_template(const std::string& tmpl, const LooseValue& value) {
    std::string out;
    int placeholders = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        if (i + 1 >= tmpl.size()) return std::nullopt;
        char conversion = tmpl[++i];
        if (conversion == '%') {
            out += '%';
        } else if (conversion == 's') {
            ++placeholders;
            out += to_text(value);
        } else {
            return std::nullopt;
        }
    }
    if (placeholders != 1) return std::nullopt;
    return out;
}

void register_coalesce_operation(const std::string& name, CoalesceOperation operation) {
    std::lock_guard lock(g_operations_mutex);
    // An operation with an existing name, including a built-in one, is replaced.
    operations()[name] = std::move(operation);
}

LooseValue coalesce(const LooseValue& initial, const CoalesceOptions& options) {
    // The first matching none-equivalent decides; a null initial matches only if a null is in the
    // list.
    for (const LooseValue& none : options.none_equivalents) {
        if (!values_equal(initial, none)) continue;
        // Without a template, the substitute is returned unconverted, with its original type.
        if (!options.template_instead) return options.instead;
        if (auto filled = fill_template(*options.template_instead, options.instead)) return *filled;
        throw std::invalid_argument("coalesce(): cannot fill [" + to_text(options.instead) +
                                    "] into template [" + *options.template_instead + "]");
    }
    LooseValue value = initial;
    if (options.function_initial) {
        // The operation is copied out and called after the lock is released, so an operation can
        // itself register operations without locking the non-recursive mutex twice.
        CoalesceOperation operation;
        {
            std::lock_guard lock(g_operations_mutex);
            auto it = operations().find(options.function_initial->first);
            if (it == operations().end())
                throw std::invalid_argument("coalesce(): no operation [" +
                                            options.function_initial->first + "]");
            operation = it->second;
        }
        value = operation(value, options.function_initial->second);
    }
    if (!options.template_initial) return value;
    if (auto filled = fill_template(*options.template_initial, value)) return *filled;
    // Unlike the template for the substitute, which throws, an unusable template for the initial
    // value is returned as it stands.
    return *options.template_initial;
}

LooseValue old_coalesce(const LooseValue& initial, const LooseValue& instead,
                        const std::optional<std::string>& template_initial,
                        const std::optional<std::string>& template_instead,
                        const std::vector<LooseValue>& none_equivalents) {
    return coalesce(initial, {.instead = instead,
                              .template_initial = template_initial,
                              .template_instead = template_instead,
                              .none_equivalents = none_equivalents,
                              .function_initial = std::nullopt});
}

LooseValue none_if(const LooseValue& value, const LooseValue& none_equivalent) {
    // A match gives null, the default-constructed first alternative.
    return values_equal(value, none_equivalent) ? LooseValue{} : value;
}

LooseValue bool2subst(const LooseValue& boolean, const LooseValue& true_return,
                      const LooseValue& false_return, const LooseValue& none_return) {
    // Only null and a boolean are accepted; the integer 1 throws.
    if (is_null(boolean)) return none_return;
    if (const bool* b = std::get_if<bool>(&boolean)) return *b ? true_return : false_return;
    throw std::invalid_argument("bool2subst(): <boolean> arg must be either of True, False, None");
}

std::string bool2str(const LooseValue& boolean, const std::string& true_str,
                     const std::string& false_str) {
    // Truthiness: null is false, a Decimal counts when nonzero, a text when not empty, and other
    // numbers when not zero, so a NaN double is true.
    bool truth = std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return false;
            else if constexpr (std::is_same_v<T, Decimal>)
                return !x.is_zero();
            else if constexpr (std::is_same_v<T, std::string>)
                return !x.empty();
            else
                return x != 0;
        },
        boolean);
    return truth ? true_str : false_str;
}

// ---- capitalisation --------------------------------------------------------------------

std::string capitalize(const std::string& text, std::optional<int> mode) {
    if (!mode || *mode == CAPS_NONE) return text;
    switch (*mode) {
        case CAPS_FIRST:
        // CAPS_NAMES behaves the same as CAPS_FIRST here: only the first code point changes.
        case CAPS_NAMES: {
            auto [first, rest] = split_first(text);
            return to_upper(first) + rest;
        }
        case CAPS_ALLCAPS:
            return to_upper(text);
        case CAPS_FIRST_ONLY: {
            auto [first, rest] = split_first(text);
            return to_upper(first) + to_lower(rest);
        }
        case CAPS_WORDS: {
            std::string out = text;
            for (size_t i = 0; i < out.size();) {
                if (!is_word_char(out[i])) {
                    ++i;
                    continue;
                }
                size_t end = i;
                while (end < out.size() && is_word_char(out[end])) ++end;
                // Only runs of at least two word characters are changed, so "a big DOG" becomes "a
                // Big Dog".
                if (end - i >= 2) {
                    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
                    for (size_t k = i + 1; k < end; ++k)
                        out[k] =
                            static_cast<char>(std::tolower(static_cast<unsigned char>(out[k])));
                }
                i = end;
            }
            return out;
        }
        default:
            // An unknown mode is reported on standard output, not through the logger, and the text
            // comes back unchanged.
            std::printf("ERROR: invalid capitalization mode: [%d], leaving input as is\n", *mode);
            std::fflush(stdout);
            return text;
    }
}

// ---- sizes and text shaping --------------------------------------------------------------

std::string size2str(int64_t size, const std::string& tmpl) {
    std::string text;
    // Only exactly 1 gets the singular; everything below 10 kB, including 0 and negative sizes, is
    // shown in plain bytes.
    if (size == 1) {
        text = _("1 Byte");
    } else if (size < 10 * _kB) {
        text = qvLog2::format(_("%s Bytes"), {size});
    } else {
        static const std::pair<int64_t, const char*> kUnits[] = {
            {_MB, "kB"}, {_GB, "MB"}, {_TB, "GB"}, {_PB, "TB"}};
        int64_t unit = _PB;
        const char* label = "PB";
        int64_t divisor = _kB;
        // Each entry's limit is the exclusive upper bound for its label, and the divisor is the
        // previous limit. Five times _MB fails the test against _MB, moves the divisor to _MB,
        // passes against _GB, and so gives "5.0 MB". Sizes from _PB upward fall through to the
        // "PB" defaults.
        for (const auto& [limit, name] : kUnits) {
            if (size < limit) {
                unit = divisor;
                label = name;
                break;
            }
            divisor = limit;
        }
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1f %s",
                      static_cast<double>(size) / static_cast<double>(unit), label);
        text = buffer;
    }
    // The template must hold exactly one "%s", which receives the size text.
    if (auto filled = fill_template(tmpl, text)) return *filled;
    throw std::invalid_argument("size2str(): cannot fill the size into template [" + tmpl + "]");
}

std::string wrap(const std::string& text, std::optional<size_t> width,
                 const std::string& initial_indent, const std::string& subsequent_indent,
                 const std::string& eol) {
    // Without a width the limit is 0, so every word after the first starts a new line.
    const size_t limit = width.value_or(0);
    std::u32string all = to_code_points(text), joined;
    size_t start = 0;
    bool first_word = true;
    while (true) {
        // Words are split only at single spaces, so two spaces in a row yield an empty word;
        // newlines inside words are kept.
        size_t blank = all.find(U' ', start);
        std::u32string_view word(all.data() + start,
                                 (blank == std::u32string::npos ? all.size() : blank) - start);
        if (first_word) {
            joined = word;
            first_word = false;
        } else {
            size_t last_line_start = joined.rfind(U'\n');
            // The current line's length is counted from the last newline already in the output.
            size_t last_line =
                joined.size() - (last_line_start == std::u32string::npos ? 0 : last_line_start + 1);
            size_t word_first_line = std::min(word.find(U'\n'), word.size());
            // The break happens when the line plus the word's first line reaches the limit,
            // without counting the space: limit 10, "hello" and then "world" gives 5 + 5 >= 10, so
            // a newline.
            joined += last_line + word_first_line >= limit ? U'\n' : U' ';
            joined += word;
        }
        if (blank == std::u32string::npos) break;
        start = blank + 1;
    }
    std::string out = initial_indent;
    const std::string body = from_code_points(joined);
    for (char c : body) {
        out += c;
        // The continuation indent follows every newline, including those that were already in the
        // text.
        if (c == '\n') out += subsequent_indent;
    }
    if (eol == "\n") return out;
    std::string replaced;
    // The line ends are replaced only after indenting, so the indents stay in place.
    for (char c : out) replaced += c == '\n' ? eol : std::string(1, c);
    return replaced;
}

std::string unwrap(const std::string& text, std::optional<size_t> max_length, bool strip_whitespace,
                   bool remove_empty_lines, const std::string& line_separator) {
    std::u32string all;
    // Every carriage return is dropped, not only those before a newline.
    for (char32_t c : to_code_points(text))
        if (c != U'\r') all += c;
    const std::u32string separator = to_code_points(line_separator);
    std::u32string joined;
    size_t start = 0;
    while (true) {
        size_t lf = all.find(U'\n', start);
        std::u32string line =
            all.substr(start, lf == std::u32string::npos ? std::u32string::npos : lf - start);
        if (strip_whitespace) line = strip32(line);
        // The separator follows each kept line, so the last one must be stripped below.
        if (!(remove_empty_lines && line.empty())) joined += line + separator;
        if (lf == std::u32string::npos) break;
        start = lf + 1;
    }
    rstrip_chars(joined, separator);
    // The length is cut in code points, and the separator is stripped again so the cut leaves none
    // dangling. "a\n\nb" with separator " " and empty lines removed gives "a b".
    if (max_length && joined.size() > *max_length) joined.resize(*max_length);
    rstrip_chars(joined, separator);
    return from_code_points(joined);
}

std::string tex_escape_string(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The escaping works on single bytes, so multi-byte UTF-8 passes through unchanged.
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "$\\backslash$";
                break;
            case '{':
                out += "\\{";
                break;
            case '}':
                out += "\\}";
                break;
            case '%':
                out += "\\%";
                break;
            case '&':
                out += "\\&";
                break;
            case '#':
                out += "\\#";
                break;
            case '$':
                out += "\\$";
                break;
            case '_':
                out += "\\_";
                break;
            case '^':
                // '^' and '~' are wrapped in \verb with '#' as the delimiter; a backslash becomes
                // math-mode $\backslash$.
                out += "\\verb#^#";
                break;
            case '~':
                out += "\\verb#~#";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace qvTools
