/*
 * Provides ASCII case helpers, integer parsing, strict UTF-8 validation and conversion between
 * encodings. convert() handles UTF-8 to UTF-8 with first_invalid_utf8 alone and opens an Iconv for
 * any other pair. Encoding names pass through iconv_name first, so short spellings reach
 * iconv_open in its own form. On a byte it cannot convert, each path either throws ConversionError
 * with the input offset or appends a replacement and skips exactly that byte.
 */
#include "qvText.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>

namespace qvText {

namespace {

char lower_of(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// iconv_open reports failure with (iconv_t)-1.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// UTF-8 to UTF-8: the valid runs kept, each bad byte thrown or replaced
std::string checked_utf8(std::string_view bytes, OnBad on_bad) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t bad = first_invalid_utf8(bytes);
        if (bad == std::string_view::npos) {
            out.append(bytes);
            break;
        }
        // Under Throw nothing has been replaced yet, so out.size() equals the bytes consumed and
        // out.size() + bad is the offset in the input.
        if (on_bad == OnBad::Throw)
            throw ConversionError("invalid UTF-8 at byte " + std::to_string(out.size() + bad),
                                  out.size() + bad);
        out.append(bytes.substr(0, bad));
        out.append(kReplacementCharacter);
        // One byte is skipped per replacement: a cut-short "E2 82" gives two replacements, because
        // 0x82 then fails as a lead byte.
        bytes.remove_prefix(bad + 1);
    }
    return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_of(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_of(a[i]) != lower_of(b[i])) return false;
    return true;
}

std::optional<long long> parse_integer(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    // from_chars takes a minus sign but no plus sign
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // "+-5" is refused; from_chars would otherwise take the "-5".
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters ("12a") and values beyond long long are refused, while " +42 " gives 42.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // the length the lead byte announces, and the range of the byte after
        // it that keeps the form shortest and out of the surrogates
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;
        // 0xC0 and 0xC1 are left out because they only begin overlong forms.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // With E0 the second byte must be at least A0, so "E0 80 80" fails at the E0; ED is
            // capped at 9F to keep out surrogates.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // F0 needs at least 90 to avoid overlong forms, and F4 is capped at 8F to stay at or
            // below U+10FFFF.
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            // This covers continuation bytes used as a lead, 0xC0, 0xC1 and 0xF5 to 0xFF.
            return i;
        }
        // A sequence cut short at the end reports the offset of its lead byte.
        if (s.size() - i < length) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if (cc < (k == 1 ? low : 0x80) || cc > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

std::string encoding_key(std::string_view name) {
    std::string key;
    for (char c : name)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            key += lower_of(c);
    return key;
}

bool is_utf8_name(std::string_view name) {
    const std::string key = encoding_key(name);
    return key == "utf8" || key == "u8";
}

std::string iconv_name(std::string_view name) {
    const std::string key = encoding_key(name);
    if (key == "utf8" || key == "u8") return "UTF-8";
    if (key == "latin1" || key == "l1" || key == "iso88591") return "ISO-8859-1";
    if (key == "ascii" || key == "usascii") return "ASCII";
    return std::string(name);
}

Iconv::Iconv(const std::string& from, const std::string& to)
    : cd_(::iconv_open(iconv_name(to).c_str(), iconv_name(from).c_str())), to_(iconv_name(to)) {
    if (cd_ == kNoDescriptor)
        throw UnknownEncoding("no conversion from [" + from + "] to [" + to + "]");
}

Iconv::~Iconv() { ::iconv_close(static_cast<iconv_t>(cd_)); }

std::string Iconv::convert(std::string_view bytes, OnBad on_bad) {
    const auto cd = static_cast<iconv_t>(cd_);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char* src = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t rc = ::iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        // E2BIG only means the buffer filled; it was flushed above, so the loop goes on.
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut short at the end
        const std::size_t at = bytes.size() - left;
        if (on_bad == OnBad::Throw)
            throw ConversionError("cannot convert at byte " + std::to_string(at), at);
        out += to_ == "UTF-8" ? kReplacementCharacter : std::string_view("?");
        // Skips one input byte and resets the state before going on.
        ++src;
        --left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // a stateful target may still owe the bytes that end its last shift
    char* dst = buf;
    std::size_t room = sizeof buf;
    ::iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    return out;
}

bool can_convert(const std::string& from, const std::string& to) {
    const iconv_t cd = ::iconv_open(iconv_name(to).c_str(), iconv_name(from).c_str());
    // Only checks that a descriptor opens, then closes it.
    if (cd == kNoDescriptor) return false;
    ::iconv_close(cd);
    return true;
}

std::string convert(std::string_view bytes, const std::string& from, const std::string& to,
                    OnBad on_bad) {
    // A UTF-8 to UTF-8 request skips iconv and only checks and repairs the bytes.
    if (is_utf8_name(from) && is_utf8_name(to)) return checked_utf8(bytes, on_bad);
    Iconv cd(from, to);
    return cd.convert(bytes, on_bad);
}

}  // namespace qvText
