// Changing one option of an INI file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "log_capture.h"
#include "qvCfg2.h"
#include "qvFiles.h"

using qvCfg2::OptionValue;
using List = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class CfgWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "qvcfgw-XXXXXX").string();
        // mkdtemp replaces the trailing X characters inside templ's own buffer, so after it
        // succeeds templ holds the name of the new directory. A null return means no directory was
        // made, and the test stops there.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        file_ = (dir_ / "test.conf").string();
    }
    void TearDown() override {
        // The error_code overload of remove_all reports a failed removal through ec rather than
        // throwing during teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Binary mode writes the text byte for byte, so the CR LF in one case's text reaches the file
    // unchanged.
    void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
    // A file that cannot be read comes back as an empty string, so tests compare plain text and
    // need not unwrap the optional.
    std::string read() const { return qvFiles::read_file(file_).value_or(""); }
    // the names in the directory: no temporary file may stay behind
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
    std::string file_;
};

// A table row holds the text before the change, the group, option and value to set, and the exact
// text expected after. The what field labels the row in failure traces.
struct WriteCase {
    const char* what;
    std::string before;
    std::string group;
    std::string option;
    OptionValue value;
    std::string after;
};

// As the expected texts show, a list is written as an opening "name = $name$" line, one line per
// item, and a closing "$name$" line. A scalar takes the form "name = value".
const WriteCase kCases[] = {
    {"scalar: the group is missing, header and option go at the end", "[a]\nx = 1\n", "b", "y", "2",
     "[a]\nx = 1\n[b]\ny = 2\n"},
    {"scalar: missing option goes before the next header, with two empty lines",
     "[a]\nx = 1\n[b]\nz = 3\n", "a", "y", "2", "[a]\nx = 1\ny = 2\n\n\n[b]\nz = 3\n"},
    {"scalar: the option's line is replaced, other lines stay as they were",
     "# head\r\n[a]\n; c\nx=1 # old\n  z : 3\n", "a", "x", "new value",
     "# head\r\n[a]\n; c\nx = new value\n  z : 3\n"},
    {"scalar: the same option in an earlier group is left alone",
     "[b]\nx = 1\n[a]\nx = 2\n[c]\nx = 3\n", "a", "x", "9", "[b]\nx = 1\n[a]\nx = 9\n[c]\nx = 3\n"},
    {"scalar: an indented or \":\" option line is not found; the new line is added",
     "[a]\n  x = 1\nx: 2\n", "a", "x", "9", "[a]\n  x = 1\nx: 2\nx = 9\n"},
    {"scalar: an option-like item of a list is no option", "[a]\nl = $l$\nx = item\n$l$\n", "a",
     "x", "9", "[a]\nl = $l$\nx = item\n$l$\nx = 9\n"},
    {"scalar: a last line without line end is not glued to the new line", "[a]\nx = 1", "a", "y",
     "2", "[a]\nx = 1\ny = 2\n"},
    {"list: only the items are replaced, opening and closing lines stay",
     "[a]\nl\t=  $l$ # keep\nold1\nold2\n$l$\nk = v\n", "a", "l", List{"n1", "n2"},
     "[a]\nl\t=  $l$ # keep\nn1\nn2\n$l$\nk = v\n"},
    {"list: a list of the same name in an earlier group is left alone",
     "[b]\nl = $l$\nb1\n$l$\n[a]\nl = $l$\na1\n$l$\n", "a", "l", List{"x"},
     "[b]\nl = $l$\nb1\n$l$\n[a]\nl = $l$\nx\n$l$\n"},
    {"list: a missing list goes before the next header", "[a]\nk = v\n[b]\n", "a", "l",
     List{"x", "y"}, "[a]\nk = v\nl = $l$\nx\ny\n$l$\n[b]\n"},
    {"list: a new group at the end; an empty list reads back empty", "[b]\nk = v", "a", "l", List{},
     "[b]\nk = v\n[a]\nl = $l$\n$l$\n"},
    {"list: emptying a list drops its items", "[a]\nl = $l$\nold\n$l$\n", "a", "l", List{},
     "[a]\nl = $l$\n$l$\n"},
};

TEST_F(CfgWriter, ChangesOnlyTheTargetOption) {
    // Each case writes the file again first, so no row depends on what an earlier row left behind.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        write(c.before);
        qvCfg2::set_option_in_INI_file(file_, c.group, c.option, c.value);
        EXPECT_EQ(read(), c.after);
        // the reader sees the new value
        std::ifstream in(file_, std::ios::binary);
        // option_path builds the key under which parse_INI_stream stores group and option. The
        // parsed value, scalar or list, must equal the value that was set.
        auto options = qvCfg2::parse_INI_stream(in);
        auto found = options.find(qvCfg2::option_path(c.group, c.option));
        ASSERT_NE(found, options.end());
        EXPECT_EQ(found->second, c.value);
        // Only test.conf may remain in the directory, so the writer must leave no helper file
        // behind after a successful write.
        EXPECT_EQ(entries(), std::set<std::string>{"test.conf"});
    }
}

