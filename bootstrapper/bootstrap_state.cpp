#include "bootstrap_state.h"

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
#include "qvText.h"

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

// The text of the error that reached the handler for unexpected errors.
std::optional<std::string> g_unexpected_error;

void write_error_line(const std::string& text) {
    const progress::ConsoleWrite live_line_off;
    std::fflush(stdout);  // what stands before it on a shared terminal comes first
    const std::string line = text + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stderr) == line.size()) std::fflush(stderr);
    std::clearerr(stderr);
}

void print_exit_block(const std::optional<std::string>& text, report::Outcome outcome) {
    progress::stop();
    if (auto problem = report::finish(outcome, 1, text)) write_line(*problem);
    if (text) write_line(*text);
    if (outcome == report::Outcome::failed)
        if (auto cause = cause_line()) {
            log().info("%s", *cause);
            write_error_line(*cause);
        }
    write_line("");
    write_line(_("Please check the log file for details:"));
    write_line("");
    write_line("  " + qvLog2::logfile_name());
    write_line("");
    if (qvLog2::write_failed())
        write_line(_("The log file is incomplete: records could not be written to it."));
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

std::optional<qvCfg2::OptionValue> cfg_get(const std::string& group, const std::string& option) {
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

std::optional<long long> number_in(const std::string& text, long long lowest, long long highest) {
    const auto value = qvText::parse_integer(text);
    if (!value || *value < lowest || *value > highest) return std::nullopt;
    return value;
}

std::string invalid_installation_value(const std::string& option, const std::string& value) {
    return qvLog2::format(_("Invalid value [%s] of option [%s] in [installation]."),
                          {value, option});
}

std::optional<long long> cfg_get_int(const std::string& group, const std::string& option) {
    auto value = cfg_get(group, option);
    if (!value) return std::nullopt;
    auto text = qvCfg2::as_text(value);
    std::optional<long long> number = text ? qvText::parse_integer(*text) : std::nullopt;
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

void print_warning(const std::string& text) {
    hold_if_interrupted();
    write_error_line(text);
}

std::optional<std::string> cause_line() {
    const RunState& st = run_state();
    std::optional<std::string> cause = report::failure_cause();
    // a configuration file's problem names the account itself: the first file is read before the
    // switch
    const bool from_configuration = !cause && st._config_cause;
    if (!cause) cause = st._config_cause;
    if (!cause) cause = g_unexpected_error;
    if (!cause) return std::nullopt;
    // one line, whatever the server's message spans
    for (char& c : *cause)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (cause->find("  ") != std::string::npos) cause->replace(cause->find("  "), 2, " ");
    while (!cause->empty() && cause->back() == ' ') cause->pop_back();
    // files and peer logins are judged as that account, not as the one who started the run
    if (st._switched_to && !from_configuration && cause->find("(running as [") == std::string::npos)
        *cause += " (running as [" + *st._switched_to + "])";
    return "cause: " + *cause;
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
    const std::optional<qvPG2::SessionTarget> target = conn.target();
    if (!target)
        return "<connection [" + conn.dsn_logged + "], closed: " + std::to_string(conn.closed()) +
               ">";
    return "<connection to database [" + target->database + "] on host [" +
           (target->host.empty() ? "localhost" : target->host) + "] port [" + target->port +
           "] as user [" + target->user + "], closed: 0>";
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
    try {
        throw;
    } catch (const std::exception& e) {
        g_unexpected_error = qvLog2::mask_password_values(report::error_text(e));
    } catch (...) {
        g_unexpected_error = "an error of unknown kind";
    }
    qvLog2::remember_unhandled(std::current_exception());
    exit_with_msg(_("Bootstrapping failed: unhandled exception occurred"));
}

}  // namespace bootstrap_qv_db_system
