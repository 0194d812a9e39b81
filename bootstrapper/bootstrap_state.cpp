#include "bootstrap_state.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "bootstrap_install.h"
#include "bootstrap_progress.h"
#include "bootstrap_report.h"
#include "bootstrap_signals.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

std::atomic<bool> g_prompt_open{false};  // a question waits at the end of its line

// A console that cannot take the text (a reader that went away) is the
// console's problem: the run goes on, and the log says so once.
void write_text(const std::string& raw, bool prompt = false) {
    static std::atomic<bool> failed_before{false};
    // server messages and names from files may carry terminal control sequences
    const std::string text = qvLog2::printable(raw);
    const progress::ConsoleWrite live_line_off(prompt);
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return;
    const int error = errno;
    std::clearerr(stdout);
    if (failed_before.exchange(true)) return;
    log().warning("cannot write to the console, going on without it: %s",
                  std::strerror(error ? error : EIO));
}

void write_line(const std::string& text) {
    g_prompt_open = false;
    write_text(text + "\n");
}

void print_exit_block(const std::optional<std::string>& text, report::Outcome outcome) {
    progress::stop();
    if (auto problem = report::finish(outcome, 1, text)) write_line(*problem);
    if (text) write_line(*text);
    write_line("");
    write_line(_("Please check the log file for details:"));
    write_line("");
    write_line("  " + qvLog2::logfile_name());
    write_line("");
    if (text) log().error(*text);
    log().info("shutdown");
    // not fflush(nullptr): it would wait for a prompt that holds standard input
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

RunState& run_state() {
    static RunState* state = new RunState();
    return *state;
}

std::optional<qvCfg2::Value> cfg_get(const std::string& group, const std::string& option) {
    return run_state()._cfg.get(group, option, {{"file", qvCfg2::Policy::Return}});
}

std::optional<std::string> cfg_get_text(const std::string& group, const std::string& option) {
    return qvCfg2::as_text(cfg_get(group, option));
}

std::optional<std::vector<std::string>> cfg_get_list(const std::string& group,
                                                     const std::string& option) {
    auto value = cfg_get(group, option);
    if (auto list = qvCfg2::as_list(value)) return list;
    if (auto text = qvCfg2::as_text(value)) return std::vector<std::string>{*text};
    return std::nullopt;
}

std::optional<long long> parse_integer(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    std::string digits = text.substr(begin, end - begin + 1);
    size_t pos = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (pos == digits.size()) return std::nullopt;
    for (size_t i = pos; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    errno = 0;
    long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<long long> cfg_get_int(const std::string& group, const std::string& option) {
    auto value = cfg_get(group, option);
    if (!value) return std::nullopt;
    auto text = qvCfg2::as_text(value);
    std::optional<long long> number = text ? parse_integer(*text) : std::nullopt;
    if (!number)
        throw std::invalid_argument("invalid literal for int() in [" + group + "] " + option +
                                    ": " + qvCfg2::to_text(value));
    return number;
}

void print_msg(const std::string& text) {
    hold_if_interrupted();
    if (run_state().quiet) return;
    write_line(text);
}

void print_always(const std::string& text) {
    hold_if_interrupted();
    write_line(text);
}

void exit_with_msg(const std::optional<std::string>& text) {
    hold_if_interrupted();
    // an empty private directory goes; one holding the DDL of a failed import stays
    remove_temp_ddl_directory(/*with_content=*/false);
    print_exit_block(text, report::Outcome::failed);
    std::exit(1);
}

void print_prompt(const std::string& text) {
    hold_if_interrupted();
    // marked before the text shows: an interruption answered at once still
    // starts its message on a line of its own
    g_prompt_open = true;
    write_text(text, /*prompt=*/true);
}

void exit_interrupted(const std::string& text) {
    if (g_prompt_open) write_line("");  // the message starts on a line of its own
    print_exit_block(text, report::Outcome::interrupted);
    // the main thread still runs: no exit handlers, the process just ends
    ::_exit(1);
}

int end_of_run(int status) {
    progress::stop();
    const auto outcome = status == 0 ? report::Outcome::succeeded : report::Outcome::failed;
    std::optional<std::string> message;
    if (status != 0) message = "records could not be written to the log file";
    auto problem = report::finish(outcome, status, message);
    if (!problem) return status;
    print_always(*problem);
    return 1;
}

std::string describe_connection(const qvPG2::Connection& conn) {
    pg_conn* raw = conn.raw();
    if (conn.closed() != 0 || raw == nullptr)
        return "<connection [" + conn.dsn_logged + "], closed: " + std::to_string(conn.closed()) +
               ">";
    auto field = [](const char* value) { return std::string(value ? value : ""); };
    std::string host = field(PQhost(raw));
    return "<connection to database [" + field(PQdb(raw)) + "] on host [" +
           (host.empty() ? "localhost" : host) + "] port [" + field(PQport(raw)) + "] as user [" +
           field(PQuser(raw)) + "], closed: 0>";
}

void handle_unexpected_error() {
    hold_if_interrupted();
    for (const auto& conn : run_state().conn_ref_count) {
        if (!conn || conn->closed() != 0) continue;
        print_always("closing open connection from: " + conn->cookie);
        print_always(describe_connection(*conn));
        try {
            conn->close();
        } catch (const std::exception&) {
            log().exception("cannot close connection [%s]", conn->cookie);
        }
    }
    log_failure("unhandled exception caught");
    qvLog2::remember_unhandled(std::current_exception());
    exit_with_msg(_("Bootstrapping failed: unhandled exception occurred"));
}

}  // namespace bootstrap_qv_db_system
