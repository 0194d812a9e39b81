// Decimal numbers by the General Decimal Arithmetic's string conversions, and
// the tolerant decimal input.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qvText.h"
#include "qvTools.h"

namespace qvTools {

namespace {

// Exponents, after the fraction digits are subtracted, must stay within plus or minus this bound.
constexpr int64_t kMaxExponent = 999999999999999999;  // as libmpdec's MAX_EMAX

// Also true for an empty string, so a bare "nan" with no payload is accepted.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string strip_leading_zeros(std::string_view digits) {
    size_t first = digits.find_first_not_of('0');
    // An all-zero or empty run becomes "0". For example, "0070" gives "70" and "000" gives "0".
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Without the white space around it, Unicode's included: a number typed or
// pasted between no-break or thin spaces is still a number.
std::string trimmed_white_space(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0, end = length;
    while (begin < end) {
        int32_t next = begin;
        UChar32 c;
        // `U8_NEXT` yields a negative c for an ill-formed sequence. Trimming stops there, so
        // malformed bytes are kept rather than dropped.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // Steps back one code point from `previous`, never going below `begin`.
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

// Parses an optional sign, then "inf"/"infinity" or "nan"/"snan" with a digits-only payload
// (case-insensitive), or else a finite number. Anything else gives nullopt.
std::optional<Decimal> Decimal::from_string(std::string_view text) {
    Decimal d;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        d.negative_ = text[0] == '-';
        text.remove_prefix(1);
    }
    if (qvText::ascii_iequals(text, "inf") || qvText::ascii_iequals(text, "infinity")) {
        d.kind_ = Kind::Infinity;
        return d;
    }
    for (auto [prefix, kind] : {std::pair{std::string_view("snan"), Kind::sNaN},
                                std::pair{std::string_view("nan"), Kind::NaN}}) {
        if (text.size() >= prefix.size() &&
            qvText::ascii_iequals(text.substr(0, prefix.size()), prefix)) {
            std::string_view payload = text.substr(prefix.size());
            if (!all_digits(payload)) return std::nullopt;
            d.kind_ = kind;
            // "nan007" keeps the payload "7". "nan0" and "nan" leave the coefficient empty, so
            // `str()` prints a bare "NaN".
            std::string digits = strip_leading_zeros(payload);
            d.coefficient_ = digits == "0" ? "" : digits;
            return d;
        }
    }

    // decimal-part: digits '.' [digits] | ['.'] digits
    size_t i = 0;
    std::string digits;
    size_t fraction_digits = 0;
    // For "12.50e3", digits is "1250" and `fraction_digits` is 2. The exponent becomes 3 − 2 = 1,
    // so the value is 1250×10¹.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        digits += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            digits += text[i++];
            ++fraction_digits;
        }
    }
    // A number needs at least one digit, so ".", "e5" and "" are refused.
    if (digits.empty()) return std::nullopt;

    int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            exponent_negative = text[i++] == '-';
        std::string_view exponent_digits = text.substr(i);
        if (exponent_digits.empty() || !all_digits(exponent_digits)) return std::nullopt;
        std::string significant = strip_leading_zeros(exponent_digits);
        // Beyond 18 significant digits `stoll` could overflow. 18 nines still fit in `int64_t` and
        // are then caught by the range check.
        if (significant.size() > 18) return std::nullopt;
        exponent = std::stoll(significant);
        if (exponent_negative) exponent = -exponent;
        i = text.size();
    }
    if (i != text.size()) return std::nullopt;
    // Guards the cast and subtraction below against a fraction with more digits than the exponent
    // range allows.
    if (fraction_digits > static_cast<size_t>(kMaxExponent)) return std::nullopt;
    exponent -= static_cast<int64_t>(fraction_digits);
    if (exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;

    // A zero keeps its exponent. For example, "0.00" gives coefficient "0" with exponent −2.
    d.coefficient_ = strip_leading_zeros(digits);
    d.exponent_ = exponent;
    return d;
}

Decimal Decimal::from_integer(long long value) {
    Decimal d;
    d.negative_ = value < 0;
    // Negating in unsigned arithmetic works for `LLONG_MIN` as well, where `-value` would
    // overflow. It gives 9223372036854775808.
    unsigned long long magnitude = d.negative_ ? 0ULL - static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value);
    d.coefficient_ = std::to_string(magnitude);
    return d;
}

