// Translation catalogues: the lookup of install_domain, the language search,
// the verification tag, the "%s" guard and the German catalogue of the build.
// The machines have only the C locales: nothing here needs another one.
#include <errno.h>
#include <gtest/gtest.h>
#include <libintl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "qvI18N.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// These are the variables the catalogue search reads. PROG_DIR is among them because it adds the
// candidate <PROG_DIR>/po, so a value left over from the shell would add a directory to every
// search.
const char* const kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "PROG_DIR"};

// Each test starts with no language in the environment and the program's
// real path; both are restored afterwards.
class Catalog : public ::testing::Test {
  protected:
    // Only variables that are set get saved, so TearDown leaves an absent variable absent instead
    // of setting it empty.
    void SetUp() override {
        qvtest::ensure_log();
        for (const char* var : kVariables) {
            if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
            ::unsetenv(var);
        }
        // program_invocation_name decides the local candidate directories; it is saved so
        // pretend_program_in can point it at a temporary tree for one test.
        saved_program_ = program_invocation_name;
    }
    // Each saved value is put back here and again further down, because the lines between them
    // overwrite LANGUAGE and then remove it, and LANGUAGE may be among the saved values.
    void TearDown() override {
        for (const char* var : kVariables) ::unsetenv(var);
        for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
        program_invocation_name = saved_program_;
        // leave _() as the other tests expect it: the identity
        ::setenv("LANGUAGE", "C", 1);
        // Installing a domain that has no catalogue while LANGUAGE is C leaves _() returning its
        // argument.
        qvI18N::install_domain("no-such-domain");
        ::unsetenv("LANGUAGE");
        for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
    }

    // a program in <tmp>/bin: the local candidates are <tmp>/po and <tmp>/bin/po
    void pretend_program_in(const std::string& dir) {
        // program_invocation_name keeps a pointer into fake_program_, so the string has to live in
        // the fixture; TearDown restores the saved pointer before the fixture goes away.
        fake_program_ = dir + "/bin/prog";
        program_invocation_name = fake_program_.data();
    }

    std::vector<std::pair<std::string, std::string>> saved_;
    char* saved_program_ = nullptr;
    std::string fake_program_;
};

// Wraps s as a PO string literal: a quote or backslash gets a backslash before it, and a newline
// becomes the two characters \n. Example: say "hi" followed by a newline becomes "say \"hi\"\n",
// outer quotes included.
std::string po_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Compiles the entries into <dir>/<lang>/LC_MESSAGES/<domain>.mo with msgfmt.
void write_catalog(const std::string& dir, const std::string& lang, const std::string& domain,
                   const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& charset = "UTF-8") {
    fs::path messages = fs::path(dir) / lang / "LC_MESSAGES";
    fs::create_directories(messages);
    fs::path po = messages / (domain + ".po");
    {
        std::ofstream out(po, std::ios::binary);
        // The header entry with the empty msgid names the charset, so the msgstr bytes are read in
        // that encoding; the ISO-8859-1 catalogue below depends on this.
        out << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=" << charset << "\\n\"\n\n";
        for (const auto& [id, text] : entries)
            out << "msgid " << po_quote(id) << "\nmsgstr " << po_quote(text) << "\n\n";
    }
    std::string cmd =
        "msgfmt -o '" + (messages / (domain + ".mo")).string() + "' '" + po.string() + "'";
    // A failed ASSERT in a helper only leaves this helper. The calling test goes on, but it is
    // still marked as failed.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Strips each captured line down to its message text through message_of, so tests compare message
// text only.
std::vector<std::string> messages(const qvtest::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(qvtest::message_of(line));
    return out;
}

// Gives the position of the first line equal to text, or npos when no line matches. npos is the
// largest size_t, so callers check for it before they compare positions.
size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
}

// The tag is copied into a std::string so it joins with + when expected log lines are built. A
// catalogue is accepted only when it maps this tag to a different text.
const std::string kTag = qvI18N::kVerificationTag;

}  // namespace

