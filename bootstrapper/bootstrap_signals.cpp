#include "bootstrap_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_cancelled = 0;
int g_wake[2] = {-1, -1};  // the handler wakes the interrupt's thread through it

std::atomic<const TerminalRestore*> g_terminal{nullptr};

// Only what is safe in a signal handler: the cancel request, the terminal
// settings and one byte into the pipe. The rest is the interrupt thread's.
void on_stop(int signo) {
    const int saved_errno = errno;
    if (g_signal == 0) {
        g_signal = signo;
        // no script statement after the cancelled one while the run is ended
        qvPsql::request_stop();
        g_cancelled = qvPG2::cancel_running_statement() ? 1 : 0;
        if (const TerminalRestore* terminal = g_terminal.load()) terminal->restore();
        const unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
    }
    errno = saved_errno;
}

// A handler rather than SIG_IGN: the commands the run starts get the default back.
void on_broken_pipe(int) {}

[[noreturn]] void end_interrupted() {
    unsigned char byte = 0;
    while (::read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const char* name = byte == SIGINT ? "SIGINT" : "SIGTERM";
    log().error("run interrupted by signal [%s]", name);
    log().info(g_cancelled ? "the running statement was cancelled"
                           : "no statement was running on the server");
    exit_interrupted(qvLog2::format(_("Bootstrapping interrupted (%s)."), {name}));
}

}  // namespace

void install_signal_handlers() {
    if (::pipe2(g_wake, O_CLOEXEC) != 0) {
        log().error("cannot install the signal handlers: no pipe");
        return;
    }
    // the interrupt's thread never runs the handler: it starts with the
    // signals blocked, so they reach the thread that runs the statements
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::thread(end_interrupted).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    handle_stop_signals(on_stop);
    struct sigaction pipe {};
    pipe.sa_handler = on_broken_pipe;
    sigemptyset(&pipe.sa_mask);
    pipe.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &pipe, nullptr);
}

void handle_stop_signals(void (*handler)(int)) {
    struct sigaction stop {};
    stop.sa_handler = handler;
    sigfillset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
}

bool interrupted() { return g_signal != 0; }

void hold_if_interrupted() {
    if (!interrupted()) return;
    for (;;) ::pause();  // the interrupt's thread ends the process
}

TerminalRestore::TerminalRestore(int fd, const termios& settings) : fd_(fd), settings_(settings) {
    g_terminal.store(this);
}

TerminalRestore::~TerminalRestore() { g_terminal.store(nullptr); }

void TerminalRestore::restore() const noexcept { ::tcsetattr(fd_, TCSANOW, &settings_); }

}  // namespace bootstrap_qv_db_system
