// Locale names and the encodings they imply, read from the C library alone:
// nothing here logs, so the log's own set-up may ask it.
#pragma once

#include <optional>
#include <string>

namespace qvI18N {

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

}  // namespace qvI18N
