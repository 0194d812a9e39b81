// Text encodings of configuration files.
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "qvCfg2_internal.h"

namespace qvCfg2::detail {

namespace {

std::string normalised(const std::string& encoding) {
    std::string n;
    for (char c : encoding)
        if (c != '-' && c != '_')
            n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

bool is_utf8(const std::string& encoding) {
    std::string n = normalised(encoding);
    return n == "utf8" || n == "u8";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Answers the offset of the first bad byte, or npos.
size_t first_invalid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (cc < min || cc > max) return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

struct IconvHandle {
    iconv_t cd;
    IconvHandle(const std::string& to, const std::string& from)
        : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvHandle() {
        if (ok()) iconv_close(cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

std::string convert(std::string_view in, const std::string& to, const std::string& from,
                    const std::string& encoding) {
    IconvHandle h(to, from);
    if (!h.ok()) throw DecodingError("unknown encoding [" + encoding + "]");
    std::string out;
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(h.cd, &src, &left, &dst, &room);
        out.append(buf, dst - buf);
        if (r == static_cast<size_t>(-1) && errno != E2BIG)
            throw DecodingError("cannot convert between [" + encoding + "] and UTF-8 at byte " +
                                std::to_string(in.size() - left));
    }
    return out;
}

}  // namespace

std::string decode(std::string_view bytes, const std::string& encoding) {
    if (is_utf8(encoding)) {
        if (size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos)
            throw DecodingError("invalid UTF-8 at byte " + std::to_string(bad));
        return std::string(bytes);
    }
    return convert(bytes, "UTF-8", encoding, encoding);
}

std::string encode(std::string_view text, const std::string& encoding) {
    if (is_utf8(encoding)) return decode(text, encoding);
    return convert(text, encoding, "UTF-8", encoding);
}

}  // namespace qvCfg2::detail
