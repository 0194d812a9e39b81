// Translation catalogues: finding a compiled message catalogue (.mo) for the
// user's languages and installing it behind the translation function _().
// Logs under "qv.i18n".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvI18N {

// Marks a text for the catalogue extraction without translating it here.
#define QV_N_(text) text

// A catalogue is accepted only when it translates this text to something else.
inline constexpr const char* kVerificationTag =
    QV_N_("Translate this or i18n will not work properly !");

// Searches the candidate directories for the domain's catalogue and installs
// the first one that translates the verification tag; without one, _() stays
// the identity. Never fails; always true. Without a domain the program's base
// name is used; a language sets LANG for the rest of the process.
bool install_domain(const std::optional<std::string>& domain = std::nullopt,
                    const std::optional<std::string>& language = std::nullopt,
                    bool prefer_local_catalog = false);

// The accepted catalogue's own translation; the identity before one is accepted.
std::string _translate_original(const std::string& text);
// The catalogue's translation unless its number of "%s" differs from the
// text's: then the three error lines are logged and the text comes back.
std::string _translate_protected(const std::string& text);

// The languages to look catalogues up for: the colon-separated list of the
// first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set and not empty,
// cut before the first C or POSIX entry.
std::vector<std::string> catalog_languages();
// The forms of a language name to try, most specific first:
// "de_DE.UTF-8" -> de_DE.UTF-8, de_DE.utf8, de_DE, de.UTF-8, de.utf8, de.
std::vector<std::string> language_variants(const std::string& name);

// One compiled message catalogue (GNU .mo format, either byte order), its
// translations decoded to UTF-8 from the charset its header declares.
class MessageCatalog {
  public:
    // Throws std::runtime_error for a file that cannot be read or is no
    // well-formed catalogue; std::invalid_argument for an unknown charset.
    static MessageCatalog load(const std::string& path);
    static MessageCatalog parse(std::string_view bytes, const std::string& description);

    // The translation of a message id (the singular form for plural entries);
    // absent when the catalogue lacks it or its translation is empty.
    std::optional<std::string> lookup(const std::string& msgid) const;
    const std::string& charset() const { return charset_; }
    size_t size() const { return messages_.size(); }

  private:
    std::map<std::string, std::string, std::less<>> messages_;
    std::string charset_ = "UTF-8";
};

}  // namespace qvI18N
