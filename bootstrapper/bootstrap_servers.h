// Servers, roles and groups: the connect wrapper through which the driver
// opens every connection, the server bootstrap, and the role helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap_locks.h"
#include "bootstrap_sections.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system {

// Opens a read-write, unpooled connection and enters it in the ledger. An
// empty host or "localhost" reuses the last successful (host, port), else the
// local socket; a password that stands for none reuses the role's last
// successful one. Connection failures are logged and passed on.
qvPG2::ConnectionPtr connect(const std::string& host, const std::string& port,
                             const std::string& database, const std::string& user_name,
                             const std::optional<std::string>& password);

// Whether the server that connect() reaches with these is in recovery, on a
// short read-only session (a standby refuses connect()'s serializable one).
// The caches are used, not changed. Failures pass on.
bool server_in_recovery(const std::string& host, const std::string& port,
                        const std::string& database, const std::string& user_name,
                        const std::optional<std::string>& password);

// A read-only connection to exactly that host and port, in the ledger: for a
// standby. "localhost" or the empty host is the local socket at this port,
// never the server the run reached last, and the connect caches stay as they
// are, so that later connections to a "localhost" primary do not land on the
// standby. A password that stands for none reuses the role's last successful
// one (roles and their passwords are the primary's). Failures pass on.
qvPG2::ConnectionPtr connect_read_only(const std::string& host, const std::string& port,
                                       const std::string& database, const std::string& user_name,
                                       const std::optional<std::string>& password);

// The connections run with synchronous_commit off: this makes the run's work
// durable, with one flushing commit per server on an open, idle connection of
// the ledger. Called before the run reports success. Raises like execute.
void make_durable();

// Role helpers; the name travels as a query parameter.
bool user_exists(qvPG2::Cursor& cursor, const std::string& name);
bool db_group_exists(qvPG2::Cursor& cursor, const std::string& name);
// Creates the group role unless it exists; true when it exists afterwards. No commit.
bool create_db_group(qvPG2::Cursor& cursor, const std::string& name);
// From PostgreSQL 16 on, CREATEROLE no longer lets a role hand out every
// group: it needs the ADMIN OPTION on each. Gives the owner that option on the
// groups (kept as a member where it is one, without becoming one elsewhere),
// so that it manages their members as it does on older servers; nothing
// before 16. False, logged, when a grant fails.
bool let_owner_manage_groups(qvPG2::Connection& conn, qvPG2::Cursor& cursor,
                             const std::string& owner, const std::vector<std::string>& groups);

// What a cluster's LC_CTYPE says about UTF-8 databases (letter case ignored):
// "C"/"POSIX" work but sort poorly, "*.utf-8"/"*.utf8" fit, anything else
// needs a look at server_encoding.
enum class CtypeVerdict { c_locale, utf8, unknown };
CtypeVerdict classify_lc_ctype(const std::string& lc_ctype);

class db_server {
  public:
    // Builds and bootstraps the server; ConstructorError "... Cannot bootstrap
    // db server." when the bootstrap fails. Use bootstrap_db_server() instead,
    // which knows the registry.
    db_server(const std::string& alias, const std::string& auth_group);

    std::string alias;
    std::string section;     // "server <alias>"
    std::string auth_group;  // the database's name
    std::shared_ptr<user> superuser;
    std::string template_db;
    std::string name;  // host; "localhost" or empty for the local server
    std::string port;
    qvPG2::ConnectionPtr conn;
    // serialise with other bootstraps of this server (see bootstrap_locks.h);
    // the checks before changes may hold them already
    BootstrapLocks& locks;

    // A new connection to database on this server as its superuser (through
    // connect(), so it is in the ledger).
    qvPG2::ConnectionPtr connect_as_superuser(const std::string& database) const;

  private:
    bool bootstrap();
    bool connect_to_template();
    bool check_encoding(qvPG2::Cursor& cursor);
    bool enough_connections();
    bool bootstrap_users_and_groups();
    bool create_groups();
    bool install_owner();
    // the groups the owner manages: qv-logins, the standard ones, the database's
    std::vector<std::string> managed_groups() const;
};

// The server of that alias: the registered record, or a newly bootstrapped
// and registered one.
std::shared_ptr<db_server> bootstrap_db_server(const std::string& alias,
                                               const std::string& auth_group);

}  // namespace bootstrap_qv_db_system
