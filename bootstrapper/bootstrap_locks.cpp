/*
 * Takes and gives up the PostgreSQL advisory locks that keep bootstraps running at the same time
 * on one server apart, over one autocommit session per server that is opened on demand through the
 * server's Opener. lock_target and lock_server open that session when needed and hand over to
 * take, which tries the lock at once and, when it is held, names the holder and waits up to the
 * configured limit. Each BootstrapLocks remembers what it holds, so taking a held lock again costs
 * nothing. Each one lives in the run state's per-alias map, through which check_lock_sessions
 * checks every session.
 */
#include "bootstrap_locks.h"

#include <exception>
#include <memory>
#include <utility>

#include "bootstrap_servers.h"
#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

// The bootstrapper's shared logger, looked up again on each call.
qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// the first key of the two-key advisory locks: "QV" and what is locked
constexpr long long kServerSpace = 0x51560001;
// Because the two spaces differ, a target database named "server" never shares a lock with the
// server lock, whose second key is hashtext("server").
constexpr long long kTargetSpace = 0x51560002;
constexpr const char* kLockDatabase = "postgres";
// a bootstrap of a large database takes a while, but not half an hour of waiting
constexpr long long kDefaultWaitSeconds = 1800;

// Read by take for every wait and set only by configure_lock_wait, so a run that never calls it
// waits the default of 1800 seconds.
long long g_wait_limit = kDefaultWaitSeconds;

}  // namespace

std::optional<std::string> configure_lock_wait() {
    const char* const option = "lock wait limit";
    if (auto text = cfg_get_text("installation", option)) {
        // Accepts 1 to 604800 seconds (seven days). "90" sets 90, while "0" or a non-number
        // returns the console message and leaves the limit as it was. An absent option keeps the
        // default.
        auto seconds = number_in(*text, 1, 7 * 24 * 60 * 60);
        if (!seconds) {
            const std::string problem = invalid_installation_value(option, *text);
            log().error("%s", problem);
            return problem;
        }
        g_wait_limit = *seconds;
    }
    log().info("waiting at most %s seconds for a bootstrap lock", g_wait_limit);
    return std::nullopt;
}

long long lock_wait_limit_seconds() { return g_wait_limit; }

// Only stores the alias and the opener; no session is opened until the first lock is taken.
void BootstrapLocks::set_server(const std::string& alias, Opener open) {
    alias_ = alias;
    open_ = std::move(open);
}

void BootstrapLocks::open_session() {
    // An existing session is reused, but only after check_session has made sure it was not lost.
    if (conn_) {
        check_session();
        return;
    }
    try {
        conn_ = open_(kLockDatabase);
        conn_->cookie = "db_server: session holding the bootstrap locks";
        // With autocommit, each statement, such as take's lock_timeout settings, takes effect at
        // once, and no transaction stays open on the session that holds the locks.
        conn_->set_isolation_level(qvPG2::isolation_level_autocommit);
    } catch (const qvPG2::cAuthenticationError&) {
        // the superuser's login is refused: so would it be on the template
        log().error("cannot open a session on database [%s] for the bootstrap locks",
                    kLockDatabase);
        // Passed on to the caller: the checks before changes turn it into a failed check.
        throw;
    } catch (const std::exception&) {
        log_failure("cannot open a session on database [%s] for the bootstrap locks",
                    kLockDatabase);
        // without the locks another bootstrap could drop what this one builds
        exit_with_msg(qvLog2::format(
            _("Cannot take the bootstrap locks on server [%s]: database [%s] cannot be opened."),
            {alias_, std::string(kLockDatabase)}));
    }
}

void BootstrapLocks::check_session() {
    // session_lost asks the connection object alone, so this can be called as often as wanted.
    // With no session, or a live one, it returns at once.
    if (!conn_ || !conn_->session_lost()) return;
    conn_.reset();  // once: the exit path checks again
    log().error("lost the session holding the bootstrap locks on server [%s]", alias_);
    exit_with_msg(qvLog2::format(_("Lost the session holding the bootstrap locks on server [%s]: "
                                   "other bootstraps are no longer kept apart from this one."),
                                 {alias_}));
}

