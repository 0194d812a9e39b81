// Message catalogues: the .mo reader, the language search and install_domain.
//
// The C library's own lookup ignores LANGUAGE while the process runs in the C
// locale, and the machines the system runs on need not have the user's locale
// compiled; so the catalogues are read here, following the lookup rules of
// gettext-style catalogues, and work in any locale.
#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvText.h"

namespace qvI18N {

namespace fs = std::filesystem;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.i18n"); }

// ---- the .mo format ---------------------------------------------------------

constexpr uint32_t kMoMagic = 0x950412de;
constexpr uint32_t kMoMagicSwapped = 0xde120495;

class MoReader {
  public:
    MoReader(std::string_view bytes, std::string description)
        : bytes_(bytes), description_(std::move(description)) {
        uint32_t magic = raw_word(0);
        if (magic == kMoMagicSwapped)
            swapped_ = true;
        else if (magic != kMoMagic)
            fail("not a message catalog (bad magic number)");
        if ((word(4) >> 16) > 1) fail("unsupported catalog revision");
    }

    uint32_t word(size_t offset) const {
        uint32_t w = raw_word(offset);
        return swapped_ ? __builtin_bswap32(w) : w;
    }

    // the string of table entry i of the table at table_offset
    std::string_view entry(uint32_t table_offset, uint32_t i) const {
        size_t at = static_cast<size_t>(table_offset) + static_cast<size_t>(i) * 8;
        uint32_t length = word(at);
        uint32_t offset = word(at + 4);
        if (static_cast<size_t>(offset) + length >= bytes_.size() ||
            bytes_[static_cast<size_t>(offset) + length] != '\0')
            fail("string outside the file or not terminated");
        return bytes_.substr(offset, length);
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("invalid message catalog [" + description_ + "]: " + why);
    }

  private:
    uint32_t raw_word(size_t offset) const {
        if (offset + 4 > bytes_.size() || offset + 4 < offset) fail("truncated");
        uint32_t w;
        std::memcpy(&w, bytes_.data() + offset, 4);
        return w;
    }

    std::string_view bytes_;
    std::string description_;
    bool swapped_ = false;
};

// "Content-Type: text/plain; charset=ISO-8859-1" in the header entry
std::string header_charset(std::string_view header) {
    size_t at = header.find("charset=");
    if (at == std::string_view::npos) return "UTF-8";
    at += 8;
    size_t end = at;
    while (end < header.size() && !std::isspace(static_cast<unsigned char>(header[end])) &&
           header[end] != ';')
        ++end;
    std::string charset(header.substr(at, end - at));
    // an uncompiled template's placeholder: texts are taken as they are
    if (charset.empty() || charset == "CHARSET") return "UTF-8";
    return charset;
}

// ---- the installed translation ----------------------------------------------

// The catalogues of one accepted domain: the first one found, then the
// fallbacks for texts it lacks.
struct CatalogChain {
    std::vector<MessageCatalog> catalogs;

    std::optional<std::string> lookup(const std::string& text) const {
        for (const MessageCatalog& catalog : catalogs)
            if (auto translation = catalog.lookup(text)) return translation;
        return std::nullopt;
    }
};

struct Installed {
    std::shared_ptr<const CatalogChain> original;  // behind _translate_original
    bool protected_active = false;                 // _ is _translate_protected
};

// _() may be called from the pool's threads while nothing else changes it
std::atomic<std::shared_ptr<const Installed>> g_installed{std::make_shared<const Installed>()};

size_t count_placeholders(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2))
        ++count;
    return count;
}

// ---- the search ---------------------------------------------------------------

std::string program_path() {
    // argv[0] as the program was started
    return program_invocation_name ? program_invocation_name : "";
}

std::string absolute_dir(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

// The catalogues of the domain below one directory, for every language of the
// list and every form of it, in lookup order. Throws for a broken file.
CatalogChain load_chain(const std::string& directory, const std::string& domain) {
    CatalogChain chain;
    std::vector<std::string> seen;
    for (const std::string& language : catalog_languages()) {
        for (const std::string& variant : language_variants(language)) {
            fs::path file = fs::path(directory) / variant / "LC_MESSAGES" / (domain + ".mo");
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            std::string name = file.lexically_normal().string();
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            chain.catalogs.push_back(MessageCatalog::load(name));
        }
    }
    return chain;
}

}  // namespace

// ---- MessageCatalog -------------------------------------------------------------

