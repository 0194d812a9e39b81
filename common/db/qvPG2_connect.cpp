// Opening and preparing connections, the process-wide defaults and the
// client time zone.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <vector>

#include "qvDateTime.h"
#include "qvI18N.h"
#include "qvPG2_internal.h"
#include "qvPG2_login.h"
#include "qvText.h"

namespace qvPG2 {

std::optional<Numeric> postgresql_version;
std::optional<std::string> postgresql_version_string;

namespace {
std::string g_default_client_encoding = "UTF8";
std::optional<std::string> g_default_client_timezone;
std::optional<std::string> g_timezone_statement;
// the server took g_default_client_timezone as a setting (detected, not given)
bool g_timezone_validated = false;
// guards the once-per-process learning steps against two pool threads
std::recursive_mutex g_state_mutex;

std::unique_ptr<cConnectionPool> g_pool;
std::mutex g_pool_mutex;

// settings that a server of this process refused in a start-up packet
std::set<std::string> g_refused_at_startup;
std::mutex g_refused_mutex;

struct PGconnCloser {
    void operator()(PGconn* pg) const noexcept {
        if (pg) PQfinish(pg);
    }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnCloser>;

// What a connection string says about the start-up options: its own
// options, and whether it names a service (whose file may hold options).
struct StartupOptions {
    bool parsed = false;
    std::optional<std::string> options;
    bool service = false;
};

StartupOptions startup_options_of(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    StartupOptions out;
    if (!parsed) return out;
    out.parsed = true;
    for (const PQconninfoOption* option = parsed; option->keyword; ++option) {
        if (!option->val) continue;
        if (std::strcmp(option->keyword, "options") == 0) out.options = option->val;
        if (std::strcmp(option->keyword, "service") == 0 && *option->val) out.service = true;
    }
    PQconninfoFree(parsed);
    if (!out.options)
        if (const char* env = std::getenv("PGOPTIONS")) out.options = env;
    if (const char* env = std::getenv("PGSERVICE"); env && *env) out.service = true;
    return out;
}

// The setting whose name the refusal of a start-up names. The name is all
// that is matched: the server words the refusal in its own language.
const SessionSetting* refused_setting(PGconn* pg, const std::vector<const SessionSetting*>& sent) {
    const std::string message = PQerrorMessage(pg);
    for (const SessionSetting* setting : sent)
        if (message.find(setting->name) != std::string::npos) return setting;
    return nullptr;
}

// Sets the settings on a fresh connection, one round trip for all. The values
// travel as parameters: an application name may hold anything.
void send_settings(PGconn* pg, const std::vector<const SessionSetting*>& settings) {
    if (settings.empty()) return;
    std::string statement = "select ";
    std::vector<const char*> values;
    for (const SessionSetting* setting : settings) {
        const std::size_t n = values.size();
        statement += (n ? ", " : "") + std::string("set_config($") + std::to_string(n + 1) + ", $" +
                     std::to_string(n + 2) + ", false)";
        values.push_back(setting->name.c_str());
        values.push_back(setting->value.c_str());
    }
    ResultPtr result(PQexecParams(pg, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        throw OperationalError(PQerrorMessage(pg), statement);
}

// Only a transaction that wrote WAL waits at its commit for the flush, which
// takes all WAL before it along; a transaction id alone writes none and
// commits without waiting. A transactional message is such a record that
// anyone may write, at any wal_level. When all WAL inserted so far is flushed
// already, the commits before are durable and nothing is written, so a
// session that wrote nothing waits for no disk (every earlier commit lies
// below the insert position and the flush position only grows: the order in
// which the two are read does not matter). Synchronous standbys confirm only
// what a waiting commit asks them for: with them the message is always written.
// PostgreSQL 10 renamed the functions of the WAL positions.
std::string flushing_commit(const Connection& conn) {
    const bool wal = conn.server_version() >= 100000;
    return std::string(
               "select set_config('synchronous_commit', 'on', true), "
               "pg_logical_emit_message(true, 'quenvar', 'durable') where ") +
           (wal ? "pg_current_wal_flush_lsn() < pg_current_wal_insert_lsn()"
                : "pg_current_xlog_flush_location() < pg_current_xlog_insert_location()") +
           " or current_setting('synchronous_standby_names') <> ''";
}

void layer_startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        db_log().info("assuming default client encoding of [%s]", g_default_client_encoding);
    });
}

// The server's major.minor. The setting is cut at the first blank first:
// distribution builds report e.g. "15.4 (Debian 15.4-1)", which the cast
// would otherwise refuse; "8.4beta1" still fails as before. Read as a
// setting, not from the pg_settings view, which builds every setting first.
const char* const kVersionQuery =
    "select (split_part(split_part(current_setting('server_version'), ' ', 1), '.', 1) || '.' || "
    "split_part(split_part(current_setting('server_version'), ' ', 1), '.', 2))::numeric "
    "as version";

const char* const kSizeQuery = "select pg_size_pretty(pg_database_size(current_database()))";
const char* const kShowAll = "show all";
const char* const kTimezoneProbe = "select '1920-01-19 23:00:00+01'::timestamp with time zone";

bool is_auth_failure(const std::string& msg) {
    static const std::regex no_such_user(R"(user ".*" does not exist)");
    return msg.find("fe_sendauth") != std::string::npos || std::regex_search(msg, no_such_user) ||
           msg.find("uthenti") != std::string::npos;
}

// One word of the server's start-up options: blanks and backslashes escaped.
std::string option_word(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\\' || c == '\t') out += '\\';
        out += c;
    }
    return out;
}

std::string python_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

std::vector<AheadStep> server_facts_steps(bool verbose) {
    std::vector<AheadStep> steps{{.statement = kVersionQuery}, {.statement = kSizeQuery}};
    if (verbose) steps.push_back({.statement = kShowAll});
    steps.push_back({.kind = AheadStep::Commit});
    return steps;
}

void learn_server_facts(Connection& conn, bool verbose) {
    auto& log = db_log();
    Cursor cur = conn.cursor();
    send_ahead(conn, server_facts_steps(verbose));
    cur.execute(kVersionQuery);
    auto row = cur.fetchone();
    if (!row) throw OperationalError("server did not report its version", kVersionQuery);
    postgresql_version = (*row)["version"].as_numeric();
    log.info("PostgreSQL version (numeric): %s", postgresql_version->str());
    try {
        cur.execute(kSizeQuery);
        if (auto size = cur.fetchone()) log.info("database size: %s", (*size)[0].to_string());
    } catch (const DatabaseError&) {
        // the size is only of interest, never a reason to fail
    }
    if (verbose) log_PG_settings(cur);
    cur.close();
    conn.commit();
}

// What set_access_mode() sends unless the session started with it.
std::vector<const char*> access_mode_statements(bool readonly) {
    if (readonly)
        return {"set datestyle to 'ISO'", "set session characteristics as transaction READ ONLY",
                "set default_transaction_read_only to on"};
    return {"set datestyle to 'ISO'", "set session characteristics as transaction READ WRITE",
            "set default_transaction_read_only to off"};
}

// Also the date style: rows are decoded from its ISO form, whatever the server,
// the database, the role or PGDATESTYLE made the session start with ("SQL, DMY"
// writes 17/03/2024 12:00:00 CET, whose zone cannot be read back).
// in_startup: the session started with both as wanted, which is all the
// statements would set.
void set_access_mode(Connection& conn, bool readonly, bool in_startup) {
    auto& log = db_log();
    log.debug(readonly ? "access mode [READ ONLY]" : "access mode [READ WRITE]");
    if (in_startup) return;
    Cursor cur = conn.cursor();
    for (const char* statement : access_mode_statements(readonly)) cur.execute(statement);
    cur.close();
    conn.commit();
}

// What decorate() would set that the session can start with instead.
struct Decoration {
    SessionSettings settings;
    bool timezone = false;   // the client time zone is among them
    bool datestyle = false;  // and the date style
};
Decoration startup_decoration(const std::string& encoding) {
    Decoration d;
    // other encodings may be refused: set_client_encoding tells that apart
    if (encoding == "UTF8") d.settings.emplace_back("client_encoding", encoding);
    {
        std::lock_guard lock(g_state_mutex);
        // A numeric offset is an interval statement, not a setting; a zone the
        // server has not taken yet would fail the connection, not its statement.
        // libpq sends PGTZ and PGDATESTYLE after the options, where they win.
        if (g_timezone_validated && g_default_client_timezone &&
            g_timezone_statement == "set timezone to %s" && !std::getenv("PGTZ")) {
            d.settings.emplace_back("timezone", *g_default_client_timezone);
            d.timezone = true;
        }
    }
    if (!std::getenv("PGDATESTYLE")) {
        d.settings.emplace_back("datestyle", "ISO");
        d.datestyle = true;
    }
    return d;
}

// What decorate() sends, with the time zone and its statement as given.
std::vector<AheadStep> decoration_steps(const Connection& conn, bool readonly,
                                        const std::optional<Decoration>& started,
                                        const std::optional<std::string>& timezone_statement,
                                        const std::optional<std::string>& timezone) {
    std::vector<AheadStep> steps{
        {.kind = AheadStep::Level,
         .level = readonly ? isolation_level_read_committed : isolation_level_serializable}};
    if (timezone_statement && timezone && !(started && started->timezone))
        steps.push_back({.statement = *timezone_statement, .args = PosArgs{*timezone}});
    if (!(started && started->datestyle)) steps.push_back({.statement = "set datestyle to 'ISO'"});
    if (conn.server_version() < 100000) steps.push_back({.statement = "set sql_inheritance to on"});
    {
        std::lock_guard lock(g_state_mutex);
        if (!postgresql_version_string) steps.push_back({.statement = "select version()"});
    }
    steps.push_back({.kind = AheadStep::Commit});
    return steps;
}

// started: the session started with startup_decoration()'s settings
void decorate(Connection& conn, bool readonly, const std::optional<std::string>& encoding,
              const std::optional<Decoration>& started) {
    auto& log = db_log();
    std::string enc = encoding.value_or(g_default_client_encoding);
    try {
        conn.set_client_encoding(enc);
    } catch (const cEncodingError&) {
        throw;
    } catch (const OperationalError& e) {
        if (e.errmsg.find("can't set encoding to") != std::string::npos)
            std::throw_with_nested(cEncodingError(enc, e.errmsg));
        throw;
    }
    conn.set_isolation_level(readonly ? isolation_level_read_committed
                                      : isolation_level_serializable);
    log.debug(
        "client string encoding [%s], isolation level [%s], time zone [%s], datestyle [ISO], "
        "sql_inheritance [ON]",
        enc, readonly ? "read committed" : "serializable", g_default_client_timezone);
    Cursor cur = conn.cursor();
    const bool set_timezone =
        g_timezone_statement && g_default_client_timezone && !(started && started->timezone);
    // the steps below in one round trip, unless they went with the connection's own
    send_ahead(conn, decoration_steps(conn, readonly, started, g_timezone_statement,
                                      g_default_client_timezone));
    if (set_timezone) cur.execute(*g_timezone_statement, {*g_default_client_timezone});
    if (!(started && started->datestyle)) cur.execute("set datestyle to 'ISO'");
    // PostgreSQL 10 removed the setting (inheritance is always on there)
    if (conn.server_version() >= 100000)
        log.debug("server version [%s] has no sql_inheritance setting, skipped [%s]",
                  conn.server_version(), "set sql_inheritance to on");
    else
        cur.execute("set sql_inheritance to on");
    {
        std::lock_guard lock(g_state_mutex);
        if (!postgresql_version_string) {
            cur.execute("select version()");
            auto row = cur.fetchone();
            if (row) {
                postgresql_version_string = (*row)["version"].as_text();
                log.info("PostgreSQL version (string): \"%s\"", *postgresql_version_string);
            }
        }
    }
    cur.close();
    conn.commit();
    Connection::Access::set_decorated(conn, true);
}
}  // namespace

