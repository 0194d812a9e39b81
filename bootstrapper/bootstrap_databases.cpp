/*
 * Creates a configured database by cloning its template on its server, then prepares the clone for
 * use. bootstrap_database resolves the alias to a name and reuses the registered record when the
 * name matches. Otherwise it closes and forgets every registered record and constructs a new
 * database, whose constructor reads the server alias and template and then runs bootstrap.
 * bootstrap takes the target and server locks, clones the template over a superuser session, and
 * reconnects to the clone to set per-database defaults, create its group role, import the
 * superuser schema and transfer users. It then releases the server lock and imports the owner's
 * schema as the owner. The run state's database owner and registry are shared with the other
 * bootstrap steps.
 */
#include "bootstrap_databases.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "bootstrap_options.h"
#include "bootstrap_preflight.h"
#include "bootstrap_progress.h"
#include "bootstrap_report.h"
#include "bootstrap_state.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPsql.h"
#include "qvText.h"

namespace bootstrap_qv_db_system {

namespace fs = std::filesystem;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// Runs a create or drop database statement (the connection is in autocommit)
// and commits; a refusal is logged with the statement and the stack.
bool run_database_ddl(qvPG2::Connection& conn, const std::string& cmd) {
    auto cursor = conn.cursor();
    // When the statement fails, this returns false without closing the cursor or committing.
    if (!run_step([&] { cursor.execute(cmd); }, ">>>[%s]<<< failed", cmd)) return false;
    cursor.close();
    conn.commit();
    return true;
}

// The section that names the database owner alias, which is shared by every database of the run.
const char* const kDefaultsSection = "Quenvar defaults";

// A yes/no integer key that must be there when it is read.
long long required_int(const std::string& section, const std::string& key) {
    // An absent key throws invalid_argument naming the section and key instead of falling back to
    // a default.
    auto value = cfg_get_int(section, key);
    if (!value)
        throw std::invalid_argument("[" + section + "]: missing integer option [" + key + "]");
    return *value;
}

// 140010 -> "14", 90624 -> "9.6"
std::string release_of(int server_version) {
    // From PostgreSQL 10 on, the release is the major number alone; older servers give major and
    // minor.
    const int major = server_version / 10000;
    if (major >= 10) return std::to_string(major);
    return std::to_string(major) + "." + std::to_string(server_version / 100 % 100);
}

// The single failure path of construction: every missing setting and every failed bootstrap ends
// here as one ConstructorError for the alias.
[[noreturn]] void constructor_failed(const std::string& alias) {
    throw qvExceptions::ConstructorError("database: [" + alias + "]: Cannot bootstrap database.");
}

}  // namespace

CloneStrategy clone_strategy(const std::string& section, const std::optional<std::string>& value,
                             int server_version) {
    // An absent option gives an empty clause, so the server's default copy method applies.
    if (!value) return {};
    const std::string strategy = qvText::ascii_lower(*value);
    // The value is compared in lowercase but quoted as given in refusals; "FILE_COPY" is accepted
    // as file_copy.
    if (strategy != "wal_log" && strategy != "file_copy")
        return {.refusal = qvLog2::format(
                    _("[%s] clone strategy [%s] is not known: use wal_log or file_copy."),
                    {section, *value})};
    // the strategy came with PostgreSQL 15
    if (server_version != 0 && server_version < 150000)
        return {.refusal = qvLog2::format(
                    _("[%s] clone strategy [%s] needs PostgreSQL 15 or later; the server runs "
                      "version %s."),
                    {section, *value, release_of(server_version)})};
    // The clause starts with a space so it can be appended to the create statement; for example,
    // "WAL_LOG" on 160002 gives " strategy wal_log". A version of 0 skips the version check.
    return {.clause = " strategy " + strategy};
}

