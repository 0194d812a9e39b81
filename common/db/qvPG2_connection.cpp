// The connection object: implicit transactions, isolation levels, encoding.
#include <poll.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// Keeps the server's notices on the connection passed as the callback argument: the text is
// decoded with the connection's charset and trailing newlines are stripped. Only the last 50 are
// kept, so the oldest is dropped once the list is full.
void receive_notice(void* arg, const PGresult* result) {
    auto* conn = static_cast<Connection*>(arg);
    std::string text =
        decode_replacing(PQresultErrorMessage(result), Connection::Access::charset(*conn));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    db_log().debug("PG notice: %s", text);
    if (conn->notices.size() >= 50) conn->notices.erase(conn->notices.begin());
    conn->notices.push_back(std::move(text));
}
}  // namespace

ConnectionPtr Connection::Access::adopt(PGconn* pg) {
    ConnectionPtr conn;
    try {
        // If allocating the Connection throws, the handle is finished here so it is not leaked;
        // adopt owns `pg` from the moment it is called.
        conn.reset(new Connection());
    } catch (...) {
        PQfinish(pg);
        throw;
    }
    conn->conn_ = pg;
    // The receiver gets the raw Connection pointer, so notices land in this object's `notices`
    // list.
    PQsetNoticeReceiver(pg, receive_notice, conn.get());
    // An encoding with no known charset leaves `charset_` empty.
    conn->charset_ = charset_of_encoding(conn->client_encoding()).value_or("");
    return conn;
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

// The name argument is ignored. Any nonzero `closed_` counts as closed, whether closed by the
// caller (1) or lost (2).
void Connection::check_open(std::string_view) const {
    if (closed_ || !conn_) throw InterfaceError("connection already closed");
}

Cursor Connection::cursor() {
    check_open("cursor");
    return Cursor(shared_from_this());
}

void Connection::end_transaction(const char* command) {
    const auto kind =
        std::string_view(command) == "COMMIT" ? AheadStep::Commit : AheadStep::Rollback;
    // If the first step already sent ahead is this same COMMIT or ROLLBACK, its result is taken
    // and checked instead of sending the command again. A missing result is treated as a fatal
    // error.
    if (!ahead_.empty() && ahead_.front()->kind == kind) {
        auto ahead = Access::take_ahead(*this, kind);
        const ExecStatusType status =
            ahead->result ? PQresultStatus(ahead->result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK) raise_from_result(*this, ahead->result.get(), command);
        return;
    }
    // Only a transaction this object opened is ended; otherwise commit and rollback do nothing.
    if (!tx_mine_) return;
    ahead_.clear();  // sent now: nothing sent ahead is this end's
    // The server may already be idle, for example after a statement ended the transaction. Then
    // only the flag is cleared, with no round trip.
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        tx_mine_ = false;
        return;
    }
    ResultPtr res;
    {
        RunningStatement running(conn_);
        res.reset(PQexec(conn_, command));
    }
    // The flag is cleared before any error is raised, so a failed COMMIT does not leave the
    // connection believing it still owns a transaction.
    tx_mine_ = false;
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
        raise_from_result(*this, res.get(), command);
}

void Connection::commit() {
    check_open("commit");
    end_transaction("COMMIT");
}

void Connection::rollback() {
    check_open("rollback");
    end_transaction("ROLLBACK");
}

void Connection::close() {
    // Pooled connections refuse close(); original_close() still works on them.
    if (pooled_) throw TypeError("close() called on read-only connection");
    original_close();
}

void Connection::original_close() {
    ahead_.clear();
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    // A value of 1 marks a deliberate close. session_lost() reports false for it, unlike 2, which
    // means the session was lost.
    closed_ = 1;
    tx_mine_ = false;
}

