// Connections, their sessions and cursors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvPG2_values.h"

struct pg_conn;
struct pg_result;

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Connections and cursors.

constexpr int isolation_level_autocommit = 0;
constexpr int isolation_level_read_committed = 1;
constexpr int isolation_level_repeatable_read = 2;
constexpr int isolation_level_serializable = 3;

class Cursor;
struct SentAhead;

// Where a connection stands: open, closed by its owner, or lost (the server
// ended the session or the link broke).
enum class ConnectionState { Open = 0, Closed = 1, Lost = 2 };

// The server session's transaction, as the client last learnt it: idle,
// running a statement, inside a transaction block, inside a failed one, or
// unknown (no usable connection).
enum class TransactionState { Idle, Active, InTransaction, InError, Unknown };

// What a connection is connected to, as libpq settled it (the host empty for
// the local socket).
struct SessionTarget {
    std::string database, host, port, user;
};

// One statement of a pipelined run. stops: a failure of it ends the run.
struct PipelinedStatement {
    std::string_view text;
    bool stops = false;
};
// Told of each statement of a pipelined run in order: the text of its
// failure (as a cursor's execute would raise it), or null when it ran.
// Answers whether to go on: false sends no more statements.
using PipelineDone = std::function<bool(std::size_t index, const std::string* failure)>;

// One libpq connection. Transactions are implicit: outside autocommit the first
// statement after connect/commit/rollback opens one (sent in the same round
// trip as the statement). A transaction that a statement opened with BEGIN in
// autocommit mode belongs to the session and is left alone by commit/rollback.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Cursor cursor();
    void commit();    // only a transaction this object opened; else sends nothing
    void rollback();  // likewise
    // Refused with TypeError "close() called on read-only connection" when pooled.
    void close();
    // The real close of a pooled connection (for the pool's shutdown).
    void original_close();
    int closed() const { return closed_; }  // 0 open, 1 closed, 2 lost
    ConnectionState state() const { return static_cast<ConnectionState>(closed_); }
    // Whether the session has ended since its last statement: the server
    // ended it (an administrator, a restart) or the link broke. Asks the
    // socket only, no round trip; a lost session is then marked lost.
    // For a connection that sits idle between statements.
    bool session_lost();

    void set_isolation_level(int level);  // 0 autocommit, 1, 2, 3 as above
    int isolation_level() const { return isolation_level_; }
    // libpq's client encoding call; refusal: OperationalError "can't set encoding to <name>"
    void set_client_encoding(const std::string& encoding);
    std::string client_encoding() const;  // as the server names it, e.g. "UTF8"
    int get_backend_pid() const;
    bool is_decorated() const { return decorated_; }
    bool is_pooled() const { return pooled_; }
    // the transaction of this object is open (a BEGIN of a statement does not count)
    bool transaction_open() const;
    // the session's transaction, whoever opened it
    TransactionState transaction_state() const;
    // absent once closed or lost
    std::optional<SessionTarget> target() const;
    int server_version() const;  // PQserverVersion, e.g. 150004

    // For LISTEN/NOTIFY and import plug-ins; owned by this object.
    pg_conn* raw() const { return conn_; }

    std::string cookie;                // a free label set by callers
    std::string dsn_logged;            // the connection string without its password
    std::vector<std::string> notices;  // the server's last notices (at most 50)

    // internal: used by the layer's own sources
    struct Access;

  private:
    friend class Cursor;
    friend struct Access;
    Connection() = default;
    void check_open(std::string_view what) const;
    void end_transaction(const char* command);

    pg_conn* conn_ = nullptr;
    int closed_ = 0;
    int isolation_level_ = isolation_level_read_committed;
    bool tx_mine_ = false;  // this object sent the BEGIN of the open transaction
    bool decorated_ = false;
    bool pooled_ = false;
    bool readonly_ = false;
    std::string charset_ = "UTF-8";  // converter name for the client encoding
    // results of statements sent ahead, in the order of their steps
    std::vector<std::unique_ptr<SentAhead>> ahead_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// COPY data handed over block by block: writes at most capacity bytes into