std::shared_ptr<database> bootstrap_database(const std::string& alias) {
    RunState& st = run_state();
    log().info("bootstrapping database [%s]", alias);
    const std::string section = "database " + alias;
    // A section without a database name is reported as a missing group and ends in
    // ConstructorError before the registry is touched.
    auto name = database_name(section);
    if (!name) {
        report_missing_group("database", alias);
        log().error("Need to know database name.");
        constructor_failed(alias);
    }
    // Reuse needs both the alias and the resolved name to match. A changed name under the same
    // alias falls through and bootstraps anew.
    if (auto known = st._bootstrapped_dbs.find(alias);
        known != st._bootstrapped_dbs.end() && known->second->name == *name) {
        log().info("database [%s] already bootstrapped", *name);
        report::skipped("already bootstrapped");
        return known->second;
    }
    log().info("bootstrapping database [%s] alias \"%s\"", *name, alias);

    // only the database bootstrapped last stays registered
    for (auto& [registered_alias, db] : st._bootstrapped_dbs)
        if (db->conn && db->conn->closed() == 0) db->conn->close();
    // Open sessions are closed before the clear, so the dropped records leave no connections
    // behind.
    st._bootstrapped_dbs.clear();

    // The record is registered only after its constructor, which runs the whole bootstrap,
    // returns. A failed bootstrap throws and leaves the registry empty.
    auto db = std::make_shared<database>(alias, *name);
    st._bootstrapped_dbs[alias] = db;
    return db;
}

database::database(const std::string& alias_, const std::string& name_)
    : alias(alias_), section("database " + alias_), name(name_) {
    // The server alias and the template name are both mandatory; each missing one is logged and
    // ends in ConstructorError.
    auto server_alias_value = cfg_get_text(section, "server alias");
    if (!server_alias_value) {
        log().error("Server alias missing.");
        constructor_failed(alias);
    }
    server_alias = *server_alias_value;
    auto template_value = cfg_get_text(section, "template database");
    if (!template_value) {
        log().error("Template database name missing.");
        constructor_failed(alias);
    }
    template_db = *template_value;
    report::target_database(alias, name, server_alias, template_db);
    // The server is bootstrapped for this target before the record's own bootstrap, which uses the
    // server's locks and connections.
    server = bootstrap_db_server(server_alias, name);
    if (!bootstrap()) constructor_failed(alias);
}

bool database::bootstrap() {
    RunState& st = run_state();
    // The owner user is built once per run from the defaults section and shared by every database
    // bootstrapped later.
    if (!st._dbowner)
        st._dbowner =
            std::make_shared<user>(cfg_get_text(kDefaultsSection, "database owner alias"));
    owner = st._dbowner;

    // held already when this bootstrap also bootstrapped the server
    server->locks.lock_target(name);
    // The server lock is held through cloning, role creation and user transfer, and is released
    // just before the owner connects.
    server->locks.lock_server();
    // create_db runs its pg_database queries and the clone over this superuser session on the
    // template.
    connect_superuser_to_template();
    if (!report::step(
            "create database", {{"database", name}}, [&] { return create_db(); },
            "Cannot create database.")) {
        log().error("Cannot create database.");
        return false;
    }
    // From here the superuser works inside the new database; the role and schema steps below all
    // use this session.
    connect_superuser_to_new_db();

    log().info("creating database-specific authentication group role");
    {
        auto cursor = conn->cursor();
        // Both the group and the owner's right to manage it must succeed before the commit. On
        // failure nothing is committed.
        if (!create_db_group(cursor, name) ||
            !let_owner_manage_groups(*conn, cursor, owner->name, {name})) {
            log().error("cannot create authentication group role");
            return false;
        }
        conn->commit();
        // The check runs after the commit, so the role is confirmed as stored and not only as
        // pending in the transaction.
        if (!db_group_exists(cursor, name)) {
            log().error("cannot find authentication group role");
            return false;
        }
        cursor.close();
    }

    // The superuser schema is optional; when it is configured, a failed import aborts the
    // bootstrap.
    if (cfg_get(section, "superuser schema")) {
        if (!_import_schema(section, "superuser schema", *conn)) {
            log().error("cannot import schema definition for database [%s]", name);
            return false;
        }
    }
    if (!report::step(
            "transfer users", {}, [&] { return transfer_users(); },
            "Cannot transfer users from old to new database.")) {
        log().error("Cannot transfer users from old to new database.");
        return false;
    }
    // roles and the template are done with; the target's lock stays
    server->locks.unlock_server();
    // The owner's schema runs under the owner's session authorization, so the objects it creates
    // belong to the owner.
    connect_owner_to_new_db();
    // Unlike the superuser schema, "schema" is required: _import_schema fails when the option is
    // absent.
    if (!_import_schema(section, "schema", *conn)) {
        log().error("cannot import schema definition for database [%s]", name);
        return false;
    }
    return true;
}

