// Locale activation, the level split, the system's encoding and the locale dump.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace fs = std::filesystem;

namespace {

// Build machines carry only the C locales: the tests compile the ones they
// need into a private LOCPATH (from the sources of Debian's locales package).
class TestLocales {
  public:
    // mkdtemp fills in the X's in place. If it fails, dir_ stays empty and every locpath_for call
    // returns "", so the tests that need a locale skip.
    TestLocales() {
        char tmpl[] = "/tmp/qv-locales-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    // For the static instance this runs at program exit and removes every compiled locale.
    ~TestLocales() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // LOCPATH holding the locale, or empty when it cannot be compiled here
    std::string locpath_for(const std::string& input, const std::string& charmap,
                            const std::string& name) {
        if (dir_.empty()) return "";
        // The LC_CTYPE file marks a locale as compiled, so later requests for the same name skip
        // localedef.
        if (!fs::exists(fs::path(dir_) / name / "LC_CTYPE")) {
            // -c makes localedef write its output despite warnings. Its messages and exit status
            // are ignored; only the resulting file counts.
            std::string cmd = "localedef -c -i " + input + " -f " + charmap + " " + dir_ + "/" +
                              name + " >/dev/null 2>&1";
            (void)std::system(cmd.c_str());
        }
        return fs::exists(fs::path(dir_) / name / "LC_CTYPE") ? dir_ : "";
    }

  private:
    std::string dir_;
};

// A single instance is made on first use, so every test shares one LOCPATH directory.
TestLocales& test_locales() {
    static TestLocales locales;
    return locales;
}

// LOCPATH is in the list so a private locale directory set by one test cannot leak into the next.
const char* const kLocaleVariables[] = {"LANGUAGE",   "LC_ALL",      "LC_CTYPE", "LC_MESSAGES",
                                        "LC_NUMERIC", "LC_MONETARY", "LC_TIME",  "LC_COLLATE",
                                        "LANG",       "LOCPATH"};

// Each test starts in the C locale with no locale in the environment.
class Locale : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::ensure_log();
        for (const char* var : kLocaleVariables) {
            if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
            ::unsetenv(var);
        }
        // The process locale is forced to C at both ends because activate_locale changes it for
        // the whole process.
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override {
        for (const char* var : kLocaleVariables) ::unsetenv(var);
        for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
        std::setlocale(LC_ALL, "C");
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

std::vector<std::string> messages(const qvtest::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(qvtest::message_of(line));
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// This reads the log file itself rather than a capture and counts every line that contains text.
size_t count_in_log(const std::string& text) {
    std::ifstream in(qvLog2::logfile_name());
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(LocaleLevels, SplitOfFullNames) {
    const struct {
        std::string full, country, language;
    } cases[] = {
        {"en_EN", "en_EN", "en"},
        {"de_DE@euro", "de_DE", "de"},
        {"ec_CA.UTF-8", "ec_CA", "ec"},
        {"en_US:en", "en_US", "en"},
        {"German_Germany.1252", "German_Germany", "German"},
        {"de", "de", "de"},
    };
    // The country level ends at the first '.', '@' or ':', and the language level ends at the
    // first '_'. Example: "en_US:en" gives country "en_US" and language "en"; "de" has neither
    // mark and gives "de" at all three levels.
    for (const auto& c : cases) {
        auto levels = qvI18N::split_locale_levels(c.full);
        EXPECT_EQ(levels, (std::map<std::string, std::string>{
                              {"full", c.full}, {"country", c.country}, {"language", c.language}}))
            << c.full;
    }
}

TEST(LocaleNames, SplitIntoLanguageAndEncoding) {
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"de_DE.UTF-8", "('de_DE', 'UTF-8')"},
        {"de_DE.ISO-8859-15@euro", "('de_DE', 'ISO-8859-15')"},
        {"de_DE@euro", "('de_DE', None)"},
        {"en_US", "('en_US', None)"},
        {"C", "(None, None)"},
        {"POSIX", "(None, None)"},
        {"C.UTF-8", "('C', 'UTF-8')"},
    };
    // text() renders the pair as a tuple with None for a missing part. The modifier is dropped,
    // and C and POSIX give no language, but "C.UTF-8" keeps C as its language.
    for (const auto& c : cases) EXPECT_EQ(qvI18N::split_locale_name(c.name).text(), c.text);
    // An empty name, a composite setting and a name made only of an encoding each throw
    // invalid_argument.
    for (const char* bad : {"", "LC_CTYPE=de_DE.UTF-8;LC_NUMERIC=C", ".UTF-8"})
        EXPECT_THROW(qvI18N::split_locale_name(bad), std::invalid_argument) << bad;
}

TEST_F(Locale, CLocaleWithoutEnvironmentAssumesEnglish) {
    qvtest::LogCapture capture;
    EXPECT_TRUE(qvI18N::activate_locale());
    // In the C locale with no environment, the locale counts as unset and en_EN is assumed.
    EXPECT_EQ(qvI18N::system_locale, "en_EN");
    EXPECT_EQ(qvI18N::system_locale_level,
              (std::map<std::string, std::string>{
                  {"full", "en_EN"}, {"country", "en_EN"}, {"language", "en"}}));

    auto m = messages(capture);
    ASSERT_FALSE(m.empty());
    // The first message logged is the dump of the settings at startup.
    EXPECT_EQ(m.front(), "unmodified startup locale settings (should be [C])");
    for (const char* line :
         {"locale settings after activating user-default locale",
          "current locale settings:", "(setlocale(LC_ALL): C)",
          "locale related environment variables (${LANG} is typically used):", "${LANG} not set",
          "${LANGUAGE} not set", "database of locale conventions:", "decimal_point: .",
          "nl_langinfo(CODESET): ANSI_X3.4-1968",
          "the current system locale is still [None] or [C], assuming [en_EN]",
          "splitting canonical locale [en_EN] into levels",
          "system locale levels: {'full': 'en_EN', 'country': 'en_EN', "
          "'language': 'en'}",
          "encoding suggested by locale (ANSI_X3.4-1968) does not match "
          "encoding currently set in locale (None)"})
        EXPECT_TRUE(has(m, line)) << line;
    // At least one error and one warning come from qv.i18n.
    EXPECT_NE(capture.text().find("  ERROR     qv.i18n ("), std::string::npos);
    EXPECT_NE(capture.text().find("  WARNING   qv.i18n ("), std::string::npos);
}

TEST_F(Locale, UserLocaleFromTheEnvironment) {
    std::string locpath = test_locales().locpath_for("de_DE", "UTF-8", "de_DE.UTF-8");
    if (locpath.empty()) GTEST_SKIP() << "cannot compile the de_DE locale here";
    ::setenv("LOCPATH", locpath.c_str(), 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);

    qvtest::LogCapture capture;
    EXPECT_TRUE(qvI18N::activate_locale());
    // The system locale is the country level of the activated name: de_DE.UTF-8 becomes de_DE, and
    // that is also its full level.
    EXPECT_EQ(qvI18N::system_locale, "de_DE");
    EXPECT_EQ(qvI18N::system_locale_level,
              (std::map<std::string, std::string>{
                  {"full", "de_DE"}, {"country", "de_DE"}, {"language", "de"}}));
    EXPECT_EQ(qvI18N::get_encoding(), "UTF-8");
    auto m = messages(capture);
    // The comma as decimal point shows that the German numeric conventions are active.
    for (const char* line : {"activated user-default locale: [de_DE.UTF-8]",
                             "character-type locale (language, encoding): ('de_DE', 'UTF-8')",
                             "user-default locale from the environment: ('de_DE', 'UTF-8')",
                             "${LANG}=de_DE.UTF-8", "decimal_point: ,"})
        EXPECT_TRUE(has(m, line)) << line;
    // Only the log from the post-activation dump onward is searched; a mismatch there would mean
    // the name and the codeset disagree.
    const std::string after = capture.text().substr(
        capture.text().find("locale settings after activating user-default locale"));
    EXPECT_EQ(after.find("does not match"), std::string::npos);

    // numbers in log records do not follow the locale
    EXPECT_EQ(qvLog2::format("%s|%.2f|%g", {qvLog2::Arg(1.5), qvLog2::Arg(0.5), qvLog2::Arg(2.25)}),
              "1.5|0.50|2.25");

    qvtest::LogCapture again;
    // A second call finds the locale already active, logs that, and leaves system_locale as it
    // was.
    EXPECT_TRUE(qvI18N::activate_locale());
    EXPECT_TRUE(has(messages(again), "user-default locale already activated"));
    EXPECT_EQ(qvI18N::system_locale, "de_DE");
}

// A locale name without an encoding part: the locale's codeset stands in.
TEST_F(Locale, LocaleWithoutEncodingPart) {
    std::string locpath = test_locales().locpath_for("de_DE@euro", "ISO-8859-15", "de_DE@euro");
    if (locpath.empty()) GTEST_SKIP() << "cannot compile the de_DE@euro locale here";
    ::setenv("LOCPATH", locpath.c_str(), 1);
    ::setenv("LC_ALL", "de_DE@euro", 1);

    qvtest::LogCapture capture;
    EXPECT_TRUE(qvI18N::activate_locale());
    EXPECT_EQ(qvI18N::system_locale, "de_DE");
    // With no encoding in the name, get_encoding reports the locale's own codeset.
    EXPECT_EQ(qvI18N::get_encoding(), "ISO-8859-15");
    auto m = messages(capture);
    for (const char* line : {"encoding suggested by locale (ISO-8859-15) does not match encoding "
                             "currently set in locale (None)",
                             "this might lead to encoding errors",
                             "currency_symbol: \xE2\x82\xAC"})  // the euro sign, decoded
        EXPECT_TRUE(has(m, line)) << line;
}

TEST_F(Locale, FaultyEnvironmentIsLoggedNotRaised) {
    ::setenv("LC_ALL", "no/such/locale", 1);
    qvtest::LogCapture capture;
    // A name that cannot be activated still makes activate_locale return true and fall back to
    // en_EN.
    EXPECT_TRUE(qvI18N::activate_locale());
    EXPECT_EQ(qvI18N::system_locale, "en_EN");
    auto lines = capture.lines();
    auto m = messages(capture);
    auto at = std::find(m.begin(), m.end(), "error activating user-default locale");
    ASSERT_NE(at, m.end());
    size_t i = static_cast<size_t>(at - m.begin());
    // The error record is followed by a line that gives the reason.
    EXPECT_NE(lines[i].find("  ERROR     qv.i18n ("), std::string::npos);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_NE(lines[i + 1].find("unsupported locale setting"), std::string::npos) << lines[i + 1];
    EXPECT_TRUE(has(m, "the OS locale setup seems faulty"));
}

TEST_F(Locale, GetEncodingFallbackIsLoggedOnce) {
    const std::string fallback =
        "*actual* encoding of locale is None, using encoding *recommended* by locale";
    // In the C locale each call returns the recommended codeset, while the fallback notice is
    // written only once across the three calls.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qvI18N::get_encoding(), "ANSI_X3.4-1968");
    EXPECT_EQ(count_in_log(fallback), 1u);
}

TEST(Translation, IsTheIdentityWithoutCatalogue) {
    // With no catalogue installed, _() returns each text unchanged, the empty string included.
    for (const std::string text :
         {"Translate this or i18n will not work properly !", "%s days", ""})
        EXPECT_EQ(_(text), text);
}
