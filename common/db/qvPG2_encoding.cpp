// PostgreSQL encoding names and conversion between the layer's UTF-8 text and
// a connection's client encoding.
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// PostgreSQL's client encoding names -> the character set text is converted to
const std::map<std::string, std::string, std::less<>>& encoding_table() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"UTF8", "UTF-8"},
        {"UNICODE", "UTF-8"},
        {"SQL_ASCII", "ASCII"},
        {"LATIN1", "ISO-8859-1"},
        {"LATIN2", "ISO-8859-2"},
        {"LATIN3", "ISO-8859-3"},
        {"LATIN4", "ISO-8859-4"},
        {"LATIN5", "ISO-8859-9"},
        {"LATIN6", "ISO-8859-10"},
        {"LATIN7", "ISO-8859-13"},
        {"LATIN8", "ISO-8859-14"},
        {"LATIN9", "ISO-8859-15"},
        {"LATIN10", "ISO-8859-16"},
        {"ISO_8859_5", "ISO-8859-5"},
        {"ISO_8859_6", "ISO-8859-6"},
        {"ISO_8859_7", "ISO-8859-7"},
        {"ISO_8859_8", "ISO-8859-8"},
        {"WIN866", "CP866"},
        {"WIN874", "CP874"},
        {"WIN1250", "CP1250"},
        {"WIN1251", "CP1251"},
        {"WIN1252", "CP1252"},
        {"WIN1253", "CP1253"},
        {"WIN1254", "CP1254"},
        {"WIN1255", "CP1255"},
        {"WIN1256", "CP1256"},
        {"WIN1257", "CP1257"},
        {"WIN1258", "CP1258"},
        {"KOI8R", "KOI8-R"},
        {"KOI8U", "KOI8-U"},
        {"EUC_JP", "EUC-JP"},
        {"EUC_CN", "GB2312"},
        {"EUC_KR", "EUC-KR"},
        {"EUC_TW", "EUC-TW"},
        {"BIG5", "BIG5"},
        {"GBK", "GBK"},
        {"GB18030", "GB18030"},
        {"SJIS", "SHIFT_JIS"},
        {"UHC", "CP949"},
        {"JOHAB", "JOHAB"},
        {"SHIFT_JIS_2004", "SHIFT_JISX0213"},
        {"EUC_JIS_2004", "EUC-JISX0213"},
    };
    return table;
}

bool passthrough(const std::string& charset) {
    // SQL_ASCII carries bytes the server never checked: hand them on unchanged
    return charset.empty() || charset == "UTF-8" || charset == "ASCII";
}

class Converter {
  public:
    Converter(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::invalid_argument("no conversion from [" + from + "] to [" + to + "]");
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // replacement: what to emit for an undecodable byte (which is skipped);
    // absent: throw
    std::string run(std::string_view in, const char* replacement) {
        std::string out;
        out.reserve(in.size() + 16);
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        char buf[4096];
        while (left > 0) {
            char* dst = buf;
            size_t room = sizeof buf;
            size_t rc = iconv(cd_, &src, &left, &dst, &room);
            out.append(buf, dst - buf);
            if (rc != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            if (!replacement)
                throw std::invalid_argument("cannot convert text at byte " +
                                            std::to_string(in.size() - left));
            out += replacement;
            ++src;
            --left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

  private:
    iconv_t cd_;
};
}  // namespace

namespace {
// PostgreSQL compares encoding names ignoring case and punctuation (utf-8 is UTF8)
std::string clean_encoding_name(std::string_view name) {
    std::string key;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}
}  // namespace

std::optional<std::string> charset_of_encoding(std::string_view pg_encoding) {
    static const std::map<std::string, std::string> cleaned = [] {
        std::map<std::string, std::string> m;
        for (const auto& [name, charset] : encoding_table()) m[clean_encoding_name(name)] = charset;
        return m;
    }();
    auto it = cleaned.find(clean_encoding_name(pg_encoding));
    if (it == cleaned.end() || pg_encoding.empty()) return std::nullopt;
    return it->second;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

std::string to_client(std::string_view utf8, const std::string& charset) {
    if (passthrough(charset)) return std::string(utf8);
    Converter conv(charset, "UTF-8");
    try {
        return conv.run(utf8, nullptr);
    } catch (const std::invalid_argument& e) {
        throw DataError(std::string("text not representable in client character set [") + charset +
                        "]: " + e.what());
    }
}

std::string from_client(std::string_view bytes, const std::string& charset) {
    if (passthrough(charset)) return std::string(bytes);
    return decode_replacing(bytes, charset);
}

std::string decode_replacing(std::string_view bytes, const std::string& charset) {
    if (charset.empty() || charset == "UTF-8" || charset == "ASCII") {
        if (valid_utf8(bytes)) return std::string(bytes);
        Converter conv("UTF-8", "UTF-8");
        return conv.run(bytes, "\xEF\xBF\xBD");
    }
    try {
        Converter conv("UTF-8", charset);
        return conv.run(bytes, "\xEF\xBF\xBD");
    } catch (const std::invalid_argument&) {
        return std::string(bytes);
    }
}

}  // namespace qvPG2
