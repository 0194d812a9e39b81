// The wxWidgets edge linked in, but no application object: the graphical login
// path refuses and the text prompts take over; wxDateTime conversions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "log_capture.h"
#include "qvDateTime_wx.h"
#include "qvExceptions.h"
#include "qvPG2_login.h"
#include "temp_dir.h"

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs body (its result the exit status) in a child process without a
// controlling terminal, so the password prompt reads standard input too; the
// answers go to its standard input. With interrupt_at, no answers: once the
// output shows that text the child gets SIGINT, as Ctrl-C would send it.
Outcome in_child(const std::function<int()>& body, const std::string& answers,
                 const std::string& interrupt_at = "") {
    Outcome outcome;
    int in[2], out[2];
    // When a pipe cannot be made, the Outcome keeps status -1 and empty output, so the calling
    // test fails on its status check.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return outcome;
    // Flushing all stdio buffers before the fork keeps text that is still buffered in this process
    // from being copied into the child and written a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    // The child runs in its own session with no controlling terminal. Its standard output and
    // standard error share one pipe, so the parent reads both in the order they were written.
    if (pid == 0) {
        ::setsid();
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(in[1]);
        ::close(out[0]);
        // The body's return value becomes the exit code. _exit does not flush stdio, so the flush
        // before it keeps the last printf from being lost; _exit also skips the exit handlers
        // copied from the test process.
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The answers are written only when no interrupt is planned. Closing the write end then gives
    // the child end of input after the last answer.
    if (interrupt_at.empty() &&
        ::write(in[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
        ADD_FAILURE() << "cannot answer the prompts";
    if (interrupt_at.empty()) ::close(in[1]);
    // With no interrupt text, this starts as true, so the SIGINT branch below can never fire.
    bool interrupted = interrupt_at.empty();
    char buf[512];
    for (;;) {
        // a child that never shows the text, or never ends, is killed
        struct pollfd pfd {
            out[0], POLLIN, 0
        };
        // poll waits at most 20000 ms for output. A timeout or error kills the child, and its
        // status then reads -1.
        if (::poll(&pfd, 1, 20000) <= 0) {
            ADD_FAILURE() << "the child hangs; its output: " << outcome.output;
            ::kill(pid, SIGKILL);
            break;
        }
        // A read of 0 means every write end of the output pipe is closed, normally because the
        // child has exited.
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        outcome.output.append(buf, n);
        // The whole collected output is searched, so the text is still found when it arrives split
        // over two reads. The flag makes sure SIGINT is sent only once.
        if (!interrupted && outcome.output.find(interrupt_at) != std::string::npos) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    // In interrupt mode, standard input stays open until now, so the child waits at its prompt
    // rather than seeing end of input before the signal.
    if (!interrupt_at.empty()) ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit yields an exit code; a child ended by a signal, such as the SIGKILL
    // above, gives -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Runs the demo program in a child as in_child does, with no usable display and
// only the PG variables given.
Outcome run_demo(const std::string& logfile, const std::map<std::string, std::string>& pg_env,
                 const std::string& answers, const std::string& interrupt_at = "") {
    return in_child(
        [&] {
            // a display that cannot be opened: the toolkit does not start
            ::setenv("DISPLAY", ":97", 1);
            // These changes run only in the child after the fork. The PG variables are cleared
            // first so that values from the test's own environment cannot reach the demo; only
            // pg_env is then set.
            for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}) ::unsetenv(name);
            for (const auto& [name, value] : pg_env) ::setenv(name.c_str(), value.c_str(), 1);
            ::execl(QV_BINARY_DIR "/qv_login_demo", "qv_login_demo",
                    ("--log-file=" + logfile).c_str(), static_cast<char*>(nullptr));
            // This is reached only when execl fails, and 127 becomes the child's exit status.
            return 127;
        },
        answers, interrupt_at);
}

const std::string kPassword = "pw typed";
// host, port, database, user, password: the login dialog's order
const std::string kAnswers = "127.0.0.1\n1\n\nclinician\n" + kPassword + "\n";

}  // namespace

// This runs in the test process itself, where no wxWidgets application object exists.
TEST(GuiLogin, WithoutApplicationObjectTheDialogRefuses) {
    // the message is the dialog's own: linking the edge installed it
    try {
        qvPG2::request_login_params_gui_wx();
        ADD_FAILURE() << "no NoGuiError";
    } catch (const qvExceptions::NoGuiError& e) {
        EXPECT_EQ(e.errmsg, "no wxWidgets application object yet: cannot show the login dialog");
    }
}

TEST(GuiLogin, DisplaySetButNoApplicationFallsBackToTextPrompts) {
    qvtest::ensure_log();
    qvtest::LogCapture log;
    const Outcome run = in_child(
        [] {
            ::setenv("DISPLAY", ":97", 1);
            try {
                const auto login = qvPG2::request_login_params();
                // The leading newline puts RESULT on its own line after a prompt that has no line
                // ending. Missing fields print as "-", and the password is only compared, never
                // printed.
                std::printf("\nRESULT host=%s db=%s user=%s port=%d password %s\n",
                            login.host.value_or("-").c_str(), login.database.value_or("-").c_str(),
                            login.user.value_or("-").c_str(), login.GetPort(),
                            login.password == kPassword ? "as typed" : "differs");
                return 0;
            } catch (const std::exception& e) {
                std::printf("\nFAILED %s\n", e.what());
                return 1;
            }
        },
        kAnswers);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Please enter the required login parameters:"), std::string::npos);
    EXPECT_NE(
        run.output.find("RESULT host=127.0.0.1 db=quenvar_v14 user=clinician port=1 password as "
                        "typed"),
        std::string::npos)
        << run.output;
    EXPECT_TRUE(log.contains("cannot request login parameters in a dialog, using text mode"));
    EXPECT_TRUE(log.contains("no wxWidgets application object yet"));
    // Logging the fallback must not carry the typed password.
    EXPECT_FALSE(log.contains(kPassword));
}

TEST(LoginDemo, WithoutDisplayAsksByTextAndMasksThePassword) {
    qvtest::TempDir tmp("qvdemo");
    const std::string logfile = tmp.path("demo.log");
    const Outcome run = run_demo(logfile, {}, kAnswers);
    // nothing listens on port 1
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("user name: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("connection string: dbname=quenvar_v14 host=127.0.0.1 port=1 "
                              "user=clinician password='********' sslmode=prefer"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("cannot connect: "), std::string::npos) << run.output;
    // The password appears neither in the output nor in the log file; the connection string shows
    // it as '********'.
    EXPECT_EQ(run.output.find(kPassword), std::string::npos) << run.output;
    std::ifstream in(logfile);
    const std::string logged((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("using text mode"), std::string::npos);
    EXPECT_EQ(logged.find(kPassword), std::string::npos);
}

TEST(LoginDemo, StartsFromTheEnvironmentAndCtrlCCancels) {
    qvtest::TempDir tmp("qvdemo");
    const std::map<std::string, std::string> env = {
        {"PGHOST", "127.0.0.1"}, {"PGPORT", "1"}, {"PGUSER", "envuser"}, {"PGDATABASE", "envdb"}};
    // empty answers take what the environment said; only the password is typed
    const Outcome run = run_demo(tmp.path("env.log"), env, "\n\n\n\n" + kPassword + "\n");
    EXPECT_EQ(run.status, 1) << run.output;
    for (const char* prompt : {"host [127.0.0.1]: ", "port [1]: ", "database [envdb]: ",
                               "user name [envuser]: ", "password for \"envuser\""})
        EXPECT_NE(run.output.find(prompt), std::string::npos) << prompt << "\n" << run.output;
    EXPECT_NE(run.output.find("connection string: dbname=envdb host=127.0.0.1 port=1 "
                              "user=envuser password='********' sslmode=prefer"),
              std::string::npos)
        << run.output;

    // No answers are written. When the host prompt appears the child gets SIGINT and must report
    // the cancel with status 1, before it ever builds a connection string.
    const Outcome cancelled = run_demo(tmp.path("cancel.log"), env, "", "host [127.0.0.1]: ");
    EXPECT_EQ(cancelled.status, 1) << cancelled.output;
    EXPECT_NE(cancelled.output.find("login cancelled\n"), std::string::npos) << cancelled.output;
    EXPECT_EQ(cancelled.output.find("connection string"), std::string::npos) << cancelled.output;
}

// ---------------------------------------------------------------------------

class WxDates : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so that logging is set up and qvDateTime::init
    // has been called before any conversion.
    static void SetUpTestSuite() {
        qvtest::ensure_log();
        qvDateTime::init();
    }
};

// wxDateTime counts months from 0 while the timestamp counts them from 1. Each case also carries a
// time of day that the conversion must drop.
TEST_F(WxDates, ToTimestampTakesTheDateAtMidnightCountingMonthsFromZero) {
    struct Case {
        wxDateTime wx;
        int year, month, day;
    };
    const Case cases[] = {
        {wxDateTime(15, wxDateTime::Mar, 2009, 14, 22, 5), 2009, 3, 15},
        {wxDateTime(31, wxDateTime::Jan, 2010, 23, 59, 59, 999), 2010, 1, 31},  // month 0
        {wxDateTime(31, wxDateTime::Dec, 1999, 0, 0, 1), 1999, 12, 31},         // month 11
        {wxDateTime(29, wxDateTime::Feb, 2000), 2000, 2, 29},
        {wxDateTime(1, wxDateTime::Jan, 1), 1, 1, 1},
    };
    for (const auto& c : cases) {
        // The trace labels a case by its date: 2009, 3, 15 gives 20090315.
        SCOPED_TRACE(c.year * 10000 + c.month * 100 + c.day);
        const auto ts = qvDateTime::wxDate2timestamp(c.wx);
        EXPECT_EQ(ts, qvDateTime::cZonedTimestamp(c.year, c.month, c.day, 0, 0, 0, 0,
                                                  qvDateTime::qvCurrentLocalTimezone));
        EXPECT_EQ(ts.tzinfo(), qvDateTime::qvCurrentLocalTimezone);
        // Every field is non-negative, so a sum of 0 means each of them is 0.
        EXPECT_EQ(ts.hour() + ts.minute() + ts.second() + ts.microsecond(), 0);
    }
}

TEST_F(WxDates, ToTimestampRefusesDatesItCannotHold) {
    try {
        // A default-constructed wxDateTime is invalid, and each field in the message shows as "?".
        qvDateTime::wxDate2timestamp(wxDateTime());
        ADD_FAILURE() << "an invalid wxDateTime was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid wxDate: ?-?-? ?:? ?.?");
    }

    // valid for wx, out of the timestamp's range: the fields go to the log
    qvtest::LogCapture log;
    EXPECT_THROW(qvDateTime::wxDate2timestamp(wxDateTime(2, wxDateTime::Jan, 10000, 7, 8, 9, 10)),
                 std::invalid_argument);
    // The logged month is wx's own 0-based value: January prints as 0. The layout is
    // year-month-day hour:minute second.millisecond.
    EXPECT_TRUE(log.contains("invalid wxDate: 10000-0-2 7:8 9.10"));

    // no local zone yet
    const auto zone = qvDateTime::qvCurrentLocalTimezone;
    // The zone is cleared to test the no-zone case. The checks use EXPECT rather than ASSERT, so
    // the restore on the last line always runs and later tests keep their zone.
    qvDateTime::qvCurrentLocalTimezone.reset();
    EXPECT_THROW(qvDateTime::wxDate2timestamp(wxDateTime(1, wxDateTime::Jan, 2020)),
                 qvExceptions::Error);
    EXPECT_THROW(qvDateTime::wx_now_here(), qvExceptions::Error);
    qvDateTime::qvCurrentLocalTimezone = zone;
}

TEST_F(WxDates, FromTimestampGivesMidnightWithMonthsFromZero) {
    const auto zone = qvDateTime::qvCurrentLocalTimezone;
    struct Case {
        int year, month, day;
        wxDateTime::Month wx_month;
    };
    const Case cases[] = {
        {2008, 12, 24, wxDateTime::Dec},  // month 11
        {2011, 1, 2, wxDateTime::Jan},    // month 0
        {2000, 2, 29, wxDateTime::Feb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year * 10000 + c.month * 100 + c.day);
        qvtest::LogCapture log;
        const wxDateTime wx = qvDateTime::timestamp2wxDate(
            qvDateTime::cZonedTimestamp(c.year, c.month, c.day, 17, 45, 30, 123456, zone));
        // ASSERT ends the test here because the checks below would read the fields of an invalid
        // date.
        ASSERT_TRUE(wx.IsValid());
        EXPECT_EQ(wx.GetYear(), c.year);
        EXPECT_EQ(wx.GetMonth(), c.wx_month);
        EXPECT_EQ(wx.GetDay(), c.day);
        EXPECT_EQ(wx.GetHour() + wx.GetMinute() + wx.GetSecond() + wx.GetMillisecond(), 0);
        // Unlike the wx month, the logged month is 1-based: 2008-12-24 logs as "2008-12-24".
        EXPECT_TRUE(log.contains("setting wx.DateTime from: " + std::to_string(c.year) + "-" +
                                 std::to_string(c.month) + "-" + std::to_string(c.day)));
        // and back
        EXPECT_EQ(qvDateTime::wxDate2timestamp(wx),
                  qvDateTime::cZonedTimestamp(c.year, c.month, c.day, 0, 0, 0, 0, zone));
    }
}

TEST_F(WxDates, NowHereIsTodayInTheLocalZone) {
    // retried once should the date change between the two readings
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto before = qvDateTime::timestamp_now_here();
        const wxDateTime now = qvDateTime::wx_now_here();
        const auto after = qvDateTime::timestamp_now_here();
        // The date changed between the two readings, so now could belong to either day; the next
        // attempt reads again.
        if (before.day() != after.day()) continue;
        EXPECT_EQ(now.GetYear(), before.year());
        // GetMonth is 0-based, so March gives 2 against the timestamp's 3 - 1.
        EXPECT_EQ(static_cast<int>(now.GetMonth()), before.month() - 1);
        EXPECT_EQ(now.GetDay(), before.day());
        EXPECT_EQ(now.GetHour(), 0);
        return;
    }
    // This is reached only when both attempts saw the day change.
    ADD_FAILURE() << "the date kept changing";
}
