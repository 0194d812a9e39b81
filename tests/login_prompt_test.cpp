// The text-mode login prompts, driven through a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvExceptions.h"
#include "qvPG2_login.h"

namespace {

// The password holds a blank, a quote and a backslash so that mishandling it would show. Its first
// three characters are the marker searched for in the transcript.
const std::string kPassword = "Zx9 pw'\\ typed";

// request_login_params() in a child process whose controlling terminal is a new
// pseudo-terminal; the test plays the user on the terminal's other side.
class PromptSession {
  public:
    // The report pipe is made before forking so the child inherits its write end. Flushing stdio
    // first keeps buffered text from being written twice. forkpty gives the child a new session
    // with the pseudo-terminal as controlling terminal and returns the master side here.
    PromptSession() {
        int report[2];
        if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
        std::fflush(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        // run_child never returns, so the code below runs only in the parent.
        if (pid_ == 0) {
            ::close(report[0]);
            run_child(report[1]);
        }
        ::close(report[1]);
        // The parent has closed its write end, so reads in finish() see end of file once the child
        // exits.
        report_fd_ = report[0];
    }
    // A session left unfinished, for instance after a failed ASSERT, kills and reaps the child so
    // no process or descriptor outlives the test.
    ~PromptSession() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (report_fd_ >= 0) ::close(report_fd_);
    }

    // Waits until the terminal has shown text (after what was already seen).
    bool wait_for(const std::string& text) {
        // Ten seconds in all for the text to appear, however many reads that takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Searching from seen_ makes successive waits consume the transcript in order, so text
            // seen earlier cannot satisfy a later wait for the same text.
            if (size_t at = transcript_.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is handed to poll, so a stalled terminal fails the wait at the
            // deadline instead of blocking.
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                ADD_FAILURE() << "terminal never showed [" << text << "]; it showed ["
                              << transcript_ << "]";
                return false;
            }
        }
    }
    // Bytes written to the master reach the child as typed input through the terminal's line
    // discipline, so "\n" ends a line and control characters act as keys.
    void type(const std::string& keys) {
        if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            ADD_FAILURE() << "cannot type on the terminal";
    }

