// Turning result fields (text format) into values by their column type.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// PostgreSQL's built-in type OIDs of the column types decoded into typed values. Any other OID
// falls through to text, unless it is an array of one of these types.
enum : unsigned {
    kBool = 16,
    kBytea = 17,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kBpchar = 1042,
    kVarchar = 1043,
    kTimestamp = 1114,
    kTimestamptz = 1184,
    kNumeric = 1700,
};

// array type OID -> element type OID
unsigned element_type(unsigned oid) {
    switch (oid) {
        case 1000:
            return kBool;
        case 1001:
            return kBytea;
        case 1002:
            return kChar;
        case 1003:
            return kName;
        case 1005:
            return kInt2;
        case 1007:
            return kInt4;
        case 1009:
            return kText;
        case 1014:
            return kBpchar;
        case 1015:
            return kVarchar;
        case 1016:
            return kInt8;
        case 1021:
            return kFloat4;
        case 1022:
            return kFloat8;
        case 1028:
            return kOid;
        case 1115:
            return kTimestamp;
        case 1185:
            return kTimestamptz;
        case 1231:
            return kNumeric;
        default:
            return 0;
    }
}

// Reads between min_digits and max_digits decimal digits at i and advances i past them. At
// "2009-01" with 4 to 9 digits it yields 2009 and leaves i on the dash. Fewer than min_digits
// fails, with i already moved.
bool read_int(std::string_view s, size_t& i, size_t min_digits, size_t max_digits, int& out) {
    size_t start = i;
    long v = 0;
    while (i < s.size() && i - start < max_digits && std::isdigit(static_cast<unsigned char>(s[i])))
        v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return false;
    out = static_cast<int>(v);
    return true;
}

