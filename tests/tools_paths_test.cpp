// Standard directories, directory creation and temporary file names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

#include "log_capture.h"
#include "qvTools.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// HOME for the duration of a test
class HomeIs {
  public:
    // Remembers the previous HOME, if any, before overwriting it.
    explicit HomeIs(const std::string& home) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // Restores HOME, or unsets it when there was none, so the change never leaks into later tests.
    ~HomeIs() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

  private:
    // Holding no value means HOME was unset.
    std::optional<std::string> saved_;
};

// Returns the message of the std::invalid_argument that f throws. When nothing is thrown it
// returns a marker, so the comparison fails with a readable value. Other exceptions propagate.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

}  // namespace

TEST(Paths, DetectedOnceAndSharedWithFallbacks) {
    qvtest::TempDir home("qvpaths");
    HomeIs home_is(home.path());
    // Constructing the object detects the paths. The user configuration directory is HOME plus
    // "/." plus the name, and it is created.
    qvTools::qvPaths paths("qvtest-paths");
    const std::string user_dir = home.path() + "/.qvtest-paths";
    EXPECT_TRUE(paths.already_inited());
    EXPECT_EQ(paths.home_dir(), home.path());
    EXPECT_EQ(paths.user_config_dir(), user_dir);
    EXPECT_TRUE(fs::is_directory(user_dir));
    // neither /etc/qvtest-paths nor <prefix>/share/qvtest-paths exist
    EXPECT_EQ(paths.system_config_dir(), user_dir);
    EXPECT_EQ(paths.system_app_data_dir(), paths.local_base_dir());
    EXPECT_TRUE(fs::equivalent(paths.local_base_dir(), QV_BINARY_DIR "/tests"));
    EXPECT_EQ(paths.working_dir(), fs::current_path().string());

    // a second object is the same object and detects nothing
    qvTools::qvPaths other("another-name");
    EXPECT_EQ(other.app_name(), "qvtest-paths");
    EXPECT_EQ(other.user_config_dir(), user_dir);
    other.set_working_dir("/somewhere");
    EXPECT_EQ(paths.working_dir(), "/somewhere");

    // validated attributes refuse unusable paths and keep their value
    EXPECT_EQ(message_of([&] { paths.set_system_config_dir("/no/such/dir"); }),
              "[qvPaths:system_config_dir]: invalid path [/no/such/dir]");
    // The rejected setter threw std::invalid_argument, and the old value is still in place.
    EXPECT_EQ(paths.system_config_dir(), user_dir);

    // an explicit re-detection without a name takes the program's base name
    EXPECT_TRUE(paths.init_paths());
    // The name comes from the program's base name, and the user directory is derived again from
    // it.
    EXPECT_EQ(paths.app_name(), "tools_paths_test");
    EXPECT_EQ(paths.user_config_dir(), home.path() + "/.tools_paths_test");
}

TEST(Paths, UnusableHomeDirectoryFailsTheDetection) {
    HomeIs home_is("/no/such/home");
    // the first construction detects; a later one needs the explicit re-detection
    EXPECT_EQ(message_of([] {
                  qvTools::qvPaths paths("qvtest-paths");
                  // Forces detection even when an earlier test in the process already ran it.
                  paths.init_paths("qvtest-paths");
              }),
              "[qvPaths:home_dir]: invalid path [/no/such/home]");
}

