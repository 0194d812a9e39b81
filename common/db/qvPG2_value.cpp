// Values of parameters and rows: exact decimals, timestamps, the value type
// and the row record.
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "qvPG2_internal.h"
#include "qvText.h"

namespace qvPG2 {

// ---------------------------------------------------------------- Numeric

namespace {
// The split form of a finite decimal that parse_decimal builds and operator<=> compares; NaN and
// the infinities leave digits and exponent unset.
struct DecimalParts {
    int special = 0;  // 0 finite, 1 +inf, -1 -inf, 2 NaN
    bool negative = false;
    std::string digits;  // significant digits, no leading/trailing zeros; empty = 0
    long exponent = 0;   // value = 0.<digits> * 10^exponent
};

// Accepts an optional sign, digits with an optional point ("5." and ".5" both pass) and an
// optional exponent; anything else, surrounding blanks included, gives nullopt. Example
// "-012.50e1": int_part "012", frac_part "50", exp10 1, all "01250", exponent 3+1=4; one leading
// zero makes it 3 and digits "125", so -0.125 * 10^3 = -125.
std::optional<DecimalParts> parse_decimal(std::string_view t) {
    DecimalParts p;
    // NaN is matched before the sign is read, so "-nan" goes on to the digit scan and is rejected;
    // infinities may carry a sign.
    if (qvText::ascii_iequals(t, "nan")) return p.special = 2, p;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) p.negative = t[i++] == '-';
    std::string_view rest = t.substr(i);
    if (qvText::ascii_iequals(rest, "infinity") || qvText::ascii_iequals(rest, "inf"))
        return p.special = p.negative ? -1 : 1, p;
    std::string int_part, frac_part;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) int_part += t[i++];
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) frac_part += t[i++];
    }
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    long exp10 = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
        // An exponent marker with nothing after it, as in "1e" or "1e-", is rejected.
        if (i >= t.size()) return std::nullopt;
        std::string e;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) e += t[i++];
        if (e.empty() || e.size() > 9) return std::nullopt;
        exp10 = std::stol(e) * (eneg ? -1 : 1);
    }
    if (i != t.size()) return std::nullopt;
    std::string all = int_part + frac_part;
    long exponent = static_cast<long>(int_part.size()) + exp10;
    size_t lead = all.find_first_not_of('0');
    // All digits zero, as in "-0.00": the sign is dropped and digits stay empty, so every zero
    // compares equal.
    if (lead == std::string::npos) {
        p.negative = false;
        return p;  // zero
    }
    // Each leading zero moves the point: "0.05" starts with exponent 1 and lead 2, giving exponent
    // -1 and digits "5", i.e. 0.5 * 10^-1.
    exponent -= static_cast<long>(lead);
    all.erase(0, lead);
    all.erase(all.find_last_not_of('0') + 1);
    p.digits = all;
    p.exponent = exponent;
    return p;
}
}  // namespace

// Special values take canonical spellings; finite text is kept as written, less a leading '+', so
// "1.50" stays "1.50" and equality comes from operator<=>, which parses text_ again and relies on
// it parsing.
Numeric::Numeric(std::string_view text) {
    auto p = parse_decimal(text);
    if (!p) throw std::invalid_argument("invalid decimal number [" + std::string(text) + "]");
    if (p->special == 2)
        text_ = "NaN";
    else if (p->special == 1)
        text_ = "Infinity";
    else if (p->special == -1)
        text_ = "-Infinity";
    else
        text_ = std::string(text.starts_with('+') ? text.substr(1) : text);
}

// Special values are recognised by their canonical text; validated finite text goes to
// std::strtod, which may round.
double Numeric::to_double() const {
    if (is_nan()) return std::nan("");
    if (text_ == "Infinity") return HUGE_VAL;
    if (text_ == "-Infinity") return -HUGE_VAL;
    return std::strtod(text_.c_str(), nullptr);
}

