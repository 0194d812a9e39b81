// The console report of an error that nobody caught.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "qvTools.h"
#include "temp_dir.h"

namespace {

// The frame expected on standard output; frame() fills in %TYPE% and %VALUE%.
const std::string kFrame =
    ".========================================================\n"
    "| Unhandled exception caught !\n"
    "| Type : %TYPE%\n"
    "| Value: %VALUE%\n"
    "`========================================================\n";

std::string frame(const std::string& type, const std::string& value) {
    std::string out = kFrame;
    // 6 and 7 are the lengths of "%TYPE%" and "%VALUE%", so frame("MailError", "x") gives the
    // lines "| Type : MailError" and "| Value: x".
    out.replace(out.find("%TYPE%"), 6, type);
    out.replace(out.find("%VALUE%"), 7, value);
    return out;
}

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

[[noreturn]] void fail_deep_down() { throw qvTools::MailError("nobody caught me"); }

}  // namespace

TEST(ConsoleHandler, ReportsThenHandsOverToTheDefaultHandling) {
    qvtest::ensure_log();
    qvtest::TempDir tmp("qv-console");
    const std::string out = tmp.path("stdout"), err = tmp.path("stderr");
    qvtest::LogCapture capture;
    // The handler ends the process, so it runs in a child whose standard output and error go to
    // files that the parent reads after waitpid. The capture is made before the fork, so the child
    // inherits it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        // A throw that escapes the noexcept lambda below calls std::terminate, which reaches the
        // installed handler. The child never gets past that call.
        qvTools::install_console_exception_handler();
        // out of reach of the test framework's own handlers
        []() noexcept { fail_deep_down(); }();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // After the report, the default handling aborts the child, so a SIGABRT is expected rather
    // than a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    EXPECT_EQ(slurp(out), frame("MailError", "nobody caught me"));
    // the runtime's own report follows on standard error
    const std::string errors = slurp(err);
    EXPECT_NE(errors.find("terminate called after throwing an instance of 'qvTools::MailError'"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("nobody caught me"), std::string::npos);
    EXPECT_TRUE(capture.contains("  CRITICAL  qv.tools"));
    EXPECT_TRUE(capture.contains("): unhandled exception caught\n"));
    EXPECT_TRUE(capture.contains("): MailError: nobody caught me\n"));
}

TEST(ConsoleHandler, DirectCallPrintsTheFrame) {
    qvtest::ensure_log();
    testing::internal::CaptureStdout();
    // Called directly, the handler only prints the frame and returns. The third argument is left
    // empty.
    qvTools::handle_uncaught_exception_console("std::runtime_error", "bad thing", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), frame("std::runtime_error", "bad thing"));
}
