// Writing a code point as UTF-8, and text made safe for a terminal, for every
// layer; depends on nothing else of the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvUtf8 {

// Appends the UTF-8 bytes of cp (at most U+10FFFF) to out.
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 character at text[at] (2 to 4 bytes)
// and its code point; 0 when none starts there (ASCII included).
inline std::size_t sequence_at(std::string_view text, std::size_t at, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// Text as a terminal may be given it: a control character (C0, DEL, and C1
// whether UTF-8 encoded or a lone byte 0x80-0x9F, which some terminals take
// as one) would let text that someone stored move the cursor, retitle or
// clear the screen; each becomes "?". Tabs stay, and line feeds when
// keep_line_feeds (a carriage return before one goes). Other bytes stay as
// they are, so text in another encoding is not touched.
inline std::string terminal_safe(std::string_view text, bool keep_line_feeds = true) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        if (const std::size_t length = c >= 0x80 ? sequence_at(text, i, cp) : 0) {
            if (cp >= 0x80 && cp <= 0x9F)
                out += '?';
            else
                out.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (c == '\r' && keep_line_feeds && i + 1 < text.size() && text[i + 1] == '\n') {
            // the line feed that follows stays
        } else if (c == '\t' || (c == '\n' && keep_line_feeds)) {
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

}  // namespace qvUtf8