// The session that holds the lock: process, role, application and since when
// it is connected (the server does not tell since when it holds the lock).
std::string BootstrapLocks::holder(qvPG2::Cursor& cursor, long long space, const std::string& key) {
    // A two-key advisory lock shows in pg_locks with the first key as classid, the second as objid
    // and objsubid 2. Only the lock database is searched, and this run's own backend is left out.
    cursor.execute(
        "select a.pid, a.usename, a.application_name, "
        "to_char(a.backend_start, 'YYYY-MM-DD HH24:MI:SS') "
        "from pg_locks l join pg_stat_activity a on a.pid = l.pid "
        "where l.locktype = 'advisory' and l.granted and l.objsubid = 2 "
        "and l.database = (select oid from pg_database where datname = current_database()) "
        "and l.classid = %(space)s::int4::oid and l.objid = hashtext(%(key)s)::oid "
        "and l.pid <> pg_backend_pid() limit 1",
        {{"space", space}, {"key", key}});
    auto row = cursor.fetchone();
    // The holder may give the lock up between the failed try and this query, which then finds no
    // row.
    if (!row) return _("a session that has ended since");
    return qvLog2::format(_("process %s of user [%s], application [%s], connected since %s"),
                          {(*row)[0].to_string(), (*row)[1].as_opt_text(), (*row)[2].as_opt_text(),
                           (*row)[3].as_opt_text()});
}

void BootstrapLocks::take(const std::string& what, long long space, const std::string& key) {
    auto cursor = conn_->cursor();
    const qvPG2::Args args{{"space", space}, {"key", key}};
    // A try that succeeds at once leaves the session's lock_timeout untouched and prints nothing.
    cursor.execute("select pg_try_advisory_lock(%(space)s, hashtext(%(key)s))", args);
    if (!(*cursor.fetchone())[0].as_bool()) {
        const std::string held_by = holder(cursor, space, key);
        log().info("waiting for the bootstrap lock of %s, held by %s", what, held_by);
        print_msg(_("==> waiting for another bootstrap on this server ..."));
        print_msg(qvLog2::format(_("    (the lock is held by %s)"), {held_by}));
        // the wait ends with the server's lock timeout: our sessions wait without one otherwise
        cursor.execute("set lock_timeout = %(ms)s", {{"ms", g_wait_limit * 1000}});
        try {
            // With the default limit of 1800 seconds the timeout is 1800000 ms, and this call
            // blocks until the lock is granted or that time runs out.
            cursor.execute("select pg_advisory_lock(%(space)s, hashtext(%(key)s))", args);
        } catch (const qvPG2::DatabaseError& e) {
            if (e.pgcode != "55P03") throw;  // lock_not_available
            const std::string still_held_by = holder(cursor, space, key);
            log().error("gave up waiting for the bootstrap lock of %s after %s seconds, held by %s",
                        what, g_wait_limit, still_held_by);
            exit_with_msg(qvLog2::format(
                _("Gave up waiting for the bootstrap lock of %s after %s seconds: it is held by "
                  "%s."),
                {what, std::to_string(g_wait_limit), still_held_by}));
        }
        // Back to no timeout, so later statements of the lock session do not inherit the wait
        // limit.
        cursor.execute("set lock_timeout = 0");
    }
    cursor.close();
    log().info("holding the bootstrap lock of %s", what);
}

void BootstrapLocks::lock_target(const std::string& database_name) {
    // The name is recorded only after take returns. When the lock cannot be had, take ends the run
    // instead of returning.
    if (targets_.contains(database_name)) return;
    open_session();
    take("target database [" + database_name + "]", kTargetSpace, database_name);
    targets_.insert(database_name);
}

void BootstrapLocks::lock_server() {
    if (server_held_) return;
    open_session();
    // The second key is the fixed text "server", so every run on this server competes for the same
    // lock.
    take("server [" + alias_ + "]", kServerSpace, "server");
    server_held_ = true;
}

void BootstrapLocks::unlock_server() {
    if (!server_held_) return;
    // A lost session ends the run here, before the unlock query would fail on it.
    check_session();
    auto cursor = conn_->cursor();
    // Session advisory locks stack, but lock_server takes this one only while server_held_ is
    // false, so one unlock gives it up.
    cursor.execute("select pg_advisory_unlock(%(space)s, hashtext(%(key)s))",
                   {{"space", kServerSpace}, {"key", "server"}});
    cursor.close();
    server_held_ = false;
    log().info("gave up the bootstrap lock of server [%s]", alias_);
}

BootstrapLocks& server_locks(const std::string& server_alias) {
    // The shared_ptr keeps each BootstrapLocks at one address, so the returned reference stays
    // valid whatever is added to the map later.
    auto& locks = run_state()._server_locks[server_alias];
    if (!locks) locks = std::make_shared<BootstrapLocks>();
    return *locks;
}

void BootstrapLocks::release() {
    // closed() == 0 means the connection is still open. Closing it ends the session, and with it
    // every advisory lock the session holds.
    if (conn_ && conn_->closed() == 0) {
        conn_->close();
        log().info("gave up the bootstrap locks");
    }
    conn_.reset();
    // Forgetting what was held lets a later lock_target or lock_server open a new session and take
    // the locks again.
    targets_.clear();
    server_held_ = false;
}

void check_lock_sessions() {
    for (auto& [alias, locks] : run_state()._server_locks) locks->check_session();
}

}  // namespace bootstrap_qv_db_system
