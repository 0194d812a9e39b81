// Database creation and schema import: the database record, its bootstrap,
// the user transfer and the runner of configured script lists. The steps that
// run later on the bootstrapped database (auditing, notifications, data
// import, result checks) are members too, defined in their own sources.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bootstrap_sections.h"
#include "bootstrap_servers.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system {

class database {
  public:
    // Bootstraps the database of that alias under the resolved name; fails
    // with ConstructorError "... Cannot bootstrap database.". Use
    // bootstrap_database(), which knows the registry.
    database(const std::string& alias, const std::string& name);

    std::string alias;
    std::string section;  // "database <alias>"
    std::string name;
    std::string server_alias;
    std::string template_db;
    std::shared_ptr<db_server> server;
    std::shared_ptr<user> owner;
    // after the bootstrap: the owner's session on the new database
    qvPG2::ConnectionPtr conn;

    bool transfer_users();

    // Part of the per-file sequence after the bundles.
    bool bootstrap_auditing();
    bool bootstrap_notifications();
    bool import_data();

    // The final checks.
    bool verify_result_hash();
    bool check_data_plausibility();
    void check_holy_auth_line();

  private:
    bool bootstrap();
    void connect_superuser_to_template();
    void connect_superuser_to_new_db();
    void connect_owner_to_new_db();
    bool create_db();
    bool db_exists();
};

// The database of that alias: the registered record when it has the same
// name, else a newly bootstrapped one that replaces everything registered.
std::shared_ptr<database> bootstrap_database(const std::string& alias);

// Runs the script files listed under option in the section on conn, in list
// order, each relative to the section's base directory (searched for when
// not configured); stops at the first failure.
bool _import_schema(const std::string& section, const std::string& option, qvPG2::Connection& conn);

// The base directory used when a section names none: the last existing of
// ./sql, ../sql, /usr/share/quenvar/server/sql and $QUENVAR_DIR/server/sql,
// as the parent of that "sql" directory; absent when none exists.
std::optional<std::string> find_schema_base_directory();

// [database ALIAS] "clone strategy": how the server copies the template.
// clause is the STRATEGY clause of the clone ("" when the option is absent:
// the server's default); refusal is the console message when the value is
// not wal_log or file_copy, or when the server (server_version as libpq
// gives it, 0 while not known) is older than 15, which has no strategy.
struct CloneStrategy {
    std::string clause = {};
    std::optional<std::string> refusal = std::nullopt;
};
CloneStrategy clone_strategy(const std::string& section, const std::optional<std::string>& value,
                             int server_version);

}  // namespace bootstrap_qv_db_system
