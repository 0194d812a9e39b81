// Bundles: the units of installation listed in [installation] bundles.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace bootstrap_qv_db_system {

class database;

class qvBundle {
  public:
    // ConstructorError "Need to know bundle name to install it." without an alias.
    explicit qvBundle(const std::optional<std::string>& alias);

    // Builds the bundle's database, checks the server version and runs the
    // bundle's own scripts as the owner.
    bool bootstrap();

    std::string alias;
    std::string section;  // "bundle <alias>"
    std::shared_ptr<database> db;

  private:
    bool verify_pg_version();
};

// Bootstraps every listed bundle in order; false at the first that fails.
// Ends the run when the configuration lists no bundles.
bool bootstrap_bundles();

}  // namespace bootstrap_qv_db_system