std::optional<std::string> conninfo_option(const std::string& conninfo, std::string_view keyword) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
        if (o->val && keyword == o->keyword) return std::string(o->val);
    return std::nullopt;
}

const std::vector<SessionSetting>& session_settings() {
    static const std::vector<SessionSetting> settings{
        {"statement_timeout", "0", 0},
        {"lock_timeout", "0", 90300},
        {"idle_in_transaction_session_timeout", "0", 90600},
        {"idle_session_timeout", "0", 140000},
    };
    return settings;
}

PGconn* connect_with_settings(const std::string& conninfo,
                              const std::vector<SessionSetting>& settings) {
    const StartupOptions given = startup_options_of(conninfo);
    // libpq reports a connection string it cannot read in its own words
    if (!given.parsed) return PQconnectdb(conninfo.c_str());
    for (;;) {
        std::vector<const SessionSetting*> at_startup, after;
        {
            std::lock_guard lock(g_refused_mutex);
            for (const SessionSetting& setting : settings)
                (given.service || g_refused_at_startup.contains(setting.name) ? after : at_startup)
                    .push_back(&setting);
        }
        std::string options = given.options.value_or("");
        for (const SessionSetting* setting : at_startup)
            options += " -c " + option_word(setting->name + "=" + setting->value);
        const char* const keywords[] = {"dbname", "options", nullptr};
        const char* const values[] = {conninfo.c_str(), options.c_str(), nullptr};
        PGconnPtr pg(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
        if (!pg) return nullptr;
        if (PQstatus(pg.get()) != CONNECTION_OK) {
            const SessionSetting* refused = refused_setting(pg.get(), at_startup);
            if (!refused) return pg.release();
            db_log().info("server refused setting [%s] at start-up, connecting without it",
                          refused->name);
            std::lock_guard lock(g_refused_mutex);
            g_refused_at_startup.insert(refused->name);
            continue;
        }
        std::erase_if(after, [&](const SessionSetting* setting) {
            return PQserverVersion(pg.get()) < setting->since_version;
        });
        send_settings(pg.get(), after);
        return pg.release();
    }
}

const std::string& default_client_encoding() { return g_default_client_encoding; }
std::optional<std::string> default_client_timezone() { return g_default_client_timezone; }
std::optional<std::string> timezone_statement() { return g_timezone_statement; }

bool set_default_client_encoding(const std::string& encoding) {
    layer_startup();
    auto& log = db_log();
    auto charset = charset_of_encoding(encoding);
    if (!charset)
        throw std::invalid_argument("client (wire) encoding [" + encoding + "] not known");
    if (!qvText::can_convert(*charset, "UTF-8")) {
        log.warning("character set [%s] of client encoding [%s] is not available for conversion",
                    *charset, encoding);
        throw qvExceptions::KeyError("unknown character set: " + *charset);
    }
    log.info("setting default client encoding from [%s] to [%s]", g_default_client_encoding,
             encoding);
    g_default_client_encoding = encoding;
    return true;
}

bool set_default_client_timezone(const std::string& timezone) {
    db_log().info("setting default client time zone from [%s] to [%s]", g_default_client_timezone,
                  timezone);
    g_default_client_timezone = timezone;
    g_timezone_statement = "set timezone to %s";
    g_timezone_validated = false;
    return true;
}

bool log_PG_settings(Cursor& cursor) {
    auto& log = db_log();
    Rows rows;
    try {
        cursor.execute(kShowAll);
        rows = cursor.fetchall();
    } catch (const DatabaseError&) {
        log.exception("cannot log PG settings (>>>show all<<< failed)");
        return false;
    }
    const qvLog2::WriteTogether dump;  // hundreds of lines
    for (const Row& row : rows) {
        const std::string name = row[0].to_string();
        // passphrase and archive commands can hold secrets inline
        log.debug(
            "PG option [%s]: %s", name,
            qvLog2::names_a_secret(name) ? std::string("<value not logged>") : row[1].to_string());
    }
    return true;
}

namespace {

std::vector<AheadStep> validation_steps(const std::string& timezone) {
    return {{.statement = "set timezone to %(tz)s", .args = NamedArgs{{"tz", timezone}}},
            {.statement = kTimezoneProbe},
            {.kind = AheadStep::Rollback}};
}

// The names that the system gives for its time zone, in the order they are tried.
std::vector<std::string> timezone_candidates() {
    if (!qvDateTime::current_local_iso_numeric_timezone_string) qvDateTime::init();
    std::vector<std::string> candidates;
    if (const char* tz = std::getenv("TZ"))
        candidates.push_back(decode_replacing(tz, qvI18N::get_encoding()));
    if (qvDateTime::current_local_timezone_name)
        candidates.push_back(*qvDateTime::current_local_timezone_name);
    return candidates;
}

// What get_connection sends after the raw connection's own steps, for the
// time zone and its statement that the session will have.
using DecorationSteps = std::function<std::vector<AheadStep>(
    const Connection&, const std::optional<std::string>& timezone_statement,
    const std::optional<std::string>& timezone)>;

ConnectionPtr get_raw_connection(const RawConnectionOptions& options, const DecorationSteps* then) {
    const auto& [dsn, verbose, readonly, settings] = options;
    layer_startup();
    auto& log = db_log();
    std::string conninfo = dsn ? *dsn : get_default_dsn();
    bool settings_dumped;
    {
        std::lock_guard lock(g_state_mutex);
        settings_dumped = verbose && !postgresql_version;
    }
    // PGDATESTYLE would win over a date style in the options
    const bool mode_in_startup = !settings_dumped && !std::getenv("PGDATESTYLE");
    // the timeouts always: no statement may run under the server's
    std::vector<SessionSetting> startup = session_settings();
    if (!settings_dumped)
        for (const auto& [name, value] : settings) startup.push_back({name, value, 0});
    if (mode_in_startup) {
        startup.push_back({"default_transaction_read_only", readonly ? "on" : "off", 0});
        startup.push_back({"datestyle", "ISO", 0});
    }
    PGconn* pg = connect_with_settings(conninfo, startup);
    if (!pg) throw OperationalError("out of memory while connecting");
    if (PQstatus(pg) != CONNECTION_OK) {
        std::string raw_msg = PQerrorMessage(pg);
        PQfinish(pg);
        if (raw_msg.empty()) throw OperationalError(raw_msg);
        std::string msg = decode_replacing(raw_msg, qvI18N::get_encoding());
        try {
            throw OperationalError(msg);
        } catch (const OperationalError&) {
            if (is_auth_failure(msg)) std::throw_with_nested(cAuthenticationError(conninfo, msg));
            throw;
        }
    }
    ConnectionPtr conn = Connection::Access::adopt(pg);
    conn->dsn_logged = dsn_without_password(conninfo);
    if (PQprotocolVersion(pg) < 3)
        throw OperationalError("the client library must speak protocol version 3 with the server");
    Connection::Access::set_readonly(*conn, readonly);
    log.debug("new database connection, backend PID: %s, readonly: %s", conn->get_backend_pid(),
              readonly);
    {
        std::lock_guard lock(g_state_mutex);
        // Everything below that prepares the session, the decoration that
        // follows included, goes to the server in one round trip, as far as
        // it can be told in advance: the time zone detected is taken to be
        // the first candidate, and when the server refuses that one, the
        // message ends there and the rest goes step by step.
        std::vector<AheadStep> steps;
        if (!postgresql_version) steps = server_facts_steps(verbose);
        std::optional<std::string> statement = g_timezone_statement;
        std::optional<std::string> timezone = g_default_client_timezone;
        if (!g_default_client_timezone) {
            const std::vector<std::string> candidates = timezone_candidates();
            if (!candidates.empty()) {
                for (AheadStep& step : validation_steps(candidates.front()))
                    steps.push_back(std::move(step));
                statement = "set timezone to %s";
            }
            timezone = candidates.empty() ? std::nullopt : std::optional(candidates.front());
        }
        if (settings_dumped)
            for (const auto& [name, value] : settings)
                steps.push_back({.statement = "select set_config(%s, %s, false)",
                                 .args = PosArgs{name, value}});
        steps.push_back({.kind = AheadStep::Commit});
        if (!mode_in_startup)
            for (const char* mode : access_mode_statements(readonly))
                steps.push_back({.statement = mode});
        steps.push_back({.kind = AheadStep::Commit});
        if (then && timezone)
            for (AheadStep& step : (*then)(*conn, statement, timezone))
                steps.push_back(std::move(step));
        send_ahead(*conn, steps);

        if (!postgresql_version) learn_server_facts(*conn, verbose);
        if (!g_default_client_timezone) detect_client_timezone(*conn);
    }
    if (settings_dumped && !settings.empty()) {
        Cursor cur = conn->cursor();
        for (const auto& [name, value] : settings)
            cur.execute("select set_config(%s, %s, false)", {name, value});
        cur.close();
        conn->commit();
    }
    set_access_mode(*conn, readonly, mode_in_startup);
    Connection::Access::set_decorated(*conn, false);
    return conn;
}

}  // namespace

ConnectionPtr get_raw_connection(const RawConnectionOptions& options) {
    return get_raw_connection(options, nullptr);
}

ConnectionPtr get_connection(const ConnectionOptions& options) {
    const auto& [dsn, readonly, encoding, verbose, pooled, settings] = options;
    layer_startup();
    const bool from_pool = pooled && readonly && !dsn;
    ConnectionPtr conn;
    std::optional<Decoration> started;
    if (from_pool) {
        cConnectionPool* pool;
        {
            std::lock_guard lock(g_pool_mutex);
            if (!g_pool) g_pool = std::make_unique<cConnectionPool>(1, 2, std::nullopt, verbose);
            pool = g_pool.get();
        }
        conn = pool->getconn();
    } else {
        const std::string enc = encoding.value_or(g_default_client_encoding);
        started = startup_decoration(enc);
        SessionSettings all = started->settings;
        all.insert(all.end(), settings.begin(), settings.end());
        // the decoration goes with the connection's own steps, unless setting
        // another client encoding comes between them
        const DecorationSteps then = [&](const Connection& c, const auto& statement,
                                         const auto& timezone) {
            return decoration_steps(c, readonly, started, statement, timezone);
        };
        conn =
            get_raw_connection({.dsn = dsn, .verbose = verbose, .readonly = false, .settings = all},
                               enc == "UTF8" ? &then : nullptr);
    }
    if (conn->is_decorated()) return conn;
    try {
        decorate(*conn, readonly, encoding, started);
    } catch (...) {
        try {
            if (from_pool) {
                if (!conn->closed()) conn->rollback();  // undecorated, stays with its thread
            } else {
                conn->close();
            }
        } catch (const std::exception&) {
            db_log().exception("cannot clean up connection after failed preparation");
        }
        throw;
    }
    return conn;
}

void commit_durably(Connection& conn) {
    conn.commit();
    Cursor cur = conn.cursor();
    const std::string flush = flushing_commit(conn);
    send_ahead(conn, {{.statement = flush}, {.kind = AheadStep::Commit}});
    cur.execute(flush);
    cur.close();
    conn.commit();
}

void shutdown() {
    cConnectionPool* pool;
    {
        std::lock_guard lock(g_pool_mutex);
        pool = g_pool.get();
    }
    if (pool) pool->shutdown();
}

// ---------------------------------------------------------------- time zone

std::string expand_timezone(Connection& conn, const std::string& timezone) {
    auto& log = db_log();
    std::string result = timezone;
    std::optional<Cursor> cur;
    try {
        conn.commit();
        cur.emplace(conn.cursor());
        cur->execute(
            "select distinct on (abbrev) name from pg_timezone_names where abbrev = %(tz)s and "
            "name ~ '^[^/]+/[^/]+$' and name !~ '^Etc/'",
            {{"tz", timezone}});
        if (auto row = cur->fetchone()) {
            result = (*row)[0].as_text();
            log.debug("[%s] maps to [%s]", timezone, result);
        }
    } catch (const std::exception&) {
        log.exception("cannot expand timezone abbreviation [%s]", timezone);
        result = timezone;
    }
    try {
        if (cur && !cur->closed()) cur->close();
        if (!conn.closed()) conn.rollback();
    } catch (const std::exception&) {
        log.exception("cannot clean up after expanding time zone [%s]", timezone);
    }
    return result;
}

bool validate_timezone(Connection& conn, const std::string& timezone) {
    auto& log = db_log();
    log.debug("validating time zone [%s]", timezone);
    bool valid = false;
    std::optional<Cursor> cur;
    try {
        conn.commit();
        cur.emplace(conn.cursor());
        // setting, probe and rollback in one round trip
        send_ahead(conn, validation_steps(timezone));
        bool settable = false;
        try {
            cur->execute("set timezone to %(tz)s", {{"tz", timezone}});
            settable = true;
        } catch (const DataError&) {
            log.warning("time zone [%s] is not settable", timezone);
        } catch (const std::exception&) {
            log.exception("failed to set time zone to [%s]", timezone);
        }
        if (settable) {
            log.info("time zone [%s] is settable", timezone);
            try {
                cur->execute(kTimezoneProbe);
                cur->fetchone();
                log.info("time zone [%s] is usable", timezone);
                valid = true;
            } catch (const std::exception&) {
                log.exception("error using time zone [%s]", timezone);
            }
        }
    } catch (const std::exception&) {
        log.exception("failed to set time zone to [%s]", timezone);
    }
    try {
        if (cur && !cur->closed()) cur->close();
        if (!conn.closed()) conn.rollback();
    } catch (const std::exception&) {
        log.exception("cannot clean up after validating time zone [%s]", timezone);
    }
    return valid;
}

// The names that the system gives are tried in order; the first that the
// server takes wins. An abbreviation is expanded to a zone name only when the
// server refuses it as it is: the expansion scans every zone the server knows
// (tens of milliseconds, more than all the rest of a session's set-up), and a
// name that validates wins before its expansion would be tried.
void detect_client_timezone(Connection& conn) {
    auto& log = db_log();
    if (!qvDateTime::current_local_iso_numeric_timezone_string) qvDateTime::init();
    log.debug("trying to detect timezone from system");
    const std::vector<std::string> candidates = timezone_candidates();
    log.debug("candidates: %s", python_list(candidates));

    std::optional<std::string> found;
    for (const auto& candidate : candidates) {
        if (validate_timezone(conn, candidate)) {
            found = candidate;
            break;
        }
        const std::string expanded = expand_timezone(conn, candidate);
        if (expanded != candidate && validate_timezone(conn, expanded)) {
            found = expanded;
            break;
        }
    }
    if (found) {
        g_default_client_timezone = *found;
        g_timezone_statement = "set timezone to %s";
        g_timezone_validated = true;
    } else {
        g_default_client_timezone =
            qvDateTime::current_local_iso_numeric_timezone_string.value_or("00:00:00");
        g_timezone_statement = "set time zone interval %s hour to minute";
        g_timezone_validated = false;
    }
    log.info("client system time zone detected as equivalent to [%s]", g_default_client_timezone);
}

}  // namespace qvPG2
