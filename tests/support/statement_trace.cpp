#include "statement_trace.h"

#include <libpq-fe.h>

#include <stdexcept>
#include <string_view>

namespace qvtest {

StatementTrace::StatementTrace(qvPG2::Connection& conn) : conn_(conn), file_(std::tmpfile()) {
    if (!file_ || !conn_.raw()) throw std::runtime_error("cannot trace the connection");
    PQtrace(conn_.raw(), file_);
    PQsetTraceFlags(conn_.raw(), PQTRACE_SUPPRESS_TIMESTAMPS);
}

StatementTrace::~StatementTrace() {
    stop();
    std::fclose(file_);
}

void StatementTrace::stop() {
    // a closed connection has taken its trace with it
    if (tracing_ && conn_.raw()) PQuntrace(conn_.raw());
    tracing_ = false;
}

std::vector<std::string> StatementTrace::statements() const {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    std::vector<bool> parsed;  // sent as Parse (a pipeline's), not as Query
    bool in_query = false;     // the trace writes a text as it is: line ends continue it
    char buf[65536];
    std::string line;
    while (std::fgets(buf, sizeof buf, file_)) {
        line += buf;
        if (!line.ends_with('\n') && !std::feof(file_)) continue;  // a long line spans reads
        // a message: F|B <length> <type> ...; a query's: F <length> Query "<text>"
        if (line.starts_with("F\t") || line.starts_with("B\t")) {
            const auto at = line.find("\tQuery\t");
            const auto parse = line.find("\tParse\t \"\" ");
            in_query =
                line.starts_with("F\t") && (at != std::string::npos || parse != std::string::npos);
            if (in_query) {
                parsed.push_back(at == std::string::npos);
                out.push_back(at == std::string::npos ? line.substr(parse + 10)
                                                      : line.substr(at + 7));
            }
        } else if (in_query) {
            out.back() += line;
        }
        line.clear();
    }
    std::fseek(file_, 0, SEEK_END);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::string& text = out[i];
        if (text.ends_with('\n')) text.pop_back();
        // a Parse's text is followed by its count of parameter types
        if (parsed[i] && text.ends_with(" 0")) text.resize(text.size() - 2);
        if (text.ends_with('"')) text.pop_back();
        if (text.starts_with(" \"")) text.erase(0, 2);
    }
    return out;
}

std::size_t StatementTrace::round_trips() const {
    std::fflush(file_);
    std::rewind(file_);
    std::size_t n = 0;
    bool answered = true;  // the server spoke since the client last did
    char buf[65536];
    while (std::fgets(buf, sizeof buf, file_)) {
        const std::string_view line(buf);
        if (line.starts_with("F\t")) {
            if (answered) ++n;
            answered = false;
        } else if (line.starts_with("B\t")) {
            answered = true;
        }
    }
    std::fseek(file_, 0, SEEK_END);
    return n;
}

}  // namespace qvtest
