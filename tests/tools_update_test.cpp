// The update check against a versions file served by a local HTTP server
// that the test starts, and read from a file URL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "child_server.h"
#include "log_capture.h"
#include "qvCfg2.h"
#include "qvI18N.h"
#include "qvScoped.h"
#include "qvTools.h"
#include "temp_dir.h"

namespace {

// INI text read by most cases of the first test: a "latest branch" group naming 0.3, then one
// group per branch holding that branch's latest release.
const char* const kVersions =
    "[latest branch]\nbranch = 0.3\n\n[branch 0.3]\nlatest release = 0.3.1\n\n"
    "[branch 0.2]\nlatest release = 0.2.8.5\n";

std::string message_for(const std::string& current, const std::vector<std::string>& blocks,
                        const std::string& url) {
    std::string msg =
        "A new version of Quenvar is available.\n\n Your current version: \"" + current + "\"\n";
    // Blocks are joined with no separator; each block brings its own leading newline.
    for (const std::string& block : blocks) msg += block;
    return msg +
           "\n\nNote, however, that this version may not yet\nbe available *pre-packaged* for "
           "your system.\n\nDetails can be found on the Quenvar web site at " +
           qvTools::settings().web_site + "\n\nVersion information loaded from:\n\n " + url;
}

// The paragraph for a newer release on the caller's own branch.
std::string current_block(const std::string& release) {
    return "\n New version: \"" + release +
           "\"\n - bug fixes only\n - database fixups may be needed\n";
}
// The paragraph for a release on a newer branch than the caller's.
std::string latest_block(const std::string& release) {
    return "\n New version: \"" + release +
           "\"\n - bug fixes and new features\n - database upgrade required\n";
}

// The files and the server are created once for the whole suite and live until TearDownTestSuite,
// so every test reads the same files from the same server.
class UpdateCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qvtest::ensure_log();
        // Held by raw static pointers, so they are created with new here and deleted in
        // TearDownTestSuite.
        files_ = new qvtest::TempDir("qv-versions");
        files_->write("versions.txt", kVersions);
        // Has no "[latest branch]" group, so only the caller's branch can decide.
        files_->write("no-latest.txt", "[branch 0.2]\nlatest release = 0.2.8.5\n");
        // The branch value ends in the two UTF-8 bytes of "ä"; the second test expects "Cannot
        // read" for this file.
        files_->write("non-ascii.txt", "[latest branch]\nbranch = 0.3\xc3\xa4\n");
        // A line with no "=" inside a group; the second test expects qvCfg2::ParseError to come
        // out of check_for_update.
        files_->write("broken.txt", "[latest branch]\nthis line is no option\n");
        // Two-digit version parts tell numeric order from text order: as text "0.9.10" sorts
        // before "0.9.3" and "0.10" before "0.9", as versions both are newer.
        files_->write("tens.txt",
                      "[latest branch]\nbranch = 0.10\n[branch 0.10]\nlatest release = 0.10.1\n"
                      "[branch 0.9]\nlatest release = 0.9.10\n");
        // The release value carries control characters; the first test expects each one to come
        // back as '?'.
        files_->write("escapes.txt",
                      "[branch 0.2]\nlatest release = 0.2.9\033]0;owned\007\033[2J\n");
        // The server runs http_fixture.py over the temp directory. The tests also request paths
        // not written here, such as "missing.txt", "status/500", "endless" and "slow", and expect
        // those fetches to fail.
        server_ = new qvtest::ChildServer("http_fixture.py", {files_->path()});
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it serves.
        delete server_;
        delete files_;
    }
    // Uses whatever port the child server reports.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + path;
    }
    static qvtest::TempDir* files_;
    static qvtest::ChildServer* server_;
};
// Static members need a definition outside the class; both stay null until SetUpTestSuite runs.
qvtest::TempDir* UpdateCheck::files_ = nullptr;
qvtest::ChildServer* UpdateCheck::server_ = nullptr;

}  // namespace