    // Ends the session: the child's exit status and its report line.
    int finish(std::string* report) {
        // Drains the terminal until two seconds pass without output or the master reports EIO, so
        // the transcript is complete before the child is reaped.
        while (read_some(2000)) {
        }
        char buf[512];
        ssize_t n;
        while ((n = ::read(report_fd_, buf, sizeof buf)) > 0) report->append(buf, n);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // An exit by signal gives -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& transcript() const { return transcript_; }

  private:
    // DISPLAY names an unused display so the text prompts are taken. Outcomes become exit codes: 2
    // for a cancel or connection error, 3 for invalid_argument, 4 for anything else, 5 when the
    // report cannot be written.
    [[noreturn]] static void run_child(int report_fd) {
        ::setenv("DISPLAY", ":97", 1);  // no GUI can come up: the text prompts must follow
        std::string report;
        int code = 0;
        try {
            // The password is only compared, so the report never contains it.
            const auto login = qvPG2::request_login_params();
            report = "host=[" + login.host.value_or("<absent>") + "] database=[" +
                     login.database.value_or("<absent>") + "] user=[" +
                     login.user.value_or("<absent>") + "] port=[" +
                     std::to_string(login.GetPort()) + "] password " +
                     (login.password == kPassword ? "as typed" : "differs");
        } catch (const qvPG2::cLoginCancelled& e) {
            report = "cancelled: " + e.errmsg;
            code = 2;
        } catch (const qvExceptions::ConnectionError& e) {
            report = "ConnectionError: " + e.errmsg;
            code = 2;
        } catch (const std::invalid_argument& e) {
            report = std::string("invalid_argument: ") + e.what();
            code = 3;
        } catch (...) {
            report = "other error";
            code = 4;
        }
        // Reports whether echo is on after the request, so a test sees that the terminal's echo
        // was restored after the hidden password input, on every path.
        struct termios tio {};
        ::tcgetattr(STDIN_FILENO, &tio);
        report += (tio.c_lflag & ECHO) ? "; echo on" : "; echo OFF";
        // The _exit below skips atexit handlers and stdio flushing in this forked copy of the test
        // program.
        if (::write(report_fd, report.data(), report.size()) < 0) code = 5;
        ::_exit(code);
    }

    // Returns false when poll times out or fails and when read gives zero bytes or an error.
    bool read_some(int timeout_ms) {
        struct pollfd pfd {
            master_, POLLIN, 0
        };
        if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the child has gone
        transcript_.append(buf, n);
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int report_fd_ = -1;
    bool reaped_ = false;
    std::string transcript_;
    size_t seen_ = 0;
};

// The prompts exactly as the terminal shows them; wait_for matches them literally, trailing blank
// included.
const char* const kHost = "host ['' = non-TCP/IP]: ";
const char* const kDatabase = "database [quenvar_v14]: ";
const char* const kUser = "user name: ";
const char* const kPort = "port [5432]: ";

}  // namespace

// Answers host, port, database and user in that order, then the password, and checks the record
// the child reports. Empty answers take the bracketed defaults, so the first case gets database
// quenvar_v14 and port 5432 but an empty host and user.
TEST(LoginPrompts, AnswersAndDefaultsWithThePasswordNeverEchoed) {
    struct Case {
        std::string host, database, user, port, report;
    };
    const Case cases[] = {
        {"", "", "", "",
         "host=[] database=[quenvar_v14] user=[] port=[5432] password as typed; echo on"},
        {"db.example.org", "qvdb", "alice", "5433",
         "host=[db.example.org] database=[qvdb] user=[alice] port=[5433] password as typed; "
         "echo on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        PromptSession session;
        ASSERT_TRUE(session.wait_for("\nPlease enter the required login parameters:"));
        // in the login dialog's order
        ASSERT_TRUE(session.wait_for(kHost));
        session.type(c.host + "\n");
        ASSERT_TRUE(session.wait_for(kPort));
        session.type(c.port + "\n");
        ASSERT_TRUE(session.wait_for(kDatabase));
        session.type(c.database + "\n");
        ASSERT_TRUE(session.wait_for(kUser));
        session.type(c.user + "\n");
        // The password prompt quotes the user name just typed.
        ASSERT_TRUE(session.wait_for("password for \"" + c.user + "\" (not shown): "));
        session.type(kPassword + "\n");
        std::string report;
        EXPECT_EQ(session.finish(&report), 0) << report;
        EXPECT_EQ(report, c.report);
        // The transcript holds everything the terminal showed; the password must not be in it.
        EXPECT_EQ(session.transcript().find("Zx9"), std::string::npos)
            << "the password showed on the terminal";
    }
}

// Ctrl-C at either prompt must end with exit code 2 and the cancel message. At the password prompt
// echo is off when the key arrives, so this also checks that the cancel path turns it back on.
TEST(LoginPrompts, CtrlCAtAPromptCancelsTheRequest) {
    const std::string expected =
        "cancelled: Cannot connect to database without login information!; echo on";
    for (const bool at_password : {false, true}) {
        SCOPED_TRACE(at_password ? "at the password prompt" : "at the host prompt");
        PromptSession session;
        ASSERT_TRUE(session.wait_for(kHost));
        if (at_password) {
            // Three empty lines take the defaults for host, port and database; the user name then
            // leads to the password prompt.
            session.type("\n\n\nbob\n");
            ASSERT_TRUE(session.wait_for("password for \"bob\" (not shown): "));
        }
        // The line discipline turns this byte into SIGINT for the child's foreground group.
        session.type("\x03");  // the terminal's interrupt character
        ASSERT_TRUE(session.wait_for("user cancelled text mode login dialog"));
        std::string report;
        EXPECT_EQ(session.finish(&report), 2) << report;
        EXPECT_EQ(report, expected);
    }
}

// End of input at the user prompt becomes a ConnectionError with code 2. A port that is not a
// number becomes an invalid_argument with code 3 and the message shown.
TEST(LoginPrompts, EndOfInputAndABadPortFailTheRequest) {
    {
        PromptSession session;
        ASSERT_TRUE(session.wait_for(kHost));
        session.type("\n\n\n");
        ASSERT_TRUE(session.wait_for(kUser));
        // On an empty line the EOF character makes the child's read return zero bytes.
        session.type("\x04");  // end of input on an empty line
        std::string report;
        EXPECT_EQ(session.finish(&report), 2) << report;
        // rfind from position 0 checks that the report starts with the prefix.
        EXPECT_EQ(report.rfind("ConnectionError: ", 0), 0u) << report;
    }
    {
        PromptSession session;
        ASSERT_TRUE(session.wait_for(kHost));
        session.type("\n");
        ASSERT_TRUE(session.wait_for(kPort));
        session.type("abc\n");
        std::string report;
        EXPECT_EQ(session.finish(&report), 3) << report;
        EXPECT_EQ(report,
                  "invalid_argument: invalid literal for int() with base 10: 'abc'; echo on");
    }
}
