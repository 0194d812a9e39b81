/*
 * Opens the run's database connections and bootstraps each server the run targets. connect(),
 * server_in_recovery() and connect_read_only() share the run state's caches of the last successful
 * (host, port) and of each role's password, and each enters its connection in the run state's
 * ledger, which make_durable() walks for one flushing commit per server. A db_server is built once
 * per alias through bootstrap_db_server(): its constructor takes the locks, connects as superuser
 * to the template database, checks the encoding and the free connections, then creates the
 * standard groups and installs the owner role. The role helpers run their statements through
 * run_step and give false when it does.
 */
#include "bootstrap_servers.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <utility>

#include "bootstrap_options.h"
#include "bootstrap_state.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2_login.h"
#include "qvText.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// The configuration section that lists the standard groups and the owner's user alias.
const char* const kDefaultsSection = "Quenvar defaults";

}  // namespace

CtypeVerdict classify_lc_ctype(const std::string& lc_ctype) {
    // Example: "en_US.UTF-8" becomes "en_us.utf-8" and ends in ".utf-8", so utf8; "de_DE" matches
    // nothing and is unknown.
    const std::string value = qvText::ascii_lower(lc_ctype);
    if (value == "c" || value == "posix") return CtypeVerdict::c_locale;
    if (value.ends_with(".utf-8") || value.ends_with(".utf8")) return CtypeVerdict::utf8;
    return CtypeVerdict::unknown;
}

namespace {

// Where connect() goes and with which password: the caches applied.
struct Route {
    std::string host, port, password;
};

// Example: after a connection to host "db1" port 5433 succeeded, a call for "localhost" port 5432
// goes to db1 at 5433; before any success it goes to the local socket at 5432. A host other than
// empty or "localhost" is used with its own port.
Route route_of(const std::string& host, const std::string& port, const std::string& user_name,
               const std::optional<std::string>& password) {
    RunState& st = run_state();
    Route route{host, port, {}};
    if (host.empty() || host == "localhost") {
        if (st.cached_host) {
            route.host = st.cached_host->first;
            route.port = st.cached_host->second;
        } else {
            route.host.clear();  // the local server's socket
        }
    }
    if (is_no_password(password)) {
        auto cached = st.cached_passwd.find(user_name);
        // With no cached password the route's password stays empty, so the DSN carries none.
        if (cached != st.cached_passwd.end()) route.password = cached->second;
    } else {
        route.password = *password;
    }
    return route;
}

}  // namespace

qvPG2::ConnectionPtr connect(const std::string& host, const std::string& port,
                             const std::string& database, const std::string& user_name,
                             const std::optional<std::string>& password) {
    // a run whose lock session is gone must not start anything new
    check_lock_sessions();
    RunState& st = run_state();
    const Route route = route_of(host, port, user_name, password);
    const std::string dsn = qvPG2::make_dsn(database, route.host, qvPG2::DsnPort(route.port),
                                            user_name, route.password);
    log().info("trying DB connection to %s on %s as %s", database,
               route.host.empty() ? std::string("localhost") : route.host, user_name);
    qvPG2::ConnectionPtr conn;
    try {
        // Statements do not wait for the WAL flush one by one: the run makes
        // its work durable once, before it reports success (make_durable).
        conn = qvPG2::get_connection({.dsn = dsn,
                                      .readonly = false,
                                      .verbose = true,
                                      .pooled = false,
                                      .settings = {{"synchronous_commit", "off"}}});
    } catch (...) {
        log_failure("connection failed");
        throw;
    }
    // The caches change only after a success, so a failed attempt leaves the next call's route as
    // it was.
    st.cached_host = std::make_pair(route.host, route.port);
    st.cached_passwd[user_name] = route.password;
    // The ledger holds a reference to every connection, which make_durable() later walks.
    st.conn_ref_count.push_back(conn);
    log().info("successfully connected");
    return conn;
}

bool server_in_recovery(const std::string& host, const std::string& port,
                        const std::string& database, const std::string& user_name,
                        const std::optional<std::string>& password) {
    // The same route as connect(), but no cache is written, so this probe leaves later routing
    // unchanged.
    const Route route = route_of(host, port, user_name, password);
    const std::string dsn = qvPG2::make_dsn(database, route.host, qvPG2::DsnPort(route.port),
                                            user_name, route.password);
    log().info("asking the server on %s port %s whether it is in recovery",
               route.host.empty() ? std::string("localhost") : route.host, route.port);
    // verbose: the first connection of the run logs the server's settings
    auto conn = qvPG2::get_raw_connection({.dsn = dsn, .verbose = true, .readonly = true});
    run_state().conn_ref_count.push_back(conn);
    conn->cookie = "checks before changes: is the server a standby";
    auto result = qvPG2::run_ro_queries(*conn, {{"select pg_is_in_recovery()", {}}});
    // Closed at once; its ledger entry stays, and make_durable() skips closed connections.
    conn->close();
    // pg_is_in_recovery() returns one row with one boolean, true on a standby.
    return (*result.rows)[0][0].as_bool();
}

