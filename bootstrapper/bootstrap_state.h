// The bootstrap driver's run state, its configuration access, console output
// and the one exit path of a failed run.
#pragma once

#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvCfg2.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system {

class user;
class db_server;
class database;
class BootstrapLocks;

// A standby server that a [server ALIAS] group lists under "standby servers".
struct StandbyServer {
    std::string alias;
    std::string host;  // "localhost" or empty: the local socket at port
    std::string port;
    std::string template_db;  // where the checks connect
    std::shared_ptr<user> superuser;
    // how the server's pg_stat_replication names it, once checked
    std::string application_name = {};
};

// The standbys of one server, as the checks before changes found them.
struct StandbySet {
    std::vector<StandbyServer> listed;
    long long wait_seconds = 60;    // 0: do not wait
    bool others_streaming = false;  // standbys not listed streamed from it
};

// Shared by every step of the driver; lives for the whole run and carries
// over from one configuration file to the next.
struct RunState {
    qvCfg2::qvCfgData _cfg;                    // sources "cli" and "file"
    std::time_t started = std::time(nullptr);  // when the run began
    bool quiet = false;
    bool _interactive = false;
    bool _keep_temp_files = false;
    // the run's private directory for temporary DDL files, once made
    std::optional<std::string> _temp_dir;
    bool _temp_dir_shown = false;  // named on the console as kept
    // never cleared: each server alias is bootstrapped once per run
    std::map<std::string, std::shared_ptr<db_server>> _bootstrapped_servers;
    // at most one entry: the database bootstrapped last
    std::map<std::string, std::shared_ptr<database>> _bootstrapped_dbs;
    std::shared_ptr<user> _dbowner;
    // connect caches: (host, port) and per role the password of its last success
    std::optional<std::pair<std::string, std::string>> cached_host;
    std::map<std::string, std::string> cached_passwd;
    // the ledger: every connection opened by connect(), in order, closed ones too
    std::vector<qvPG2::ConnectionPtr> conn_ref_count;
    // the account the run switched to from root, when it did
    std::optional<std::string> _switched_to;
    // --check: only the checks before changes run, with the plan
    bool _check_only = false;
    bool _checks_failed = false;
    // targets that an earlier configuration file of a --check would build
    std::set<std::string> _planned_targets;
    // per server alias the locks that serialise bootstraps on it
    std::map<std::string, std::shared_ptr<BootstrapLocks>> _server_locks;
    // targets that carry the unfinished mark until the final checks pass
    std::vector<std::pair<std::shared_ptr<db_server>, std::string>> _marked_targets;
    // per server alias its standbys, for the wait after the run's last change
    std::map<std::string, StandbySet> _standbys;
    // passwords typed at the prompt, by user group: each is asked for once
    std::map<std::string, std::string> _typed_passwords;
    // why a configuration file could not be used, for the console's cause
    // line; it names the account it was read as when that was not the invoking one
    std::optional<std::string> _config_cause;
};

// The one run state of the process. Never destroyed, so that connections are
// not closed behind the back of the exit path.
RunState& run_state();

// Reads one option from the configuration file being processed (source "file").
std::optional<qvCfg2::OptionValue> cfg_get(const std::string& group, const std::string& option);
// The option as a text; absent when missing or not a plain text.
std::optional<std::string> cfg_get_text(const std::string& group, const std::string& option);
// The option as a list; a plain text counts as a list of that one item.
std::optional<std::vector<std::string>> cfg_get_list(const std::string& group,
                                                     const std::string& option);
// The option as an integer ("0" is no, any other integer yes); absent when
// missing. A value that is not an integer throws std::invalid_argument.
std::optional<long long> cfg_get_int(const std::string& group, const std::string& option);
// The integer of text when it lies from lowest to highest; absent otherwise.
std::optional<long long> number_in(const std::string& text, long long lowest, long long highest);
// The console message for a value of an [installation] option that does not fit.
std::string invalid_installation_value(const std::string& option, const std::string& value);

// A progress line on standard output, unless quiet. A console that cannot
// take it is logged once and otherwise ignored; after an interrupt nothing
// more is printed.
void print_msg(const std::string& text);
// A line on standard output whatever quiet says.
void print_always(const std::string& text);
// A question on standard output without line end, whatever quiet says.
void print_prompt(const std::string& text);
// A warning line on standard error, whatever quiet says.
void print_warning(const std::string& text);

// The line that follows a failed run's message on standard error: where and
// why it failed, from the innermost failed step of the report, else the
// configuration's problem, else the unexpected error; with the account the
// run works as when it switched to one. Absent when nothing is known.
std::optional<std::string> cause_line();

// Prints the text and the log file block, logs, and ends the process with
// status 1. Open connections are left as they are.
[[noreturn]] void exit_with_msg(const std::optional<std::string>& text = std::nullopt);
// The same block and log lines for a run that SIGINT or SIGTERM ended, from
// the interrupt's own thread: status 1 without the exit handlers.
[[noreturn]] void exit_interrupted(const std::string& text);

// The end of a run that was not ended by exit_with_msg or an interrupt:
// writes the run report; answers the exit status, 1 when the report could not
// be written (the console says so).
int end_of_run(int status);

// One line with a connection's parameters and whether it is closed; never the password.
std::string describe_connection(const qvPG2::Connection& conn);

// ---- the driver's failure path ---------------------------------------------
// A step that fails logs what failed with the error and the stack, and
// reports false; the caller words the message. The records name the caller's
// file, function and line (message.where), not these helpers.

// Inside a catch block: logs message at error level with the error being
// handled, then the stack.
template <class... A>
void log_failure(qvLog2::Fmt message, const A&... args) {
    qvLog2::get_logger("qv.bootstrapper").exception(message, args...);
    qvLog2::log_stack_trace(std::nullopt, message.where);
}

// Runs step; when it throws, logs the failure as log_failure does and
// answers false.
template <class Step, class... A>
bool run_step(Step&& step, qvLog2::Fmt message, const A&... args) {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const std::exception&) {
        log_failure(message, args...);
        return false;
    }
}

// An error record that a failed step logs before its own, such as the
// statement that failed.
struct FirstLine {
    std::string text;
};

template <class Step, class... A>
bool run_step(Step&& step, const FirstLine& first, qvLog2::Fmt message, const A&... args) {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const std::exception&) {
        qvLog2::get_logger("qv.bootstrapper").error(qvLog2::Fmt(first.text, message.where));
        log_failure(message, args...);
        return false;
    }
}

// The handler for errors that nobody caught: closes what is still open, logs
// the error with its stack and ends the run. Call it inside a catch block.
[[noreturn]] void handle_unexpected_error();

}  // namespace bootstrap_qv_db_system
