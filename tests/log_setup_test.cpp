// Where the log file goes, and how start-up fails when it cannot be opened.
// Each set-up runs in a child process: the log is set up once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "log_capture.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Sets HOME for one test.
struct ScopedHome {
    std::string saved;
    bool had = false;
    explicit ScopedHome(const std::string& home) {
        if (const char* h = std::getenv("HOME")) {
            saved = h;
            had = true;
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (had)
            ::setenv("HOME", saved.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

void setup_with(std::vector<std::string> args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    qvLog2::setup(static_cast<int>(args.size()), argv.data());
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(LogFileName, ResolvesFromTheFirstLogFileArgument) {
    ScopedHome home("/home/tester");
    const std::string cwd = fs::current_path().string();
    const std::string pid = std::to_string(::getpid());
    const std::string default_file = "prog-" + pid + ".log";
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        std::string file;
        bool default_directory;
    } cases[] = {
        {{"--log-file=/var/tmp/logs/"}, "/var/tmp/logs", default_file, false},
        {{"--log-file=run.log"}, cwd, "run.log", false},
        {{"--log-file="}, cwd, default_file, false},
        {{"--log-file=~/x.log"}, "/home/tester", "x.log", false},
        {{"--log-file=sub/dir/run.log"}, cwd + "/sub/dir", "run.log", false},
        {{"--log-file=a=b.log"}, cwd, "a=b.log", false},
        {{"--log-file=first.log", "--log-file=second.log"}, cwd, "first.log", false},
        {{"--conf-file=x.conf", "--log-file=/tmp/q.log"}, "/tmp", "q.log", false},
        // the name as the next argument, as every program's options take values
        {{"--log-file", "separate.log"}, cwd, "separate.log", false},
        {{"--log-file"}, "/home/tester/.prog", default_file, true},
        {{"--", "--log-file=/tmp/operand.log"}, "/home/tester/.prog", default_file, true},
        {{}, "/home/tester/.prog", default_file, true},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        auto loc = qvLog2::resolve_logfile_name("/opt/qv/bin/prog.py", c.args);
        EXPECT_EQ(loc.directory, c.directory) << label;
        EXPECT_EQ(loc.file_name, c.file) << label;
        EXPECT_EQ(loc.is_default_directory, c.default_directory) << label;
        EXPECT_EQ(loc.full_name(), c.directory + "/" + c.file) << label;
    }
}

TEST(LogFileName, BaseNameDropsDirectoryAndExtension) {
    EXPECT_EQ(qvLog2::program_base_name("/usr/bin/bootstrap_qv_db_system"),
              "bootstrap_qv_db_system");
    EXPECT_EQ(qvLog2::program_base_name("./bootstrap.py"), "bootstrap");
    EXPECT_EQ(qvLog2::program_base_name("a.b.c"), "a.b");
}

TEST(LogSetup, WritesTheBannerTruncatesAndRunsOnce) {
    qvtest::TempDir tmp("qv-log-setup");
    const fs::path log = fs::path(tmp.path()) / "run.log";
    const fs::path other = fs::path(tmp.path()) / "other.log";
    { std::ofstream(log) << "left over from an earlier run\n"; }

    EXPECT_EXIT(
        {
            setup_with({"prog", "--log-file=" + log.string()});
            setup_with({"prog", "--log-file=" + other.string()});  // does nothing
            qvLog2::flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_FALSE(fs::exists(other));
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 6u);
    const std::string origin = R"( qv\.logging \([^ ]+::[A-Za-z_]+\(\) #[0-9]+\): )";
    const std::string stamp = R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  )";
    const std::pair<std::string, std::string> expected[] = {
        {"CRITICAL", "-------- start of logging ------------------------------"},
        {"INFO    ", "log file is <" + log.string() + ">"},
        {"INFO    ", "log level is [DEBUG]"},
        {"INFO    ", "log file encoding is <utf8>"},
        {"INFO    ", ""},  // names the initial string encoding
        {"CRITICAL", "-------- synced log file -------------------------------"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(
            std::regex_search(lines[i], std::regex(stamp + expected[i].first + " " + origin)))
            << lines[i];
        if (!expected[i].second.empty()) {
            EXPECT_EQ(qvtest::message_of(lines[i]), expected[i].second);
        }
    }
    // the child started in the C locale, like this process
    EXPECT_NE(lines[4].find(qvI18N::locale_recommended_encoding()), std::string::npos) << lines[4];
}

TEST(LogSetup, DefaultDirectoryIsCreatedThenReused) {
    qvtest::TempDir tmp("qv-log-setup");
    ScopedHome home((fs::path(tmp.path()) / "new" / "home").string());  // parents missing as well
    for (int run = 0; run < 2; ++run)
        EXPECT_EXIT(
            {
                setup_with({"/usr/bin/prog", "--conf-file=x"});
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");

    const fs::path dir = fs::path(tmp.path()) / "new" / "home" / ".prog";
    ASSERT_TRUE(fs::is_directory(dir));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 2u) << "each run has its own file";
    for (const auto& name : names) {
        EXPECT_TRUE(std::regex_match(name, std::regex("prog-[0-9]+\\.log"))) << name;
        auto lines = read_lines(dir / name);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("start of logging"), std::string::npos);
    }
}

TEST(LogSetup, FailsOnStandardErrorWhenTheFileCannotBeOpened) {
    qvtest::TempDir tmp("qv-log-setup");
    // explicit directory missing: not created
    const fs::path missing = fs::path(tmp.path()) / "missing" / "run.log";
    EXPECT_EXIT(setup_with({"prog", "--log-file=" + missing.string()}),
                ::testing::ExitedWithCode(1), missing.string() + ".*No such file or directory");
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "missing"));

    // the default directory's name taken by a plain file
    {
        ScopedHome home(tmp.path());
        { std::ofstream(fs::path(tmp.path()) / ".prog") << "not a directory\n"; }
        EXPECT_EXIT(setup_with({"prog"}), ::testing::ExitedWithCode(1),
                    (fs::path(tmp.path()) / ".prog").string() + ".*Not a directory");
    }

    // a file of its own that may not be written (as root, the child gives up
    // its privileges and the file becomes the child's)
    const fs::path readonly = fs::path(tmp.path()) / "readonly.log";
    { std::ofstream(readonly) << "keep\n"; }
    fs::permissions(readonly, fs::perms(0444));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(readonly.c_str(), 65534, 65534), 0);
    }
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(2);
            setup_with({"prog", "--log-file=" + readonly.string()});
        },
        ::testing::ExitedWithCode(1), readonly.string() + ".*Permission denied");
    EXPECT_EQ(read_lines(readonly), std::vector<std::string>{"keep"});
}