qvPG2::ConnectionPtr connect_read_only(const std::string& host, const std::string& port,
                                       const std::string& database, const std::string& user_name,
                                       const std::optional<std::string>& password) {
    RunState& st = run_state();
    // exactly this server: no cached host, and the password cache only read
    const std::string use_host = host == "localhost" ? std::string() : host;
    std::string use_password;
    if (is_no_password(password)) {
        if (auto cached = st.cached_passwd.find(user_name); cached != st.cached_passwd.end())
            use_password = cached->second;
    } else {
        use_password = *password;
    }
    const std::string dsn =
        qvPG2::make_dsn(database, use_host, qvPG2::DsnPort(port), user_name, use_password);
    log().info("trying read-only DB connection to %s on %s port %s as %s", database,
               use_host.empty() ? std::string("localhost") : use_host, port, user_name);
    qvPG2::ConnectionPtr conn;
    try {
        // a standby refuses the serializable sessions of connect()
        conn = qvPG2::get_raw_connection({.dsn = dsn, .readonly = true});
    } catch (...) {
        log_failure("connection failed");
        throw;
    }
    // In autocommit each statement ends its own transaction, so the session is idle between
    // statements.
    conn->set_isolation_level(qvPG2::isolation_level_autocommit);
    st.conn_ref_count.push_back(conn);
    log().info("successfully connected");
    return conn;
}

void make_durable() {
    std::set<std::pair<std::string, std::string>> flushed;  // (host, port): one WAL each
    for (const auto& conn : run_state().conn_ref_count) {
        // Only open connections that are idle outside a transaction are used.
        if (!conn || conn->closed() != 0 ||
            conn->transaction_state() != qvPG2::TransactionState::Idle)
            continue;
        const char* host = PQhost(conn->raw());
        const char* port = PQport(conn->raw());
        // PQhost and PQport identify the server, a null counting as the empty text. Example: idle
        // connections to db1:5432, db1:5432 and db2:5432 give two flushing commits, on the first
        // of each pair.
        if (!flushed.emplace(host ? host : "", port ? port : "").second) continue;
        qvPG2::commit_durably(*conn);
    }
}

bool user_exists(qvPG2::Cursor& cursor, const std::string& name) {
    const std::string cmd = "select usename from pg_user where usename = %(usr)s";
    if (!run_step(
            [&] {
                cursor.execute(cmd, {{"usr", name}});
            },
            ">>>[%s]<<< failed for user [%s]", cmd, name))
        return false;
    // Exactly one row means a login role of that name exists; pg_user lists each name once.
    if (cursor.fetchall().size() == 1) {
        log().info("user [%s] exists", name);
        return true;
    }
    log().info("user [%s] does not exist", name);
    return false;
}

bool db_group_exists(qvPG2::Cursor& cursor, const std::string& name) {
    const std::string cmd = "select groname from pg_group where groname = %(grp)s";
    if (!run_step(
            [&] {
                cursor.execute(cmd, {{"grp", name}});
            },
            ">>>[%s]<<< failed for group [%s]", cmd, name))
        return false;
    // pg_group lists roles that cannot log in, so a login role of that name is not found here.
    if (!cursor.fetchall().empty()) {
        log().info("group [%s] exists", name);
        return true;
    }
    log().info("group [%s] does not exist", name);
    return false;
}

bool create_db_group(qvPG2::Cursor& cursor, const std::string& name) {
    if (db_group_exists(cursor, name)) return true;
    // quote_ident keeps names such as "qv-logins" valid as identifiers.
    const std::string cmd = "create group " + qvPG2::quote_ident(name);
    if (!run_step([&] { cursor.execute(cmd); }, ">>>[%s]<<< failed for group [%s]", cmd, name))
        return false;
    // Checked again, so a statement that ran without creating the group still gives false.
    return db_group_exists(cursor, name);
}

