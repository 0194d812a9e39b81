// PostgreSQL encoding names and conversion between the layer's UTF-8 text and
// a connection's client encoding.
#include <map>

#include "qvPG2_internal.h"
#include "qvText.h"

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

}  // namespace

std::optional<std::string> charset_of_encoding(std::string_view pg_encoding) {
    // PostgreSQL compares encoding names ignoring case and punctuation (utf-8 is UTF8)
    static const std::map<std::string, std::string> cleaned = [] {
        std::map<std::string, std::string> m;
        for (const auto& [name, charset] : encoding_table())
            m[qvText::encoding_key(name)] = charset;
        return m;
    }();
    auto it = cleaned.find(qvText::encoding_key(pg_encoding));
    if (it == cleaned.end() || pg_encoding.empty()) return std::nullopt;
    return it->second;
}

std::string to_client(std::string_view utf8, const std::string& charset) {
    if (passthrough(charset)) return std::string(utf8);
    try {
        return qvText::convert(utf8, "UTF-8", charset, qvText::OnBad::Throw);
    } catch (const std::exception& e) {
        throw DataError(std::string("text not representable in client character set [") + charset +
                        "]: " + e.what());
    }
}

std::string from_client(std::string_view bytes, const std::string& charset) {
    if (passthrough(charset)) return std::string(bytes);
    return decode_replacing(bytes, charset);
}

std::string decode_replacing(std::string_view bytes, const std::string& charset) {
    // bytes said to be ASCII are taken as UTF-8: the server never checked them
    const std::string from = passthrough(charset) ? "UTF-8" : charset;
    try {
        return qvText::convert(bytes, from, "UTF-8", qvText::OnBad::Replace);
    } catch (const qvText::UnknownEncoding&) {
        return std::string(bytes);
    }
}

}  // namespace qvPG2
