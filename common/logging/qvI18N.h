// Locale activation, the system's encoding, and the translation function.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qvI18N_catalog.h"
#include "qvI18N_names.h"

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

// The system's encoding for byte strings from the OS and libpq.
std::string get_encoding();

// Translation: identity until install_domain (qvI18N_catalog.h) accepts a catalogue.
std::string translate(const std::string& text);

}  // namespace qvI18N

// The translation function every user-visible text passes through.
inline std::string _(const std::string& text) { return qvI18N::translate(text); }