// Runs first: nothing installed yet.
TEST_F(Catalog, IdentityBeforeAnyCatalogueIsInstalled) {
    EXPECT_EQ(_("Cannot bootstrap bundles."), "Cannot bootstrap bundles.");
    // With no catalogue, even the raw lookup returns the tag unchanged.
    EXPECT_EQ(qvI18N::_translate_original(kTag), kTag);
}

TEST_F(Catalog, GermanCatalogueOfTheBuildIsFoundThroughEverySetting) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::optional<std::string> language;
        std::string expected;
    };
    const std::string german = "Kann die Bündel nicht einrichten.";
    const std::string french = "Impossible d'installer les paquets.";
    const std::string english = "Cannot bootstrap bundles.";
    // In the "it:de" case no Italian catalogue answers, so the search goes on to de, and LANG is
    // ignored because LANGUAGE is set. An empty LANGUAGE counts as unset, so LANG=C.UTF-8 decides
    // and the text stays English.
    const Case cases[] = {
        {{{"LANGUAGE", "de"}}, std::nullopt, german},
        {{{"LC_ALL", "de_DE.UTF-8"}}, std::nullopt, german},
        {{{"LC_MESSAGES", "de_AT@euro"}}, std::nullopt, german},  // down to the bare language
        {{}, "de_DE", german},
        {{{"LC_ALL", "fr_FR"}}, "de_DE", french},  // LC_ALL comes before LANG
        {{{"LANGUAGE", "it:de"}, {"LANG", "fr_FR"}}, std::nullopt, german},
        {{{"LANGUAGE", "C:de"}}, std::nullopt, english},  // the search stops at C
        {{{"LANGUAGE", ""}, {"LANG", "C.UTF-8"}}, std::nullopt, english},
    };
    for (const Case& c : cases) {
        // The trace label is the first variable's name, or "language de_DE" when only the argument
        // is given.
        SCOPED_TRACE(c.env.empty() ? "language " + *c.language : c.env[0].first);
        // Every variable is cleared between cases so that one case's setting cannot decide the
        // next.
        for (const char* var : kVariables) ::unsetenv(var);
        for (const auto& [var, value] : c.env) ::setenv(var, value, 1);
        EXPECT_TRUE(qvI18N::install_domain("quenvar", c.language));
        EXPECT_EQ(_("Cannot bootstrap bundles."), c.expected);
        // A language given as the argument is written into LANG, and this check reads it back.
        if (c.language) {
            EXPECT_STREQ(std::getenv("LANG"), c.language->c_str());
        }
    }
    // texts with values keep their placeholder and are filled afterwards
    ::setenv("LANGUAGE", "de", 1);
    qvI18N::install_domain("quenvar");
    // The translation keeps its "%s"; values are filled in only after the lookup.
    EXPECT_EQ(_("The database owner [%s] will be created."),
              "Der Datenbankeigentümer [%s] wird angelegt.");
    EXPECT_EQ(_("%s Bytes"), "%s Bytes");
    EXPECT_EQ(_("a text no catalogue knows"), "a text no catalogue knows");
}