MessageCatalog MessageCatalog::parse(std::string_view bytes, const std::string& description) {
    MoReader mo(bytes, description);
    const uint32_t count = mo.word(8);
    const uint32_t originals = mo.word(12);
    const uint32_t translations = mo.word(16);
    if (static_cast<uint64_t>(count) * 8 > bytes.size()) mo.fail("too many entries");

    MessageCatalog catalog;
    std::vector<std::pair<std::string_view, std::string_view>> raw;
    raw.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view id = mo.entry(originals, i);
        std::string_view text = mo.entry(translations, i);
        if (id.empty()) catalog.charset_ = header_charset(text);
        raw.emplace_back(id, text);
    }
    const bool recode = !qvText::is_utf8_name(catalog.charset_);
    for (const auto& [id, text] : raw) {
        if (id.empty()) continue;  // the header
        // plural entries: "singular\0plural" -> "form0\0form1..."; the
        // singular id finds the first form
        std::string_view key = id.substr(0, id.find('\0'));
        std::string_view first = text.substr(0, text.find('\0'));
        std::string value = recode ? qvLog2::decode_bytes(first, catalog.charset_)
                                   : qvLog2::decode_bytes(first, "UTF-8");
        catalog.messages_.emplace(std::string(key), std::move(value));
    }
    return catalog;
}

MessageCatalog MessageCatalog::load(const std::string& path) {
    // a FIFO or a device under a catalogue's name must not hang the start
    std::optional<std::string> bytes = qvFiles::read_regular_file(path);
    if (!bytes) throw std::runtime_error("cannot read [" + path + "]: " + std::strerror(errno));
    return parse(*bytes, path);
}

std::optional<std::string> MessageCatalog::lookup(const std::string& msgid) const {
    auto it = messages_.find(msgid);
    if (it == messages_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// ---- languages ----------------------------------------------------------------

namespace {
// language[_territory][.codeset][@modifier]: a letter first, then letters,
// digits and "_.@-+" only, so no path separator.
bool is_language_name(std::string_view item) {
    if (item.empty() || !std::isalpha(static_cast<unsigned char>(item.front()))) return false;
    return std::all_of(item.begin(), item.end(),
                       [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) ||
                                  std::string_view("_.@-+").find(c) != std::string_view::npos;
                       }) &&
           item.find("..") == std::string_view::npos;
}
}  // namespace

std::vector<std::string> catalog_languages() {
    std::string list;
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value) {
            list = value;
            break;
        }
    }
    std::vector<std::string> languages;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ':');) {
        if (item.empty()) continue;
        // a name, never a place: "../x" or "/x" would load a catalogue from
        // outside the catalogue directories
        if (!is_language_name(item)) continue;
        std::string language = item.substr(0, item.find_first_of("_.@"));
        if (language == "C" || item == "POSIX") break;
        languages.push_back(item);
    }
    return languages;
}

std::vector<std::string> language_variants(const std::string& name) {
    // language[_territory][.codeset][@modifier]
    std::string rest = name, modifier, codeset, territory;
    if (size_t at = rest.find('@'); at != std::string::npos) {
        modifier = rest.substr(at + 1);
        rest.erase(at);
    }
    if (size_t dot = rest.find('.'); dot != std::string::npos) {
        codeset = rest.substr(dot + 1);
        rest.erase(dot);
    }
    if (size_t us = rest.find('_'); us != std::string::npos) {
        territory = rest.substr(us + 1);
        rest.erase(us);
    }
    const std::string& language = rest;
    // the codeset as gettext normalises it: lower-case letters and digits,
    // "iso" before a codeset of digits only
    std::string normalized = qvText::encoding_key(codeset);
    if (!normalized.empty() && std::all_of(normalized.begin(), normalized.end(),
                                           [](char c) { return c >= '0' && c <= '9'; }))
        normalized = "iso" + normalized;
    if (normalized == codeset) normalized.clear();

    std::vector<std::string> variants;
    for (bool with_modifier : {true, false}) {
        if (with_modifier && modifier.empty()) continue;
        for (bool with_territory : {true, false}) {
            if (with_territory && territory.empty()) continue;
            for (const std::string* cs :
                 {&codeset, &normalized, static_cast<std::string*>(nullptr)}) {
                if (cs && cs->empty()) continue;
                std::string v = language;
                if (with_territory) v += "_" + territory;
                if (cs) v += "." + *cs;
                if (with_modifier) v += "@" + modifier;
                variants.push_back(std::move(v));
            }
        }
    }
    return variants;
}

// ---- the translation function ---------------------------------------------------

std::string _translate_original(const std::string& text) {
    std::shared_ptr<const Installed> installed = g_installed.load();
    if (installed->original)
        if (auto translation = installed->original->lookup(text)) return *translation;
    return text;
}

std::string _translate_protected(const std::string& text) {
    std::string translation = _translate_original(text);
    if (count_placeholders(translation) == count_placeholders(text)) return translation;
    qvLog2::Logger& log = qvI18N::log();
    log.error(qvLog2::Fmt("count(%s) mismatch, returning untranslated string"));
    log.error("original   : %s", text);
    log.error("translation: %s", translation);
    return text;
}

