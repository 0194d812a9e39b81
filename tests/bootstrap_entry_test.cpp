// The program's entry and exit paths that need no database: the command
// line, the exit block, --quiet, unparsable and unreadable configuration
// files, and the switch to the PostgreSQL service account.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bootstrap_checks.h"
#include "bootstrap_run.h"
#include "bootstrap_runner.h"
#include "bootstrap_servers.h"
#include "bootstrap_state.h"

namespace {

using qvtest::Ini;
using qvtest::Workspace;

// The rule printed above and below the opening title. The tests compare it exactly, and when it is
// missing from the output, that shows the banner was skipped, as under --quiet or --help.
const char* const kBanner = "=======================================";

// Runs body in a child process with standard output captured; answers the
// child's exit status (-1 when it did not exit) and what it printed.
template <class Body>
std::pair<int, std::string> in_child(Body body) {
    // If no pipe can be made, the answer is -1 with a note, so the caller's status comparison
    // fails and the body never runs in this process.
    int out[2];
    if (::pipe(out) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    // In the child, stdout goes to the pipe's write end, so all the body prints reaches the
    // parent. _exit(0) skips the static destructors and atexit handlers of the copied test
    // process, and a body that ends the process itself sets the status instead.
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], STDOUT_FILENO);
        body();
        // _exit does not flush stdio, and stdout into a pipe is fully buffered, so without this
        // flush the last things the body printed would be lost.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent reads until end of file. That comes only when the child's copy of the write end
    // closes at its exit, since the parent closed its own copy above. Reading before waitpid keeps
    // a child that fills the pipe from blocking for ever.
    std::string printed;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1. Otherwise the answer is its exit code, so a body that
    // calls _exit(11) answers 11.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

// The supplementary groups of the process, sorted.
std::vector<gid_t> process_groups() {
    // The first call, with size zero, only counts the groups. The second fills them, and its
    // answer trims the vector. Sorting makes the comparison with account_groups independent of
    // order.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// The groups an account gets at login, sorted.
std::vector<gid_t> account_groups(const char* name, gid_t gid) {
    // With more than 64 groups, getgrouplist answers -1 and sets count to the number needed, e.g.
    // 70; the vector grows to 70 and the call is repeated. The final resize trims to the count
    // actually filled.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        ::getgrouplist(name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// Gives up one capability for good, so that the call that needs it fails.
bool drop_capability(int capability) {
    // Version 3 of the capability interface uses two data words of 32 capabilities each, so the
    // number picks a word and a bit: CAP_SETUID, 7, is bit 1<<7 of data[0]. Clearing it from the
    // permitted set as well means the process cannot raise it again. Pid 0 names the calling
    // process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const auto bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// With no arguments the run fails with status 1, and stdout holds exactly the banner, title,
// message and log block. The log still records startup and shutdown.
TEST(BootstrapEntry, NoConfigFileEndsWithMessageAndLogBlock) {
    Workspace ws;
    auto r = qvtest::run_bootstrapper(ws, {});
    EXPECT_EQ(r.status, 1);
    const std::string expected =
        std::string(kBanner) + "\n" + "Bootstrapping Quenvar database system...\n" + kBanner +
        "\n" + "Cannot bootstrap without config file. Use --conf-file=<FILE>.\n" +
        "\nPlease check the log file for details:\n\n  " + r.log_file + "\n\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.log.find("no config file specified on command line"), std::string::npos);
    EXPECT_NE(r.log.find("startup ("), std::string::npos);
    EXPECT_NE(r.log.find("): shutdown\n"), std::string::npos);
}

// The cases are an unknown option, a value given to a flag, and an option missing its argument.
// Each is refused before anything reaches stdout, with a status other than 0 and 1, and stderr
// names the option.
TEST(BootstrapEntry, CommandLineErrorsStopBeforeTheBanner) {
    struct Case {
        std::vector<std::string> args;
        std::string option_named;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--quiet=yes"}, "--quiet"},
        {{"--conf-file"}, "--conf-file"},
    };
    Workspace ws;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = qvtest::run_bootstrapper(ws, c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 1) << "a command-line error is not a failed run";
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.option_named), std::string::npos) << r.err;
    }
}

// Help prints the usage with every listed option on stdout, no banner and nothing on stderr, and
// exits with 0.
TEST(BootstrapEntry, HelpPrintsTheUsageAndSucceeds) {
    Workspace ws;
    // --help wins wherever it stands; a prefix of it is help too
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--conf-file=" + ws.path("x.conf"), "--he", "--quiet"}}) {
        SCOPED_TRACE(args.front());
        auto r = qvtest::run_bootstrapper(ws, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find(kBanner), std::string::npos);
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
        for (const char* option :
             {"--conf-file=FILE", "--log-file=FILE", "--report=FILE", "--quiet", "-V, --version"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
        EXPECT_EQ(r.err, "");
    }
}

// A configuration file that does not exist is not an error of its own: the run goes on with no
// bundles. rfind at position 0 tests that the output starts with the bundle message, so nothing
// printed under --quiet comes before it.
TEST(BootstrapEntry, QuietSilencesProgressButNotTheExitBlock) {
    Workspace ws;
    // an abbreviated option name, the file given as the next argument
    auto r = qvtest::run_bootstrapper(ws, {"--qui", "--conf", ws.path("missing.conf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(kBanner), std::string::npos);
    EXPECT_EQ(r.out.rfind("Bundle list empty. Nothing to do here.\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.has_line("Please check the log file for details:"));
    EXPECT_NE(r.log.find("initial config file: " + ws.path("missing.conf")), std::string::npos);
}

// A section header without its closing bracket cannot be parsed. The parse error surfaces as the
// generic unhandled-exception failure, not as a message of its own.
TEST(BootstrapEntry, UnparsableConfigIsAnUnexpectedError) {
    Workspace ws;
    auto conf = ws.write("broken.conf", "[installation\nbundles = x\n");
    auto r = qvtest::run_bootstrapper(ws, {"--conf-file=" + conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Bootstrapping failed: unhandled exception occurred"));
    EXPECT_NE(r.log.find("unhandled exception caught"), std::string::npos);
    EXPECT_EQ(r.out.find("Done bootstrapping"), std::string::npos);
}

// An explicitly empty list ends in the generic unhandled-exception message before the confirmation
// listing, unlike a missing file, which ends with the empty-bundle message.
TEST(BootstrapEntry, EmptyBundleListLeavesNothingToVerify) {
    Workspace ws;
    Ini ini;
    ini.set("installation", "bundles", std::vector<std::string>{});
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "empty.conf", ini)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Bootstrapping failed: unhandled exception occurred"));
    EXPECT_EQ(r.out.find("You are about to install"), std::string::npos);
    EXPECT_EQ(r.out.find("Done bootstrapping"), std::string::npos);
}

// The first listed file is read before the switch, every later one by the
// service account: a file only root may read then counts as missing.
TEST(BootstrapEntry, LaterFilesAreReadAsTheServiceAccount) {
    // Root writes secret.conf with mode 0600, so only root can read it. The log must show the
    // switch from root to postgres, and then a later switch finding that account already in place.
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_NE(::getpwnam("postgres"), nullptr);
    Workspace ws;
    Ini nothing;
    nothing.set("installation", "bundles", std::vector<std::string>{});
    auto first = ws.write("first.conf", nothing.text());
    auto secret = ws.write("secret.conf", nothing.text(), 0600);
    Ini top;
    top.set("installation", "config files", std::vector<std::string>{first, secret});
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "top.conf", top)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here.")) << r.out;
    EXPECT_NE(r.log.find("aggregation of config files"), std::string::npos);
    EXPECT_NE(r.log.find("running as user [root]"), std::string::npos);
    EXPECT_NE(r.log.find("switching to UNIX user [postgres]"), std::string::npos);
    EXPECT_NE(r.log.find("I already am the UNIX user [postgres]"), std::string::npos);
}

// become_pg_demon_user in a child process, as root, as the service account
// and as another account.
TEST(BootstrapEntry, BecomePgDemonUserSwitchesOnlyFromRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    passwd* entry = ::getpwnam("postgres");
    ASSERT_NE(entry, nullptr);
    const uid_t pg_uid = entry->pw_uid;
    entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    const uid_t nobody_uid = entry->pw_uid;
    // The starting account, the uid expected after the call, and whether the not-administrator
    // warning is printed. Only root actually changes uid, and only an account that is neither root
    // nor postgres gets the warning.
    struct Case {
        const char* name;
        uid_t start_uid;
        uid_t expected_uid;
        bool warning_printed;
    };
    const Case cases[] = {
        {"root", 0, pg_uid, false},
        {"postgres", pg_uid, pg_uid, false},
        {"nobody", nobody_uid, nobody_uid, true},
    };
    const gid_t pg_gid = ::getpwnam("postgres")->pw_gid;
    // What a login as postgres would give, so any supplementary group of root left over shows up
    // as a difference.
    const std::vector<gid_t> pg_groups = account_groups("postgres", pg_gid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks run in a child because a root process that has switched uid cannot switch
        // back. Each failing check exits with its own code from 10 to 14, and the status
        // comparison below reports it.
        auto [status, printed] = in_child([&] {
            if (c.start_uid != 0 && ::setuid(c.start_uid) != 0) ::_exit(10);
            namespace b = bootstrap_qv_db_system;
            b::run_state()._cfg.add_file_source("file", std::nullopt);
            b::run_state()._interactive = true;
            b::become_pg_demon_user();
            if (::getuid() != c.expected_uid || ::geteuid() != c.expected_uid) ::_exit(11);
            if (b::cfg_get_text("user postgres", "name") != std::optional<std::string>("postgres"))
                ::_exit(12);
            // from root, nothing of root's groups stays behind
            if (c.start_uid == 0 && (::getgid() != pg_gid || ::getegid() != pg_gid)) ::_exit(13);
            if (c.start_uid == 0 && process_groups() != pg_groups) ::_exit(14);
        });
        EXPECT_EQ(status, 0);
        const bool warned = printed.find(
                                "WARNING: This script may not work if not running as the system "
                                "administrator.") != std::string::npos;
        EXPECT_EQ(warned, c.warning_printed) << printed;
    }
}

// A switch that cannot be made completely ends the run instead of going on
// with root's user or groups.
TEST(BootstrapEntry, AFailedSwitchToTheServiceAccountEndsTheRun) {
    // Dropping CAP_SETGID makes the group step fail, and dropping CAP_SETUID makes the uid step
    // fail. In each case become_pg_demon_user must end the process itself with status 1 and the
    // message and log block, since reaching _exit(20) means it returned.
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_NE(::getpwnam("postgres"), nullptr);
    const struct {
        const char* step;
        int capability;
    } cases[] = {{"initgroups", CAP_SETGID}, {"setuid", CAP_SETUID}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        auto [status, printed] = in_child([&] {
            if (!drop_capability(c.capability)) ::_exit(10);
            namespace b = bootstrap_qv_db_system;
            b::run_state()._cfg.add_file_source("file", std::nullopt);
            b::become_pg_demon_user();
            ::_exit(20);  // went on after the failure
        });
        EXPECT_EQ(status, 1) << printed;
        EXPECT_NE(printed.find("Cannot switch to the PostgreSQL service account [postgres].\n\n"
                               "Please check the log file for details:"),
                  std::string::npos)
            << printed;
    }
}

// A standard line starts in the first column and is not a comment. It needs the + before the group
// name, and it may use md5 or scram-sha-256 with any run of spaces between fields.
TEST(BootstrapChecks, StandardAuthLineIsMatchedFromTheLineStart) {
    struct Case {
        const char* line;
        bool standard;
    };
    const Case cases[] = {
        {"local   samegroup   +qv-logins   md5", true},
        {"local samegroup +qv-logins scram-sha-256", true},
        {"# local   samegroup   +qv-logins   md5", false},
        {"  local   samegroup   +qv-logins   md5", false},
        {"local   samegroup   qv-logins   md5", false},
        {"local   all         all          trust", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootstrap_qv_db_system::hba_line_is_standard(c.line), c.standard) << c.line;
}

// Numbers compare by value across integer, double and numeric, so 3 equals 3.0 and 1.50 equals
// 1.5. Text never equals a number, even when it reads the same. Two default-constructed values are
// equal, but one does not equal 0.
TEST(BootstrapChecks, PlausibilityAnswersCompareByType) {
    using qvPG2::Numeric;
    using qvPG2::Value;
    struct Case {
        Value a, b;
        bool equal;
    };
    const Case cases[] = {
        {Value(0), Value(0), true},
        {Value(0), Value(1), false},
        {Value(3), Value(Numeric("3.0")), true},
        {Value(Numeric("1.50")), Value(Numeric("1.5")), true},
        {Value(2.5), Value(Numeric("2.5")), true},
        {Value("3"), Value(3), false},
        {Value("abc"), Value("abc"), true},
        {Value(), Value(), true},
        {Value(), Value(0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootstrap_qv_db_system::plausibility_values_equal(c.a, c.b), c.equal)
            << c.a.to_string() << " vs " << c.b.to_string();
}

// C and POSIX count as the C locale in any letter case. A UTF-8 or utf8 suffix after the dot, in
// any case, means UTF-8. Another encoding, no suffix, utf8 before the dot, or an empty value gives
// unknown.
TEST(BootstrapServers, LcCtypeVerdictIgnoresLetterCase) {
    using bootstrap_qv_db_system::CtypeVerdict;
    struct Case {
        const char* lc_ctype;
        CtypeVerdict verdict;
    };
    const Case cases[] = {
        {"C", CtypeVerdict::c_locale},
        {"posix", CtypeVerdict::c_locale},
        {"en_US.UTF-8", CtypeVerdict::utf8},
        {"de_DE.utf8", CtypeVerdict::utf8},
        {"de_DE.Utf8", CtypeVerdict::utf8},
        {"C.UTF-8", CtypeVerdict::utf8},
        {"de_DE.ISO-8859-1", CtypeVerdict::unknown},
        {"de_DE", CtypeVerdict::unknown},
        {"utf8.de_DE", CtypeVerdict::unknown},
        {"", CtypeVerdict::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootstrap_qv_db_system::classify_lc_ctype(c.lc_ctype), c.verdict)
            << "[" << c.lc_ctype << "]";
}

}  // namespace