bool let_owner_manage_groups(qvPG2::Connection& conn, qvPG2::Cursor& cursor,
                             const std::string& owner, const std::vector<std::string>& groups) {
    // server_version is numeric: a 15.x server reports below 160000 and gets no grants.
    if (conn.server_version() < 160000) return true;
    const std::string is_member =
        "select 1 from pg_auth_members m join pg_roles g on g.oid = m.roleid "
        "join pg_roles u on u.oid = m.member where g.rolname = %(grp)s and u.rolname = %(usr)s";
    std::vector<std::string> done;
    for (const auto& group : groups) {
        // A group listed twice, e.g. the database's name also among the standard groups, is
        // granted once.
        if (std::find(done.begin(), done.end(), group) != done.end()) continue;
        done.push_back(group);
        if (!run_step(
                [&] {
                    cursor.execute(is_member, {{"grp", group}, {"usr", owner}});
                },
                ">>>[%s]<<< failed for group [%s]", is_member, group))
            return false;
        std::string cmd = "grant " + qvPG2::quote_ident(group) + " to " +
                          qvPG2::quote_ident(owner) + " with admin option";
        // The membership result is read before the cursor is reused. A non-member gets only the
        // admin option: inherit false and set false keep it from using the group's privileges or
        // switching to it.
        if (cursor.fetchall().empty()) cmd += ", inherit false, set false";
        if (!run_step([&] { cursor.execute(cmd); }, ">>>[%s]<<< failed.", cmd)) return false;
    }
    return true;
}

db_server::db_server(const std::string& alias_, const std::string& auth_group_)
    : alias(alias_),
      section("server " + alias_),
      auth_group(auth_group_),
      locks(server_locks(alias_)) {
    // A failed bootstrap throws, so no half-built server is ever handed out.
    if (!bootstrap())
        throw qvExceptions::ConstructorError("db_server: [" + alias +
                                             "]: Cannot bootstrap db server.");
}

bool db_server::bootstrap() {
    // Reported first, so a missing section is named before the errors its absence causes.
    report_missing_group("server", alias);  // the failure's cause; the rest goes as it would
    // A missing alias or user name throws ConstructorError from user, which leaves this
    // constructor too; the user constructor may also ask for the password.
    superuser = std::make_shared<user>(cfg_get_text(section, "super user alias"));
    if (!connect_to_template()) {
        log().error("Cannot connect to server template database.");
        return false;
    }
    if (!enough_connections()) return false;
    if (!bootstrap_users_and_groups()) {
        log().error("Cannot bootstrap database users.");
        return false;
    }
    // The template session closes once the bootstrap succeeded; later work opens its own through
    // connect_as_superuser().
    conn->close();
    return true;
}

qvPG2::ConnectionPtr db_server::connect_as_superuser(const std::string& database) const {
    // name may be "localhost" or empty, in which case connect() follows its cached route.
    return connect(name, port, database, superuser->name, superuser->password);
}

bool db_server::connect_to_template() {
    log().info("connecting to server template database");
    auto template_name = cfg_get_text(section, "template database");
    if (!template_name) {
        log().error("Need to know the template database name.");
        return false;
    }
    template_db = *template_name;
    auto host = cfg_get_text(section, "name");
    if (!host) {
        log().error("Need to know the server name.");
        return false;
    }
    name = *host;
    auto server_port_text = server_port(section);
    if (!server_port_text) {
        log().error("Need to know the database server port address.");
        return false;
    }
    port = *server_port_text;

    // the target's lock, then the server's, before the first session on the template
    locks.set_server(
        alias, [this](const std::string& database) { return connect_as_superuser(database); });
    locks.lock_target(auth_group);
    locks.lock_server();

    // A session left open from an earlier call is closed before it is replaced.
    if (conn && conn->closed() == 0) conn->close();
    conn = connect_as_superuser(template_db);
    conn->cookie = "db_server: connect superuser to server template database";

    auto cursor = conn->cursor();
    if (!check_encoding(cursor)) return false;
    // lc_messages C makes the server's messages on this session untranslated.
    cursor.execute("set lc_messages to 'C'");
    cursor.close();
    log().info("successfully connected to template database [%s]", template_db);
    return true;
}

