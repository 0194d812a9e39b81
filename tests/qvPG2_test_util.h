// Shared helpers of the qvPG2 tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pg_cluster.h"
#include "qvPG2.h"
#include "statement_trace.h"

namespace qvpgtest {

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