// ISO datestyle: "2009-01-19 23:00:00[.ffffff][+hh[:mm[:ss]]]"
std::optional<Timestamp> parse_timestamp(std::string_view s, bool with_zone) {
    Timestamp ts;
    size_t i = 0;
    // Each field must be followed by its separator, and the check itself advances the index past
    // it.
    if (!read_int(s, i, 4, 9, ts.year) || i >= s.size() || s[i++] != '-') return std::nullopt;
    if (!read_int(s, i, 2, 2, ts.month) || i >= s.size() || s[i++] != '-') return std::nullopt;
    // The date and the time may be separated by a blank or by T.
    if (!read_int(s, i, 2, 2, ts.day) || i >= s.size() || (s[i] != ' ' && s[i] != 'T'))
        return std::nullopt;
    ++i;
    if (!read_int(s, i, 2, 2, ts.hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!read_int(s, i, 2, 2, ts.minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!read_int(s, i, 2, 2, ts.second)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        int frac = 0;
        if (!read_int(s, i, 1, 6, frac)) return std::nullopt;
        // Scales the fraction to microseconds by the count of digits read: .5 gives 5 and then
        // 500000, while .123456 stays 123456.
        for (size_t k = i - start; k < 6; ++k) frac *= 10;
        ts.microsecond = frac;
    }
    if (with_zone) {
        // A zoned column must carry an offset. A zoneless one must not, since leftover text fails
        // the final check.
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        int sign = s[i++] == '-' ? -1 : 1;
        int h = 0, m = 0, sec = 0;
        if (!read_int(s, i, 2, 2, h)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!read_int(s, i, 2, 2, m)) return std::nullopt;
            if (i < s.size() && s[i] == ':') {
                ++i;
                if (!read_int(s, i, 2, 2, sec)) return std::nullopt;
            }
        }
        // "-03:30" gives -(3*3600 + 30*60) = -12600 seconds.
        ts.utc_offset_seconds = sign * (h * 3600 + m * 60 + sec);
    }
    if (i != s.size() || ts.month < 1 || ts.month > 12 || ts.day < 1 || ts.day > 31)
        return std::nullopt;  // BC dates, infinity and other styles stay text
    return ts;
}

Value decode_scalar(std::string_view text, unsigned oid, const std::string& charset);

// Parses PostgreSQL's array text form ("{a,"b c",NULL}", nested for more dimensions).
class ArrayParser {
  public:
    // Keeps a reference to charset, so the parser must not outlive the caller's string.
    ArrayParser(std::string_view s, unsigned elem, const std::string& charset)
        : s_(s), elem_(elem), charset_(charset) {}

    std::optional<Value> parse() {
        // The bounds are skipped and not kept, so the decoded array simply starts with its first
        // element whatever the lower bound was.
        if (!s_.empty() && s_[0] == '[') {  // explicit bounds: "[0:1]={...}"
            size_t eq = s_.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            i_ = eq + 1;
        }
        auto v = parse_array();
        // Text left after the outer closing brace fails the whole parse, and decode_scalar then
        // falls back to text.
        if (!v || i_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    // Recursive descent: each nested brace becomes a nested Array value, and i_ ends just past the
    // matching closing brace.
    std::optional<Value> parse_array() {
        if (i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
        ++i_;
        Array items;
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return Value(std::move(items));
        }
        while (i_ < s_.size()) {
            if (s_[i_] == '{') {
                auto sub = parse_array();
                if (!sub) return std::nullopt;
                items.push_back(std::move(*sub));
            } else if (s_[i_] == '"') {
                ++i_;
                std::string raw;
                while (i_ < s_.size() && s_[i_] != '"') {
                    // A backslash keeps the next character literally, so an escaped quote or
                    // backslash inside quotes becomes that character.
                    if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                    raw += s_[i_++];
                }
                if (i_ >= s_.size()) return std::nullopt;
                ++i_;
                // A quoted element is always decoded as a value, so a quoted NULL stays the text
                // NULL.
                items.push_back(decode_scalar(raw, elem_, charset_));
            } else {
                size_t start = i_;
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') ++i_;
                std::string_view raw = s_.substr(start, i_ - start);
                // Only an unquoted NULL or null is a null element.
                if (raw.size() == 4 && (raw == "NULL" || raw == "null"))
                    items.emplace_back();
                else
                    items.push_back(decode_scalar(raw, elem_, charset_));
            }
            // After an element only a comma or the closing brace may follow; anything else,
            // including running out of text, fails.
            if (i_ >= s_.size()) return std::nullopt;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return Value(std::move(items));
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::string_view s_;
    size_t i_ = 0;
    unsigned elem_;
    const std::string& charset_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hex form that servers send by default ("\x", two digits per byte),
// decoded straight into the value so that a large value is not copied twice;
// absent for anything else (the escape form).
std::optional<std::string> decode_hex_bytea(std::string_view text) {
    // Needs the \x prefix and an even length: "\x0aff" has 6 characters and gives 6/2 - 1 = 2
    // bytes.
    if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
    std::string out(text.size() / 2 - 1, '\0');
    for (size_t i = 2, o = 0; i < text.size(); i += 2, ++o) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high nibble: 0 and a give 0x0a.
        out[o] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

Value decode_scalar(std::string_view text, unsigned oid, const std::string& charset) {
    switch (oid) {
        case kBool:
            // The text format sends t or f; anything other than t or true decodes as false.
            return Value(text == "t" || text == "true");
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid: {
            std::string s(text);
            char* end = nullptr;
            // errno is cleared so that an ERANGE from an out-of-range value can be told apart.
            errno = 0;
            long long v = std::strtoll(s.c_str(), &end, 10);
            // The whole string must be consumed; an empty or partly numeric field falls through to
            // text.
            if (errno == 0 && end && *end == '\0' && !s.empty()) return Value(v);
            break;
        }
        case kFloat4:
        case kFloat8: {
            std::string s(text);
            char* end = nullptr;
            double v = std::strtod(s.c_str(), &end);
            // strtod also accepts NaN and infinity spellings, which become doubles.
            if (end && *end == '\0' && !s.empty()) return Value(v);
            break;
        }
        case kNumeric:
            // Text that Numeric rejects raises invalid_argument and falls back to text.
            try {
                return Value(Numeric(text));
            } catch (const std::invalid_argument&) {
            }
            break;
        case kTimestamp:
        case kTimestamptz:
            if (auto ts = parse_timestamp(text, oid == kTimestamptz)) return Value(*ts);
            break;
        case kBytea: {
            if (auto bytes = decode_hex_bytea(text)) return Value(Bytea{std::move(*bytes)});
            std::string s(text);
            size_t len = 0;
            // The escape form goes through libpq's unescaping. A null result is raised as
            // bad_alloc, and the buffer is handed to PQmemDeleter so it is released on every path.
            unsigned char* raw =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &len);
            if (!raw) throw std::bad_alloc();
            std::unique_ptr<unsigned char, PQmemDeleter> owner(raw);
            return Value(Bytea{std::string(reinterpret_cast<char*>(raw), len)});
        }
        default:
            if (unsigned elem = element_type(oid)) {
                if (auto v = ArrayParser(text, elem, charset).parse()) return *v;
            }
            break;
    }
    // Every type not decoded above, and every failed decode, ends here as text converted from the
    // client charset.
    return Value(from_client(text, charset));
}
}  // namespace

Value decode_field(const char* text, int length, unsigned type_oid, const std::string& charset) {
    // The length bounds the field, so text need not end in a NUL.
    return decode_scalar(std::string_view(text, static_cast<size_t>(length)), type_oid, charset);
}

}  // namespace qvPG2