// At its peak the run holds four sessions on the server at a time: the lock
// session, the owner's, and the two of the plausibility check (three without
// plausibility checks: the check of the authentication file takes one). A
// server that cannot take them would fail the run after all its changes, so
// the free connections are counted before the first. Two are open now: the
// lock session and this one.
bool db_server::enough_connections() {
    // With the peak at three sessions and two already open, one more is needed; any bundle whose
    // database has upgrade plausibility checks raises the peak to four and the need to two.
    long long more = 1;
    if (auto bundles = cfg_get_list("installation", "bundles"))
        for (const auto& bundle : *bundles)
            if (auto db_alias = cfg_get_text("bundle " + bundle, "database alias");
                db_alias && cfg_get("database " + *db_alias, "upgrade plausibility checks"))
                more = 2;
    auto cursor = conn->cursor();
    cursor.execute(
        "select current_setting('max_connections')::int, count(*) from pg_stat_activity "
        "where backend_type = 'client backend'");
    const qvPG2::Row row = *cursor.fetchone();
    cursor.close();
    // Example: max_connections 100 with 99 client backends in use leaves 1, enough when 1 more is
    // needed but not when 2 are.
    const long long most = row[0].as_int(), in_use = row[1].as_int();
    log().info("server takes %s connections, %s in use; the run needs %s more", most, in_use, more);
    if (most - in_use >= more) return true;
    // Ends the run, naming the server and the three counts.
    exit_with_msg(qvLog2::format(
        _("Server [%s] takes at most %s connections and %s are in use: this run needs %s more at "
          "the same time."),
        {alias, std::to_string(most), std::to_string(in_use), std::to_string(more)}));
}

bool db_server::check_encoding(qvPG2::Cursor& cursor) {
    cursor.execute("select setting from pg_settings where name = 'lc_ctype'");
    auto row = cursor.fetchone();
    // No row or a null setting gives the empty text, which classifies as unknown.
    std::string lc_ctype = row ? (*row)[0].as_opt_text().value_or("") : "";
    log().info("template database LC_CTYPE is [%s]", lc_ctype);
    const CtypeVerdict verdict = classify_lc_ctype(lc_ctype);
    if (verdict == CtypeVerdict::c_locale) {
        log().warning("while this cluster setting allows to store databases");
        log().warning("in any encoding as is it does not allow for locale");
        log().warning("sorting etc, hence it is not recommended for use");
        log().warning("(although it will, technically, work)");
        return true;
    }
    if (verdict == CtypeVerdict::utf8) return true;

    log().error("LC_CTYPE does not end in .UTF-8 or .UTF8");
    // Only an LC_CTYPE that is neither C nor UTF-8 reaches here; server_encoding decides.
    cursor.execute("show server_encoding");
    auto enc_row = cursor.fetchone();
    std::string encoding = enc_row ? (*enc_row)[0].as_opt_text().value_or("") : "";
    log().info("server_encoding is [%s]", encoding);
    if (qvText::is_utf8_name(encoding)) {
        log().info("server encoding seems compatible despite not being reported in LC_CTYPE");
        return true;
    }
    log().error("cluster encoding incompatible with utf8 encoded databases but");
    log().error("for Quenvar installation the cluster must accept this encoding");
    log().error("you may need to re-initdb or create a new cluster");
    return false;
}

bool db_server::bootstrap_users_and_groups() {
    log().info("bootstrapping database users and groups");
    if (!create_groups()) {
        log().error("Cannot create Quenvar standard groups.");
        return false;
    }
    if (!install_owner()) {
        log().error("Cannot install Quenvar database owner.");
        return false;
    }
    return true;
}

std::vector<std::string> db_server::managed_groups() const {
    // qv-logins first, then the configured groups, then the database's; duplicates stay, and
    // let_owner_manage_groups skips them.
    std::vector<std::string> groups{"qv-logins"};
    if (auto configured = cfg_get_list(kDefaultsSection, "groups"))
        groups.insert(groups.end(), configured->begin(), configured->end());
    groups.push_back(auth_group);
    return groups;
}

bool db_server::create_groups() {
    std::vector<std::string> groups;
    if (auto configured = cfg_get_list(kDefaultsSection, "groups")) {
        groups = *configured;
    } else {
        log().error("Cannot load Quenvar group names from config file (section [%s]).",
                    kDefaultsSection);
    }
    groups.push_back(auth_group);
    auto cursor = conn->cursor();
    for (const auto& group_name : groups)
        if (!create_db_group(cursor, group_name)) return false;
    cursor.close();
    // Committed only once every group was found or created.
    conn->commit();
    return true;
}

