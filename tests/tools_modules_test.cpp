// Loading script modules (shared-library plug-ins) by name from a directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "qvTools.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using qvTools::import_module_from_directory;
using qvTools::module_search_path;
using qvTools::unload_module;

namespace {

// The compiled test plug-ins live in the build tree. Each test imports them by base name from this
// directory.
const std::string kPluginDir = QV_BINARY_DIR "/tests/plugins";

// SetUp empties the shared search path so that every test starts from a known list. TearDown
// unloads each plug-in name the tests import, so a module registered in one test is never handed
// back to the next.
class ModuleLoading : public ::testing::Test {
  protected:
    void SetUp() override { module_search_path().clear(); }
    void TearDown() override {
        // Unloading a name that was never loaded just returns false, as the bare-name call in the
        // first test shows.
        for (const char* name : {"counting_import", "failing_init", "failing_run", "broken"})
            unload_module(name);
        module_search_path().clear();
    }
};

template <class Fn>
Fn entry(const qvTools::ScriptModulePtr& module, const char* name) {
    // Looks up an exported symbol and casts its raw address to Fn. The caller must pick the
    // signature the plug-in really exports.
    return reinterpret_cast<Fn>(module->symbol(name));
}
using count_fn = int (*)();
using conn_fn = pg_conn* (*)();

}  // namespace

TEST_F(ModuleLoading, LoadsRunsRegistersAndUnloads) {
    // The directory is put on the search path only for the load. The path is empty again
    // afterwards.
    auto module = import_module_from_directory(kPluginDir, "counting_import");
    EXPECT_EQ(module->file(), kPluginDir + "/counting_import.so");
    EXPECT_TRUE(module_search_path().empty());
    auto inits = entry<count_fn>(module, "counting_import_inits");
    ASSERT_NE(inits, nullptr);
    EXPECT_EQ(inits(), 1);

    auto* conn = reinterpret_cast<pg_conn*>(0x5150);  // only passed through, never used
    module->run(conn);
    // The plug-in records the connection given to run. Getting the same pointer back shows that
    // run hands it through unchanged.
    EXPECT_EQ(entry<conn_fn>(module, "counting_import_last_connection")(), conn);

    // a registered name comes back without loading; the extension is not part of the name
    auto again = import_module_from_directory(kPluginDir, "counting_import.so");
    EXPECT_EQ(again.get(), module.get());
    // The counter is still 1, so the library's initialisation did not run a second time.
    EXPECT_EQ(inits(), 1);

    // unloaded, the next import loads the library afresh
    again.reset();
    module.reset();
    EXPECT_TRUE(unload_module("counting_import.so"));
    EXPECT_FALSE(unload_module("counting_import"));
    // The third argument is the always_remove flag. The counter starts again at 1, which shows
    // that the library was really loaded again.
    auto fresh = import_module_from_directory(kPluginDir, "counting_import", true);
    EXPECT_EQ(entry<count_fn>(fresh, "counting_import_inits")(), 1);
}

TEST_F(ModuleLoading, SearchPathAfterASuccessfulLoad) {
    struct Case {
        // on_path_before puts the directory on the path before the import. always_remove is the
        // import's third argument. kept expects the path to come back unchanged.
        bool on_path_before, always_remove, kept;
    };
    const Case cases[] = {
        {false, false, false}, {false, true, false}, {true, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "before=" << c.on_path_before << " always_remove=" << c.always_remove);
        std::vector<std::string> before = {"/elsewhere"};
        if (c.on_path_before) before = {kPluginDir, "/elsewhere", kPluginDir};
        module_search_path() = before;
        import_module_from_directory(kPluginDir, "counting_import", c.always_remove);
        const std::vector<std::string> without = {"/elsewhere"};
        EXPECT_EQ(module_search_path(), c.kept ? before : without);
        // Unloading makes the next case really load the library instead of getting the registered
        // module back.
        unload_module("counting_import");
    }
}

TEST_F(ModuleLoading, LoadErrorsAreImportErrorsAndCleanTheSearchPath) {
    qvtest::TempDir dir("qvmodules");
    // The file has the right name, but its content is text, so loading it as a shared library
    // fails.
    std::ofstream(dir.path() + "/broken.so") << "not a shared library\n";
    const std::pair<std::string, std::string> cases[] = {
        {kPluginDir, "no_such_module"},
        {dir.path(), "broken"},
        {dir.path(), "../plugins/counting_import"},  // names never reach out of the directory
        {kPluginDir, ""},
    };
    for (const auto& [where, name] : cases) {
        SCOPED_TRACE(name);
        // Unlike a successful load, a failed import removes every copy of the directory even with
        // always_remove false.
        module_search_path() = {where, "/elsewhere", where};
        EXPECT_THROW(import_module_from_directory(where, name, false), qvTools::ImportError);
        EXPECT_EQ(module_search_path(), std::vector<std::string>{"/elsewhere"});
    }
}