TEST_F(UpdateCheck, ReleasesOnTheCurrentAndTheLatestBranch) {
    struct Case {
        std::string file, branch, version;
        bool consider;
        std::optional<bool> state;
        std::vector<std::string> blocks;
    };
    const Case cases[] = {
        {"versions.txt", "0.2", "0.2.8.1", false, true, {current_block("0.2.8.5")}},
        {"versions.txt",
         "0.2",
         "0.2.8.1",
         true,
         true,
         {current_block("0.2.8.5"), latest_block("0.3.1")}},
        {"versions.txt", "0.2", "0.2.8.5", false, false, {}},
        {"versions.txt", "0.2", "0.2.8.5", true, true, {latest_block("0.3.1")}},
        {"versions.txt", "0.3", "0.3.1", true, false, {}},
        {"versions.txt", "0.3", "0.3.0", true, true, {current_block("0.3.1")}},
        {"versions.txt", "0.2", "0.2.9", false, false, {}},
        // versions compare as versions, not as text: 0.9.10 is newer than 0.9.3
        {"tens.txt", "0.9", "0.9.3", false, true, {current_block("0.9.10")}},
        {"tens.txt", "0.9", "0.9.10", false, false, {}},
        {"tens.txt", "0.9", "0.9.10", true, true, {latest_block("0.10.1")}},
        {"tens.txt", "0.10", "0.10.1", true, false, {}},
        // what the file holds reaches a terminal without its control characters
        {"escapes.txt", "0.2", "0.2.8.1", false, true, {current_block("0.2.9?]0;owned??[2J")}},
        // no latest branch in the file: the current branch decides
        {"no-latest.txt", "0.2", "0.2.8.1", true, true, {current_block("0.2.8.5")}},
        {"no-latest.txt", "0.2", "0.2.8.5", true, false, {}},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with its case.
        SCOPED_TRACE(c.file + " " + c.branch + " " + c.version + (c.consider ? " +latest" : ""));
        auto [state, message] =
            qvTools::check_for_update(url(c.file), c.branch, c.version, c.consider);
        EXPECT_EQ(state, c.state);
        // Comparing the optional with true is false for both nullopt and false, so both expect no
        // message.
        if (c.state == true) {
            EXPECT_EQ(message, message_for(c.version, c.blocks, url(c.file)));
        } else {
            EXPECT_EQ(message, std::nullopt);
        }
        // No config source named "qv-versions" may be left behind after any check.
        EXPECT_FALSE(qvCfg2::qvCfgData().has_source("qv-versions"));
    }

    // The capture holds the log from here on. The call leaves out the fourth argument, and the log
    // expects "latest branch not taken into account", so that argument defaults to not counting
    // the latest branch.
    qvtest::LogCapture capture;
    qvTools::check_for_update(url("versions.txt"), "0.2", "0.2.8.1");
    // Each line is matched after "): ", so only the text after the log's own line prefix is fixed.
    for (const char* line :
         {"current release: 0.2.8.1", "current branch: 0.2",
          "latest release on current branch: 0.2.8.5", "latest branch: 0.3",
          "latest release on latest branch: 0.3.1", "latest branch not taken into account",
          "new release on current branch available", "new release on latest branch available"})
        EXPECT_TRUE(capture.contains(std::string("): ") + line + "\n")) << line;
}

