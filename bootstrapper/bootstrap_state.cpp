#include "bootstrap_state.h"

#include <libpq-fe.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

void write_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
    if (run_state().quiet) return;
    write_line(text);
}

void print_always(const std::string& text) { write_line(text); }

void exit_with_msg(const std::optional<std::string>& text) {
    if (text) print_always(*text);
    print_always("");
    print_always(_("Please check the log file for details:"));
    print_always("");
    print_always("  " + qvLog2::logfile_name());
    print_always("");
    if (text) log().error(*text);
    log().info("shutdown");
    std::fflush(nullptr);
    std::exit(1);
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
