// The database access layer over libpq: connections and their sessions, the
// read-only pool, cursors with client-side parameter rendering, row records,
// the error categories, query lists, catalogue lookups and schema identity.
#pragma once

#include <compare>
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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qvDateTime.h"
#include "qvExceptions.h"

#if __has_include("qvPG2_login.h")
#include "qvPG2_login.h"
#endif

struct pg_conn;
struct pg_result;

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Error categories. Every error of the layer derives from DatabaseError (and
// thereby from qvExceptions::Error); errmsg is the server's (or libpq's) message.

class DatabaseError : public qvExceptions::Error {
  public:
    explicit DatabaseError(std::string msg, std::string statement = {}, std::string sqlstate = {})
        : Error(std::move(msg)), statement(std::move(statement)), pgcode(std::move(sqlstate)) {}
    const char* kind() const noexcept override { return "DatabaseError"; }
    std::string statement;  // the statement as sent, empty when none was involved
    std::string pgcode;     // SQLSTATE, empty when the server sent none
    const std::string& pgerror() const { return errmsg; }
};

#define QV_PG_DECLARE_ERROR(Name, Base)                                                       \
    class Name : public Base {                                                                \
      public:                                                                                 \
        explicit Name(std::string msg, std::string statement = {}, std::string sqlstate = {}) \
            : Base(std::move(msg), std::move(statement), std::move(sqlstate)) {}              \
        const char* kind() const noexcept override { return #Name; }                          \
    };

QV_PG_DECLARE_ERROR(OperationalError, DatabaseError)   // connection cannot be made / is lost
QV_PG_DECLARE_ERROR(ProgrammingError, DatabaseError)   // statement rejected (class 42 etc.)
QV_PG_DECLARE_ERROR(DataError, DatabaseError)          // value rejected (class 22)
QV_PG_DECLARE_ERROR(IntegrityError, DatabaseError)     // constraint violated (class 23)
QV_PG_DECLARE_ERROR(InterfaceError, DatabaseError)     // closed cursor or connection used
QV_PG_DECLARE_ERROR(InternalError, DatabaseError)      // invalid transaction state, internal errors
QV_PG_DECLARE_ERROR(NotSupportedError, DatabaseError)  // feature not supported (class 0A)
// A third thread asked the read-only pool while both connections are held.
QV_PG_DECLARE_ERROR(PoolError, OperationalError)
#undef QV_PG_DECLARE_ERROR

// The connection was refused for reasons of authentication. Its text is
// "PostgreSQL: <prev_val>DSN: <dsn without password>".
class cAuthenticationError : public OperationalError {
  public:
    cAuthenticationError(std::string dsn, std::string prev_val);
    const char* kind() const noexcept override { return "cAuthenticationError"; }
    std::string dsn;       // the connection string tried (may hold a password: never log it)
    std::string prev_val;  // libpq's message of the refused connection
};

// The server refused the client encoding.
class cEncodingError : public OperationalError {
  public:
    cEncodingError(std::string encoding, std::string prev_val);
    const char* kind() const noexcept override { return "cEncodingError"; }
    std::string encoding;
    std::string prev_val;  // the client library's error text
};

// Misuse of a pooled connection ("close() called on read-only connection").
class TypeError : public qvExceptions::Error {
  public:
    explicit TypeError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "TypeError"; }
};

// Picks the category by the SQLSTATE class ("42601" -> ProgrammingError, ...)
// and throws it with the message and the statement. Unknown classes give
// DatabaseError; an empty SQLSTATE gives OperationalError.
[[noreturn]] void raise_for_sqlstate(const std::string& sqlstate, const std::string& message,
                                     const std::string& statement);

// ---------------------------------------------------------------------------
// Values: what statements take as parameters and what rows hold.

// An exact decimal number (numeric), kept as its canonical text.
class Decimal {
  public:
    Decimal() : text_("0") {}
    // throws std::invalid_argument for text that is no decimal number
    explicit Decimal(std::string_view text);
    const std::string& str() const { return text_; }
    bool is_nan() const { return text_ == "NaN"; }
    double to_double() const;
    // numeric comparison (1.50 == 1.5); NaN equals itself and sorts last
    std::strong_ordering operator<=>(const Decimal& other) const;
    bool operator==(const Decimal& other) const { return (*this <=> other) == 0; }

  private:
    std::string text_;
};

// Binary data (bytea).
struct Bytea {
    std::string data;
    bool operator==(const Bytea&) const = default;
};

// A calendar timestamp; with utc_offset_seconds (east positive) it is a
// timestamp with time zone, without it a plain timestamp.
struct Timestamp {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<int> utc_offset_seconds;
    // "2009-01-19T23:00:00+01:00" (fraction only when microseconds are set)
    std::string isoformat() const;
    // the instant in microseconds since the epoch (requires an offset)
    std::int64_t epoch_microseconds() const;
    bool operator==(const Timestamp&) const = default;
};

// The local-time-zone type of the date module, under the layer's name.
using FixedOffsetTimezone = qvDateTime::cFixedOffsetTimezone;
// Conversions to and from the date module's zoned timestamps; to_zoned needs
// an offset (std::invalid_argument otherwise) and gives a fixed-offset zone.
Timestamp to_timestamp(const qvDateTime::cZonedTimestamp& ts);
qvDateTime::cZonedTimestamp to_zoned(const Timestamp& ts);

// Renders a timestamp parameter as "cast('<iso>' as timestamp with time zone)";
// refuses one without UTC offset with std::invalid_argument.
struct cTimestampAdapter {
    static std::string getquoted(const Timestamp& ts);
};

class Value;
using Array = std::vector<Value>;

class Value {
  public:
    enum class Kind { Null, Bool, Int, Double, Decimal, Text, Bytea, Timestamp, Array };

    Value() = default;  // NULL
    Value(std::nullopt_t) {}
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>,
                                        int> = 0>
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(qvPG2::Decimal d) : v_(std::move(d)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(qvPG2::Bytea b) : v_(std::move(b)) {}
    Value(qvPG2::Timestamp t) : v_(std::move(t)) {}
    Value(qvPG2::Array a) : v_(std::move(a)) {}
    Value(const std::vector<std::string>& list);
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    explicit operator bool() const = delete;  // ambiguous: use is_null() or as_bool()

    // Typed access; a value of another kind throws TypeError.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double() const;  // also for Int and Decimal
    const qvPG2::Decimal& as_decimal() const;
    const std::string& as_text() const;
    const qvPG2::Bytea& as_bytea() const;
    const qvPG2::Timestamp& as_timestamp() const;
    const qvPG2::Array& as_array() const;
    std::vector<std::string> as_text_list() const;   // array of text (NULLs as "")
    std::optional<std::string> as_opt_text() const;  // NULL as absent

    // A readable form for logs and " - "-joined dumps: NULL as "None", text as
    // is, booleans True/False, arrays as [a, b].
    std::string to_string() const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

  private:
    std::variant<std::monostate, bool, std::int64_t, double, qvPG2::Decimal, std::string,
                 qvPG2::Bytea, qvPG2::Timestamp, qvPG2::Array>
        v_;
};

// Statement parameters: absent, a map ("%(name)s") or a sequence ("%s").
using NamedArgs = std::map<std::string, Value, std::less<>>;
using PosArgs = std::vector<Value>;

class Args {
  public:
    Args() = default;
    Args(std::nullopt_t) {}
    Args(NamedArgs named) : v_(std::move(named)) {}
    Args(PosArgs pos) : v_(std::move(pos)) {}
    // {{"tz", "CET"}, {"n", 2}} is named, {"CET", 2} is positional
    Args(std::initializer_list<NamedArgs::value_type> named) : v_(NamedArgs(named)) {}
    Args(std::initializer_list<Value> pos) : v_(PosArgs(pos)) {}

    bool absent() const { return v_.index() == 0; }
    const NamedArgs* named() const { return std::get_if<NamedArgs>(&v_); }
    NamedArgs* named() { return std::get_if<NamedArgs>(&v_); }
    const PosArgs* positional() const { return std::get_if<PosArgs>(&v_); }

  private:
    std::variant<std::monostate, NamedArgs, PosArgs> v_;
};

// ---------------------------------------------------------------------------
// Rows.

struct ColumnDescription {
    std::string name;
    unsigned type_code = 0;  // the type's OID
    int internal_size = 0;   // -1 for variable size
    int type_modifier = -1;
};
using Description = std::vector<ColumnDescription>;

// One fetched row: values by position (from 0) and by column name.
class Row {
  public:
    Row() = default;
    Row(std::shared_ptr<const Description> columns, std::vector<Value> values);

    std::size_t size() const { return values_.size(); }
    const Value& operator[](std::size_t pos) const;  // std::out_of_range past the end
    const Value& operator[](int pos) const { return (*this)[static_cast<std::size_t>(pos)]; }
    // the first column of that name; qvExceptions::KeyError when there is none
    const Value& operator[](std::string_view name) const;
    const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
    bool has_column(std::string_view name) const;
    std::vector<Value>::const_iterator begin() const { return values_.begin(); }
    std::vector<Value>::const_iterator end() const { return values_.end(); }
    const std::vector<Value>& values() const { return values_; }
    const Description& columns() const;

  private:
    std::shared_ptr<const Description> columns_;
    std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// ---------------------------------------------------------------------------
// Connections and cursors.

constexpr int isolation_level_autocommit = 0;
constexpr int isolation_level_read_committed = 1;
constexpr int isolation_level_repeatable_read = 2;
constexpr int isolation_level_serializable = 3;

class Cursor;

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

// ---------------------------------------------------------------------------
// Process-wide state and opening connections.

// the server's major.minor as decimal (8.3), set by the first raw connection
extern std::optional<Decimal> postgresql_version;
// version() of the server, set by the first decorated connection
extern std::optional<std::string> postgresql_version_string;

const std::string& default_client_encoding();
std::optional<std::string> default_client_timezone();
// "set timezone to %s" or "set time zone interval %s hour to minute"
std::optional<std::string> timezone_statement();

bool set_default_client_encoding(const std::string& encoding);
bool set_default_client_timezone(const std::string& timezone);
// The character set (iconv name) for a PostgreSQL encoding name; absent when unknown.
std::optional<std::string> charset_of_encoding(std::string_view pg_encoding);

// Settings (name, value) a session starts with. They go in the connection's
// start-up packet, which costs no round trip; only on the first connection of
// a process that also logs every server setting are they set after that dump,
// so that it shows the server's values, not the session's.
using SessionSettings = std::vector<std::pair<std::string, std::string>>;

// What get_raw_connection opens, by name: get_raw_connection({.dsn = dsn, .readonly = false}).
struct RawConnectionOptions {
    // absent: the default connection string (may prompt for login parameters)
    std::optional<std::string> dsn = std::nullopt;
    bool verbose = false;  // also log every server setting on the first connection
    bool readonly = true;
    SessionSettings settings = {};
};

// What get_connection opens, by name:
// get_connection({.dsn = dsn, .readonly = false, .verbose = true, .pooled = false}).
// Read-only requests without dsn and with pooled come from the read-only pool.
struct ConnectionOptions {
    std::optional<std::string> dsn = std::nullopt;  // absent: the default connection string
    bool readonly = true;
    std::optional<std::string> encoding = std::nullopt;  // absent: the default client encoding
    bool verbose = false;
    bool pooled = true;
    SessionSettings settings = {};  // not for pooled connections
};

ConnectionPtr get_raw_connection(const RawConnectionOptions& options = {});
ConnectionPtr get_connection(const ConnectionOptions& options = {});
// closes the pooled connections (nothing when no pool exists)
void shutdown();

// Commits conn's open transaction, then one that waits for the server's WAL
// flush whatever the session's synchronous_commit says. The WAL is flushed in
// order, so everything committed on the server before, by any session, is
// durable when this returns. Raises like execute.
void commit_durably(Connection& conn);

// Logs every server setting ("show all"); false when that failed.
bool log_PG_settings(Cursor& cursor);

// Time zone probing on a connection (each leaves the session as it was).
void detect_client_timezone(Connection& conn);
std::string expand_timezone(Connection& conn, const std::string& timezone);
bool validate_timezone(Connection& conn, const std::string& timezone);

// Asks the server to cancel the statement that this process waits for, when
// there is one; safe in a signal handler (a handler in another thread than
// the statement's is safe too). True when the request was delivered.
bool cancel_running_statement() noexcept;

// A connection string without its password entry, for logs and error texts.
std::string dsn_without_password(std::string_view dsn);

// The read-only pool: one connection per thread, at most max_conn threads.
// A further thread is refused with PoolError (connections are never given
// back, so waiting could never end). After shutdown the pool starts afresh.
class cConnectionPool {
  public:
    cConnectionPool(int minconn, int maxconn, std::optional<std::string> dsn, bool verbose);
    ~cConnectionPool();
    cConnectionPool(const cConnectionPool&) = delete;
    cConnectionPool& operator=(const cConnectionPool&) = delete;

    ConnectionPtr getconn();  // the calling thread's connection
    void shutdown();
    int size() const;  // connections held (assigned and unassigned)

  private:
    ConnectionPtr open_connection();

    mutable std::mutex mutex_;
    int minconn_, maxconn_;
    std::optional<std::string> dsn_;
    bool verbose_;
    std::map<std::thread::id, ConnectionPtr> by_key_;
    std::vector<ConnectionPtr> unassigned_;
};

// ---------------------------------------------------------------------------
// Query lists.

struct Query {
    Query(std::string cmd_, Args args_ = {}) : cmd(std::move(cmd_)), args(std::move(args_)) {}
    Query(const char* cmd_, Args args_ = {}) : cmd(cmd_), args(std::move(args_)) {}
    std::string cmd;
    Args args;
};

// Where statements run: a caller's cursor, a caller's connection, or absent.
class Link {
  public:
    Link() = default;
    Link(std::nullopt_t) {}
    Link(Cursor& cursor) : cursor_(&cursor) {}
    Link(Connection& conn) : conn_(&conn) {}
    Link(const ConnectionPtr& conn) : conn_(conn.get()) {}
    Cursor* cursor() const { return cursor_; }
    Connection* connection() const { return conn_; }
    bool absent() const { return !cursor_ && !conn_; }

  private:
    Cursor* cursor_ = nullptr;
    Connection* conn_ = nullptr;
};

using ColIndex = std::map<std::string, int>;

struct QueryResult {
    std::optional<Rows> rows;
    std::optional<ColIndex> idx;
};

// How run_ro_queries runs its list, by name: run_ro_queries(link, queries, {.get_col_idx = true}).
struct RoQueryOptions {
    bool verbose = false;
    bool return_data = true;   // fetch the rows of the last statement
    bool get_col_idx = false;  // also build the column index map
};

// How run_rw_queries runs its list, by name:
// run_rw_queries(conn, queries, {.end_tx = true, .return_data = true}).
struct RwQueryOptions {
    bool end_tx = false;  // with a connection: commit at the end, roll back on failure
    bool return_data = false;
    bool get_col_idx = false;
    bool verbose = false;  // without effect
};

QueryResult run_ro_queries(Link link_obj, const std::vector<Query>& queries,
                           const RoQueryOptions& options = {});
QueryResult run_rw_queries(Link link_obj, const std::vector<Query>& queries,
                           const RwQueryOptions& options = {});
// Column key -> position of the cursor's last result (a repeated name gets
// "_<position>" appended); absent, with an error log line, without result.
std::optional<ColIndex> get_col_indices(const Cursor& cursor);

// ---------------------------------------------------------------------------
// Catalogue lookups (names always travel as parameters).

extern const char* const query_table_col_defs;
extern const char* const query_table_attributes;

struct ColDefs {
    std::vector<std::string> names;            // ordinal order
    std::map<std::string, std::string> types;  // udt_name, arrays as "text[]"
};

// A column's type name as get_col_defs gives it: the catalogue's udt_name, an
// array type ("_int4") as its element type followed by "[]" ("int4[]").
std::string col_type_name(std::string_view udt_name);

bool table_exists(Link link_obj, const std::string& schema, const std::string& table);
ColDefs get_col_defs(Link link_obj, const std::string& schema, const std::string& table);
std::vector<std::string> get_col_names(Link link_obj, const std::string& schema,
                                       const std::string& table);
// rows (namespace, table) of the direct children
Rows get_child_tables(const std::string& schema, const std::string& table, Link link_obj = {});
Rows get_foreign_keys2column(const std::string& schema, const std::string& table,
                             const std::string& column, Link link_obj = {});
std::string get_current_user();

// ---------------------------------------------------------------------------
// Schema identity.

// version name -> expected digest; "devel" -> "not released, testing only"
const std::map<std::string, std::string>& known_schema_hashes();
// digest -> version name (released versions only)
const std::map<std::string, std::string>& map_schema_hash2version();
const std::map<std::string, std::string>& map_client_branch2required_db_version();

// Unknown version: qvExceptions::KeyError before anything is sent. The hash
// found goes into detected_hash when one is given.
bool database_schema_compatible(Link link_obj, const std::string& version, bool verbose = true,
                                std::string* detected_hash = nullptr);
std::string get_schema_version(Link link_obj = {});
std::string get_schema_structure(Link link_obj = {});
Rows get_schema_revision_history(Link link_obj = {});

}  // namespace qvPG2

// server checks, database services, binary transfer and value helpers
#include "qvPG2_services.h"