TEST_F(Catalog, CandidateDirectoriesAreTriedInTheirOrder) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    const std::string domain = "ordertest";
    // Four catalogues for one domain each answer "which" with their own name. Each one also
    // translates the tag, so only the search order decides which is used.
    const std::map<std::string, std::string> dirs = {
        {"standard", tmp.path("standard")},
        {"installation", tmp.path("inst/po")},
        {"above", tmp.path("po")},
        {"inside", tmp.path("bin/po")},
    };
    for (const auto& [name, dir] : dirs)
        write_catalog(dir, "de", domain, {{kTag, "geprüft"}, {"which", name}});
    ::bindtextdomain(domain.c_str(), dirs.at("standard").c_str());
    ::setenv("PROG_DIR", tmp.path("inst").c_str(), 1);
    ::setenv("LANGUAGE", "de", 1);

    // With local preference off, the bound standard directory wins. With it on, <tmp>/po ("above")
    // wins over the standard directory.
    qvI18N::install_domain(domain, std::nullopt, false);
    EXPECT_EQ(_("which"), "standard");
    qvI18N::install_domain(domain, std::nullopt, true);
    EXPECT_EQ(_("which"), "above");

    // a domain without catalogues: every candidate is tried, in order
    ::bindtextdomain("emptytest", dirs.at("standard").c_str());
    // emptytest has no catalogue anywhere, so the search logs every candidate it tries.
    qvtest::LogCapture capture;
    qvI18N::install_domain("emptytest", std::nullopt, true);
    auto lines = messages(capture);
    EXPECT_NE(index_of(lines, "${PROG_DIR} = \"" + tmp.path("inst") + "\" -> [" +
                                  dirs.at("installation") + "]"),
              std::string::npos);
    // order holds the log position of the preference notice, then the positions of the four
    // "trying" lines. All five must be present and in ascending order, which fixes the try order
    // as above, inside, standard, installation. Example line: "trying
    // [<tmp>/po](/<system_locale>/LC_MESSAGES/emptytest.mo)".
    std::vector<size_t> order{index_of(lines, "preferring local message catalog")};
    for (const char* name : {"above", "inside", "standard", "installation"})
        order.push_back(index_of(lines, "trying [" + dirs.at(name) + "](/" + qvI18N::system_locale +
                                            "/LC_MESSAGES/emptytest.mo)"));
    EXPECT_EQ(std::count(order.begin(), order.end(), std::string::npos), 0) << capture.text();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << capture.text();

    // Catalogues are removed one at a time so the next candidate takes over. Without "above", the
    // preferred local one is "inside". With "standard" also gone, the default call picks
    // "installation" before "inside". Once PROG_DIR is unset, only "inside" remains.
    fs::remove_all(dirs.at("above"));
    qvI18N::install_domain(domain, std::nullopt, true);
    EXPECT_EQ(_("which"), "inside");
    fs::remove_all(dirs.at("standard"));
    qvI18N::install_domain(domain);
    EXPECT_EQ(_("which"), "installation");
    ::unsetenv("PROG_DIR");
    qvI18N::install_domain(domain);
    EXPECT_EQ(_("which"), "inside");
}

TEST_F(Catalog, CataloguesThatDoNotProveThemselvesArePassedOver) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    const std::string domain = "prooftest";
    // There are four candidates: standard has no tag entry, the installation maps the tag to
    // itself, <tmp>/po holds a file that is not a catalogue, and only <tmp>/bin/po translates the
    // tag.
    write_catalog(tmp.path("standard"), "de", domain, {{"which", "no tag"}});
    write_catalog(tmp.path("inst/po"), "de", domain, {{kTag, kTag}, {"which", "same tag"}});
    tmp.write("po/de/LC_MESSAGES/" + domain + ".mo", "\xde\x12\x04\x95 not a catalogue");
    write_catalog(tmp.path("bin/po"), "de", domain, {{kTag, "ok"}, {"which", "good"}});
    ::bindtextdomain(domain.c_str(), tmp.path("standard").c_str());
    ::setenv("PROG_DIR", tmp.path("inst").c_str(), 1);
    ::setenv("LANGUAGE", "de", 1);

    qvtest::LogCapture capture;
    EXPECT_TRUE(qvI18N::install_domain(domain));
    EXPECT_EQ(_("which"), "good");
    auto lines = messages(capture);
    // Exactly two "does not translate" lines are expected: a missing tag entry and a tag mapped to
    // itself both come back unchanged.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "does not translate: [" + kTag + "] => [" + kTag + "]"),
              2);
    // The broken file is logged as a failed install from its directory, and the search continues
    // past it.
    EXPECT_NE(index_of(lines, "installing text domain [" + domain + "] failed from [" +
                                  tmp.path("po") + "]"),
              std::string::npos);
    EXPECT_NE(index_of(lines, "found msg catalog: [" + kTag + "] => [ok]"), std::string::npos);
}