// Both texts are parsed again; the ranks -2 (-Infinity), -1 (negative), 0 (zero), 1 (positive), 2
// (Infinity), 3 (NaN) settle every case but two finite numbers of one sign, so NaN sorts last and
// equals NaN.
std::strong_ordering Numeric::operator<=>(const Numeric& other) const {
    DecimalParts a = *parse_decimal(text_), b = *parse_decimal(other.text_);
    auto rank = [](const DecimalParts& p) {
        if (p.special == 2) return 3;
        if (p.special != 0) return p.special * 2;  // -2 or 2
        if (p.digits.empty()) return 0;
        return p.negative ? -1 : 1;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra <=> rb;
    if (ra != 1 && ra != -1) return std::strong_ordering::equal;
    // same sign, both finite and non-zero
    std::strong_ordering mag = a.exponent <=> b.exponent;
    if (mag == 0) {
        // With equal exponents the shorter digit string is padded with zeros and both are compared
        // as text: "125" against "13" becomes "125" against "130", less.
        size_t n = std::max(a.digits.size(), b.digits.size());
        std::string da = a.digits, dbs = b.digits;
        da.resize(n, '0');
        dbs.resize(n, '0');
        int c = da.compare(dbs);
        mag = c <=> 0;
    }
    // For negatives the larger magnitude is the smaller number, so the order is reversed.
    if (ra == -1) return 0 <=> mag;
    return mag;
}

// ---------------------------------------------------------------- Timestamp

namespace {
// days since 1970-01-01 of a proleptic Gregorian date
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counts years from March so a leap day ends its year. Example 1970-01-01: y 1969, era 4, yoe
    // 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

// The fraction appears only for non-zero microseconds; the offset prints as a sign with HH:MM,
// adding :SS only when it has seconds: -3600 gives "-01:00", 3661 gives "+01:01:01".
std::string Timestamp::isoformat() const {
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                          minute, second);
    std::string out(buf, n);
    if (microsecond != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06d", microsecond);
        out.append(buf, n);
    }
    if (utc_offset_seconds) {
        int off = *utc_offset_seconds;
        char sign = off < 0 ? '-' : '+';
        off = std::abs(off);
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
        out.append(buf, n);
        if (off % 60) {
            n = std::snprintf(buf, sizeof buf, ":%02d", off % 60);
            out.append(buf, n);
        }
    }
    return out;
}

// Subtracts the offset to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
std::int64_t Timestamp::epoch_microseconds() const {
    if (!utc_offset_seconds)
        throw std::invalid_argument("timestamp without UTC offset denotes no instant");
    long long days = days_from_civil(year, month, day);
    long long secs = days * 86400 + hour * 3600 + minute * 60 + second - *utc_offset_seconds;
    return secs * 1000000 + microsecond;
}

std::string cTimestampAdapter::getquoted(const Timestamp& ts) {
    // The literal is built before the check so the error shows the refused text.
    std::string literal = "cast('" + ts.isoformat() + "' as timestamp with time zone)";
    if (!ts.utc_offset_seconds)
        throw std::invalid_argument("cannot adapt timestamp without UTC offset [" + literal + "]");
    return literal;
}

// ---------------------------------------------------------------- Value

Value::Value(const std::vector<std::string>& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    v_ = std::move(a);
}

namespace {
// Indexed by Kind, whose order must follow the variant's alternatives because kind() is the
// variant index.
const char* kind_name(Value::Kind k) {
    static const char* names[] = {"NULL", "boolean", "integer",   "float", "decimal",
                                  "text", "bytea",   "timestamp", "array"};
    return names[static_cast<int>(k)];
}
}  // namespace

// Returns the held alternative or throws TypeError naming the actual kind; there is no conversion,
// so as_int on a double throws.
#define QV_VALUE_GET(Type, KindName)                \
    if (auto p = std::get_if<Type>(&v_)) return *p; \
    throw TypeError(std::string("value is ") + kind_name(kind()) + ", not " KindName);

bool Value::as_bool() const {QV_VALUE_GET(bool, "boolean")} std::int64_t Value::as_int() const {
    QV_VALUE_GET(std::int64_t, "integer")
}
const qvPG2::Numeric& Value::as_numeric() const { QV_VALUE_GET(qvPG2::Numeric, "decimal") }
const std::string& Value::as_text() const { QV_VALUE_GET(std::string, "text") }
const qvPG2::Bytea& Value::as_bytea() const { QV_VALUE_GET(qvPG2::Bytea, "bytea") }
const qvPG2::Timestamp& Value::as_timestamp() const { QV_VALUE_GET(qvPG2::Timestamp, "timestamp") }
const qvPG2::Array& Value::as_array() const { QV_VALUE_GET(qvPG2::Array, "array") }
#undef QV_VALUE_GET

// Widens Int and Numeric; integers beyond 2^53 and long decimals may lose precision in a double.
double Value::as_double() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<qvPG2::Numeric>(&v_)) return p->to_double();
    throw TypeError(std::string("value is ") + kind_name(kind()) + ", not a number");
}