// Plain notation is used when the exponent is at most 0 and the adjusted exponent is at least −6.
// For example, 125×10⁻¹ gives "12.5" and 125×10⁻⁵ gives "0.00125". Otherwise the result is
// scientific: 125×10² gives "1.25E+4" and 1×10⁻⁹ gives "1E-9".
std::string Decimal::str() const {
    std::string out = negative_ ? "-" : "";
    switch (kind_) {
        case Kind::Infinity:
            return out + "Infinity";
        case Kind::NaN:
            return out + "NaN" + coefficient_;
        case Kind::sNaN:
            return out + "sNaN" + coefficient_;
        case Kind::Finite:
            break;
    }
    const std::string& c = coefficient_;
    const int64_t digits = static_cast<int64_t>(c.size());
    // The adjusted exponent is the power of ten of the first digit. For 125×10⁻¹, that is −1 + 3 −
    // 1 = 1.
    const int64_t adjusted = exponent_ + digits - 1;
    if (exponent_ <= 0 && adjusted >= -6) {
        if (exponent_ == 0) return out + c;
        if (digits > -exponent_) {
            size_t point = static_cast<size_t>(digits + exponent_);
            return out + c.substr(0, point) + "." + c.substr(point);
        }
        return out + "0." + std::string(static_cast<size_t>(-exponent_ - digits), '0') + c;
    }
    out += c.substr(0, 1);
    if (c.size() > 1) out += "." + c.substr(1);
    out += adjusted >= 0 ? "E+" : "E-";
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

double Decimal::to_double() const {
    if (kind_ == Kind::NaN || kind_ == Kind::sNaN) return std::nan("");
    if (kind_ == Kind::Infinity) return negative_ ? -HUGE_VAL : HUGE_VAL;
    // `strtod` reads both the plain and the E-notation forms that `str()` produces.
    return std::strtod(str().c_str(), nullptr);
}

// NaNs compare unequal to everything, themselves included. Any two zeros are equal whatever their
// sign or exponent. Other finite values are compared after trailing zeros move into the exponent.
bool operator==(const Decimal& a, const Decimal& b) {
    using Kind = Decimal::Kind;
    if (a.kind_ == Kind::NaN || a.kind_ == Kind::sNaN || b.kind_ == Kind::NaN ||
        b.kind_ == Kind::sNaN)
        return false;
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::Infinity) return a.negative_ == b.negative_;
    if (a.is_zero() || b.is_zero()) return a.is_zero() && b.is_zero();
    if (a.negative_ != b.negative_) return false;
    auto normal = [](const Decimal& d) {
        std::string c = d.coefficient_;
        int64_t e = d.exponent_;
        // For example, 120×10⁻² and 12×10⁻¹ both normalise to ("12", −1) and compare equal.
        while (c.size() > 1 && c.back() == '0') {
            c.pop_back();
            ++e;
        }
        return std::pair{c, e};
    };
    return normal(a) == normal(b);
}

// Returns true with a Decimal, or false with the value as rewritten so far. A double first goes
// through "%.12g", so 0.1 becomes "0.1" and not its binary expansion.
std::pair<bool, LooseValue> input2decimal(const LooseValue& initial) {
    LooseValue value = initial;
    if (const double* d = std::get_if<double>(&value)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.12g", *d);
        value = std::string(buffer);
    }
    if (const long long* i = std::get_if<long long>(&value))
        return {true, Decimal::from_integer(*i)};
    if (std::holds_alternative<Decimal>(value)) return {true, value};
    std::string* text = std::get_if<std::string>(&value);
    if (!text) return {false, value};
    // Only the first comma becomes a point. "1,5" reads as 1.5, but "1,000,5" becomes "1.000,5"
    // and fails.
    if (size_t comma = text->find(','); comma != std::string::npos) (*text)[comma] = '.';
    *text = trimmed_white_space(*text);
    if (auto decimal = Decimal::from_string(*text)) return {true, *decimal};
    return {false, value};
}

}  // namespace qvTools
