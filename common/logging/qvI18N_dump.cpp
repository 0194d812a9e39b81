// The dump of every locale setting into the log, for diagnosing encoding trouble.
#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>

#include "qvI18N.h"
#include "qvLog2.h"
#include "qvText.h"

namespace qvI18N {

namespace {

// Sentinel for a category or nl_langinfo item this platform's headers do not define: the dump
// warns about such entries and never passes them to setlocale or nl_langinfo.
constexpr int kMissing = -1;

struct Named {
    const char* name;
    int value;  // kMissing where this platform lacks it
};

// LC_ALL is listed so that it gets its own missing-warning and raw setlocale line, but
// log_locale_settings leaves it out of the split pairs, since its name can be a composite of
// several categories that split_locale_name refuses.
const Named kCategories[] = {
#ifdef LC_ALL
    {"LC_ALL", LC_ALL},
#else
    {"LC_ALL", kMissing},
#endif
#ifdef LC_CTYPE
    {"LC_CTYPE", LC_CTYPE},
#else
    {"LC_CTYPE", kMissing},
#endif
#ifdef LC_COLLATE
    {"LC_COLLATE", LC_COLLATE},
#else
    {"LC_COLLATE", kMissing},
#endif
#ifdef LC_TIME
    {"LC_TIME", LC_TIME},
#else
    {"LC_TIME", kMissing},
#endif
#ifdef LC_MONETARY
    {"LC_MONETARY", LC_MONETARY},
#else
    {"LC_MONETARY", kMissing},
#endif
#ifdef LC_MESSAGES
    {"LC_MESSAGES", LC_MESSAGES},
#else
    {"LC_MESSAGES", kMissing},
#endif
#ifdef LC_NUMERIC
    {"LC_NUMERIC", LC_NUMERIC},
#else
    {"LC_NUMERIC", kMissing},
#endif
};

// Stringizes the item's macro name for the log and casts its nl_item value to int to fit Named;
// the macro is undefined right after the table.
#define QV_LANGINFO_ITEM(item) \
    { #item, static_cast < int>(item) }
const Named kLanginfoItems[] = {
#ifdef CODESET
    QV_LANGINFO_ITEM(CODESET),
#else
    {"CODESET", kMissing},
#endif
#ifdef D_T_FMT
    QV_LANGINFO_ITEM(D_T_FMT),
#else
    {"D_T_FMT", kMissing},
#endif
#ifdef D_FMT
    QV_LANGINFO_ITEM(D_FMT),
#else
    {"D_FMT", kMissing},
#endif
#ifdef T_FMT
    QV_LANGINFO_ITEM(T_FMT),
#else
    {"T_FMT", kMissing},
#endif
#ifdef T_FMT_AMPM
    QV_LANGINFO_ITEM(T_FMT_AMPM),
#else
    {"T_FMT_AMPM", kMissing},
#endif
#ifdef RADIXCHAR
    QV_LANGINFO_ITEM(RADIXCHAR),
#else
    {"RADIXCHAR", kMissing},
#endif
#ifdef THOUSEP
    QV_LANGINFO_ITEM(THOUSEP),
#else
    {"THOUSEP", kMissing},
#endif
#ifdef YESEXPR
    QV_LANGINFO_ITEM(YESEXPR),
#else
    {"YESEXPR", kMissing},
#endif
#ifdef NOEXPR
    QV_LANGINFO_ITEM(NOEXPR),
#else
    {"NOEXPR", kMissing},
#endif
#ifdef CRNCYSTR
    QV_LANGINFO_ITEM(CRNCYSTR),
#else
    {"CRNCYSTR", kMissing},
#endif
#ifdef ERA
    QV_LANGINFO_ITEM(ERA),
#else
    {"ERA", kMissing},
#endif
#ifdef ERA_D_T_FMT
    QV_LANGINFO_ITEM(ERA_D_T_FMT),
#else
    {"ERA_D_T_FMT", kMissing},
#endif
#ifdef ERA_D_FMT
    QV_LANGINFO_ITEM(ERA_D_FMT),
#else
    {"ERA_D_FMT", kMissing},
#endif
#ifdef ALT_DIGITS
    QV_LANGINFO_ITEM(ALT_DIGITS),
#else
    {"ALT_DIGITS", kMissing},
#endif
};
#undef QV_LANGINFO_ITEM

// A category whose name cannot be queried or split still gives a line: the exception's text shows
// in angle brackets in place of the pair.
std::string pair_text(int category) {
    try {
        return current_locale(category).text();
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

// Tests only the top bit of each byte, so an empty string counts as ASCII.
bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// locale data comes as bytes in the locale's encoding
std::string locale_text(const char* raw) {
    // A null pointer from the C library is shown as empty text.
    std::string s = raw ? raw : "";
    // Pure ASCII is returned unchanged, so no decoding is tried and no exception from it can
    // occur.
    if (is_ascii(s)) return s;
    try {
        // Decodes in the encoding named by the locale, else in the codeset nl_langinfo reports; an
        // unknown encoding throws, and the ascii fallback then turns each non-ASCII byte into
        // U+FFFD.
        return qvLog2::decode_bytes(
            s, locale_actual_encoding().value_or(locale_recommended_encoding()));
    } catch (const std::exception&) {
        return qvLog2::decode_bytes(s, "ascii");
    }
}

// Each byte of a localeconv grouping string is one group size. The list ends at the terminating
// NUL or after a CHAR_MAX byte, which is still printed. For example, "\3\3" gives "[3, 3]", and a
// null pointer gives "[]".
std::string grouping_text(const char* grouping) {
    std::string out = "[";
    for (const char* p = grouping; p && *p; ++p) {
        // out starts as "[", so a comma goes before every number but the first.
        if (out.size() > 1) out += ", ";
        // The cast through unsigned char keeps a byte above 127 from printing as negative where
        // char is signed.
        out += std::to_string(static_cast<int>(static_cast<unsigned char>(*p)));
        if (*p == CHAR_MAX) break;
    }
    return out + "]";
}

void log_encodings(qvLog2::Logger& log) {
    const std::string runtime = runtime_default_encoding();
    const std::string recommended = locale_recommended_encoding();
    const std::optional<std::string> actual = locale_actual_encoding();
    const std::string file_names = file_name_encoding();

    log.debug("encoding sanity check (also check \"CODESET\" of nl_langinfo below):");
    log.debug("default conversion encoding of this runtime: %s", runtime);
    log.debug("encoding recommended by the locale (codeset query): %s", recommended);
    log.debug("actual encoding of the locale (from its name): %s", actual);
    log.debug("encoding of file names: %s", file_names);

    // An absent actual encoding, as in the C locale, always warns. Otherwise both names are
    // compared through encoding_key rather than as raw strings.
    if (!actual || qvText::encoding_key(*actual) != qvText::encoding_key(recommended)) {
        log.warning(
            "encoding suggested by locale (%s) does not match encoding currently set in "
            "locale (%s)",
            recommended, actual);
        log.warning("this might lead to encoding errors");
    }
    // Each of the four encodings is checked for conversion to UTF-8; the actual one is skipped
    // when the locale name carries none.
    for (const std::optional<std::string>& enc :
         {std::optional<std::string>(runtime), std::optional<std::string>(recommended), actual,
          std::optional<std::string>(file_names)}) {
        if (!enc) continue;
        if (qvText::can_convert(*enc, "UTF-8"))
            log.debug("codec [%s] is supported", *enc);
        else
            log.warning("codec [%s] is NOT supported", *enc);
    }
    log.debug("on Linux, the command \"locale charmap\" shows a likely candidate for the encoding");
}

void log_environment(qvLog2::Logger& log) {
    log.debug("locale related environment variables (${LANG} is typically used):");
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LANG"}) {
        // A variable that is set but empty prints as "${X}=" and not as not set.
        if (const char* value = std::getenv(var))
            log.debug("${%s}=%s", var, value);
        else
            log.debug("${%s} not set", var);
    }
}

void log_conventions(qvLog2::Logger& log) {
    log.debug("database of locale conventions:");
    // localeconv's result is read all at once here, before any later call could change it; a null
    // result ends this part quietly.
    const std::lconv* lc = std::localeconv();
    if (!lc) return;
    const std::pair<const char*, const char*> texts[] = {
        {"decimal_point", lc->decimal_point},         {"thousands_sep", lc->thousands_sep},
        {"int_curr_symbol", lc->int_curr_symbol},     {"currency_symbol", lc->currency_symbol},
        {"mon_decimal_point", lc->mon_decimal_point}, {"mon_thousands_sep", lc->mon_thousands_sep},
        {"positive_sign", lc->positive_sign},         {"negative_sign", lc->negative_sign},
    };
    for (const auto& [name, value] : texts) log.debug("%s: %s", name, locale_text(value));
    log.debug("%s: %s", "grouping", grouping_text(lc->grouping));
    log.debug("%s: %s", "mon_grouping", grouping_text(lc->mon_grouping));
    const std::pair<const char*, char> numbers[] = {
        {"int_frac_digits", lc->int_frac_digits}, {"frac_digits", lc->frac_digits},
        {"p_cs_precedes", lc->p_cs_precedes},     {"p_sep_by_space", lc->p_sep_by_space},
        {"n_cs_precedes", lc->n_cs_precedes},     {"n_sep_by_space", lc->n_sep_by_space},
        {"p_sign_posn", lc->p_sign_posn},         {"n_sign_posn", lc->n_sign_posn},
    };
    // These fields are plain chars in which CHAR_MAX means the value is unavailable. The unsigned
    // char cast prints it as 127 or 255, depending on whether char is signed.
    for (const auto& [name, value] : numbers)
        log.debug("%s: %s", name, static_cast<int>(static_cast<unsigned char>(value)));
}

void log_langinfo(qvLog2::Logger& log) {
    // All warnings for undefined items come before any value, so the values stay together in the
    // log.
    try {
        for (const Named& item : kLanginfoItems)
            if (item.value == kMissing)
                log.warning("this OS does not support nl_langinfo category locale.%s", item.name);
        for (const Named& item : kLanginfoItems)
            if (item.value != kMissing)
                log.debug("nl_langinfo(%s): %s", item.name,
                          locale_text(nl_langinfo(static_cast<nl_item>(item.value))));
    } catch (const std::exception&) {
        // A std::exception thrown for any item ends the remaining items, and exception() logs its
        // kind and text.
        log.exception("this OS does not support nl_langinfo");
    }
}

}  // namespace

void log_locale_settings(const std::optional<std::string>& heading) {
    // Every record of the dump goes through one named logger.
    qvLog2::Logger& log = qvLog2::get_logger("qv.i18n");
    try {
        for (const Named& cat : kCategories)
            if (cat.value == kMissing) log.warning("this OS does not have locale.%s", cat.name);
        // With no arguments Logger::log uses the text verbatim, so a '%' in the heading is not
        // treated as a conversion.
        if (heading) log.debug(qvLog2::Fmt(*heading));
        log.debug("current locale settings:");
        // LC_CTYPE is shown first on its own line because it decides the encoding that every other
        // line depends on.
        log.debug("character-type locale (language, encoding): %s", pair_text(LC_CTYPE));
        for (const Named& cat : kCategories)
            if (cat.value != kMissing && std::string_view(cat.name) != "LC_ALL")
                log.debug("locale of %s: %s", cat.name, pair_text(cat.value));
        for (const Named& cat : kCategories) {
            if (cat.value == kMissing) continue;
            // A null pointer only queries the locale and leaves it unchanged. A null result
            // reaches the log as an absent value and prints as "None".
            const char* setting = std::setlocale(cat.value, nullptr);
            log.debug("(setlocale(%s): %s)", cat.name, setting);
        }
        // The environment's locale is looked up in its own try block, so a bad value there is
        // logged while the encoding, environment, conventions and nl_langinfo parts still run.
        try {
            log.debug("user-default locale from the environment: %s", user_default_locale().text());
        } catch (const std::exception&) {
            log.exception("the OS locale setup seems faulty");
        }
        log_encodings(log);
        log_environment(log);
        log_conventions(log);
        log_langinfo(log);
    } catch (...) {
        // the dump is diagnostics only: it never fails its caller
    }
}

}  // namespace qvI18N