// A non-array throws from as_array; elements of any kind go through to_string, with NULL as ""
// instead of "None".
std::vector<std::string> Value::as_text_list() const {
    std::vector<std::string> out;
    for (const Value& v : as_array()) out.push_back(v.is_null() ? std::string() : v.to_string());
    return out;
}

std::optional<std::string> Value::as_opt_text() const {
    if (is_null()) return std::nullopt;
    return as_text();
}

std::string Value::to_string() const {
    struct {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return qvLog2::number_text(d); }
        std::string operator()(const qvPG2::Numeric& d) const { return d.str(); }
        std::string operator()(const std::string& s) const { return s; }
        // Two lowercase hex digits per byte after a \x prefix: bytes 0x0A and 0xFF give "\x0aff".
        std::string operator()(const qvPG2::Bytea& b) const {
            static const char hex[] = "0123456789abcdef";
            std::string out = "\\x";
            for (unsigned char c : b.data) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
        std::string operator()(const qvPG2::Timestamp& t) const { return t.isoformat(); }
        std::string operator()(const qvPG2::Array& a) const {
            std::string out = "[";
            for (size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + a[i].to_string();
            return out + "]";
        }
    } visitor;
    return std::visit(visitor, v_);
}

// ---------------------------------------------------------------- Row

Row::Row(std::shared_ptr<const Description> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::size_t pos) const {
    if (pos >= values_.size())
        throw std::out_of_range("row has " + std::to_string(values_.size()) +
                                " columns, no position " + std::to_string(pos));
    return values_[pos];
}

// Searches only as far as both the description and the values reach and returns the first match; a
// row without a description always throws KeyError.
const Value& Row::operator[](std::string_view name) const {
    if (columns_)
        for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i)
            if ((*columns_)[i].name == name) return values_[i];
    throw qvExceptions::KeyError("no column [" + std::string(name) + "] in row");
}

bool Row::has_column(std::string_view name) const {
    if (!columns_) return false;
    for (const auto& c : *columns_)
        if (c.name == name) return true;
    return false;
}

// A row without a description returns a shared empty one, so callers always get a reference.
const Description& Row::columns() const {
    static const Description none;
    return columns_ ? *columns_ : none;
}

}  // namespace qvPG2

namespace qvPG2 {

Timestamp to_timestamp(const qvDateTime::cZonedTimestamp& ts) {
    Timestamp out{ts.year(),   ts.month(),  ts.day(),         ts.hour(),
                  ts.minute(), ts.second(), ts.microsecond(), std::nullopt};
    out.utc_offset_seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(ts.utcoffset()).count());
    return out;
}

qvDateTime::cZonedTimestamp to_zoned(const Timestamp& ts) {
    if (!ts.utc_offset_seconds)
        throw std::invalid_argument("timestamp without UTC offset [" + ts.isoformat() + "]");
    int off = *ts.utc_offset_seconds;
    // Rounds the offset down to whole minutes: 90 gives 1, -90 gives -((90+59)/60) = -2.
    int minutes = off >= 0 ? off / 60 : -((-off + 59) / 60);
    // A default Timestamp with only an offset formats as "1970-01-01T00:00:00" plus the offset;
    // substr(19) keeps just the offset, such as "+01:00", which has no seconds part since it is
    // whole minutes.
    Timestamp zone_only;
    zone_only.utc_offset_seconds = minutes * 60;
    auto tz = std::make_shared<const qvDateTime::cFixedOffsetTimezone>(
        minutes, zone_only.isoformat().substr(19));
    // an offset with seconds cannot be held in whole minutes: move the wall clock instead
    qvDateTime::cZonedTimestamp zoned(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                                      ts.microsecond, tz);
    // Shifting the wall clock by the dropped seconds keeps the instant: offset 90 gives 60 - 90 =
    // -30 seconds, -90 gives -120 + 90 = -30.
    return zoned + std::chrono::seconds(minutes * 60 - off);
}

}  // namespace qvPG2
