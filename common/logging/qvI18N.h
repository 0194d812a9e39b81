// Locale activation, the system's encoding, and the translation function.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qvI18N_catalog.h"

namespace qvI18N {

// language-and-territory part of the active character-type locale, e.g. "de_DE"
extern std::string system_locale;
// "full", "country" and "language" levels of system_locale
extern std::map<std::string, std::string> system_locale_level;

// Activates the user's locale from the environment, dumps the locale settings
// into the log and splits the locale name into levels. Never fails.
bool activate_locale();
// Splits a full locale name into its levels (no side effects).
std::map<std::string, std::string> split_locale_levels(const std::string& full);
// Logs every locale setting under qv.i18n, headed by the message when given.
void log_locale_settings(const std::optional<std::string>& heading = std::nullopt);

// A locale name as its (language-and-territory, encoding) pair.
struct LocalePair {
    std::optional<std::string> language;
    std::optional<std::string> encoding;
    std::string text() const;  // "('de_DE', 'UTF-8')", "(None, None)"
};
// "de_DE.UTF-8@euro" -> (de_DE, UTF-8); "C" and "POSIX" have neither part.
// A name that has no such parts (a composite of several categories, an empty
// name) throws std::invalid_argument.
LocalePair split_locale_name(const std::string& name);
// The current locale of a category, as a pair; throws like split_locale_name.
LocalePair current_locale(int category);
// The user's default locale as the environment names it (the first of LC_ALL,
// LC_CTYPE, LANG, LANGUAGE that is set); throws std::invalid_argument when
// that name is not a locale name.
LocalePair user_default_locale();

// The encoding that text conversions use when none is named. This runtime has
// no configurable one, so it is always "ascii" and never chosen over the locale's.
std::string runtime_default_encoding();
// The encoding part of the current character-type locale's name; absent in C.
std::optional<std::string> locale_actual_encoding();
// The codeset the locale information reports for the current character-type locale.
std::string locale_recommended_encoding();
// The encoding of file names: the system passes them as bytes in the
// locale's codeset.
std::string file_name_encoding();
// The system's encoding for byte strings from the OS and libpq.
std::string get_encoding();

// Translation: identity until install_domain (qvI18N_catalog.h) accepts a catalogue.
std::string translate(const std::string& text);

}  // namespace qvI18N

// The translation function every user-visible text passes through.
inline std::string _(const std::string& text) { return qvI18N::translate(text); }