void database::connect_superuser_to_template() {
    // Any earlier open session is closed first, so the record holds one connection at a time.
    if (conn && conn->closed() == 0) conn->close();
    conn = server->connect_as_superuser(template_db);
    conn->cookie = "database: connect superuser to template database";
    auto cursor = conn->cursor();
    // The C message locale keeps server error texts untranslated in the log.
    cursor.execute("set lc_messages to 'C'");
    cursor.close();
}

void database::connect_superuser_to_new_db() {
    if (conn && conn->closed() == 0) conn->close();
    conn = server->connect_as_superuser(name);
    conn->cookie = "database: connect superuser to new database";
    auto cursor = conn->cursor();
    // Writes are switched on for this session first, so the alter statements below run even where
    // sessions default to read-only.
    cursor.execute("set default_transaction_read_only to off");
    cursor.execute("set lc_messages to 'C'");
    const std::string db = qvPG2::quote_ident(name);
    cursor.execute("alter database " + db + " set lc_messages to 'C'");
    // PostgreSQL 10 dropped sql_inheritance: inheritance is always on there
    if (conn->server_version() >= 100000)
        log().info(
            "skipping per-database [sql_inheritance]: not a setting of PostgreSQL 10 and later");
    else
        cursor.execute("alter database " + db + " set sql_inheritance to on");
    // Later sessions of this database start read-only; each reconnect through this method turns
    // that off again for its own session.
    cursor.execute("alter database " + db + " set default_transaction_read_only to on");
    cursor.execute("alter database " + db + " set check_function_bodies to on");
    cursor.close();
    // The per-database settings apply to sessions opened after this commit.
    conn->commit();
}

void database::connect_owner_to_new_db() {
    // Starts as superuser with the per-database settings, read-write mode and the C locale, then
    // switches identity; the cookie names both steps.
    connect_superuser_to_new_db();
    conn->cookie =
        "database: connect owner to new database via database: connect superuser to new database";
    auto cursor = conn->cursor();
    cursor.execute("set session authorization %(owner)s", {{"owner", owner->name}});
    cursor.close();
    // kept beyond any later rollback of the scripts' transactions
    conn->commit();
}

bool database::db_exists() {
    const std::string cmd = "select datname from pg_database where datname = %(name)s";
    auto cursor = conn->cursor();
    if (!run_step([&] { cursor.execute(cmd, {{"name", name}}); }, ">>>[%s]<<< failed.", cmd))
        return false;
    // Exactly one row means the database is present; a failed query also answers false.
    bool exists = cursor.fetchall().size() == 1;
    cursor.close();
    if (exists)
        log().info("Database [%s] exists.", name);
    else
        log().info("Database [%s] does not exist.", name);
    return exists;
}