TEST_F(Catalog, WithoutAnyCatalogueTextsStayEnglish) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    write_catalog(tmp.path("po"), "de", "fallbacktest", {{kTag, "ok"}, {"Yes", "Ja"}});
    ::setenv("LANGUAGE", "de", 1);
    qvI18N::install_domain("fallbacktest");
    ASSERT_EQ(_("Yes"), "Ja");

    fs::remove_all(tmp.path("po"));
    qvtest::LogCapture capture;
    // The install still reports success with no catalogue; after that, _() returns its argument
    // and a warning is logged.
    EXPECT_TRUE(qvI18N::install_domain("fallbacktest"));
    EXPECT_EQ(_("Yes"), "Yes");
    EXPECT_TRUE(capture.contains("WARNING"));
    EXPECT_TRUE(capture.contains("texts stay untranslated"));
}

// The language list names languages, never places: a catalogue beside or
// above the candidate directories is not loaded, whatever the list says.
TEST_F(Catalog, OnlyLanguageNamesChooseACatalogue) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    write_catalog(tmp.path("po"), "de", "placetest", {{kTag, "ok"}, {"Yes", "Ja"}});
    // The planted catalogue translates the tag, so it would pass verification; only the filter on
    // language names keeps it out.
    write_catalog(tmp.path("planted"), "xx", "placetest", {{kTag, "owned"}, {"Yes", "Owned"}});
    // The three lists are a relative path, an absolute path, and a language name followed by ../;
    // none may be taken as a language.
    for (const std::string& list : {std::string("../planted/xx"), tmp.path("planted/xx"),
                                    std::string("de/../../planted/xx")}) {
        SCOPED_TRACE(list);
        ::setenv("LANGUAGE", list.c_str(), 1);
        EXPECT_TRUE(qvI18N::install_domain("placetest"));
        EXPECT_EQ(_("Yes"), "Yes");
        // a name among them still counts
        ::setenv("LANGUAGE", (list + ":de").c_str(), 1);
        // Appending a real name shows that the refused entries are skipped, while the rest of the
        // list still counts.
        EXPECT_TRUE(qvI18N::install_domain("placetest"));
        EXPECT_EQ(_("Yes"), "Ja");
    }
}

TEST_F(Catalog, TranslationWithOtherPlaceholderCountIsRefused) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    write_catalog(tmp.path("po"), "de", "guardtest",
                  {{kTag, "ok"},
                   {"%s days", "%s Tage"},
                   {"%s weeks", "Wochen"},
                   {"%d of %s", "%s: %i"}});  // only "%s" is counted
    ::setenv("LANGUAGE", "de", 1);
    qvI18N::install_domain("guardtest");

    // "%d of %s" and "%s: %i" each hold one "%s", so this translation passes even though its other
    // placeholder differs.
    EXPECT_EQ(_("%s days"), "%s Tage");
    EXPECT_EQ(_("%d of %s"), "%s: %i");
    // The capture starts here, so it holds only the three lines of the refusal.
    qvtest::LogCapture capture;
    EXPECT_EQ(_("%s weeks"), "%s weeks");
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{"count(%s) mismatch, returning untranslated string",
                                        "original   : %s weeks", "translation: Wochen"}));
    for (const auto& line : capture.lines()) EXPECT_NE(line.find("  ERROR  "), std::string::npos);
    // _translate_original skips the guard and returns whatever the catalogue holds.
    EXPECT_EQ(qvI18N::_translate_original("%s weeks"), "Wochen");
}

