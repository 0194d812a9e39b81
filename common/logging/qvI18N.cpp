// Locale activation, locale names and levels, and the system's encoding.
#include "qvI18N.h"

#include <langinfo.h>

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include "qvLog2.h"

namespace qvI18N {

std::string system_locale;
std::map<std::string, std::string> system_locale_level;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.i18n"); }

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
    if (name.find_first_of(";=") != std::string::npos)
        throw std::invalid_argument("cannot split locale name [" + name + "]");
    if (name == "C" || name == "POSIX") return {};
    LocalePair pair;
    size_t end_language = name.find_first_of(".@");
    pair.language = name.substr(0, end_language);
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
    const char* name = std::setlocale(category, nullptr);
    if (!name) throw std::invalid_argument("cannot query the locale");
    return split_locale_name(name);
}

LocalePair user_default_locale() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        std::string name = value;
        if (std::string(var) == "LANGUAGE") name = name.substr(0, name.find(':'));
        LocalePair pair = split_locale_name(name);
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
        return current_locale(LC_CTYPE).encoding;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string locale_recommended_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && *codeset ? codeset : "ANSI_X3.4-1968";
}

std::string file_name_encoding() { return locale_recommended_encoding(); }

std::string get_encoding() {
    if (std::string runtime = runtime_default_encoding(); runtime != "ascii") return runtime;
    if (auto actual = locale_actual_encoding()) return *actual;
    static std::atomic<bool> fallback_logged{false};
    if (!fallback_logged.exchange(true))
        log().debug("*actual* encoding of locale is None, using encoding *recommended* by locale");
    return locale_recommended_encoding();
}

std::map<std::string, std::string> split_locale_levels(const std::string& full) {
    std::map<std::string, std::string> levels;
    levels["full"] = full;
    levels["country"] = full.substr(0, full.find_first_of("@:."));
    levels["language"] = full.substr(0, full.find('_'));
    return levels;
}

bool activate_locale() {
    qvLog2::Logger& log = qvI18N::log();
    log_locale_settings("unmodified startup locale settings (should be [C])");

    std::optional<std::string> name;
    try {
        name = current_locale(LC_CTYPE).language;
        if (!name) {
            // still in C: take the user's locale from the environment, all
            // categories. (Every POSIX system has LC_ALL, so the case of a
            // platform without it does not arise here.)
            const char* activated = std::setlocale(LC_ALL, "");
            if (!activated)
                throw std::runtime_error("unsupported locale setting in the environment");
            name = activated;
            log.debug("activated user-default locale: [%s]", *name);
        } else {
            log.info("user-default locale already activated");
        }
        name = current_locale(LC_CTYPE).language;
    } catch (const std::exception&) {
        log.exception("error activating user-default locale");
    }

    log_locale_settings("locale settings after activating user-default locale");

    if (!name || *name == "C") {
        log.error("the current system locale is still [None] or [C], assuming [en_EN]");
        system_locale = "en_EN";
    } else {
        system_locale = *name;
    }

    log.debug("splitting canonical locale [%s] into levels", system_locale);
    system_locale_level = split_locale_levels(system_locale);
    log.debug("system locale levels: %s", "{'full': '" + system_locale_level["full"] +
                                              "', 'country': '" + system_locale_level["country"] +
                                              "', 'language': '" + system_locale_level["language"] +
                                              "'}");
    return true;
}

}  // namespace qvI18N
