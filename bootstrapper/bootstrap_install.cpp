#include "bootstrap_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "bootstrap_databases.h"
#include "bootstrap_state.h"
#include "qvAuditSchemaGenerator.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPsql.h"
#include "qvTools.h"

namespace bootstrap_qv_db_system {

namespace fs = std::filesystem;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

bool for_each_database(const std::function<bool(database&)>& step) {
    for (auto& [alias, db] : run_state()._bootstrapped_dbs)
        if (!step(*db)) return false;
    return true;
}

// Runs the DDL file on the database's owner session and removes it afterwards
// unless temporary files are kept. A failed import leaves the file behind.
bool run_ddl_file(database& db, const std::string& path, const char* import_error,
                  const char* remove_error) {
    qvPsql::Psql psql(*db.conn);
    if (psql.run(path) != 0) {
        log().error(import_error, db.name);
        return false;
    }
    if (run_state()._keep_temp_files) return true;
    // a file left behind does not fail the step
    run_step(
        [&] {
            if (!fs::remove(path)) throw std::runtime_error("file vanished before its removal");
        },
        remove_error, path);
    return true;
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

}  // namespace

std::optional<std::string> write_ddl_file(const std::string& file_name,
                                          const std::vector<std::string>& elements) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    const std::string path = (dir / file_name).string();
    // the temporary directory is shared: never write through a name that
    // someone else may have planted, only into a file created here and now
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log().error("cannot replace temporary file [%s]: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    qvFiles::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        log().error("cannot create temporary file [%s]: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    std::string content;
    for (const auto& element : elements) content += element + ";\n";
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log().error("cannot write temporary file [%s]: %s", path, std::strerror(errno));
            return std::nullopt;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (!fd.close()) {
        log().error("cannot write temporary file [%s]: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    return path;
}

bool database::bootstrap_auditing() {
    print_msg(_("==> setting up auditing ..."));
    auto disabled = cfg_get_int(section, "audit disable");
    if (disabled && *disabled == 1) {
        print_msg(_("    ... skipped (disabled)"));
        return true;
    }
    auto parent = cfg_get_text(section, "audit trail parent table");
    if (!parent) return false;
    qvAuditSchemaGenerator::audit_trail_parent_table = *parent;
    auto prefix = cfg_get_text(section, "audit trail table prefix");
    if (!prefix) return false;
    qvAuditSchemaGenerator::audit_trail_table_prefix = *prefix;
    auto fields = cfg_get_text(section, "audit fields table");
    if (!fields) return false;
    qvAuditSchemaGenerator::audit_fields_table = *fields;

    auto cursor = conn->cursor();
    auto ddl = qvAuditSchemaGenerator::create_audit_ddl(cursor);
    cursor.close();
    if (!ddl) {
        log().error("cannot generate audit trail schema for Quenvar database [%s]", name);
        return false;
    }
    auto path = write_ddl_file("audit-trail-schema.sql", *ddl);
    if (!path) return false;
    return run_ddl_file(*this, *path, "cannot import audit schema definition for database [%s]",
                        "cannot remove audit trail schema file [%s]");
}

bool database::bootstrap_notifications() {
    print_msg(_("==> setting up notifications ..."));
    auto disabled = cfg_get_int(section, "notification disable");
    if (disabled && *disabled == 1) {
        print_msg(_("    ... skipped (disabled)"));
        return true;
    }
    auto cursor = conn->cursor();
    auto ddl = qvNotificationSchemaGenerator::create_notification_schema(cursor);
    if (!ddl) {
        cursor.close();
        log().error("cannot generate notification schema for Quenvar database [%s]", name);
        return false;
    }
    auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cursor);
    ddl->insert(ddl->end(), narrative.begin(), narrative.end());
    cursor.close();
    auto path = write_ddl_file("notification-schema.sql", *ddl);
    if (!path) return false;
    return run_ddl_file(*this, *path,
                        "cannot import notification schema definition for database [%s]",
                        "cannot remove notification schema file [%s]");
}

bool database::import_data() {
    print_msg(_("==> upgrading reference data sets ..."));
    auto scripts = cfg_get_list(section, "data import scripts");
    if (!scripts || scripts->empty()) {
        log().info("skipped data import: no scripts to run");
        print_msg(_("    ... skipped (no scripts to run)"));
        return true;
    }
    auto configured_base = cfg_get_text(section, "script base directory");
    if (!configured_base)
        throw std::invalid_argument(
            "[" + section + "]: data import scripts listed without [script base directory]");
    fs::path base_path = fs::absolute(fs::path(expand_home(*configured_base))).lexically_normal();
    // "dir/" and "dir" are one directory, on the search path and in the log
    if (base_path.has_relative_path() && !base_path.has_filename())
        base_path = base_path.parent_path();
    const std::string base = base_path.string();

    for (const auto& script : *scripts) {
        qvTools::ScriptModulePtr module;
        try {
            module =
                qvTools::import_module_from_directory(base, script, /*always_remove_path=*/true);
        } catch (const qvTools::ImportError&) {
            print_msg(qvLog2::format(_("    ... failed (cannot load script [%s])"), {script}));
            log().exception("cannot load data set import script [%s/%s]", base, script);
            return false;
        }
        const std::string module_name = module->name();
        const bool ran = run_step(
            [&] {
                // hand the session over idle: the script decides what it commits
                conn->commit();
                module->run(conn->raw());
            },
            "cannot run import script [%s]", script);
        if (!ran) print_msg(qvLog2::format(_("    ... failed (cannot run script [%s])"), {script}));
        module.reset();
        run_step(
            [&] {
                if (!qvTools::unload_module(module_name))
                    throw std::runtime_error("module [" + module_name + "] is not registered");
            },
            "cannot remove data import script module [%s], hoping for the best", module_name);
        if (!ran) return false;
    }
    return true;
}

bool bootstrap_auditing() {
    return for_each_database([](database& db) { return db.bootstrap_auditing(); });
}

bool bootstrap_notifications() {
    return for_each_database([](database& db) { return db.bootstrap_notifications(); });
}

bool import_data() {
    return for_each_database([](database& db) { return db.import_data(); });
}

}  // namespace bootstrap_qv_db_system
