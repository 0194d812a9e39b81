#include "bootstrap_locks.h"

#include <exception>

#include "bootstrap_servers.h"
#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// the first key of the two-key advisory locks: "QV" and what is locked
constexpr long long kServerSpace = 0x51560001;
constexpr long long kTargetSpace = 0x51560002;
constexpr const char* kLockDatabase = "postgres";

}  // namespace

void BootstrapLocks::set_server(Opener open) { open_ = std::move(open); }

bool BootstrapLocks::open_session() {
    if (conn_ && conn_->closed() == 0) return true;
    if (unavailable_) return false;
    try {
        conn_ = open_(kLockDatabase);
        conn_->cookie = "db_server: session holding the bootstrap locks";
        conn_->set_isolation_level(qvPG2::isolation_level_autocommit);
    } catch (const std::exception&) {
        log().warning(
            "cannot open a session on database [%s] for the bootstrap locks, not serialising "
            "with other bootstraps on this server",
            kLockDatabase);
        unavailable_ = true;
        conn_.reset();
        return false;
    }
    return true;
}

void BootstrapLocks::take(const std::string& what, long long space, const std::string& key) {
    auto cursor = conn_->cursor();
    const qvPG2::Args args{{"space", space}, {"key", key}};
    cursor.execute("select pg_try_advisory_lock(%(space)s, hashtext(%(key)s))", args);
    if (!(*cursor.fetchone())[0].as_bool()) {
        log().info("waiting for the bootstrap lock of %s", what);
        print_msg(_("==> waiting for another bootstrap on this server ..."));
        cursor.execute("select pg_advisory_lock(%(space)s, hashtext(%(key)s))", args);
    }
    cursor.close();
    log().info("holding the bootstrap lock of %s", what);
}

void BootstrapLocks::lock_target(const std::string& database_name) {
    if (targets_.contains(database_name) || !open_session()) return;
    take("target database [" + database_name + "]", kTargetSpace, database_name);
    targets_.insert(database_name);
}

void BootstrapLocks::lock_server() {
    if (server_held_ || !open_session()) return;
    take("the server", kServerSpace, "server");
    server_held_ = true;
}

void BootstrapLocks::unlock_server() {
    if (!server_held_ || !conn_ || conn_->closed() != 0) return;
    auto cursor = conn_->cursor();
    cursor.execute("select pg_advisory_unlock(%(space)s, hashtext(%(key)s))",
                   {{"space", kServerSpace}, {"key", "server"}});
    cursor.close();
    server_held_ = false;
    log().info("gave up the bootstrap lock of the server");
}

BootstrapLocks& server_locks(const std::string& server_alias) {
    auto& locks = run_state()._server_locks[server_alias];
    if (!locks) locks = std::make_shared<BootstrapLocks>();
    return *locks;
}

void BootstrapLocks::release() {
    if (conn_ && conn_->closed() == 0) {
        conn_->close();
        log().info("gave up the bootstrap locks");
    }
    conn_.reset();
    targets_.clear();
    server_held_ = false;
}

}  // namespace bootstrap_qv_db_system
