/*
 * Installs the bundles listed under [installation] bundles, in order, stopping at the first one
 * that fails. Each qvBundle reads its section "bundle <alias>" and bootstraps the database named
 * there. It then checks the live server version against the configured minimum and imports the
 * bundle's schema over that database's connection, with each stage wrapped as a report step. The
 * version check needs qvPG2::postgresql_version, which it treats as known only once a connection
 * has been made, so it has to follow the database step.
 */
#include "bootstrap_bundles.h"

#include <exception>
#include <stdexcept>

#include "bootstrap_databases.h"
#include "bootstrap_options.h"
#include "bootstrap_report.h"
#include "bootstrap_state.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

}  // namespace

// An absent alias throws; alias "core" gives section "bundle core".
qvBundle::qvBundle(const std::optional<std::string>& alias_) {
    if (!alias_) throw qvExceptions::ConstructorError("Need to know bundle name to install it.");
    alias = *alias_;
    section = "bundle " + alias;
}

bool qvBundle::bootstrap() {
    log().info("bootstrapping bundle [%s]", alias);
    auto db_alias = cfg_get_text(section, "database alias");
    if (!db_alias) {
        report_missing_group("bundle", alias);
        log().error("Need to know database name to install bundle [%s].", alias);
        return false;
    }
    // db is assigned inside this step, and the schema import below dereferences its connection, so
    // a failed step has to return here.
    if (!run_step(
            [&] {
                db = report::step("database", {{"database_alias", *db_alias}},
                                  [&] { return bootstrap_database(*db_alias); });
            },
            "Cannot bootstrap bundle [%s].", alias))
        return false;
    if (!report::step(
            "server version", {}, [&] { return verify_pg_version(); },
            "Wrong PostgreSQL version.")) {
        log().error("Wrong PostgreSQL version.");
        return false;
    }
    if (!_import_schema(section, "schema", *db->conn)) {
        log().error("Cannot import schema definition for bundle [%s] into database [%s].", alias,
                    *db_alias);
        return false;
    }
    return true;
}

bool qvBundle::verify_pg_version() {
    auto required = cfg_get_text(section, "minimum postgresql version");
    if (!required) {
        log().error("Cannot load minimum required PostgreSQL version from config file.");
        return false;
    }
    // not a decimal number: std::invalid_argument, an unexpected error of the run
    const qvPG2::Numeric minimum(*required);
    if (!qvPG2::postgresql_version)
        throw std::logic_error("server version unknown: no connection has been made");
    const qvPG2::Numeric& live = *qvPG2::postgresql_version;
    // Compared as decimal numbers: a live 9.6 falls short of a minimum of 10, although it sorts
    // after it as text.
    if (live < minimum) {
        log().error(
            "Reported live PostgreSQL version [%s] is smaller than the required minimum version "
            "[%s].",
            live.str(), minimum.str());
        return false;
    }
    log().info("installed PostgreSQL version: [%s] - this is fine with me", live.str());
    return true;
}

bool bootstrap_bundles() {
    auto bundles = cfg_get_list("installation", "bundles");
    if (!bundles) {
        RunState& st = run_state();
        // Keeps a cause recorded earlier; otherwise names the configuration file when its sources
        // list one under "file".
        if (!st._config_cause) {
            const auto& files = st._cfg.source_files();
            auto file = files.find("file");
            st._config_cause =
                qvLog2::format(_("configuration file [%s] lists no bundles in [installation]"),
                               {file != files.end() ? file->second : std::nullopt});
        }
        exit_with_msg(_("Bundle list empty. Nothing to do here."));
    }
    for (const auto& bundle_alias : *bundles) {
        print_msg("==> bootstrapping \"" + bundle_alias + "\" ...");
        qvBundle bundle(bundle_alias);
        // Later bundles are not attempted once one fails.
        if (!report::step(
                "bundle", {{"bundle", bundle_alias}}, [&] { return bundle.bootstrap(); },
                qvLog2::format("Cannot bootstrap bundle [%s].", {bundle_alias})))
            return false;
    }
    return true;
}

}  // namespace bootstrap_qv_db_system
