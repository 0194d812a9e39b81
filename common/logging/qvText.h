// Text helpers for every layer, depending on nothing else of the system:
// ASCII case, whole integers, strict UTF-8, encoding names and conversion
// between encodings through one iconv owner.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvText {

// ---- ASCII ------------------------------------------------------------------

// text with A-Z made a-z; other bytes (UTF-8 included) stay
std::string ascii_lower(std::string_view text);
// text with a-z made A-Z; other bytes stay
std::string ascii_upper(std::string_view text);
// equal but for the case of A-Z
bool ascii_iequals(std::string_view a, std::string_view b);

// A whole decimal integer, optionally signed, with white space around it;
// absent for anything else, an empty text or a value out of range.
std::optional<long long> parse_integer(std::string_view text);

// ---- UTF-8 ------------------------------------------------------------------

// The offset of the first byte that does not start a well-formed UTF-8
// sequence, or npos. Strict: overlong forms, surrogates (U+D800-U+DFFF),
// values past U+10FFFF and sequences cut short are refused.
std::size_t first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
    return first_invalid_utf8(bytes) == std::string_view::npos;
}

// ---- encoding names -----------------------------------------------------------

// The name reduced to what tells encodings apart: letters and digits, lower
// case ("UTF-8", "utf_8" and "Utf8" are all "utf8").
std::string encoding_key(std::string_view name);
// UTF-8 by any of its spellings ("utf-8", "UTF8", "u8")
bool is_utf8_name(std::string_view name);
// The name as iconv knows it: the common short spellings ("utf8", "latin1",
// "us-ascii") as their iconv names, others unchanged.
std::string iconv_name(std::string_view name);

// ---- conversion ---------------------------------------------------------------

// an encoding iconv does not know, or no conversion between the two
class UnknownEncoding : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};
// bytes that are not text in the source encoding, or have no form in the target
class ConversionError : public std::range_error {
  public:
    ConversionError(const std::string& what, std::size_t offset)
        : std::range_error(what), offset_(offset) {}
    // where in the input the bad bytes start
    std::size_t offset() const noexcept { return offset_; }

  private:
    std::size_t offset_;
};

// What a conversion does with bytes it cannot convert.
enum class OnBad {
    Throw,    // ConversionError
    Replace,  // one replacement character (U+FFFD, or "?" in other targets) per byte, go on
};

// One iconv conversion descriptor, closed with its owner.
class Iconv {
  public:
    // throws UnknownEncoding
    Iconv(const std::string& from, const std::string& to);
    ~Iconv();
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    std::string convert(std::string_view bytes, OnBad on_bad);

  private:
    void* cd_;
    std::string to_;
};

// true when iconv converts from `from` to `to`
bool can_convert(const std::string& from, const std::string& to);

// bytes in encoding `from` as encoding `to` (names as iconv_name() takes
// them). From UTF-8 to UTF-8 the bytes are checked as first_invalid_utf8()
// does. Throws UnknownEncoding, and ConversionError under OnBad::Throw.
std::string convert(std::string_view bytes, const std::string& from, const std::string& to,
                    OnBad on_bad);

}  // namespace qvText