void Connection::set_isolation_level(int level) {
    check_open("set_isolation_level");
    // Levels run from autocommit to serializable; for example, 4 or -1 throws.
    if (level < isolation_level_autocommit || level > isolation_level_serializable)
        throw std::invalid_argument("isolation level must be between 0 and 3, not " +
                                    std::to_string(level));
    // Setting the current level again does not roll anything back.
    if (level == isolation_level_) return;
    // only a transaction of our own is ended; a BEGIN of a statement stays
    end_transaction("ROLLBACK");
    isolation_level_ = level;
}

std::string Connection::client_encoding() const {
    if (!conn_) return {};
    return pg_encoding_to_char(PQclientEncoding(conn_));
}

void Connection::set_client_encoding(const std::string& encoding) {
    check_open("set_client_encoding");
    end_transaction("ROLLBACK");
    // a session that started with it has nothing to send
    if (PQclientEncoding(conn_) != pg_char_to_encoding(encoding.c_str()) &&
        PQsetClientEncoding(conn_, encoding.c_str()) != 0) {
        std::string why = decode_replacing(PQerrorMessage(conn_), charset_);
        db_log().error("client library refused encoding [%s]: %s", encoding, why);
        // A broken connection is marked lost (2), so session_lost() returns true from then on.
        if (PQstatus(conn_) == CONNECTION_BAD) {
            closed_ = 2;
            throw OperationalError(why);
        }
        throw OperationalError("can't set encoding to " + encoding);
    }
    // The charset is read back from the session rather than taken from the argument.
    std::string now = client_encoding();
    auto charset = charset_of_encoding(now);
    if (!charset)
        db_log().warning("no character set known for client encoding [%s], passing bytes unchanged",
                         now);
    charset_ = charset.value_or("");
}

bool Connection::session_lost() {
    if (closed_ == 2) return true;
    if (closed_ != 0 || !conn_) return false;
    // poll with a timeout of 0 only checks readiness and never blocks.
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (socket.fd < 0) {
        closed_ = 2;
        return true;
    }
    // The server's last words (a FATAL message, which libpq hands to the
    // notice receiver) may arrive in one read and the end of the stream in
    // the next: read while there is something to read.
    for (int reads = 0; reads < 64; ++reads) {
        int ready;
        do {
            ready = ::poll(&socket, 1, 0);
        } while (ready < 0 && errno == EINTR);
        // When nothing is readable, or poll fails with anything but EINTR, the session is reported
        // alive.
        if (ready <= 0) return false;
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) {
            db_log().error("session lost: %s", decode_replacing(PQerrorMessage(conn_), charset_));
            closed_ = 2;
            return true;
        }
    }
    return false;  // notifications or notices keep coming: alive
}

int Connection::get_backend_pid() const {
    check_open("get_backend_pid");
    return PQbackendPID(conn_);
}

TransactionState Connection::transaction_state() const {
    if (!conn_) return TransactionState::Unknown;
    switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE:
            return TransactionState::Idle;
        case PQTRANS_ACTIVE:
            return TransactionState::Active;
        case PQTRANS_INTRANS:
            return TransactionState::InTransaction;
        case PQTRANS_INERROR:
            return TransactionState::InError;
        case PQTRANS_UNKNOWN:
            break;
    }
    return TransactionState::Unknown;
}

std::optional<SessionTarget> Connection::target() const {
    if (closed_ != 0 || !conn_) return std::nullopt;
    // libpq may return null for these fields; they become empty strings.
    auto field = [](const char* value) { return std::string(value ? value : ""); };
    return SessionTarget{.database = field(PQdb(conn_)),
                         .host = field(PQhost(conn_)),
                         .port = field(PQport(conn_)),
                         .user = field(PQuser(conn_))};
}

bool Connection::transaction_open() const {
    // Both must hold: this object began the transaction, and the server is not idle.
    return tx_mine_ && conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

// Returns 0 when there is no handle.
int Connection::server_version() const { return conn_ ? PQserverVersion(conn_) : 0; }

}  // namespace qvPG2
