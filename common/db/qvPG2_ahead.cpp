// Statements sent ahead: the steps of a session's preparation in one round trip.
#include <algorithm>
#include <stdexcept>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
const char* end_command(AheadStep::Kind kind) {
    return kind == AheadStep::Commit ? "COMMIT" : "ROLLBACK";
}

std::size_t lines_in(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}
}  // namespace

void send_ahead(Connection& conn, const std::vector<AheadStep>& steps) {
    PGconn* pg = conn.raw();
    auto& ahead = Connection::Access::ahead(conn);
    if (!ahead.empty() || conn.closed() || !pg) return;
    const PGTransactionStatusType before = PQtransactionStatus(pg);
    bool& tx_mine = Connection::Access::tx_mine(conn);
    // In autocommit the server would make one transaction of the message,
    // and in a transaction block that a statement opened the connection's
    // commit sends nothing: there the steps go one by one, as without this.
    if (!(before == PQTRANS_IDLE || (before == PQTRANS_INTRANS && tx_mine)) ||
        conn.isolation_level() == isolation_level_autocommit)
        return;
    bool open = before == PQTRANS_INTRANS;
    bool began = false;
    int level = conn.isolation_level();

    // what comes back, in order: a BEGIN's result (no step) or a step's
    std::vector<std::unique_ptr<SentAhead>> expected;
    std::string message;
    for (const AheadStep& step : steps) {
        if (step.kind == AheadStep::Level) {
            // autocommit, or a transaction it would roll back: told step by step
            if (open || step.level == isolation_level_autocommit) break;
            level = step.level;
            continue;
        }
        auto sent = std::make_unique<SentAhead>();
        sent->kind = step.kind;
        if (step.kind == AheadStep::Statement) {
            std::vector<const std::string*> binary;
            std::string wire = render_wire(conn, step.statement, step.args, &binary);
            if (!binary.empty() || wire.find('\0') != std::string::npos ||
                wire.find_first_not_of(" \t\r\n;") == std::string::npos)
                throw std::logic_error("statement cannot be sent ahead: " + step.statement);
            if (!open) {
                message += begin_statement(level);
                expected.push_back(nullptr);
                open = began = true;
            }
            sent->lines_before = static_cast<int>(lines_in(message));
            message += wire;
            message += ";\n";
            sent->wire = std::move(wire);
        } else {
            if (!open) continue;  // commit and rollback send nothing then
            message += end_command(step.kind);
            message += ";\n";
            open = false;
        }
        sent->tx_mine = open;
        expected.push_back(std::move(sent));
    }
    if (expected.empty()) return;

    std::vector<ResultPtr> results;
    {
        RunningStatement running(pg);
        if (PQsendQuery(pg, message.c_str()) != 1) raise_from_result(conn, nullptr, message);
        while (PGresult* r = PQgetResult(pg)) results.emplace_back(r);
    }
    const PGTransactionStatusType after = PQtransactionStatus(pg);
    // whatever the steps taken make of it: the server's state after the message
    tx_mine = after != PQTRANS_IDLE && after != PQTRANS_UNKNOWN && (tx_mine || began);
    if (PQstatus(pg) == CONNECTION_BAD) raise_from_result(conn, nullptr, message);
    // a failure ends the message on the server: what follows it never ran
    for (std::size_t i = 0; i < expected.size() && i < results.size(); ++i) {
        const ExecStatusType status = PQresultStatus(results[i].get());
        const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        if (!expected[i]) {
            if (ok) continue;
            break;  // a failed BEGIN: its statement goes again when taken
        }
        expected[i]->result = std::move(results[i]);
        ahead.push_back(std::move(expected[i]));
        if (!ok) break;
    }
}

std::optional<SentAhead> Connection::Access::take_ahead(Connection& c, AheadStep::Kind kind,
                                                        std::string_view wire) {
    if (c.ahead_.empty()) return std::nullopt;
    SentAhead& next = *c.ahead_.front();
    if (next.kind != kind || (kind == AheadStep::Statement && next.wire != wire)) {
        c.ahead_.clear();
        return std::nullopt;
    }
    SentAhead taken = std::move(next);
    c.ahead_.erase(c.ahead_.begin());
    c.tx_mine_ = taken.tx_mine;
    return taken;
}

}  // namespace qvPG2