// buffer and answers how many; 0 ends the data. A throw aborts the COPY.
using CopySource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
// The most a COPY asks of its source at a time.
inline constexpr std::size_t copy_block_size = 64 * 1024;

// A client-side cursor: opening and closing it send nothing to the server.
class Cursor {
  public:
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;
    ~Cursor();

    // Runs one statement; args are rendered into the text as SQL literals.
    // Without args the text is sent exactly as written.
    void execute(const std::string& statement, const Args& args = {});
    // Runs command, a COPY ... FROM STDIN, and streams the source's data to it
    // through libpq's copy protocol one block at a time, so the data is never
    // held whole. lines_sent counts the lines handed over, also when it throws.
    // Failures raise like execute's (the connection marked lost when it is);
    // the error of a throwing source propagates after the COPY was ended.
    void copy_from(const std::string& command, const CopySource& source, std::size_t& lines_sent);
    std::optional<Row> fetchone();
    Rows fetchall();
    // absent before the first statement and after one without result set
    const std::optional<Description>& description() const { return description_; }
    long long rowcount() const { return rowcount_; }  // -1 when unknown
    const std::string& query() const { return query_; }
    const std::string& statusmessage() const { return statusmessage_; }
    void close();  // InterfaceError when closed already or the connection is closed
    bool closed() const;
    Connection& connection() const { return *conn_; }
    const ConnectionPtr& connection_ptr() const { return conn_; }
    // "<cursor on backend PID n, closed: x>" for debug lines
    std::string repr() const;

  private:
    friend class Connection;
    explicit Cursor(ConnectionPtr conn);
    Row make_row(int row_number) const;
    // Checks that the cursor can run statement and forgets the last result.
    void start(const std::string& statement, std::string_view operation);
    // Sends wire in one round trip; outside autocommit the connection's own
    // transaction opens with it when none is open, on lines_before lines in
    // front of it (0 or 1). With binary values bound to $1, $2, ... the
    // transaction opens in a round trip of its own. Null when libpq had no result.
    std::shared_ptr<pg_result> send(std::string wire, const std::vector<const std::string*>& binary,
                                    int& lines_before);

    ConnectionPtr conn_;
    bool closed_ = false;
    std::shared_ptr<pg_result> result_;
    std::shared_ptr<const Description> description_shared_;
    std::optional<Description> description_;
    int next_row_ = 0;
    int ntuples_ = 0;
    long long rowcount_ = -1;
    std::string query_;
    std::string statusmessage_;
};

// Runs statements on conn (in autocommit, outside a transaction block)
// through libpq's pipeline mode: each commits on its own as if it were sent
// alone, with the same failures, but many share a round trip. Nothing sent
// after a failing statement takes effect: the statements after it go again
// in a round of their own, unless it stops the run or done answers false.
// Answers how many statements done was told of. Throws when the connection
// fails outside a statement.
std::size_t run_pipelined(Connection& conn, const std::vector<PipelinedStatement>& statements,
                          const PipelineDone& done);

// Renders args into statement for this connection ("%%" only with args).
// Errors (missing name, too few or too many values, mixed or unknown
// placeholders) are thrown before anything is sent.
std::string render_statement(Connection& conn, std::string_view statement, const Args& args);
// One value as SQL literal for this connection.
std::string quote_value(Connection& conn, const Value& value);
// A name as SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_ident(std::string_view name);
// The verifier of a role's password, computed here by the server's
// password_encryption method (libpq's PQencryptPasswordConn, as psql's
// \password does). Statements that set a password send it instead of the
// password. OperationalError when it cannot be computed.
std::string encrypt_password(Connection& conn, const std::string& role,
                             const std::string& password);

}  // namespace qvPG2