TEST_F(Catalog, LanguageFallbacksCharsetsAndPluralEntries) {
    qvtest::TempDir tmp("qv-i18n");
    pretend_program_in(tmp.path());
    // the first language's catalogue lacks a text: the next language's has it
    write_catalog(tmp.path("po"), "fr", "chaintest", {{kTag, "ok"}, {"Yes", "Oui"}});
    // The German catalogue has no tag entry, yet it still answers "No", a text the French
    // catalogue lacks.
    write_catalog(tmp.path("po"), "de", "chaintest", {{"Yes", "Ja"}, {"No", "Nein"}});
    // a catalogue in ISO-8859-1
    write_catalog(tmp.path("po"), "de_CH", "chaintest",
                  {{"size",
                    "Gr\xf6\xdf"
                    "e"}},
                  "ISO-8859-1");
    ::setenv("LANGUAGE", "fr:de_CH:de", 1);
    // For each text, the languages are tried in the order fr, de_CH, de.
    qvI18N::install_domain("chaintest");
    EXPECT_EQ(_("Yes"), "Oui");
    EXPECT_EQ(_("No"), "Nein");
    // The ISO-8859-1 entry comes back as UTF-8.
    EXPECT_EQ(_("size"), "Größe");

    // a plural entry answers for its singular id with the first form
    fs::path po = tmp.path("plural.po");
    std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n"
                         "Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n"
                         "msgid \"%s file\"\nmsgid_plural \"%s files\"\n"
                         "msgstr[0] \"%s Datei\"\nmsgstr[1] \"%s Dateien\"\n";
    ASSERT_EQ(std::system(("msgfmt -o " + tmp.path("plural.mo") + " " + po.string()).c_str()), 0);
    // The catalogue is loaded straight from the file, bypassing any domain. Only the singular
    // msgid is a key, and it gives msgstr[0].
    auto catalog = qvI18N::MessageCatalog::load(tmp.path("plural.mo"));
    EXPECT_EQ(catalog.lookup("%s file"), "%s Datei");
    EXPECT_EQ(catalog.lookup("%s files"), std::nullopt);
}

TEST(CatalogFormat, BrokenFilesAreRefused) {
    const std::string cases[] = {
        "", "not a catalogue at all",
        std::string("\xde\x12\x04\x95\0\0\0\0\x05\0\0\0\x1c\0\0\0", 16),  // tables beyond the end
        std::string("\xde\x12\x04\x95\0\0\x05\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),  // revision 5
    };
    // Empty input and plain text are refused with runtime_error, like the two headers built byte
    // by byte; the size in the failure message tells the cases apart.
    for (const std::string& bytes : cases)
        EXPECT_THROW(qvI18N::MessageCatalog::parse(bytes, "test"), std::runtime_error)
            << bytes.size();
}

TEST(CatalogLanguages, ListAndVariants) {
    using V = std::vector<std::string>;
    // Variants drop parts from the most specific name down to the bare language. Each codeset is
    // tried as given, then normalised (lower case, dashes removed, "iso" before a name of digits
    // only), then left out. The territory is dropped before the modifier.
    EXPECT_EQ(
        qvI18N::language_variants("de_DE.UTF-8@euro"),
        (V{"de_DE.UTF-8@euro", "de_DE.utf8@euro", "de_DE@euro", "de.UTF-8@euro", "de.utf8@euro",
           "de@euro", "de_DE.UTF-8", "de_DE.utf8", "de_DE", "de.UTF-8", "de.utf8", "de"}));
    EXPECT_EQ(qvI18N::language_variants("de_DE.8859-1"),
              (V{"de_DE.8859-1", "de_DE.iso88591", "de_DE", "de.8859-1", "de.iso88591", "de"}));
    EXPECT_EQ(qvI18N::language_variants("sr@latin"), (V{"sr@latin", "sr"}));
    EXPECT_EQ(qvI18N::language_variants("de"), (V{"de"}));

    // This test has no fixture, so it saves and restores the four variables itself.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var)) saved.emplace_back(var, v);
        ::unsetenv(var);
    }
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    ::setenv("LC_MESSAGES", "it_IT", 1);
    // Without LANGUAGE, LC_MESSAGES beats LANG, and the list holds that single name.
    EXPECT_EQ(qvI18N::catalog_languages(), (V{"it_IT"}));
    ::setenv("LANGUAGE", "de:::en_GB:POSIX:fr", 1);
    // Empty entries are skipped and POSIX ends the list, so fr is never reached.
    EXPECT_EQ(qvI18N::catalog_languages(), (V{"de", "en_GB"}));
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(var);
    // With nothing set, the list is empty rather than holding a default language.
    EXPECT_EQ(qvI18N::catalog_languages(), V{});
    for (const auto& [var, value] : saved) ::setenv(var.c_str(), value.c_str(), 1);
}
