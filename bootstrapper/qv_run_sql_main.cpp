// qv_run_sql: runs SQL scripts through the bootstrapper's script runner, for
// script authors who want to see a script behave exactly as it will there.
//
//   qv_run_sql [--dsn=CONNINFO] [--log-file=FILE] SCRIPT...
//
// The scripts run one after another through one runner on one read-write
// connection; the first one that fails ends the run. Without --dsn libpq's
// environment defaults (PGHOST, PGPORT, PGUSER, PGDATABASE) apply.
#include <libpq-fe.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace {

const char* const usage = "usage: qv_run_sql [--dsn=CONNINFO] [--log-file=FILE] SCRIPT...";

// One line on the console and the pointer to the log; status 1.
int fail(const std::string& reason) {
    std::fprintf(stderr, "qv_run_sql: %s (log file <%s>)\n", reason.c_str(),
                 qvLog2::logfile_name().c_str());
    return 1;
}

// a server or libpq message on one line
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The log masks the password of the connection string wherever it turns up.
void register_password(const std::string& dsn) {
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), nullptr);
    if (!options) return;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val && *o->val)
            qvLog2::register_secret(o->val);
    PQconninfoFree(options);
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
            register_password(dsn);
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

    int status = 0;
    std::string current;
    try {
        qvPsql::Psql psql(*conn);
        for (const auto& script : scripts) {
            current = script;
            if (psql.run(script) != 0) {
                log.error("failed to import [%s]", script);
                status = fail(_("script failed: ") + script);
                break;
            }
            log.info("successfully imported [%s]", script);
        }
    } catch (const std::exception& e) {
        log.exception("script [%s] ended with an error", current);
        status = fail(_("script ended with an error: ") + current + ": " +
                      one_line(qvExceptions::text_of(e)));
    }
    if (!conn->closed()) conn->close();
    return status;
}
