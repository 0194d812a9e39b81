// Internal to the qvPG2 sources: libpq ownership, encoding conversion, value
// decoding and access to the connection's private state.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvLog2.h"
#include "qvPG2.h"

namespace qvPG2 {

inline qvLog2::Logger& db_log() { return qvLog2::get_logger("qv.db"); }

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept {
        if (r) PQclear(r);
    }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct PQmemDeleter {
    void operator()(void* p) const noexcept {
        if (p) PQfreemem(p);
    }
};

// Statements sent ahead: the steps that code is about to take on a
// connection go to the server as one message, in one round trip, and their
// results wait until that code takes the steps (a cursor's execute of the
// same statement with the same arguments, the connection's commit or
// rollback), which then send nothing. The connection's own transaction opens
// in front of a statement as a cursor's would. A step that fails ends the
// message on the server, so the steps after it never ran: they are sent
// when taken, as without this. A step taken out of order drops what waits.
// Only for steps without bound binary values; nothing is sent while steps
// sent before still wait. Level: the connection's isolation level changes
// (set_isolation_level, with no transaction of its own open), which sends
// nothing itself.
struct AheadStep {
    enum Kind { Statement, Commit, Rollback, Level };
    Kind kind = Statement;
    std::string statement = {};  // for Statement: as given to execute
    Args args = {};
    int level = isolation_level_read_committed;  // for Level
};
void send_ahead(Connection& conn, const std::vector<AheadStep>& steps);

// One result that waits for its step.
struct SentAhead {
    AheadStep::Kind kind = AheadStep::Statement;
    std::string wire;      // the statement as sent
    ResultPtr result;      // null when libpq had none
    int lines_before = 0;  // lines sent in front of the statement in its message
    bool tx_mine = false;  // the connection's own transaction is open after the step
};

struct Connection::Access {
    static ConnectionPtr adopt(PGconn* conn);  // takes ownership (PQfinish on failure too)
    static void set_decorated(Connection& c, bool v) { c.decorated_ = v; }
    static void set_pooled(Connection& c) { c.pooled_ = true; }
    static void set_readonly(Connection& c, bool v) { c.readonly_ = v; }
    static const std::string& charset(const Connection& c) { return c.charset_; }
    static void mark_lost(Connection& c) { c.closed_ = 2; }
    static bool& tx_mine(Connection& c) { return c.tx_mine_; }
    static std::vector<std::unique_ptr<SentAhead>>& ahead(Connection& c) { return c.ahead_; }
    // The result that waits for this step, when it is the next one; else
    // (a step out of order) whatever waits is dropped.
    static std::optional<SentAhead> take_ahead(Connection& c, AheadStep::Kind kind,
                                               std::string_view wire = {});
};

// While it lives, cancel_running_statement() cancels what runs on conn.
class RunningStatement {
  public:
    explicit RunningStatement(PGconn* conn) noexcept;
    ~RunningStatement();
    RunningStatement(const RunningStatement&) = delete;
    RunningStatement& operator=(const RunningStatement&) = delete;
    // Asks the server to cancel what runs now, as a handler would.
    void cancel() noexcept;

  private:
    PGcancel* cancel_;
    std::atomic<PGcancel*>* slot_ = nullptr;  // where a handler finds it
};

// Closes a connection that the scope opened for itself when the scope ends,
// also after a failure; a failing close is logged, never thrown.
struct ScopedClose {
    explicit ScopedClose(Connection& c) : conn(c) {}
    Connection& conn;
    ScopedClose(const ScopedClose&) = delete;
    ScopedClose& operator=(const ScopedClose&) = delete;
    ~ScopedClose() {
        try {
            if (!conn.closed()) conn.close();
        } catch (const std::exception&) {
            db_log().exception("cannot close connection");
        }
    }
};

// Encoding conversion between the layer's UTF-8 text and the connection's
// client encoding. charset is an iconv name; "UTF-8" and "" mean no conversion.
std::string to_client(std::string_view utf8, const std::string& charset);
std::string from_client(std::string_view bytes, const std::string& charset);
// Decoding with undecodable bytes replaced by U+FFFD.
std::string decode_replacing(std::string_view bytes, const std::string& charset);

// Binary values of at least this size travel beside the statement as bound
// parameters in binary form instead of as literals: a literal holds a value
// twice over in hex, and the statement text and libpq's buffer hold it again.
inline constexpr std::size_t out_of_line_bytes = 64 * 1024;

// The wire form (client encoding) of a statement with args rendered in. With
// out_of_line given, each binary value of out_of_line_bytes or more becomes
// the next of $1, $2, ... and is collected there (pointing into args).
std::string render_wire(Connection& conn, std::string_view statement, const Args& args,
                        std::vector<const std::string*>* out_of_line = nullptr);

// Value of one result field by the column's type OID (not for NULL fields).
Value decode_field(const char* text, int length, unsigned type_oid, const std::string& charset);

// "BEGIN ISOLATION LEVEL ...;\n", the head of the statement that opens the
// connection's own transaction at that level. On a line of its own, so that
// the server's "LINE n:" of an error in the statement shows the statement's
// own line with the caret in place; only the line number needs to be lowered
// by one (raise_from_result).
const char* begin_statement(int level);

// Throws the category for a failed result (or for a lost connection when
// result is null), after marking the connection lost when libpq says so.
// lines_sent_before: lines that went to the server in front of the statement
// (its BEGIN); the error's "LINE n:" is counted from the statement's start.
[[noreturn]] void raise_from_result(Connection& conn, const PGresult* result,
                                    const std::string& statement, int lines_sent_before = 0);

// libpq's error text with the line number of its "LINE n:" display lowered by
// lines, the caret below kept under the same character.
std::string renumber_error_position(std::string message, int lines);

// A setting that every session of the process starts with, and the first
// server version (PQserverVersion) that knows it.
struct SessionSetting {
    std::string name;
    std::string value;
    int since_version;
};
// statement_timeout, lock_timeout, idle_in_transaction_session_timeout and
// idle_session_timeout, all 0: an administrator's timeouts must neither
// cancel a statement of ours half-way (a drop of a database) nor end a
// session that we keep open or idle.
const std::vector<SessionSetting>& session_settings();

// Connects with the settings in the start-up packet's options, after the
// caller's own (the connection string's options, else PGOPTIONS), so that
// they cost no round trip. A server that does not know one of them refuses
// the start-up: the connection is tried again without it, and later
// connections of the process leave it out of the start-up and set it after
// connecting where the server's version has it. With a service name the
// options may come from the service file, which they must not replace: the
// settings are then sent after connecting. Answers libpq's connection (null
// only when out of memory), failed or not.
PGconn* connect_with_settings(const std::string& conninfo,
                              const std::vector<SessionSetting>& settings);

// Local time-zone facts used by the time-zone detection.
struct LocalTimezoneFacts {
    std::string name;         // TZ or the system's zone name
    std::string iso_numeric;  // "+05:30:00", "-03:30:00"
};
LocalTimezoneFacts local_timezone_facts();

}  // namespace qvPG2

namespace qvPG2 {
// The expected digests of the released schema versions (qvPG2_schema_digests.cpp).
const std::vector<std::pair<std::string, std::string>>& released_schema_digests();
}  // namespace qvPG2
