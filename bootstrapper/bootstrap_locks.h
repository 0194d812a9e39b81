// Serialises bootstraps that run at the same time against one server.
//
// The locks are session-level advisory locks of PostgreSQL, held by a session
// of the server's superuser on the database "postgres": advisory locks belong
// to one database, and a session of ours must sit neither on a template
// (nobody may be connected to it while it is cloned) nor on a target (nor
// while it is dropped). A run that dies ends its session, and with it its
// locks, so none is left behind.
//
// - The lock of a target database name is taken before the target is dropped
//   or cloned and held to the end of the run: no run drops a target that
//   another is building, or has built and not yet verified.
// - The server lock is held around the steps that change roles or need the
//   template free of other sessions: the server bootstrap, the clone, the
//   superuser scripts and the user transfer, and around the plausibility
//   check's session on the template.
// Target locks come first, then the server lock, so two runs never wait for
// each other. A run that has to wait says so on the console, naming the
// session that holds the lock.
//
// No lock, no run: a run that cannot open the lock session, that waits
// longer than the lock wait limit, or whose lock session ends (an
// administrator, a restart) ends at once with a message saying why. (A
// refused login of the superuser is passed on as the error it is: so would
// any other connection of the server fail.)
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "qvPG2.h"

namespace bootstrap_qv_db_system {

// Reads [installation] "lock wait limit" (seconds); answers the console
// message of a bad value.
std::optional<std::string> configure_lock_wait();
// The longest a run waits for one lock, in seconds.
long long lock_wait_limit_seconds();

class BootstrapLocks {
  public:
    // How the lock session is opened: a connection to the database named.
    using Opener = std::function<qvPG2::ConnectionPtr(const std::string& database)>;
    // alias names the server in messages
    void set_server(const std::string& alias, Opener open);

    // Each waits while another session holds the lock, up to the lock wait
    // limit; taking a lock that is held already does nothing. The run ends
    // when the lock session cannot be opened or the wait runs out.
    void lock_target(const std::string& database_name);
    void lock_server();
    void unlock_server();

    // Ends the lock session, which gives up every lock.
    void release();

    // Ends the run when the lock session has been lost. Costs no round trip.
    void check_session();

  private:
    void open_session();
    void take(const std::string& what, long long space, const std::string& key);
    std::string holder(qvPG2::Cursor& cursor, long long space, const std::string& key);

    std::string alias_;
    Opener open_;
    qvPG2::ConnectionPtr conn_;
    std::set<std::string> targets_;
    bool server_held_ = false;
};

// The locks of the server of that alias, made on first use: the checks
// before changes take them before the server's record exists.
BootstrapLocks& server_locks(const std::string& server_alias);

// Ends the run when the lock session of any server of the run has been lost.
void check_lock_sessions();

}  // namespace bootstrap_qv_db_system