// The new content takes the old file's place in one step: a reader holding
// the old file reads it whole, the name shows the new file whole, and the new
// file has the old one's owner and permission bits.
TEST_F(CfgWriter, ReplacesTheFileInOneStepKeepingOwnerAndMode) {
    // The 100000-character comment line makes the file large. A file rewritten in place would show
    // the held-open reader mixed or new content.
    const std::string old_content = "[a]\nx = 1\n" + std::string(100000, '#') + "\n";
    write(old_content);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    // Only root may give the file to another user. Without root the owner stays the test user, and
    // the uid and gid checks compare the file against its own unchanged owner.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);  // nobody's file
    }
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
    // Backdating the modification time lets the later check tell a newly written file from the old
    // one.
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), old_times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    // This stream keeps the old file open. If the name is pointed at a new file, the stream still
    // reads the old data in full.
    std::ifstream reader(file_, std::ios::binary);  // opened before the change
    // Under umask 022, a new file created with the usual 0666 request would end up 0644. A final
    // mode of 0640 therefore shows that the bits came from the old file.
    const mode_t old_umask = ::umask(022);

    qvCfg2::set_option_in_INI_file(file_, "a", "x", "2");
    ::umask(old_umask);

    std::ostringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old_content) << "the old file was changed in place";
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    // The 07777 mask keeps the permission, set-id and sticky bits and drops the file type bits of
    // st_mode.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // the time stamps are those of the freshly written file
    EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(read(), "[a]\nx = 2\n" + std::string(100000, '#') + "\n");
    EXPECT_EQ(entries(), std::set<std::string>{"test.conf"});
}

// A configuration reached through a symbolic link is changed where it lies.
TEST_F(CfgWriter, ASymbolicLinkToTheFileStaysALink) {
    write("[a]\nx = 1\n");
    const std::string link = (dir_ / "link.conf").string();
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
    qvCfg2::set_option_in_INI_file(link, "a", "x", "2");
    // Replacing the path itself would turn link.conf into a regular file. A link that still
    // exists, with test.conf now holding the new text, shows the write went to the link's target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(), "[a]\nx = 2\n");
}

TEST_F(CfgWriter, WritesInTheStatedEncoding) {
    write(
        "[a]\nname = M\xfc"
        "ller\n");
    // The fifth argument names the encoding of the whole file. The existing line must come back
    // unchanged, and the new value must be stored in that encoding rather than as the bytes passed
    // in.
    qvCfg2::set_option_in_INI_file(file_, "a", "city", "K\xc3\xb6ln", "latin1");
    EXPECT_EQ(read(),
              "[a]\nname = M\xfc"
              "ller\ncity = K\xf6ln\n");
}

// What the reader would not give back as written is refused before the file
// is touched, and the value written is never logged (it is often a password).
TEST_F(CfgWriter, RefusesWhatItCannotWriteFaithfullyAndLogsNoValue) {
    const std::string before = "[a]\nx = 1\n";
    const struct {
        const char* what;
        std::string group, option;
        OptionValue value;
    } refused[] = {
        {"a # starts a comment", "a", "password", "New#Secret"},
        {"a line break adds lines", "a", "x", "1\n[evil]\ninjected = yes"},
        {"a lone CR ends the line too", "a", "x", "1\rinjected = yes"},
        {"surrounding blanks are trimmed", "a", "x", " padded "},
        {"the value would open a list", "a", "x", "$x$"},
        {"a list item that closes the list", "a", "l", List{"one", "$l$", "evil = 1"}},
        {"a list item with a line break", "a", "l", List{"one\n[evil]"}},
        {"an option name with a separator", "a", "x = y", "1"},
        {"a group name with a line break", "a\n[b", "x", "1"},
    };
    // After each refusal the file must be unchanged and no helper file may remain. This shows the
    // checks run before anything is written.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        write(before);
        EXPECT_THROW(qvCfg2::set_option_in_INI_file(file_, c.group, c.option, c.value),
                     std::invalid_argument);
        EXPECT_EQ(read(), before);
        EXPECT_EQ(entries(), std::set<std::string>{"test.conf"});
    }

    // The capture collects log output from the accepted call below. The log must name the option
    // and the group but must not contain the value.
    qvtest::LogCapture capture;
    write(before);
    // The ";" inside the value is accepted and written whole. In these cases only "#" is treated
    // as starting a comment.
    qvCfg2::set_option_in_INI_file(file_, "a", "password", "New-Secret; or so");
    EXPECT_EQ(read(), before + "password = New-Secret; or so\n");
    EXPECT_TRUE(capture.contains("setting option \"password\" in group [a]")) << capture.text();
    EXPECT_FALSE(capture.contains("New-Secret")) << capture.text();
}

TEST_F(CfgWriter, PassesFileErrorsOnAndLeavesTheFileUnchanged) {
    // test.conf has not been written yet, so the missing file surfaces as a
    // std::filesystem::filesystem_error and the call creates no file.
    EXPECT_THROW(qvCfg2::set_option_in_INI_file(file_, "a", "x", "1"), fs::filesystem_error);
    EXPECT_TRUE(entries().empty());

    // The file holds a byte that the default decoding rejects. The call throws DecodingError
    // before writing, so that byte stays in place.
    write("[a]\nx = \xff\n");
    EXPECT_THROW(qvCfg2::set_option_in_INI_file(file_, "a", "x", "1"), qvCfg2::DecodingError);
    EXPECT_EQ(read(), "[a]\nx = \xff\n");
}

}  // namespace