std::string translate(const std::string& text) {
    if (!g_installed.load()->protected_active) return text;
    return _translate_protected(text);
}

// ---- install_domain ---------------------------------------------------------------

namespace {

void log_locale_environment(qvLog2::Logger& log) {
    log.debug("searching message catalog file for system locale [%s]", system_locale);
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(var))
            log.debug("${%s} = [%s]", var, value);
        else
            log.debug("${%s} not set", var);
    }
}

// The directories a catalogue of domain may be in, in the order they are
// tried: beside the program, where the platform bound the domain, and below
// ${<PROGRAM>_DIR}; the program's own ones first when prefer_local.
std::vector<std::string> catalog_directories(qvLog2::Logger& log, const std::string& program,
                                             const std::string& domain, bool prefer_local) {
    std::vector<std::string> local;
    const fs::path program_dir = fs::path(program).parent_path();
    std::string above = absolute_dir(program_dir / ".." / "po");
    log.debug("looking above binary install directory [%s]", above);
    local.push_back(above);
    std::string inside = absolute_dir(program_dir / "po");
    log.debug("looking in binary install directory [%s]", inside);
    local.push_back(inside);

    std::vector<std::string> standard;
    // the directory the platform's catalogue facility has bound to the domain
    if (const char* bound = ::bindtextdomain(domain.c_str(), nullptr)) {
        log.debug("looking in standard POSIX locations [%s]", bound);
        standard.emplace_back(bound);
    }

    std::vector<std::string> installation;
    const std::string env_name = qvText::ascii_upper(qvLog2::program_base_name(program)) + "_DIR";
    log.debug("looking at ${%s}", env_name);
    if (const char* value = std::getenv(env_name.c_str())) {
        std::string candidate = absolute_dir(fs::path(value) / "po");
        log.debug("${%s} = \"%s\" -> [%s]", env_name, value, candidate);
        installation.push_back(candidate);
    } else {
        log.info("${%s} not set", env_name);
    }

    std::vector<std::string> candidates;
    auto append = [&candidates](const std::vector<std::string>& dirs) {
        candidates.insert(candidates.end(), dirs.begin(), dirs.end());
    };
    if (prefer_local) {
        log.debug("preferring local message catalog");
        append(local);
        append(standard);
        append(installation);
    } else {
        append(standard);
        append(installation);
        append(local);
    }
    return candidates;
}

// The catalogues of domain in the first directory whose catalogue
// translates the verification tag; absent when none does.
std::shared_ptr<CatalogChain> first_translating_chain(qvLog2::Logger& log,
                                                      const std::vector<std::string>& candidates,
                                                      const std::string& domain) {
    for (const std::string& candidate : candidates) {
        log.debug("trying [%s](/%s/LC_MESSAGES/%s.mo)", candidate, system_locale, domain);
        std::error_code ec;
        if (!fs::is_directory(candidate, ec)) continue;
        auto chain = std::make_shared<CatalogChain>();
        try {
            *chain = load_chain(candidate, domain);
        } catch (const std::exception&) {
            log.exception("installing text domain [%s] failed from [%s]", domain, candidate);
            continue;
        }
        std::string tagged = chain->lookup(kVerificationTag).value_or(kVerificationTag);
        if (tagged == kVerificationTag) {
            log.debug("does not translate: [%s] => [%s]", kVerificationTag, tagged);
            continue;
        }
        log.debug("found msg catalog: [%s] => [%s]", kVerificationTag, tagged);
        return chain;
    }
    return nullptr;
}

}  // namespace

bool install_domain(const std::optional<std::string>& domain_arg,
                    const std::optional<std::string>& language, bool prefer_local_catalog) {
    qvLog2::Logger& log = qvI18N::log();
    const std::string program = program_path();

    std::string domain;
    if (!domain_arg) {
        log.info("domain not specified, deriving from script name");
        domain = qvLog2::program_base_name(program);
    } else {
        domain = *domain_arg;
    }
    log.info("text domain is [%s]", domain);
    log_locale_environment(log);
    if (language) {
        log.info("explicit setting of ${LANG} requested: [%s]", *language);
        log.info("this will override the system locale language setting");
        ::setenv("LANG", language->c_str(), 1);
    }

    const std::vector<std::string> candidates =
        catalog_directories(log, program, domain, prefer_local_catalog);
    if (std::shared_ptr<CatalogChain> chain = first_translating_chain(log, candidates, domain)) {
        g_installed.store(std::make_shared<const Installed>(Installed{std::move(chain), true}));
        return true;
    }
    log.warning("no usable message catalog found for text domain [%s], texts stay untranslated",
                domain);
    std::shared_ptr<const Installed> current = g_installed.load();
    g_installed.store(std::make_shared<const Installed>(Installed{current->original, false}));
    return true;
}

}  // namespace qvI18N
