// Locale activation and the system's encoding (minimal; the full dump follows).
#include "qvI18N.h"

#include <langinfo.h>
#include <clocale>

#include "qvLog2.h"

namespace qvI18N {

std::string system_locale;
std::map<std::string, std::string> system_locale_level;

// Takes the codeset from the LC_CTYPE locale name: the text after the first dot, cut at any '@'.
// For example, "de_DE.UTF-8@euro" gives "UTF-8". A name with no dot, or with nothing after it,
// gives none.
std::optional<std::string> locale_actual_encoding() {
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (!name) return std::nullopt;
    std::string s = name;
    size_t dot = s.find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string enc = s.substr(dot + 1);
    size_t at = enc.find('@');
    if (at != std::string::npos) enc.erase(at);
    if (enc.empty()) return std::nullopt;
    return enc;
}

std::string locale_recommended_encoding() { return nl_langinfo(CODESET); }

std::string get_encoding() {
    if (auto actual = locale_actual_encoding()) return *actual;
    return locale_recommended_encoding();
}

std::map<std::string, std::string> split_locale_levels(const std::string& full) {
    std::map<std::string, std::string> levels;
    levels["full"] = full;
    // Cut at the first '@', ':' or '.', so "de_DE.UTF-8" gives country "de_DE" and language "de";
    // a name with no '_' makes language the whole name.
    levels["country"] = full.substr(0, full.find_first_of("@:."));
    levels["language"] = full.substr(0, full.find('_'));
    return levels;
}

void log_locale_settings(const std::optional<std::string>&) {}

bool activate_locale() {
    const char* activated = std::setlocale(LC_ALL, "");
    std::string name = activated ? activated : "";
    std::string lang = name.substr(0, name.find_first_of(".@"));
    // A failed setlocale leaves the name empty, and that falls back to en_EN just as C and POSIX
    // do.
    if (lang.empty() || lang == "C" || lang == "POSIX") lang = "en_EN";
    system_locale = lang;
    system_locale_level = split_locale_levels(lang);
    return true;
}

}  // namespace qvI18N
