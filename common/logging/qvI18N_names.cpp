// Locale names and the encodings they imply.
#include "qvI18N_names.h"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace qvI18N {

namespace {

// Absent prints as None; a present value is put in single quotes with no escaping of quotes inside
// it.
std::string quoted_or_none(const std::optional<std::string>& s) {
    return s ? "'" + *s + "'" : std::string("None");
}

bool is_locale_language(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

std::string LocalePair::text() const {
    return "(" + quoted_or_none(language) + ", " + quoted_or_none(encoding) + ")";
}

LocalePair split_locale_name(const std::string& name) {
    if (name.empty()) throw std::invalid_argument("empty locale name");
    // Composite names such as those setlocale returns for LC_ALL with mixed categories contain ';'
    // or '=' and cannot be split into one pair.
    if (name.find_first_of(";=") != std::string::npos)
        throw std::invalid_argument("cannot split locale name [" + name + "]");
    if (name == "C" || name == "POSIX") return {};
    LocalePair pair;
    size_t end_language = name.find_first_of(".@");
    pair.language = name.substr(0, end_language);
    // A name such as ".UTF-8" or "@euro" has no language before its separator and is refused.
    if (pair.language->empty())
        throw std::invalid_argument("no language in locale name [" + name + "]");
    if (end_language != std::string::npos && name[end_language] == '.') {
        std::string enc = name.substr(end_language + 1);
        enc = enc.substr(0, enc.find('@'));
        if (!enc.empty()) pair.encoding = enc;
    }
    return pair;
}

LocalePair current_locale(int category) {
    // A null locale argument only queries the current name; a null result means the category
    // cannot be queried.
    const char* name = std::setlocale(category, nullptr);
    if (!name) throw std::invalid_argument("cannot query the locale");
    return split_locale_name(name);
}

LocalePair user_default_locale() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const char* value = std::getenv(var);
        // Unset and empty variables are both skipped, so the next one in order is tried.
        if (!value || !*value) continue;
        std::string name = value;
        // LANGUAGE holds a colon-separated list of which only the first entry is used: "de_DE:en"
        // gives "de_DE", while ":de" gives an empty name that split_locale_name refuses.
        if (std::string(var) == "LANGUAGE") name = name.substr(0, name.find(':'));
        LocalePair pair = split_locale_name(name);
        // Only the language part is checked, so "C" and "POSIX", which have none, pass. When no
        // variable yields a name, an empty pair is returned.
        if (pair.language && !is_locale_language(*pair.language))
            throw std::invalid_argument("unknown locale: " + name);
        return pair;
    }
    return {};
}

std::string runtime_default_encoding() {
    // C++ has no default conversion encoding that an installation could
    // configure: conversions without a named encoding are plain ASCII.
    return "ascii";
}

std::optional<std::string> locale_actual_encoding() {
    try {
        // Any failure to query or split the name gives an absent encoding, the same answer as a
        // name without an encoding part.
        return current_locale(LC_CTYPE).encoding;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string locale_recommended_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    // A null or empty codeset falls back to a fixed codeset name, so the result is never empty.
    return codeset && *codeset ? codeset : "ANSI_X3.4-1968";
}

// Always the same as the recommended encoding, so the dump checks that codec twice.
std::string file_name_encoding() { return locale_recommended_encoding(); }

}  // namespace qvI18N
