// Shared helpers of the qvPG2 tests.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pg_cluster.h"
#include "qvPG2.h"

namespace qvpgtest {

// Counts the statements a connection sends to the server, from libpq's
// protocol trace: one "Query" message per round trip.
class QueryCounter {
  public:
    explicit QueryCounter(qvPG2::Connection& conn) : pg_(conn.raw()), file_(std::tmpfile()) {
        PQtrace(pg_, file_);
        PQsetTraceFlags(pg_, PQTRACE_SUPPRESS_TIMESTAMPS);
    }
    ~QueryCounter() {
        stop();
        std::fclose(file_);
    }
    QueryCounter(const QueryCounter&) = delete;
    QueryCounter& operator=(const QueryCounter&) = delete;

    // the texts of the Query messages sent so far
    std::vector<std::string> sent() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        char line[8192];
        while (std::fgets(line, sizeof line, file_)) {
            std::string s(line);
            if (s.rfind("F\t", 0) == 0 && s.find("\tQuery\t") != std::string::npos)
                out.push_back(s.substr(s.find("\tQuery\t") + 7));
        }
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    std::size_t count() { return sent().size(); }
    void stop() {
        if (pg_) PQuntrace(pg_);
        pg_ = nullptr;
    }

  private:
    PGconn* pg_;
    FILE* file_;
};

inline qvPG2::ConnectionPtr connect_rw(const std::string& db = "postgres") {
    return qvPG2::get_connection(
        {.dsn = qvtest::cluster().conninfo(db), .readonly = false, .pooled = false});
}

// the single value of a one-row, one-column query on a fresh cursor
inline qvPG2::Value scalar(qvPG2::Connection& conn, const std::string& sql,
                           const qvPG2::Args& args = {}) {
    auto cur = conn.cursor();
    cur.execute(sql, args);
    auto row = cur.fetchone();
    if (!row) throw std::runtime_error("no row from: " + sql);
    return (*row)[0];
}

// The messages that the layer's logger qv.db wrote at one level ("ERROR",
// "DEBUG", ...) since the capture began.
inline std::vector<std::string> db_messages(const qvtest::LogCapture& cap, std::string level) {
    level.resize(8, ' ');
    const std::string marker = "  " + level + "  qv.db (";
    std::vector<std::string> out;
    for (const auto& line : cap.lines())
        if (line.find(marker) != std::string::npos) out.push_back(qvtest::message_of(line));
    return out;
}

}  // namespace qvpgtest