bool db_server::install_owner() {
    RunState& st = run_state();
    auto owner_alias = cfg_get_text(kDefaultsSection, "database owner alias");
    if (!owner_alias) {
        log().error("Cannot load Quenvar database owner name from config file.");
        return false;
    }
    auto owner_name = cfg_get_text("user " + *owner_alias, "name");
    if (!owner_name) {
        report_missing_group("user", *owner_alias);
        log().error("cannot get user name");
        return false;
    }
    const std::string owner = *owner_name;
    auto cursor = conn->cursor();

    // An existing owner keeps its password; only its memberships, rights and admin grants are set.
    if (user_exists(cursor, owner)) {
        // one request: the server applies all of it or none
        const std::string cmd =
            "alter group \"qv-logins\" add user " + qvPG2::quote_ident(superuser->name) +
            "; alter group \"qv-logins\" add user " + qvPG2::quote_ident(owner) + "; alter group " +
            qvPG2::quote_ident(auth_group) + " add user " + qvPG2::quote_ident(owner) +
            "; alter role " + qvPG2::quote_ident(owner) + " createdb createrole";
        if (!run_step([&] { cursor.execute(cmd); },
                      FirstLine{qvLog2::format(">>>[%s]<<< failed.", {cmd})},
                      "Cannot add Quenvar database owner [%s] to groups [qv-logins] and [%s].",
                      owner, auth_group) ||
            !let_owner_manage_groups(*conn, cursor, owner, managed_groups())) {
            cursor.close();
            return false;
        }
        conn->commit();
        // The placeholder given as password keeps the user constructor from reading or asking for
        // one.
        st._dbowner = std::make_shared<user>(*owner_alias, kExistingOwnerPlaceholder);
        // an administrator who wrote a password expects it to count
        auto configured = cfg_get_text("user " + *owner_alias, "password");
        // An absent password or the keyword expected nothing, so it gets no warning.
        if (configured && *configured != kNoPasswordKeyword) {
            log().warning(
                "database owner [%s] exists already: its password is left as it is, the password "
                "of [user %s] is not used",
                owner, *owner_alias);
            print_msg(qvLog2::format(
                _("    ... database owner [%s] exists already: its password was not changed"),
                {owner}));
        }
        return true;
    }

    print_msg(qvLog2::format(_("The database owner [%s] will be created."), {owner}));
    print_msg("");
    print_msg(_("You will have to provide a new password for it"));
    print_msg(_("unless it is pre-defined in the configuration file."));
    print_msg("");
    print_msg(_("Make sure to remember the password for later use !"));
    print_msg("");
    // Without a password passed in, the user constructor takes the configured one or, in an
    // interactive run, asks for it.
    st._dbowner = std::make_shared<user>(*owner_alias);

    std::string cmd = "create user " + qvPG2::quote_ident(owner) +
                      " with createdb createrole in role " + qvPG2::quote_ident(auth_group) +
                      ", \"qv-logins\"";
    std::string shown = cmd;
    bool md5_verifier = false;
    try {
        // only the verifier travels: the server may log the statement
        if (!is_no_password(st._dbowner->password)) {
            const std::string verifier =
                qvPG2::encrypt_password(*conn, owner, *st._dbowner->password);
            // An MD5 verifier starts with "md5"; the flag decides the warning after creation.
            md5_verifier = verifier.starts_with("md5");
            cmd += " password " + qvPG2::quote_value(*conn, qvPG2::Value(verifier));
            // The logged form shows a mask in place of the verifier.
            shown += " password '********'";
        }
        // With no password the role is created without one.
        cursor.execute(cmd);
    } catch (const std::exception&) {
        log().error(">>>[%s]<<< failed.", shown);
        log_failure("Cannot create Quenvar database owner [%s].", owner);
        cursor.close();
        return false;
    }
    // The role is looked up again, so its creation is confirmed before the admin grants.
    if (!user_exists(cursor, owner) ||
        !let_owner_manage_groups(*conn, cursor, owner, managed_groups())) {
        cursor.close();
        return false;
    }
    // the server's own warning reaches the log only among the debug lines
    if (md5_verifier && conn->server_version() >= 180000)
        log().warning(
            "the password of database owner [%s] is stored as MD5, which PostgreSQL 18 "
            "deprecates: set password_encryption to scram-sha-256 and set the password again",
            owner);
    // One commit for the creation and the grants together.
    conn->commit();
    return true;
}

std::shared_ptr<db_server> bootstrap_db_server(const std::string& alias,
                                               const std::string& auth_group) {
    RunState& st = run_state();
    log().info("bootstrapping server [%s]", alias);
    // Keyed by alias alone: a later call with another auth_group gets the first record.
    if (auto known = st._bootstrapped_servers.find(alias);
        known != st._bootstrapped_servers.end()) {
        log().info("server [%s] already bootstrapped", alias);
        return known->second;
    }
    auto server = std::make_shared<db_server>(alias, auth_group);
    // Registered only after the constructor succeeded; a throw leaves the alias unregistered, so a
    // later call tries again.
    st._bootstrapped_servers[alias] = server;
    log().info("done bootstrapping server [%s]", alias);
    return server;
}

}  // namespace bootstrap_qv_db_system
