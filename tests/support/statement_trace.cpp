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
    char buf[65536];
    std::string line;
    while (std::fgets(buf, sizeof buf, file_)) {
        line += buf;
        if (line.back() != '\n') continue;  // a long statement spans several reads
        // F <length> Query "<text>"
        if (line.starts_with("F\t")) {
            const auto at = line.find("\tQuery\t");
            if (at != std::string::npos) {
                std::string text = line.substr(at + 7);
                text.pop_back();  // the line end
                if (text.ends_with('"')) text.pop_back();
                if (text.starts_with(" \"")) text.erase(0, 2);
                out.push_back(text);
            }
        }
        line.clear();
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
}

}  // namespace qvtest
