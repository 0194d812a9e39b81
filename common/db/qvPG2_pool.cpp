// The read-only pool: each thread keeps the connection it was given.
#include <sstream>
#include <vector>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
std::string key_text(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}
}  // namespace

cConnectionPool::cConnectionPool(int minconn, int maxconn, std::optional<std::string> dsn,
                                 bool verbose)
    : minconn_(minconn), maxconn_(maxconn), dsn_(std::move(dsn)), verbose_(verbose) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < minconn_; ++i) unassigned_.push_back(open_connection());
}

cConnectionPool::~cConnectionPool() = default;

ConnectionPtr cConnectionPool::open_connection() {
    ConnectionPtr conn = get_raw_connection({.dsn = dsn_, .verbose = verbose_, .readonly = true});
    Connection::Access::set_pooled(*conn);
    return conn;
}

namespace {
// A session the server ended (terminated backend, restart, idle timeout): its
// first use raised the error and marked it lost, or libpq saw it go.
bool lost(const Connection& conn) {
    return conn.closed() != 0 || !conn.raw() || PQstatus(conn.raw()) == CONNECTION_BAD;
}
}  // namespace

ConnectionPtr cConnectionPool::getconn() {
    std::lock_guard lock(mutex_);
    const std::thread::id key = std::this_thread::get_id();
    if (auto it = by_key_.find(key); it != by_key_.end()) {
        if (!lost(*it->second)) return it->second;
        // the thread's next connection replaces the lost one in its place; when
        // it cannot be opened the thread keeps the lost one and its next request
        // tries again
        db_log().warning("replacing lost pooled database connection, pool key: %s", key_text(key));
        ConnectionPtr fresh = open_connection();
        it->second->original_close();
        it->second = fresh;
        return fresh;
    }
    std::erase_if(unassigned_, [](const ConnectionPtr& c) {
        if (!lost(*c)) return false;
        c->original_close();
        return true;
    });
    ConnectionPtr conn;
    if (!unassigned_.empty()) {
        conn = unassigned_.back();
        unassigned_.pop_back();
    } else if (static_cast<int>(by_key_.size()) < maxconn_) {
        conn = open_connection();
    } else {
        // connections are never handed back, so waiting for one could not end
        throw PoolError("connection pool exhausted: " + std::to_string(maxconn_) +
                        " threads hold read-only connections already");
    }
    by_key_[key] = conn;
    return conn;
}

void cConnectionPool::shutdown() {
    std::lock_guard lock(mutex_);
    auto& log = db_log();
    for (auto& [key, conn] : by_key_) {
        std::string pid = conn->closed() ? "?" : std::to_string(conn->get_backend_pid());
        log.debug("closing pooled database connection, pool key: %s, backend PID: %s",
                  key_text(key), pid);
        conn->original_close();
    }
    by_key_.clear();  // a later request starts with a fresh connection
}

int cConnectionPool::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(by_key_.size() + unassigned_.size());
}

}  // namespace qvPG2