// A plug-in runs with the program's rights: one that another account could
// have changed, or one a symbolic link fetches from elsewhere, is not loaded.
TEST_F(ModuleLoading, PluginsOthersCouldChangeAreRefused) {
    // Each case alters a fresh copy of the plug-in. The expected ImportError message must contain
    // why.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& file)> prepare;
        const char* why;  // empty: it loads
    };
    const Case cases[] = {
        {"a safe file", [](const std::string&, const std::string&) {}, ""},
        {"file writable by everybody",
         [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0757); },
         "can be changed by another account"},
        {"file writable by its group",
         [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0775); },
         "can be changed by another account"},
        {"file owned by another account",
         [](const std::string&, const std::string& file) {
             // The owner and group become another account. This needs the right to change
             // ownership, and the assertion fails the case without it.
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         "can be changed by another account"},
        {"directory writable by everybody",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 01777); },
         "can be changed by another account"},
        {"link out of the directory",
         [](const std::string&, const std::string& file) {
             fs::remove(file);
             // The copy is replaced by a link to the original plug-in, which lies outside the
             // temporary directory.
             fs::create_symlink(kPluginDir + "/counting_import.so", file);
         },
         "a symbolic link leads out of"},
        {"link to a file within the directory",
         [](const std::string& dir, const std::string& file) {
             fs::create_directory(dir + "/lib");
             fs::rename(file, dir + "/lib/counting_import.so");
             // A relative link that resolves inside the directory is accepted.
             fs::create_symlink("lib/counting_import.so", file);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir("qvmodules");
        const std::string file = dir.path() + "/counting_import.so";
        fs::copy_file(kPluginDir + "/counting_import.so", file);
        ::chmod(file.c_str(), 0755);
        c.prepare(dir.path(), file);
        if (std::string(c.why).empty()) {
            EXPECT_NO_THROW(import_module_from_directory(dir.path(), "counting_import"));
        } else {
            try {
                import_module_from_directory(dir.path(), "counting_import");
                ADD_FAILURE() << "loaded";
            } catch (const qvTools::ImportError& e) {
                EXPECT_NE(e.errmsg.find(c.why), std::string::npos) << e.errmsg;
            }
        }
        // Unloading lets the next case load from its own directory. The chmod undoes the mode the
        // 01777 case set on the directory.
        unload_module("counting_import");
        ::chmod(dir.path().c_str(), 0755);
    }
}

TEST_F(ModuleLoading, ErrorOfTheModulesOwnInitialisationPassesThrough) {
    // The second attempt gets the same error, which shows the failed module was not registered.
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed module is not registered
        try {
            import_module_from_directory(kPluginDir, "failing_init");
            ADD_FAILURE() << "no error";
        } catch (const qvTools::ImportError&) {
            // The module's own exception must pass through as it is, not be wrapped in an
            // ImportError.
            ADD_FAILURE() << "reported as a load error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failing_init refuses to start");
        }
    }
    EXPECT_TRUE(module_search_path().empty());
}

TEST_F(ModuleLoading, ModuleInAnEarlierDirectoryWins) {
    qvtest::TempDir earlier("qvmodules");
    fs::copy_file(kPluginDir + "/counting_import.so", earlier.path() + "/counting_import.so");
    module_search_path() = {earlier.path()};
    // Entries already on the search path are tried before the given directory. The path stays
    // {earlier}, since the import directory was never on it.
    auto module = import_module_from_directory(kPluginDir, "counting_import");
    EXPECT_EQ(module->file(), earlier.path() + "/counting_import.so");
    EXPECT_EQ(module_search_path(), std::vector<std::string>{earlier.path()});
}

TEST_F(ModuleLoading, FailedImportRunIsAnError) {
    auto module = import_module_from_directory(kPluginDir, "failing_run");
    try {
        module->run(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const qvExceptions::Error& e) {
        // The run entry point of failing_run reports a failing status, and the error message
        // carries that status number.
        EXPECT_NE(e.errmsg.find("status 3"), std::string::npos) << e.errmsg;
    }
}
