// Process-wide state, opening connections and the read-only pool.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qvPG2_connection.h"
#include "qvPG2_login.h"

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Process-wide state and opening connections.

// the server's major.minor as decimal (8.3), set by the first raw connection
extern std::optional<Numeric> postgresql_version;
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

// Asks the server to cancel the statements that this process waits for,
// when there are any (each thread's, whichever started or ends first); safe
// in a signal handler (a handler in another thread than the statement's is
// safe too). True when a request was delivered.
bool cancel_running_statement() noexcept;

// A connection string without its password entry, for logs and error texts.
std::string dsn_without_password(std::string_view dsn);

// The value a connection string gives keyword, as libpq reads the string
// (quoting, escapes, URIs); absent when it gives none or does not parse.
std::optional<std::string> conninfo_option(const std::string& conninfo, std::string_view keyword);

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

}  // namespace qvPG2