bool database::create_db() {
    // known to fit when the server was bootstrapped; checked again before the drop
    const CloneStrategy strategy =
        clone_strategy(section, cfg_get_text(section, "clone strategy"), conn->server_version());
    // A refused strategy fails before anything is dropped or cloned.
    if (strategy.refusal) {
        log().error("%s", *strategy.refusal);
        report::failed(*strategy.refusal);
        return false;
    }
    // The template's identity is checked only when a version is configured: its schema hash must
    // match the known hash of that version.
    if (auto version = cfg_get_text(section, "template version")) {
        std::string hash;
        const bool matched = qvPG2::database_schema_compatible(*conn, *version, true, &hash);
        report::template_hash(name, *version, hash, matched);
        if (!matched) {
            // The report quotes the expected hash, or "no known hash" when the version has none.
            const auto& known = qvPG2::known_schema_hashes();
            const auto expected = known.find(*version);
            report::failed(qvLog2::format(
                "invalid template database [%s]: its schema hash is [%s], version [%s] has [%s]",
                {template_db, hash, *version,
                 expected == known.end() ? std::string("no known hash") : expected->second}));
            log().error("invalid template database");
            return false;
        }
    } else {
        log().warning("cannot check template database identity hash, no version specified");
    }

    // An existing target is dropped when "drop target database" is nonzero, else reused when "use
    // existing target database" is nonzero, else the step fails. The drop wins when both are set.
    if (db_exists()) {
        if (required_int(section, "drop target database") != 0) {
            print_msg(
                qvLog2::format(_("==> dropping pre-existing target database [%s] ..."), {name}));
            log().info("trying to drop target database");
            report::note("dropped_existing_target", true);
            // DROP DATABASE cannot run inside a transaction block, hence autocommit.
            conn->set_isolation_level(qvPG2::isolation_level_autocommit);
            if (!run_database_ddl(*conn, "drop database " + qvPG2::quote_ident(name))) return false;
        } else if (required_int(section, "use existing target database") != 0) {
            print_msg(
                qvLog2::format(_("==> using pre-existing *target* database [%s] ..."), {name}));
            log().info("using existing database [%s]", name);
            report::skipped("using pre-existing target database");
            // what this run does to it is unfinished until its final checks pass
            mark_incomplete(*conn, server, name);
            // Reuse returns before the clone, so no strategy, tablespace or template copy applies.
            return true;
        } else {
            log().info("not using existing database [%s]", name);
            report::failed("target database exists");
            return false;
        }
    }

    // CREATE DATABASE also needs autocommit; after a drop it is already set.
    conn->set_isolation_level(qvPG2::isolation_level_autocommit);
    auto cursor = conn->cursor();
    cursor.execute("select pg_size_pretty(pg_database_size(%(templ)s))", {{"templ", template_db}});
    auto size_row = cursor.fetchone();
    // The size is empty when no row comes back; it only serves the message and the report.
    std::string size = size_row ? (*size_row)[0].to_string() : "";
    cursor.close();
    print_msg(qvLog2::format(_("==> cloning [%s] (%s) as target database [%s] ..."),
                             {template_db, size, name}));

    // For example, name qv, owner dbo, template tpl, tablespace fast and file_copy give: create
    // database qv with owner dbo template tpl encoding 'unicode' tablespace fast strategy
    // file_copy, with identifiers quoted where needed.
    std::string cmd = "create database " + qvPG2::quote_ident(name) + " with owner " +
                      qvPG2::quote_ident(owner->name) + " template " +
                      qvPG2::quote_ident(template_db) + " encoding 'unicode'";
    if (auto tablespace = cfg_get_text(section, "tablespace"))
        cmd += " tablespace " + qvPG2::quote_ident(*tablespace);
    cmd += strategy.clause;
    report::note("template_size", size);
    {
        // The progress line lives only while the clone statement runs.
        const progress::Line cloning("cloning [" + template_db + "]");
        if (!run_database_ddl(*conn, cmd)) return false;
    }

    // Success is confirmed by finding the name in pg_database after the statement.
    if (!db_exists()) return false;
    log().info("Successfully created Quenvar database [%s].", name);
    // from here until the run's final checks pass, the target is unfinished
    mark_incomplete(*conn, server, name);
    return true;
}