// The log file is its owner's alone, is never reached through a symbolic
// link planted under its name, and does not leak into the commands a run starts.
TEST(LogSetup, TheFileIsPrivateAndStaysInTheProgram) {
    qvtest::TempDir tmp("qv-log-setup");
    const fs::path fresh = fs::path(tmp.path()) / "fresh.log";
    const fs::path reused = fs::path(tmp.path()) / "reused.log";
    const fs::path children = fs::path(tmp.path()) / "children.txt";
    { std::ofstream(reused) << "old\n"; }
    fs::permissions(reused, fs::perms(0644));
    for (const fs::path& log : {fresh, reused}) {
        SCOPED_TRACE(log.string());
        EXPECT_EXIT(
            {
                ::umask(022);
                setup_with({"prog", "--log-file=" + log.string()});
                // what a backtick command would see of this process's files
                const std::string command = "ls -l /proc/self/fd/ > " + children.string();
                std::exit(std::system(command.c_str()) == 0 ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
        std::ifstream in(children);
        const std::string seen((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(seen.find("/proc/"), std::string::npos) << seen;  // ls saw its own files
        EXPECT_EQ(seen.find(log.string()), std::string::npos) << seen;
    }

    const fs::path victim = fs::path(tmp.path()) / "victim";
    const fs::path planted = fs::path(tmp.path()) / "planted.log";
    { std::ofstream(victim) << "precious\n"; }
    fs::create_symlink(victim, planted);
    EXPECT_EXIT(setup_with({"prog", "--log-file=" + planted.string()}),
                ::testing::ExitedWithCode(1), planted.string() + ".*symbolic link");
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
}

// A record that cannot be written (a full disk, here a file size limit) is
// reported once on standard error, and the program then cannot end with success.
TEST(LogSetup, AFailedWriteIsReportedOnceAndMarksTheRun) {
    qvtest::TempDir tmp("qv-log-setup");
    const fs::path errors = fs::path(tmp.path()) / "stderr.txt";
    const fs::path log = fs::path(tmp.path()) / "full.log";
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1024;
    EXPECT_EXIT(
        {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::exit(2);
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(2);
            setup_with({"prog", "--log-file=" + log.string()});
            for (int i = 0; i < 30; ++i) qvLog2::get_logger("qv.test").info("record %d", i);
            std::exit(qvLog2::write_failed() ? 3 : 0);
        },
        ::testing::ExitedWithCode(3), "");
    std::ifstream in(errors);
    const std::string seen((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(seen, "cannot write to log file [" + log.string() + "]: File too large\n");
}

// In a directory that other accounts may write (here one with the sticky
// bit, as /tmp), a name may have been taken before the run: by another
// account's file, a second link to a file elsewhere, a FIFO (whose opening
// would wait for a reader), or a link to a directory on the way. None is
// written; the log is made only where its name is free, or reused where the
// file is the account's own.
TEST(LogSetup, APlantedFileOrPathIsRefusedWithoutBlocking) {
    qvtest::TempDir tmp("qv-log-setup");
    const fs::path shared = fs::path(tmp.path()) / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path victim = fs::path(tmp.path()) / "victim";
    { std::ofstream(victim) << "precious\n"; }
    fs::create_directory(fs::path(tmp.path()) / "elsewhere");

    { std::ofstream(shared / "other.log") << "precious\n"; }
    ASSERT_EQ(::chown((shared / "other.log").c_str(), 65534, 65534), 0);
    fs::create_hard_link(victim, shared / "linked.log");
    ASSERT_EQ(::mkfifo((shared / "fifo.log").c_str(), 0666), 0);
    fs::create_directory_symlink(fs::path(tmp.path()) / "elsewhere", shared / "dir");

    struct Case {
        fs::path log;
        std::string reason;
    } cases[] = {
        {shared / "other.log", "an existing file of another account"},
        {shared / "linked.log", "an existing file with other links to it"},
        {shared / "fifo.log", "not a regular file"},
        {shared / "dir" / "run.log", "a symbolic link in the path, not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log.string());
        EXPECT_EXIT(setup_with({"prog", "--log-file=" + c.log.string()}),
                    ::testing::ExitedWithCode(1), c.reason);
    }
    EXPECT_EQ(read_lines(shared / "other.log"), std::vector<std::string>{"precious"});
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
    EXPECT_TRUE(fs::is_empty(fs::path(tmp.path()) / "elsewhere"));

    // the name free: made by this run alone
    EXPECT_EXIT(
        {
            setup_with({"prog", "--log-file=" + (shared / "fresh.log").string()});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(read_lines(shared / "fresh.log").empty());
}
