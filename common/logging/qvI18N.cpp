// Locale activation, locale levels, and the system's encoding.
#include "qvI18N.h"

#include <atomic>
#include <clocale>
#include <stdexcept>

#include "qvLog2.h"

namespace qvI18N {

// Holds the language part of the LC_CTYPE locale after activate_locale, or "en_EN" when that is
// absent or "C".
std::string system_locale;
std::map<std::string, std::string> system_locale_level;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.i18n"); }

}  // namespace

std::string get_encoding() {
    // The runtime's default encoding wins unless it is "ascii"; then the locale's actual encoding,
    // then the one it recommends.
    if (std::string runtime = runtime_default_encoding(); runtime != "ascii") return runtime;
    if (auto actual = locale_actual_encoding()) return *actual;
    // Static and atomic, so the fallback note is logged once per process even when several threads
    // get here.
    static std::atomic<bool> fallback_logged{false};
    if (!fallback_logged.exchange(true))
        log().debug("*actual* encoding of locale is None, using encoding *recommended* by locale");
    return locale_recommended_encoding();
}

std::map<std::string, std::string> split_locale_levels(const std::string& full) {
    std::map<std::string, std::string> levels;
    levels["full"] = full;
    // For "de_DE.UTF-8@euro" the first of "@:." is at 5, so country is "de_DE" and language "de";
    // without a separator the whole name is kept.
    levels["country"] = full.substr(0, full.find_first_of("@:."));
    levels["language"] = full.substr(0, full.find('_'));
    return levels;
}

bool activate_locale() {
    const qvLog2::WriteTogether dump;  // a hundred lines and more
    qvLog2::Logger& log = qvI18N::log();
    log_locale_settings("unmodified startup locale settings (should be [C])");

    std::optional<std::string> name;
    try {
        // An empty language means the process is still in the C locale.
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
        // Read again after setlocale so the name is the language part, not setlocale's full
        // returned string.
        name = current_locale(LC_CTYPE).language;
    } catch (const std::exception&) {
        // A failure is only logged; name keeps whatever it held, so the fallback below still gives
        // a locale.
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
    // Levels are derived from the final system_locale, so the fallback yields "en_EN", "en_EN" and
    // "en".
    system_locale_level = split_locale_levels(system_locale);
    log.debug("system locale levels: %s", "{'full': '" + system_locale_level["full"] +
                                              "', 'country': '" + system_locale_level["country"] +
                                              "', 'language': '" + system_locale_level["language"] +
                                              "'}");
    return true;
}

}  // namespace qvI18N