// Every case gives no state and a message that is one of three prefixes followed by the URL.
TEST_F(UpdateCheck, NoInformationCannotRetrieveCannotRead) {
    const std::string none = "There is no version information available from:\n\n";
    const std::string retrieve = "Cannot retrieve version information from:\n\n";
    struct Case {
        std::string url, branch;
        bool consider;
        std::string message_start;
    };
    // A branch with no group in the file ("0.1") yields "no information", even when the latest
    // branch counts. A bad scheme or a URL that cannot be parsed counts as a failure to retrieve,
    // just like a missing file or a server error.
    const Case cases[] = {
        {url("versions.txt"), "0.1", false, none},  // no group for the current branch
        {url("no-latest.txt"), "0.1", true, none},
        {url("missing.txt"), "0.2", false, retrieve},
        {url("status/500"), "0.2", false, retrieve},
        {url("non-ascii.txt"), "0.2", false, "Cannot read version information from:\n\n"},
        {url("endless"), "0.2", false, retrieve},  // stopped at the size limit
        {"ftp://127.0.0.1:1/versions.txt", "0.2", false, retrieve},
        {"http://[broken", "0.2", false, retrieve},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        qvtest::LogCapture capture;
        auto [state, message] = qvTools::check_for_update(c.url, c.branch, "0.2.8.1", c.consider);
        EXPECT_EQ(state, std::nullopt);
        EXPECT_EQ(message, c.message_start + c.url);
        // The log line names the URL in brackets only for failures to retrieve.
        if (c.message_start == retrieve) {
            EXPECT_TRUE(capture.contains("cannot retrieve version file from [" + c.url + "]"));
        }
    }

    // a versions file that breaks the INI dialect is the caller's problem
    EXPECT_THROW(qvTools::check_for_update(url("broken.txt"), "0.2", "0.2.8.1"),
                 qvCfg2::ParseError);
    // The throw must not leave the source behind either.
    EXPECT_FALSE(qvCfg2::qvCfgData().has_source("qv-versions"));
}

// The limit is lowered to 2 seconds for this test only; the Override puts the old value back at
// the end of the scope.
TEST_F(UpdateCheck, TimeLimitEndsABodyThatNeverEnds) {
    qvScoped::Override<long> limit(qvTools::settings().fetch_timeout_seconds, 2);
    qvtest::LogCapture capture;
    // steady_clock is not moved by changes to the wall clock.
    auto start = std::chrono::steady_clock::now();
    auto [state, message] = qvTools::check_for_update(url("slow"), "0.2", "0.2.8.1");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(state, std::nullopt);
    EXPECT_LT(took, std::chrono::seconds(30));  // far below the server's minute
    // in the words every fetch uses for the limit it ran into
    EXPECT_TRUE(capture.contains("not done within 2 seconds"));
}

// A file URL goes through the same check and gives the same message, ending with the file URL.
TEST_F(UpdateCheck, FileUrlAndGermanMessage) {
    const std::string file_url = "file://" + files_->path("versions.txt");
    auto [state, message] = qvTools::check_for_update(file_url, "0.2", "0.2.8.1");
    EXPECT_EQ(state, true);
    EXPECT_EQ(message, message_for("0.2.8.1", {current_block("0.2.8.5")}, file_url));
    // A missing local file gives no state.
    EXPECT_EQ(
        qvTools::check_for_update("file://" + files_->path("gone.txt"), "0.2", "0.2.8.1").first,
        std::nullopt);

    ::setenv("LANGUAGE", "de", 1);
    // The catalog is installed after LANGUAGE is set, so German messages are picked up; reversing
    // the two would keep the old language.
    qvI18N::install_domain("quenvar");
    auto [de_state, de_message] = qvTools::check_for_update(file_url, "0.2", "0.2.8.1");
    ::setenv("LANGUAGE", "C", 1);
    // Going back to "C" and installing again keeps later checks in this process untranslated.
    qvI18N::install_domain("quenvar");
    ::unsetenv("LANGUAGE");
    EXPECT_EQ(de_state, true);
    // ASSERT stops here, before an empty message would be dereferenced.
    ASSERT_TRUE(de_message);
    // rfind with start 0 returns 0 only when the message begins with this prefix; only the
    // translated header is fixed.
    EXPECT_EQ(de_message->rfind("Eine neue Version von Quenvar ist verfügbar.\n\n"
                                " Ihre derzeitige Version: \"0.2.8.1\"\n",
                                0),
              0u)
        << *de_message;
}
