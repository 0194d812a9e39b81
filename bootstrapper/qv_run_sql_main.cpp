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
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap_progress.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace {

namespace progress = bootstrap_qv_db_system::progress;

const char* const usage =
    "usage: qv_run_sql [--dsn=CONNINFO] [--log-file=FILE] SCRIPT...\n"
    "  What --dsn leaves out, all of it without --dsn, comes from libpq's environment\n"
    "  (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSWORD) and password file (PGPASSFILE,\n"
    "  else ~/.pgpass). Every account can read a command line: keep the password in\n"
    "  the password file, not in --dsn.";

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

}  // namespace

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    qvI18N::activate_locale();
    qvLog2::set_string_encoding();
    auto& log = qvLog2::get_logger("qv.bootstrapper");

    std::string dsn;  // empty: libpq's environment defaults
    std::vector<std::string> scripts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--dsn=")) {
            dsn = arg.substr(6);
        } else if (arg.starts_with("--log-file=")) {
            // taken by the log set-up
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s\n", usage);
            return 0;
        } else if (arg.starts_with("-") && arg != "-") {
            std::fprintf(stderr, "qv_run_sql: unknown option [%s]\n%s\n", arg.c_str(), usage);
            return 1;
        } else {
            scripts.push_back(arg);
        }
    }
    if (scripts.empty()) {
        std::fprintf(stderr, "qv_run_sql: no script given\n%s\n", usage);
        return 1;
    }

    qvPG2::ConnectionPtr conn;
    try {
        conn = qvPG2::get_connection(
            {.dsn = dsn, .readonly = false, .verbose = true, .pooled = false});
    } catch (const std::exception& e) {
        log.exception("cannot connect");
        return fail(_("cannot connect: ") + one_line(qvExceptions::text_of(e)));
    }

    progress::enable(true);
    std::string current;
    std::optional<std::string> failure;  // told once the live line is gone
    try {
        qvPsql::Psql psql(*conn);
        progress::ScriptLine live(psql, scripts.size());
        for (const auto& script : scripts) {
            current = script;
            if (live.run(script) != 0) {
                log.error("failed to import [%s]", script);
                failure = _("script failed: ") + script;
                break;
            }
            log.info("successfully imported [%s]", script);
        }
    } catch (const std::exception& e) {
        log.exception("script [%s] ended with an error", current);
        failure =
            _("script ended with an error: ") + current + ": " + one_line(qvExceptions::text_of(e));
    }
    progress::stop();
    const int status = failure ? fail(*failure) : 0;
    if (!conn->closed()) conn->close();
    return status != 0 || !qvLog2::write_failed() ? status : 1;
}