TEST(Mkdir, CreatesParentsToleratesExistingAndRefusesFiles) {
    qvtest::TempDir tmp("qvpaths");
    const std::string nested = tmp.path() + "/a/b/c";
    EXPECT_TRUE(qvTools::mkdir(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    // An existing directory counts as success.
    EXPECT_TRUE(qvTools::mkdir(nested));

    const std::string file = tmp.path() + "/plain";
    std::ofstream(file) << "x";
    // An existing path that is not a directory throws std::filesystem_error.
    EXPECT_THROW(qvTools::mkdir(file), fs::filesystem_error);
    // other failures are silent: the caller checks the directory
    EXPECT_TRUE(qvTools::mkdir(file + "/below"));
    EXPECT_FALSE(fs::exists(file + "/below"));
}

TEST(UniqueFilename, SuffixPrefixAndDirectory) {
    qvtest::TempDir tmp("qvpaths");
    const std::string system_tmp = fs::temp_directory_path().string();
    struct Case {
        // nullopt means the default: the prefix "quenvar-", the suffix ".tmp" and the system
        // temporary directory.
        std::optional<std::string> prefix, suffix, dir;
        std::string want_prefix, want_suffix, want_dir;
    };
    // A suffix without a dot gets one ("tst" becomes ".tst"). An empty suffix becomes ".tmp". A
    // missing directory falls back to the system temporary directory.
    const Case cases[] = {
        {std::nullopt, "tst", tmp.path(), "quenvar-", ".tst", tmp.path()},
        {std::nullopt, "", tmp.path(), "quenvar-", ".tmp", tmp.path()},
        {"px-", ".sql", std::nullopt, "px-", ".sql", system_tmp},
        {std::nullopt, std::nullopt, tmp.path() + "/missing", "quenvar-", ".tmp", system_tmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_suffix + " in " + c.want_dir);
        const fs::path name = qvTools::get_unique_filename(c.prefix, c.suffix, c.dir);
        const std::string base = name.filename().string();
        EXPECT_TRUE(fs::equivalent(name.parent_path(), c.want_dir));
        EXPECT_EQ(base.rfind(c.want_prefix, 0), 0u) << base;
        // There must be a unique part between the prefix and the suffix.
        ASSERT_GT(base.size(), c.want_prefix.size() + c.want_suffix.size()) << base;
        EXPECT_EQ(base.substr(base.size() - c.want_suffix.size()), c.want_suffix);
        // Only a name is produced. No file is created.
        EXPECT_FALSE(fs::exists(name));
    }
    // Two calls in a row give two different names.
    EXPECT_NE(qvTools::get_unique_filename(std::nullopt, std::nullopt, tmp.path()),
              qvTools::get_unique_filename(std::nullopt, std::nullopt, tmp.path()));
}

namespace {

// A toolkit whose standard paths the test chooses.
struct FakeToolkit final : qvTools::cGuiToolkit {
    // Each case sets these fields. The port decides whether the data directory is trusted.
    std::string user_dir, config, data, port = "wxGTK";
    std::string app_name() const override { return "FakeApp"; }
    std::string user_config_dir() const override { return user_dir; }
    std::string config_dir() const override { return config; }
    std::string data_dir() const override { return data; }
    std::string port_name() const override { return port; }
};

}  // namespace

TEST(Paths, ToolkitPathsReplaceThePlainOnesWhereUsable) {
    qvtest::TempDir home("qvpaths");
    HomeIs home_is(home.path());
    qvtest::TempDir tk("qvtoolkit");
    const std::string app = "qvtest-tk";
    // Creating these files makes etc/qvtest-tk and share/qvtest-tk exist. plain is a file used by
    // the last check.
    tk.write("etc/" + app + "/x", "");
    tk.write("share/" + app + "/x", "");
    tk.write("plain", "");
    const std::string plain_user = home.path() + "/." + app;

    struct Case {
        const char* what;
        std::string config, data, port;
        std::string want_system_config, want_app_data;  // "" = the plain detection's value
    };
    // A configuration directory gets the application name appended unless it already ends in it.
    // Missing toolkit directories keep the plain values. Under wxMSW the data directory is
    // ignored.
    const Case cases[] = {
        {"usable toolkit paths", tk.path("etc"), tk.path("share/" + app), "wxGTK",
         tk.path("etc/" + app), tk.path("share/" + app)},
        {"config dir already naming the application", tk.path("etc/" + app), "", "wxGTK",
         tk.path("etc/" + app), ""},
        {"unusable toolkit paths keep the plain ones", tk.path("none"), tk.path("none"), "wxGTK",
         "", ""},
        {"wxMSW's data dir is not trusted", tk.path("etc"), tk.path("share/" + app), "wxMSW",
         tk.path("etc/" + app), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeToolkit wx;
        wx.user_dir = tk.path("user");
        wx.config = c.config;
        wx.data = c.data;
        wx.port = c.port;
        qvtest::LogCapture log;
        qvTools::qvPaths paths;
        // The user configuration directory becomes the toolkit's user directory plus "/." plus the
        // application name, and it is created.
        ASSERT_TRUE(paths.init_paths(app, &wx));
        EXPECT_EQ(paths.user_config_dir(), tk.path("user/." + app));
        EXPECT_TRUE(fs::is_directory(tk.path("user/." + app)));
        // without the toolkit: no /etc/qvtest-tk, no <prefix>/share/qvtest-tk
        EXPECT_EQ(paths.system_config_dir(),
                  c.want_system_config.empty() ? plain_user : c.want_system_config);
        EXPECT_EQ(paths.system_app_data_dir(),
                  c.want_app_data.empty() ? paths.local_base_dir() : c.want_app_data);
        EXPECT_TRUE(log.contains("toolkit application name: [FakeApp]"));
        EXPECT_FALSE(log.contains("GUI toolkit not available"));
        // The wxMSW warning is logged exactly when the port is wxMSW.
        EXPECT_EQ(log.contains("this platform (wxMSW) sometimes returns a broken value for the "
                               "system-wide application data dir"),
                  c.port == "wxMSW");
    }

    // the toolkit's user configuration directory must be usable
    FakeToolkit wx;
    wx.user_dir = tk.path("plain");  // a file: nothing can be created below it
    qvTools::qvPaths paths;
    // The error names the directory that would have been created below the file.
    EXPECT_EQ(message_of([&] { paths.init_paths(app, &wx); }),
              "[qvPaths:user_config_dir]: invalid path [" + tk.path("plain/." + app) + "]");
}
