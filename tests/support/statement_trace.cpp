#include "statement_trace.h"

#include <libpq-fe.h>

#include <stdexcept>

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
    bool in_query = false;  // the trace writes a text as it is: line ends continue it
    char buf[65536];
    std::string line;
    while (std::fgets(buf, sizeof buf, file_)) {
        line += buf;
        if (!line.ends_with('\n') && !std::feof(file_)) continue;  // a long line spans reads
        // a message: F|B <length> <type> ...; a query's: F <length> Query "<text>"
        if (line.starts_with("F\t") || line.starts_with("B\t")) {
            const auto at = line.find("\tQuery\t");
            in_query = line.starts_with("F\t") && at != std::string::npos;
            if (in_query) out.push_back(line.substr(at + 7));
        } else if (in_query) {
            out.back() += line;
        }
        line.clear();
    }
    std::fseek(file_, 0, SEEK_END);
    for (auto& text : out) {
        if (text.ends_with('\n')) text.pop_back();
        if (text.ends_with('"')) text.pop_back();
        if (text.starts_with(" \"")) text.erase(0, 2);
    }
    return out;
}

}  // namespace qvtest