bool database::transfer_users() {
    print_msg(_("==> transferring users ..."));
    // An absent option and zero both skip and succeed; any other value transfers.
    auto transfer = cfg_get_int(section, "transfer users");
    if (!transfer) {
        log().info("user transfer not defined");
        report::skipped("unconfigured");
        print_msg(_("    ... skipped (unconfigured)"));
        return true;
    }
    if (*transfer == 0) {
        log().info("configured to not transfer users");
        report::skipped("disabled");
        print_msg(_("    ... skipped (disabled)"));
        return true;
    }
    // Each call runs one read-write query with the template name as text, ending the transaction
    // and returning its rows.
    auto call = [&](const std::string& function) {
        return qvPG2::run_rw_queries(
            *conn, {{"select " + function + "(%(templ)s::text)", {{"templ", template_db}}}},
            {.end_tx = true, .return_data = true});
    };
    qvPG2::QueryResult result;
    // qv.transfer_users is tried first, and a ProgrammingError falls back to qv_transfer_users. A
    // failure of the fallback propagates.
    try {
        result = call("qv.transfer_users");
    } catch (const qvPG2::ProgrammingError&) {
        log().info("problem running qv.transfer_users(), trying qv_transfer_users()");
        result = call("qv_transfer_users");
    }
    // Only a first row whose first column is boolean true counts. No rows, an empty row, a null or
    // a non-boolean value all count as failure.
    bool transferred = result.rows && !result.rows->empty() && (*result.rows)[0].size() > 0 &&
                       (*result.rows)[0][0].kind() == qvPG2::Value::Kind::Bool &&
                       (*result.rows)[0][0].as_bool();
    if (transferred) {
        log().info("users properly transferred from [%s] to [%s]", template_db, name);
        return true;
    }
    log().error("error transferring user from [%s] to [%s]", template_db, name);
    print_msg(_("    ... failed"));
    return false;
}

std::optional<std::string> find_schema_base_directory() {
    std::optional<std::string> base;
    auto is_dir = [](const fs::path& path) {
        std::error_code ec;
        return fs::is_directory(path, ec);
    };
    // Later checks override earlier ones, so $QUENVAR_DIR beats the system path, which beats
    // ../sql and ./sql. With both ./sql and ../sql present, the base is "..". A failed directory
    // check counts as absent.
    if (is_dir("sql")) base = ".";
    if (is_dir("../sql")) base = "..";
    if (is_dir("/usr/share/quenvar/server/sql")) base = "/usr/share/quenvar/server";
    if (const char* quenvar_dir = std::getenv("QUENVAR_DIR"))
        if (is_dir(std::string(quenvar_dir) + "/server/sql"))
            base = std::string(quenvar_dir) + "/server";
    return base;
}

bool _import_schema(const std::string& section, const std::string& option,
                    qvPG2::Connection& conn) {
    auto files = cfg_get_list(section, option);
    // A missing option fails, while an empty list succeeds without needing any base directory.
    if (!files) {
        log().error("Need to know schema definition to install it.");
        return false;
    }
    auto base = cfg_get_text(section, "schema base directory");
    if (!base) {
        log().warning("no schema files base directory specified");
        base = find_schema_base_directory();
    }
    if (files->empty()) return true;
    // Only a non-empty list without any base directory throws.
    if (!base)
        throw qvExceptions::Error("[" + section + "]: no schema base directory found to join [" +
                                  files->front() + "] to");

    qvPsql::Psql psql(conn);
    report::ScriptRun scripts(psql, files->size(), {{"section", section}, {"option", option}},
                              "[" + section + "] " + option);
    for (const auto& file : *files) {
        // Each file is joined to the base; an absolute entry replaces the base, as path joining
        // does.
        const std::string path = (fs::path(*base) / file).string();
        // A nonzero result stops the list, leaving later files unrun.
        if (scripts.run(path) != 0) {
            log().error("failed to import [%s]", path);
            return false;
        }
        log().info("successfully imported [%s]", path);
    }
    return true;
}

}  // namespace bootstrap_qv_db_system
