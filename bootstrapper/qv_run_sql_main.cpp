// qv_run_sql: runs SQL scripts through the bootstrapper's script runner, for
// script authors who want to see a script behave exactly as it will there.
//
//   qv_run_sql [--dsn=CONNINFO] [--log-file=FILE] SCRIPT...
//
// The scripts run one after another through one runner on one read-write
// connection; the first one that fails ends the run. What --dsn leaves out
// (all of it without --dsn) comes from libpq's environment and password file,
// so the password need not show in the process list. On a terminal a live
// line under the command tells which script runs and how far it got.
//
// Every failed statement is told on standard error as "FILE:LINE: ERROR: ..."
// (LINE: where the statement begins, counted from 1), whether the script then
// stops or goes on. SIGINT and SIGTERM cancel the running statement and end
// the run with status 1; nothing more is sent.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap_progress.h"
#include "bootstrap_signals.h"
#include "qvCommandLine.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace {

namespace progress = bootstrap_qv_db_system::progress;

const qvCommandLine::Program kProgram{
    "qv_run_sql",
    {"[--dsn=CONNINFO] [--log-file=FILE] SCRIPT...", "--help | --version"},
    "What --dsn leaves out, all of it without --dsn, comes from libpq's environment\n"
    "(PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSWORD) and password file (PGPASSFILE,\n"
    "else ~/.pgpass). Every account can read a command line: keep the password in\n"
    "the password file, not in --dsn.",
    {
        {"dsn", 0, "CONNINFO", "the libpq connection string"},
        {"log-file", 0, "FILE", "the log file of this run"},
    }};

// One line on the console and the pointer to the log; status 1.
int fail(const std::string& reason) {
    std::fprintf(stderr, "qv_run_sql: %s (log file <%s>)\n", qvLog2::printable(reason).c_str(),
                 qvLog2::printable(qvLog2::logfile_name()).c_str());
    return 1;
}

// a server or libpq message on one line
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What may reach the terminal of a server's message: no password, no control character.
std::string shown(std::string_view text) {
    return qvLog2::printable(qvLog2::mask_password_values(std::string(text)));
}

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_cancelled = 0;

// Only what is safe in a signal handler: no statement after this one, and
// this one cancelled.
void on_stop(int signo) {
    qvPsql::request_stop();
    if (qvPG2::cancel_running_statement()) g_cancelled = 1;
    if (g_signal == 0) g_signal = signo;
}

// The live line, and every failure on standard error as it happens.
class Scripts : public progress::ScriptLine {
  public:
    using ScriptLine::ScriptLine;

    int run(const std::string& path) {
        stopped_by_.clear();
        return ScriptLine::run(path);
    }
    // "FILE:LINE: ERROR: ..." of the failure that ended the last script; empty
    // when none did (the script could not be read, or was interrupted)
    const std::string& stopped_by() const { return stopped_by_; }

  protected:
    void statement_done(const qvPsql::StatementDone& done) override {
        ScriptLine::statement_done(done);
        if (done.outcome == qvPsql::StatementDone::Ok) return;
        std::string error(done.error);
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        const std::string place = std::string(done.source) + ":" + std::to_string(done.first_line);
        {
            const progress::ConsoleWrite line_off;
            const std::string text = shown(place + ": " + error) + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        if (done.outcome == qvPsql::StatementDone::FailedAndStopped && done.depth == 0)
            stopped_by_ = place + ": " + error.substr(0, error.find('\n'));
    }

  private:
    std::string stopped_by_;
};

}  // namespace

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    qvI18N::activate_locale();
    qvLog2::set_string_encoding();
    auto& log = qvLog2::get_logger("qv.bootstrapper");

    const auto arguments = qvCommandLine::parse_or_exit(kProgram, argc, argv);
    const std::string dsn = arguments.value("dsn").value_or("");  // empty: libpq's defaults
    const std::vector<std::string>& scripts = arguments.operands();
    if (scripts.empty()) qvCommandLine::usage_error(kProgram, "no script given");

    bootstrap_qv_db_system::handle_stop_signals(on_stop);
    qvPG2::ConnectionPtr conn;
    try {
        // no statement waits for the WAL flush: one commit that does comes
        // before a script is told a success, and before the run ends
        conn = qvPG2::get_connection({.dsn = dsn,
                                      .readonly = false,
                                      .verbose = true,
                                      .pooled = false,
                                      .settings = {{"synchronous_commit", "off"}}});
    } catch (const std::exception& e) {
        log.exception("cannot connect");
        return fail(shown(_("cannot connect: ") + one_line(qvExceptions::text_of(e))));
    }

    progress::enable(true);
    std::string current;
    std::optional<std::string> failure;  // told once the live line is gone
    try {
        qvPsql::Psql psql(*conn);
        Scripts live(psql, scripts.size());
        for (const auto& script : scripts) {
            current = script;
            if (qvPsql::stop_requested()) break;
            if (live.run(script) != 0) {
                log.error("failed to import [%s]", script);
                failure = _("script failed: ") +
                          (live.stopped_by().empty() ? script : one_line(live.stopped_by()));
                break;
            }
            qvPG2::commit_durably(*conn);
            log.info("successfully imported [%s]", script);
        }
    } catch (const std::exception& e) {
        log.exception("script [%s] ended with an error", current);
        failure =
            _("script ended with an error: ") + current + ": " + one_line(qvExceptions::text_of(e));
    }
    progress::stop();
    // what ran before a failure stays as durable as the statements' own commits made it
    if (failure && !conn->closed()) {
        try {
            qvPG2::commit_durably(*conn);
        } catch (const std::exception&) {
            log.exception("cannot flush the commits of the run");
        }
    }
    if (const int signo = g_signal) {
        // told instead of what the cancel made of the statement
        const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        log.error("run interrupted by signal [%s]", name);
        const char* what = g_cancelled ? "the running statement was cancelled"
                                       : "no statement was running on the server";
        log.info(what);
        failure = qvLog2::format(_("interrupted (%s): %s, nothing more was sent"), {name, what});
    }
    const int status = failure ? fail(shown(*failure)) : 0;
    if (!conn->closed()) conn->close();
    return status != 0 || !qvLog2::write_failed() ? status : 1;
}
