// The helpers every layer shares: text (case, integers, UTF-8, encodings)
// and files (writing whole, replacing in one step).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "qvFiles.h"
#include "qvScoped.h"
#include "qvText.h"

namespace fs = std::filesystem;

namespace {

// Blanks around the number and one leading sign are accepted, and only decimal digits count. The
// largest long long parses, but one more yields nullopt instead of wrapping.
TEST(Text, IntegersAreWholeSignedNumbersWithBlanksAround) {
    const struct {
        const char* text;
        std::optional<long long> value;
    } cases[] = {
        {"0", 0},
        {" 2 ", 2},
        {"\t-1\n", -1},
        {"+7", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},  // out of range
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"yes", std::nullopt},
        {"1.0", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qvText::parse_integer(c.text), c.value) << c.text;
}

// Only A-Z and a-z change case. The two bytes of Ä (C3 84) and ä (C3 A4) are left alone, so
// ascii_iequals treats them as different.
TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(qvText::ascii_lower("UTF-8 \xC3\x84Z"), "utf-8 \xC3\x84z");
    EXPECT_EQ(qvText::ascii_upper("utf-8 \xC3\xA4z"), "UTF-8 \xC3\xA4Z");
    EXPECT_TRUE(qvText::ascii_iequals("Infinity", "iNFINITY"));
    EXPECT_FALSE(qvText::ascii_iequals("inf", "infinity"));
    EXPECT_FALSE(qvText::ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

// Every reader checks UTF-8 with this one function: it must refuse what
// decoders elsewhere would read as another character.
TEST(Text, Utf8IsCheckedStrictly) {
    // bad is the byte offset where the first invalid sequence starts, or npos when the whole text
    // is valid. For example, in "a\xE0\x80\x80" the overlong sequence begins at index 1.
    const struct {
        std::string bytes;
        std::size_t bad;
    } cases[] = {
        {"plain ascii", std::string::npos},
        {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos},
        {"\xF4\x8F\xBF\xBF", std::string::npos},  // U+10FFFF
        {std::string("nul\0inside", 10), std::string::npos},
        {"a\xE0\x80\x80", 1},     // overlong form of U+0000
        {"ab\xC0\xAF", 2},        // overlong "/"
        {"\xF0\x80\x80\xAF", 0},  // overlong in four bytes
        {"x\xED\xA0\x80", 1},     // surrogate U+D800
        {"\xED\xBF\xBF", 0},      // surrogate U+DFFF
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"ok\xC3", 2},            // cut short
        {"\xE2\x82", 0},          // cut short
        {"\x80", 0},              // a continuation byte first
        {"\xC3\xA4\xFF", 2},      // never a UTF-8 byte
    };
    // Checking both functions on every case keeps is_valid_utf8 tied to first_invalid_utf8.
    for (const auto& c : cases) {
        EXPECT_EQ(qvText::first_invalid_utf8(c.bytes), c.bad) << testing::PrintToString(c.bytes);
        EXPECT_EQ(qvText::is_valid_utf8(c.bytes), c.bad == std::string::npos);
    }
}

// Names are compared by their letters and digits only, ignoring case, so "Utf_8" reads as utf8 and
// "utf" is rejected. iconv_name maps aliases such as Latin-1 onto iconv's names and passes known
// names through.
TEST(Text, EncodingNamesAreComparedByLettersAndDigits) {
    for (const char* utf8 : {"UTF-8", "utf8", "Utf_8", "u8"})
        EXPECT_TRUE(qvText::is_utf8_name(utf8));
    for (const char* other : {"latin1", "UTF-16", "utf", ""})
        EXPECT_FALSE(qvText::is_utf8_name(other)) << other;
    EXPECT_EQ(qvText::encoding_key("ISO_8859-15"), "iso885915");
    EXPECT_EQ(qvText::iconv_name("Latin-1"), "ISO-8859-1");
    EXPECT_EQ(qvText::iconv_name("us-ascii"), "ASCII");
    EXPECT_EQ(qvText::iconv_name("KOI8-R"), "KOI8-R");
}

TEST(Text, ConversionThrowsOrReplacesAsAsked) {
    using qvText::OnBad;
    // Each latin1 byte above 0x7F becomes two UTF-8 bytes: FC becomes C3 BC and DF becomes C3 9F.
    EXPECT_EQ(qvText::convert("gr\xFC\xDF", "latin1", "UTF-8", OnBad::Throw), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(qvText::convert("\xE2\x82\xAC", "UTF-8", "ISO-8859-15", OnBad::Throw), "\xA4");
    // a stateful target ends in its initial state
    EXPECT_EQ(qvText::convert("\xE6\x97\xA5", "UTF-8", "ISO-2022-JP", OnBad::Throw),
              "\x1B$BF|\x1B(B");

    // offset() is the byte index in the input where conversion stopped: "ab" takes two bytes, so
    // the euro sign starts at 2.
    try {
        qvText::convert("ab\xE2\x82\xAC", "UTF-8", "latin1", OnBad::Throw);
        FAIL() << "the euro sign has no latin1 form";
    } catch (const qvText::ConversionError& e) {
        EXPECT_EQ(e.offset(), 2u);
    }
    // UTF-8 to UTF-8 is checked as strictly as the validator checks
    for (const char* bad : {"a\xE0\x80\x80", "a\xED\xA0\x80"}) {
        EXPECT_THROW(qvText::convert(bad, "UTF-8", "utf8", OnBad::Throw), qvText::ConversionError);
        // Replace turns each of the three bytes of the rejected sequence into U+FFFD (EF BF BD),
        // which gives "a" followed by three replacement characters.
        EXPECT_EQ(qvText::convert(bad, "UTF-8", "utf8", OnBad::Replace),
                  "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    }
    // The literal is split so that "b" is not read as a further hex digit of \xFF. The one
    // non-ASCII byte becomes a single U+FFFD.
    EXPECT_EQ(qvText::convert("a\xFF"
                              "b",
                              "ascii", "UTF-8", OnBad::Replace),
              "a\xEF\xBF\xBD"
              "b");
    // Replace applies only to bad bytes; an encoding name that cannot be resolved still throws.
    EXPECT_THROW(qvText::convert("x", "no-such-encoding", "UTF-8", OnBad::Replace),
                 qvText::UnknownEncoding);
    EXPECT_FALSE(qvText::can_convert("no-such-encoding", "UTF-8"));
    EXPECT_TRUE(qvText::can_convert("CP1252", "UTF-8"));
}

// The Override sets the new value and restores the old one on destruction, including during
// unwinding from an exception.
TEST(Scoped, AnOverrideEndsHoweverItsScopeIsLeft) {
    std::string setting = "old";
    {
        qvScoped::Override<std::string> changed(setting, "new");
        EXPECT_EQ(setting, "new");
    }
    EXPECT_EQ(setting, "old");
    try {
        qvScoped::Override<std::string> changed(setting, "new");
        throw std::runtime_error("left early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(setting, "old");
}

// Each test gets a fresh directory from mkdtemp. target_ names a path inside it that does not
// exist yet, and TearDown removes the directory without throwing.
class Files : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "qvfiles-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        target_ = (dir_ / "target").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }
    // lstat reads a symlink itself rather than what it points to; masking with 07777 keeps the
    // permission and special bits only.
    mode_t mode_of(const std::string& file) const {
        struct stat st {};
        EXPECT_EQ(::lstat(file.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path dir_;
    std::string target_;
};

TEST_F(Files, ReplacingKeepsTheModeOfTheOldFileAndGivesANewOnePrivateMode) {
    // replace_file answers an empty optional on success. A new file without a mode argument gets
    // 0600.
    ASSERT_FALSE(qvFiles::replace_file(target_, "first\n"));
    EXPECT_EQ(qvFiles::read_file(target_), "first\n");
    EXPECT_EQ(mode_of(target_), 0600u);

    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
    // A umask of 077 would strip the group bit, so ending with 0640 shows the old file's mode is
    // applied explicitly. The umask is restored before the ASSERT, since a failing ASSERT returns
    // at once.
    const mode_t old_umask = ::umask(077);
    const std::string big(300000, 'x');  // more than one write may take
    const auto failure = qvFiles::replace_file(target_, big);
    ::umask(old_umask);
    ASSERT_FALSE(failure);
    EXPECT_EQ(qvFiles::read_file(target_), big);
    EXPECT_EQ(mode_of(target_), 0640u);
    // The only entry left is the target, so the temporary file was renamed over it rather than
    // left beside it.
    EXPECT_EQ(entries(), std::set<std::string>{"target"});  // no temporary file left
}

// A link at the target is replaced by the file; what it pointed to stays.
TEST_F(Files, ALinkAtTheTargetIsNotWrittenThrough) {
    const std::string victim = (dir_ / "victim").string();
    ASSERT_FALSE(qvFiles::replace_file(victim, "precious\n", 0644));
    ASSERT_EQ(::symlink(victim.c_str(), target_.c_str()), 0);

    // The link itself is replaced: the victim keeps its content and its 0644 mode, and the new
    // target gets the default 0600, not the mode of the link's destination.
    ASSERT_FALSE(qvFiles::replace_file(target_, "new\n"));

    EXPECT_EQ(qvFiles::read_file(victim), "precious\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(target_));
    EXPECT_EQ(qvFiles::read_file(target_), "new\n");
    EXPECT_EQ(mode_of(target_), 0600u);
}

TEST_F(Files, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
    // a directory cannot be renamed over: the last step fails
    ASSERT_EQ(::mkdir(target_.c_str(), 0700), 0);
    // A failure names the step that failed and its errno; here the target is still the directory
    // and no temporary file remains.
    auto failure = qvFiles::replace_file(target_, "text");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, "rename");
    EXPECT_EQ(failure->error, EISDIR);
    EXPECT_TRUE(fs::is_directory(target_));
    EXPECT_EQ(entries(), std::set<std::string>{"target"});

    // a directory that is not there: nothing can be created
    failure = qvFiles::replace_file((dir_ / "missing" / "file").string(), "text");
    ASSERT_TRUE(failure);
    // Without the parent directory the temporary file cannot be made, so the failure is at
    // "create" with ENOENT.
    EXPECT_EQ(failure->step, "create");
    EXPECT_EQ(failure->error, ENOENT);
}

TEST_F(Files, WriteAllReportsAWriteThatFails) {
    // The file is created but opened read-only, so write_all reports failure and leaves errno at
    // EBADF from write.
    qvFiles::UniqueFd read_only(::open(target_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(read_only);
    EXPECT_FALSE(qvFiles::write_all(read_only.get(), "x"));
    EXPECT_EQ(errno, EBADF);
    // The file now exists, so it is reopened for writing without O_CREAT.
    qvFiles::UniqueFd writable(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(qvFiles::write_all(writable.get(), "all of it"));
    EXPECT_EQ(qvFiles::read_file(target_), "all of it");
}

}  // namespace
