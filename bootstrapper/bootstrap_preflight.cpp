/*
 * Checks a configuration before the run changes anything and, for --check, prints what the run
 * would do to each database. A Checker walks the bundles of [installation] to their databases,
 * servers, users and files. When a database's own settings passed, it goes on to the live server:
 * standby state, locks, owner, template and target. Every problem is logged and kept with the step
 * it guards. check_before_changes reports all of them, fails the checks step with the one a run
 * would reach first, and ends a real run with that step's message. mark_incomplete and
 * remove_incomplete_marks set and clear a database-level setting on each target, keeping the run
 * state's list of marked targets, which the checks read to tell this run's unfinished targets from
 * those an earlier bootstrap left.
 */
#include "bootstrap_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "bootstrap_databases.h"
#include "bootstrap_locks.h"
#include "bootstrap_options.h"
#include "bootstrap_report.h"
#include "bootstrap_sections.h"
#include "bootstrap_servers.h"
#include "bootstrap_standbys.h"
#include "bootstrap_state.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvText.h"
#include "qvTools.h"

namespace bootstrap_qv_db_system {

namespace fs = std::filesystem;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

const char* const kDefaultsSection = "Quenvar defaults";

// The message a failed check ends the run with: the one the step that it
// guards ends it with.
// A standby's problem ends the run with its own text.
enum class Guards { standby, bundles, auditing, data_import, plausibility, unexpected };

// Standby and unexpected problems fall through to the generic message; check_before_changes uses a
// standby problem's own text instead.
std::string exit_message(Guards guarded) {
    switch (guarded) {
        case Guards::bundles:
            return _("Cannot bootstrap bundles.");
        case Guards::auditing:
            return _("Cannot bootstrap audit trail.");
        case Guards::data_import:
            return _("Bootstrapping failed: unable to import data");
        case Guards::plausibility:
            return _("Bootstrapping failed: plausibility checks inconsistent");
        case Guards::standby:
        case Guards::unexpected:
            break;
    }
    return _("Bootstrapping failed: unhandled exception occurred");
}

struct Problem {
    std::string text;  // for the console's outcome line, the log and the report
    Guards guarded;
};

// What the run will do to one database, for --check.
struct Plan {
    // where reads "HOST, port PORT". An empty template_state prints as not checked, and an empty
    // target or owner state is not printed at all.
    std::string alias, name, server_alias, where;
    std::string template_db, template_state;
    std::string target_state, action;
    std::string owner_state;
    std::vector<std::string> standbys = {};  // the server's, one line each
};

// " (running as [postgres])" after the switch from root, else nothing.
std::string as_account() {
    const auto& account = run_state()._switched_to;
    return account ? " (running as [" + *account + "])" : std::string();
}

std::string expand_home(const std::string& path) {
    // Only "~" and "~/..." are expanded; "~name/..." comes back unchanged. Without HOME the tilde
    // is simply dropped: "~/scripts" becomes "/scripts".
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

// Why the file cannot be read by this process as a regular file; absent when it can.
std::optional<std::string> unreadable(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and fstat on the same
    // descriptor then tests what was actually opened.
    qvFiles::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    return std::nullopt;
}

// Matches by database name alone, on whatever server the mark was set.
bool marked_by_this_run(const std::string& database) {
    for (const auto& [server, name] : run_state()._marked_targets)
        if (name == database) return true;
    return false;
}

std::string text_of(const std::exception& e) {
    std::string text = report::error_text(e);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The mark's value on a database (absent: not marked); the database must exist.
std::optional<std::string> mark_of(qvPG2::Connection& conn, const std::string& database) {
    // ALTER DATABASE ... SET for all roles is stored in pg_db_role_setting with setrole 0, as
    // "name=value" entries. The substr skips the name and its equals sign.
    auto result = qvPG2::run_ro_queries(
        conn, {{"select substr(c, length(%(mark)s) + 2) from pg_db_role_setting s join "
                "pg_database d on d.oid = s.setdatabase, unnest(s.setconfig) c where d.datname = "
                "%(db)s and s.setrole = 0 and split_part(c, '=', 1) = %(mark)s",
                {{"db", database}, {"mark", kIncompleteMark}}}});
    if (!result.rows || result.rows->empty()) return std::nullopt;
    // A row whose value is null still counts as marked, with an empty text.
    return (*result.rows)[0][0].as_opt_text().value_or("");
}

bool database_exists(qvPG2::Connection& conn, const std::string& database) {
    auto result = qvPG2::run_ro_queries(
        conn, {{"select 1 from pg_database where datname = %(db)s", {{"db", database}}}});
    return result.rows && !result.rows->empty();
}

// Client sessions on the database other than this run's own. Like the
// server's own check before it clones or drops a database, it gives sessions
// that are ending a few seconds to go.
long long other_sessions(qvPG2::Connection& conn, const std::string& database) {
    // The list starts with pid 0, which no backend has, so the NOT IN list is never empty. The
    // backends of every open connection of this run follow it.
    std::string ours = "0";
    for (const auto& c : run_state().conn_ref_count)
        if (c && c->closed() == 0) ours += ", " + std::to_string(c->get_backend_pid());
    long long sessions = 0;
    // Up to 50 counts, 100 ms apart, so about 4.9 seconds pass before a non-zero count is
    // returned. The first count of zero returns at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto result = qvPG2::run_ro_queries(
            conn, {{"select count(*) from pg_stat_activity where datname = %(db)s and "
                    "backend_type = 'client backend' and pid not in (" +
                        ours + ")",
                    {{"db", database}}}});
        sessions = (*result.rows)[0][0].as_int();
        if (sessions == 0) break;
    }
    return sessions;
}

// The released schema version whose identity hash the database has, or what it is instead.
std::string schema_version_of(qvPG2::Connection& conn) {
    // Each released version's hash is compared in turn, and the first match names the version; the
    // "devel" entry is never tried.
    for (const auto& [version, hash] : qvPG2::known_schema_hashes()) {
        if (version == "devel") continue;
        std::string number = version;
        while (!number.empty() && number.front() == 'v') number.erase(0, 1);
        try {
            auto result = qvPG2::run_ro_queries(
                conn,
                {{"select md5(qv.concat_table_structure(%(ver)s::integer))", {{"ver", number}}}});
            if ((*result.rows)[0][0].as_text() == hash)
                return qvLog2::format(_("schema version %s"), {version});
        } catch (const std::exception&) {
            return _("no Quenvar schema");
        }
    }
    return _("a schema of no released version");
}

// Collects the problems and plans of one configuration file. check_only selects --check, in which
// nothing is locked and a missing bundle list counts as a problem.
class Checker {
  public:
    explicit Checker(bool check_only) : check_only_(check_only) {}

    void run() {
        // a run has tried this before its confirmation
        if (check_only_)
            if (auto problem = report::check_writable()) add(*problem, Guards::unexpected);
        // A bundle list that is present but empty checks nothing and adds no problem.
        auto bundles = cfg_get_list("installation", "bundles");
        if (!bundles) {
            // a run ends on it at the bundles' step, with its own message
            if (check_only_) add(_("Bundle list empty. Nothing to do here."), Guards::bundles);
            return;
        }
        for (const auto& bundle : *bundles) check_bundle(bundle);
    }

    const std::vector<Problem>& problems() const { return problems_; }

    // The problem whose step a run would reach first.
    const Problem& first() const {
        // Ranks follow the order in which a run reaches the guarded steps, and a standby problem
        // outranks all others. Only a strictly lower rank replaces best, so among equal ranks the
        // earliest problem added wins.
        auto rank = [](Guards guarded) {
            switch (guarded) {
                case Guards::standby:
                    return -1;
                case Guards::bundles:
                    return 0;
                case Guards::unexpected:
                    return 1;
                case Guards::auditing:
                    return 2;
                case Guards::data_import:
                    return 3;
                case Guards::plausibility:
                    break;
            }
            return 4;
        };
        // Needs at least one problem, since front() of an empty list is undefined;
        // check_before_changes calls this only after finding problems.
        const Problem* best = &problems_.front();
        for (const auto& problem : problems_)
            if (rank(problem.guarded) < rank(best->guarded)) best = &problem;
        return *best;
    }
    const std::vector<Plan>& plans() const { return plans_; }

  private:
    void add(const std::string& text, Guards guarded) {
        // Every problem is logged as it is found, so the log keeps all of them even though a run
        // exits with only the first.
        log().error("check failed: %s", text);
        problems_.push_back({text, guarded});
    }

    // A yes/no integer that must be one when it is there.
    std::optional<long long> integer(const std::string& section, const std::string& key,
                                     Guards guarded) {
        // cfg_get tells whether the key is there at all. cfg_get_text is absent for a list value,
        // which the message shows as "(a list)".
        auto text = cfg_get_text(section, key);
        if (!cfg_get(section, key)) return std::nullopt;
        auto value = text ? qvText::parse_integer(*text) : std::nullopt;
        if (!value)
            add(qvLog2::format(_("[%s] %s: [%s] is not an integer"),
                               {section, key, text.value_or("(a list)")}),
                guarded);
        // Absent both when the key is missing and when it is invalid, so callers treat an invalid
        // value like a missing one.
        return value;
    }

    void check_files(const std::string& section, const std::string& option, Guards guarded,
                     Guards no_base_guarded) {
        auto files = cfg_get_list(section, option);
        // An absent or empty list needs no base directory.
        if (!files || files->empty()) return;
        auto base = cfg_get_text(section, "schema base directory");
        if (!base) base = find_schema_base_directory();
        if (!base) {
            // A missing base is reported once, naming the first file, under the guard the caller
            // gives for that case.
            add(qvLog2::format(_("[%s] %s: no schema base directory found to join [%s] to"),
                               {section, option, files->front()}),
                no_base_guarded);
            return;
        }
        for (const auto& file : *files) {
            // An absolute file name replaces the base, as std::filesystem's operator/ does.
            const std::string path = (fs::path(*base) / file).string();
            if (auto why = unreadable(path))
                add(qvLog2::format(_("cannot open file [%s]: %s%s"), {path, *why, as_account()}),
                    guarded);
            else
                check_data_files(path, guarded, 0);
        }
    }

    // The data files that the script's "\copy ... from 'FILE' ..." lines read,
    // in it and in the local files it includes: one that cannot be read fails
    // the script. (An include that cannot be read does not: the script goes on.)
    void check_data_files(const std::string& script, Guards guarded, int depth) {
        // scanned_ is shared by the whole Checker, so a script reached twice, through an include
        // cycle or from two sections, is scanned once and its problems come under the first guard.
        // The depth limit of 64 stops long chains of includes.
        if (depth > 64 || !scanned_.insert(script).second) return;
        auto content = qvFiles::read_regular_file(script);
        // An unreadable script or include yields nothing here; the caller has already reported
        // unreadable top-level files.
        if (!content) return;
        const fs::path dir = fs::path(script).parent_path();
        auto local = [&](const std::string& file) {
            // A name containing "://" is not taken as a local file and is not checked; neither is
            // an empty name.
            return file.find("://") == std::string::npos && !file.empty();
        };
        std::size_t start = 0;
        while (start < content->size()) {
            std::size_t end = content->find('\n', start);
            if (end == std::string::npos) end = content->size();
            std::string line = content->substr(start, end - start);
            start = end + 1;
            // Drops the carriage return of a CRLF line before any test.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Tested before "\q" because "\qecho" also begins with it.
            if (line.starts_with("\\qecho ")) continue;
            if (line.starts_with("\\q")) return;  // the rest never runs
            if (line.starts_with("\\i ")) {
                // The name ends at the first blank or tab, or at the line's end when npos makes
                // the length run past it. "\i lib/a.sql" reads lib/a.sql, resolved against this
                // script's directory.
                const std::string file = line.substr(3, line.find_first_of(" \t", 3) - 3);
                if (local(file)) check_data_files((dir / file).string(), guarded, depth + 1);
                continue;
            }
            if (!line.starts_with("\\copy ")) continue;
            const std::size_t from = line.find(" from '");
            if (from == std::string::npos) continue;
            // Example: "\copy t from 'data/t.csv' with csv" gives data/t.csv. Only a quote
            // followed by a blank closes the name, and a line without one is skipped.
            const std::size_t open = from + 7;
            const std::size_t close = line.find("' ", open);
            if (close == std::string::npos) continue;
            const std::string file = line.substr(open, close - open);
            if (!local(file)) continue;
            const std::string path = (dir / file).string();
            if (auto why = unreadable(path))
                add(qvLog2::format(_("cannot open data file [%s] of [%s]: %s%s"),
                                   {path, script, *why, as_account()}),
                    guarded);
        }
    }

    void check_bundle(const std::string& alias) {
        const std::string section = "bundle " + alias;
        // A missing bundle group stops this bundle's checks; the message names the bundle groups
        // that are there.
        if (auto missing = missing_group("bundle", alias)) {
            add(*missing, Guards::bundles);
            return;
        }
        if (auto minimum = cfg_get_text(section, "minimum postgresql version")) {
            try {
                // Kept per bundle for check_server_version, which compares it once the server's
                // version is known.
                minimum_versions_[alias] = qvPG2::Numeric(*minimum);
            } catch (const std::exception&) {
                add(qvLog2::format(_("[%s] minimum postgresql version: [%s] is not a decimal "
                                     "number"),
                                   {section, *minimum}),
                    Guards::unexpected);
            }
        } else {
            add(qvLog2::format(_("[%s] names no minimum postgresql version"), {section}),
                Guards::bundles);
        }
        if (!cfg_get(section, "schema"))
            add(qvLog2::format(_("[%s] names no schema"), {section}), Guards::bundles);
        // The bundle's own schema files. When no base directory is found for them, that counts as
        // unexpected rather than as a bundle problem.
        check_files(section, "schema", Guards::bundles, Guards::unexpected);

        auto db_alias = cfg_get_text(section, "database alias");
        if (!db_alias) {
            add(qvLog2::format(_("[%s] names no database alias"), {section}), Guards::bundles);
            return;
        }
        check_database(*db_alias, alias);
    }

    void check_database(const std::string& alias, const std::string& bundle) {
        const std::string section = "database " + alias;
        if (auto missing = missing_group("database", alias)) {
            add(*missing, Guards::bundles);
            return;
        }
        auto name = database_name(section);
        if (!name) {
            add(qvLog2::format(_("[%s] names no database"), {section}), Guards::bundles);
            return;
        }
        // Problems counted from here on decide below whether this database's settings are sound
        // enough to go on to the server.
        const std::size_t problems_before = problems_.size();
        // The key joins alias and database name with a line feed. A database reached by a second
        // bundle is not checked again, but that bundle's minimum version still is.
        if (!checked_.insert(alias + "\n" + *name).second) {
            check_server_version(bundle);
            return;
        }
        Plan plan{alias, *name, {}, {}, {}, {}, {}, {}, {}};
        auto server_alias = cfg_get_text(section, "server alias");
        // A missing server alias is reported, but the other keys are still checked; the return
        // after the file checks stops short of the server.
        if (!server_alias)
            add(qvLog2::format(_("[%s] names no server alias"), {section}), Guards::bundles);
        auto template_db = cfg_get_text(section, "template database");
        if (!template_db)
            add(qvLog2::format(_("[%s] names no template database"), {section}), Guards::bundles);
        else
            plan.template_db = *template_db;

        // the numbers and versions, read where the steps read them
        auto drop = integer(section, "drop target database", Guards::bundles);
        auto use_existing = integer(section, "use existing target database", Guards::bundles);
        integer(section, "transfer users", Guards::bundles);
        auto audit_disable = integer(section, "audit disable", Guards::unexpected);
        integer(section, "notification disable", Guards::unexpected);
        const auto& known = qvPG2::known_schema_hashes();
        auto template_version = cfg_get_text(section, "template version");
        if (template_version && !known.contains(*template_version))
            add(qvLog2::format(_("[%s] template version: [%s] is no known schema version"),
                               {section, *template_version}),
                Guards::bundles);
        // Version 0 judges the value alone; check_on_server tests it again against the server's
        // own version.
        if (auto refusal =
                clone_strategy(section, cfg_get_text(section, "clone strategy"), 0).refusal)
            add(*refusal, Guards::bundles);
        if (auto target = cfg_get_text(section, "target version");
            target && !known.contains(*target))
            add(qvLog2::format(_("[%s] target version: [%s] is no known schema version"),
                               {section, *target}),
                Guards::unexpected);
        check_plausibility_and_audit_keys(section, audit_disable);

        // the files, as the account the run works as
        if (!cfg_get(section, "schema"))
            add(qvLog2::format(_("[%s] names no schema"), {section}), Guards::bundles);
        check_files(section, "superuser schema", Guards::bundles, Guards::bundles);
        check_files(section, "schema", Guards::bundles, Guards::bundles);
        check_plugins(section);

        if (!server_alias) return;
        plan.server_alias = *server_alias;
        // check_owner runs for every database that has a server alias, so a missing owner setting
        // is reported once for each such database.
        auto server = check_server_section(*server_alias);
        auto owner = check_owner();
        // The live checks are skipped when the server section is incomplete or when this
        // database's settings added any problem, but the plan is still kept for --check.
        if (!server || problems_.size() != problems_before) {
            plans_.push_back(plan);
            return;
        }
        check_on_server(*server, plan, template_version, drop, use_existing, owner);
        check_server_version(bundle);
        plans_.push_back(plan);
    }

    // the plausibility check list's shape, and the audit keys when auditing is on
    void check_plausibility_and_audit_keys(const std::string& section,
                                           const std::optional<long long>& audit_disable) {
        if (auto checks = cfg_get_list(section, "upgrade plausibility checks")) {
            // The list holds pairs of queries, and only the first query of each pair is checked
            // for the separator.
            if (checks->size() % 2 != 0)
                add(qvLog2::format(_("[%s] upgrade plausibility checks: an odd number of queries"),
                                   {section}),
                    Guards::plausibility);
            for (std::size_t i = 0; i < checks->size(); i += 2) {
                const std::string& first = (*checks)[i];
                const std::size_t sep = first.find("::::");
                // Example: "a::::b" passes, while "a::b" and "a::::b::::c" fail.
                if (sep == std::string::npos || first.find("::::", sep + 1) != std::string::npos)
                    add(qvLog2::format(_("[%s] upgrade plausibility checks: [%s] must hold "
                                         "[::::] exactly once"),
                                       {section, first}),
                        Guards::unexpected);
            }
        }
        // Auditing counts as on unless audit disable is exactly 1, so a missing or invalid value
        // leaves all three audit keys required.
        if (!audit_disable || *audit_disable != 1) {
            const std::pair<const char*, bool> audit_keys[] = {
                {"audit trail parent table",
                 cfg_get_text(section, "audit trail parent table").has_value()},
                {"audit trail table prefix",
                 cfg_get_text(section, "audit trail table prefix").has_value()},
                {"audit fields table", cfg_get_text(section, "audit fields table").has_value()},
            };
            for (const auto& [key, present] : audit_keys)
                if (!present)
                    add(qvLog2::format(_("[%s] names no %s, and auditing is on"),
                                       {section, std::string(key)}),
                        Guards::auditing);
        }
    }

    void check_plugins(const std::string& section) {
        auto scripts = cfg_get_list(section, "data import scripts");
        if (!scripts || scripts->empty()) return;
        auto base = cfg_get_text(section, "script base directory");
        // Without a base directory the scripts cannot be located, so their files are not looked
        // for.
        if (!base) {
            add(qvLog2::format(_("[%s] lists data import scripts but names no script base "
                                 "directory"),
                               {section}),
                Guards::unexpected);
            return;
        }
        // The base is expanded, made absolute against the working directory and normalised:
        // "~/imp/./x/" becomes HOME/imp/x/.
        fs::path dir = fs::absolute(fs::path(expand_home(*base))).lexically_normal();
        // Drops the trailing separator that lexically_normal keeps, so "/a/b/" becomes "/a/b" and
        // the logged path has no double slash. The root alone is left as it is.
        if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
        for (const auto& script : *scripts) {
            std::string stem = script;
            const std::string extension = qvTools::kScriptModuleExtension;
            // The extension is added only once: a script named with or without it ends in the same
            // file name.
            if (stem.ends_with(extension)) stem.resize(stem.size() - extension.size());
            const std::string path = (dir / (stem + extension)).string();
            if (auto why = unreadable(path)) {
                // as the import step says it
                print_msg(qvLog2::format(_("    ... failed (cannot load script [%s])"), {script}));
                log().error("cannot load data set import script [%s/%s]", dir.string(), script);
                add(qvLog2::format(_("cannot open file [%s]: %s%s"), {path, *why, as_account()}),
                    Guards::data_import);
            }
        }
    }

    struct Server {
        std::string alias, host, port, template_db;
        // The user built from the server's super user alias; its name and password open every
        // session of the checks.
        std::shared_ptr<user> superuser;
        // "HOST:PORT" for messages
        std::string where() const {
            return (host.empty() ? std::string("localhost") : host) + ":" + port;
        }
    };

    std::optional<Server> check_server_section(const std::string& alias) {
        const std::string section = "server " + alias;
        if (auto missing = missing_group("server", alias)) {
            add(*missing, Guards::bundles);
            return std::nullopt;
        }
        Server server{alias, {}, {}, {}, {}};
        bool complete = true;
        // need reports each missing key and marks the section incomplete, so template, name and
        // port are all reported before giving up.
        auto need = [&](const std::optional<std::string>& value, const char* key) {
            if (value) return *value;
            add(qvLog2::format(_("[%s] names no %s"), {section, std::string(key)}),
                Guards::bundles);
            complete = false;
            return std::string();
        };
        server.template_db = need(cfg_get_text(section, "template database"), "template database");
        server.host = need(cfg_get_text(section, "name"), "name");
        server.port = need(server_port(section), "port");
        auto su_alias = cfg_get_text(section, "super user alias");
        if (!su_alias) {
            add(qvLog2::format(_("[%s] names no super user alias"), {section}), Guards::bundles);
            return std::nullopt;
        }
        if (auto missing = missing_group("user", *su_alias)) {
            add(*missing, Guards::bundles);
            return std::nullopt;
        }
        // Building the user reads its group, and any failure there becomes a problem that names
        // that group.
        try {
            server.superuser = std::make_shared<user>(*su_alias);
        } catch (const std::exception& e) {
            add(qvLog2::format(_("[user %s]: %s"), {*su_alias, text_of(e)}), Guards::bundles);
            return std::nullopt;
        }
        // Reached only once the superuser was built; a server that lacks any other key is still
        // dropped here.
        if (!complete) return std::nullopt;
        return server;
    }

    // The owner's group and role name, when the configuration gives them.
    std::optional<std::pair<std::string, std::string>> check_owner() {
        auto alias = cfg_get_text(kDefaultsSection, "database owner alias");
        if (!alias) {
            add(_("[Quenvar defaults] names no database owner alias"), Guards::bundles);
            return std::nullopt;
        }
        if (auto missing = missing_group("user", *alias)) {
            add(*missing, Guards::bundles);
            return std::nullopt;
        }
        auto name = cfg_get_text("user " + *alias, "name");
        if (!name) {
            add(qvLog2::format(_("[user %s] names no role"), {*alias}), Guards::bundles);
            return std::nullopt;
        }
        // first is the user's section, read later for the password; second is the role name.
        return std::make_pair("user " + *alias, *name);
    }

    qvPG2::ConnectionPtr open(const Server& server, const std::string& database,
                              const std::string& label) {
        try {
            auto conn = connect(server.host, server.port, database, server.superuser->name,
                                server.superuser->password);
            conn->cookie = label;
            auto cursor = conn->cursor();
            // Server messages come in the C locale. The commit keeps the setting for the whole
            // session, since a SET in a rolled-back transaction would be undone.
            cursor.execute("set lc_messages to 'C'");
            cursor.close();
            conn->commit();
            return conn;
        } catch (const std::exception& e) {
            add(qvLog2::format(_("cannot connect to database [%s] on server [%s] as [%s]: %s"),
                               {database, server.alias, server.superuser->name, text_of(e)}),
                Guards::bundles);
            // Callers skip whatever needs this session.
            return nullptr;
        }
    }

    void check_on_server(const Server& server, Plan& plan,
                         const std::optional<std::string>& template_version,
                         const std::optional<long long>& drop,
                         const std::optional<long long>& use_existing,
                         const std::optional<std::pair<std::string, std::string>>& owner) {
        RunState& st = run_state();
        plan.where = (server.host.empty() ? std::string("localhost") : server.host) + ", port " +
                     server.port;
        // a template that an earlier file of this --check builds is not there yet
        // a template that an earlier database of this run builds: not built
        // yet (or to be built anew) unless this run has marked it already
        const bool built_earlier =
            st._planned_targets.contains(plan.template_db) && !marked_by_this_run(plan.template_db);
        // Recorded after built_earlier is computed, so later databases of this run, and later
        // configuration files, see this target as one that will be built.
        st._planned_targets.insert(plan.name);

        // a standby takes no change: nothing else about it matters (and its
        // sessions refuse the serializable mode of the run's own)
        try {
            // The standby question goes to the "postgres" database. A standby ends this database's
            // checks before anything is locked or opened.
            if (server_in_recovery(server.host, server.port, "postgres", server.superuser->name,
                                   server.superuser->password)) {
                add(standby_refusal(server.alias, server.where()), Guards::standby);
                plan.where += _(", a STANDBY in recovery");
                return;
            }
        } catch (const std::exception& e) {
            // a server that cannot be reached is told by the checks below
            log().warning("cannot ask server [%s] whether it is a standby: %s", server.alias,
                          text_of(e));
        }
        // Only a real run locks; --check changes nothing and waits for nobody. The target lock is
        // taken before the server lock.
        if (!check_only_) {
            // no other bootstrap may build the target, or use the template, from here on
            BootstrapLocks& locks = server_locks(server.alias);
            // The opener copies host, port and credentials, because the BootstrapLocks outlives
            // this Server.
            locks.set_server(server.alias,
                             [host = server.host, port = server.port, user = server.superuser->name,
                              password = server.superuser->password](const std::string& database) {
                                 return connect(host, port, database, user, password);
                             });
            try {
                locks.lock_target(plan.name);
                locks.lock_server();
            } catch (const qvPG2::cAuthenticationError& refused) {
                // the superuser's login is refused: a failed check, as on the template
                const std::exception& e = refused;
                add(qvLog2::format(_("cannot connect to database [%s] on server [%s] as [%s]: %s"),
                                   {std::string("postgres"), server.alias, server.superuser->name,
                                    text_of(e)}),
                    Guards::bundles);
                return;
            }
        }
        // This session on the server's template database serves the standby, owner, template,
        // target, strategy and tablespace queries.
        auto conn = open(server, server.template_db, "checks before changes: server");
        if (!conn) return;
        try {
            // once per server and configuration file
            if (standbys_checked_.insert(server.alias).second) {
                // Standby problems keep the standby guard, so any one of them outranks every other
                // problem.
                auto standbys = check_standbys(server.alias, *conn);
                for (const auto& problem : standbys.problems) add(problem, Guards::standby);
                plan.standbys = std::move(standbys.plan);
            }
            if (owner) {
                auto cursor = conn->cursor();
                const bool exists = user_exists(cursor, owner->second);
                cursor.close();
                // exists decides only the plan line. The password rule below applies only when the
                // password option is present and empty and the run cannot ask for it.
                plan.owner_state = exists ? _("exists") : _("will be created");
                // a new owner needs the password that an empty one stands for
                if (!exists && cfg_get_text(owner->first, "password") == std::string() &&
                    !st._interactive) {
                    log().warning("cannot get password for database user [%s]", owner->second);
                    add(qvLog2::format(_("[%s] has an empty password, and no one can be asked "
                                         "for it: no password for user %s"),
                                       {owner->first, owner->second}),
                        Guards::bundles);
                }
            }
            // A template built earlier in this run is not there yet, or is to be rebuilt, so none
            // of its state is checked.
            if (built_earlier) {
                plan.template_state = _("built by an earlier step of this run");
            } else if (!database_exists(*conn, plan.template_db)) {
                add(qvLog2::format(_("template database [%s] does not exist"), {plan.template_db}),
                    Guards::bundles);
                plan.template_state = _("does not exist");
            } else {
                check_template(server, *conn, plan, template_version);
            }
            check_target(server, *conn, plan, drop, use_existing);
            // a strategy the server has not (a value that no server has is refused above)
            const std::string section = "database " + plan.alias;
            const auto strategy = cfg_get_text(section, "clone strategy");
            // The server-specific test runs only for a value that passed the test without a
            // version, so a bad value is not reported twice.
            if (!clone_strategy(section, strategy, 0).refusal)
                if (auto refusal =
                        clone_strategy(section, strategy, conn->server_version()).refusal)
                    add(*refusal, Guards::bundles);
            // A named tablespace must already exist on the server.
            if (auto tablespace = cfg_get_text("database " + plan.alias, "tablespace")) {
                auto found = qvPG2::run_ro_queries(
                    *conn,
                    {{"select 1 from pg_tablespace where spcname = %(t)s", {{"t", *tablespace}}}});
                if (!found.rows || found.rows->empty())
                    add(qvLog2::format(_("tablespace [%s] does not exist"), {*tablespace}),
                        Guards::bundles);
            }
        } catch (const std::exception& e) {
            // Any failure of these queries becomes a single problem for the database, and the
            // session is still closed below.
            add(qvLog2::format(_("cannot check database [%s] on server [%s]: %s"),
                               {plan.name, server.alias, text_of(e)}),
                Guards::bundles);
        }
        conn->close();
    }

    void check_template(const Server& server, qvPG2::Connection& conn, Plan& plan,
                        const std::optional<std::string>& template_version) {
        std::vector<std::string> state;
        // Read through the server session, so no connection to the template is needed for it.
        const auto mark = mark_of(conn, plan.template_db);
        // this run's own target, built by an earlier configuration file, is
        // unfinished until the run's end, not left so by an earlier bootstrap
        if (mark && !marked_by_this_run(plan.template_db)) {
            add(qvLog2::format(_("template database [%s] was left incomplete by an earlier "
                                 "bootstrap: rebuild it"),
                               {plan.template_db}),
                Guards::bundles);
            state.push_back(qvLog2::format(_("INCOMPLETE (marked %s)"), {*mark}));
        }
        if (const long long sessions = other_sessions(conn, plan.template_db); sessions > 0) {
            add(qvLog2::format(_("template database [%s] is in use by %d other session(s): it "
                                 "cannot be cloned"),
                               {plan.template_db, sessions}),
                Guards::bundles);
            state.push_back(qvLog2::format(_("in use by %d other session(s)"), {sessions}));
        }
        // A template that cannot be opened leaves template_state empty, so the plan prints it as
        // not checked.
        auto template_conn = open(server, plan.template_db, "checks before changes: template");
        if (!template_conn) return;
        try {
            if (template_version) {
                std::string hash;
                // known.at cannot throw here: an unknown template version is already a problem,
                // and any problem of the database keeps check_on_server from running.
                const bool matched = qvPG2::database_schema_compatible(
                    *template_conn, *template_version, false, &hash);
                if (!matched) {
                    const auto& known = qvPG2::known_schema_hashes();
                    add(qvLog2::format(_("template database [%s] is not of schema version [%s]: "
                                         "its hash is [%s], that version's is [%s]"),
                                       {plan.template_db, *template_version, hash,
                                        known.at(*template_version)}),
                        Guards::bundles);
                }
            }
            // The schema description goes first, giving states such as "schema version X, in use
            // by 2 other session(s)".
            state.insert(state.begin(), schema_version_of(*template_conn));
        } catch (const std::exception& e) {
            add(qvLog2::format(_("cannot check the schema of template database [%s]: %s"),
                               {plan.template_db, text_of(e)}),
                Guards::bundles);
        }
        template_conn->close();
        for (const auto& part : state)
            plan.template_state += (plan.template_state.empty() ? "" : ", ") + part;
        // ", complete" is added only when the database has no mark at all, this run's own mark
        // included.
        if (!mark) plan.template_state += _(", complete");
    }

    void check_target(const Server& server, qvPG2::Connection& conn, Plan& plan,
                      const std::optional<long long>& drop,
                      const std::optional<long long>& use_existing) {
        const std::string clone = qvLog2::format(_("cloned from [%s]"), {plan.template_db});
        // A missing target is simply created, and no drop or use settings are consulted.
        if (!database_exists(conn, plan.name)) {
            plan.target_state = _("does not exist");
            plan.action = qvLog2::format(_("will be created, %s"), {clone});
            return;
        }
        std::string state = _("exists");
        if (auto target_conn = open(server, plan.name, "checks before changes: target")) {
            try {
                // A target whose schema cannot be described is shown only as existing.
                state += ", " + schema_version_of(*target_conn);
            } catch (const std::exception&) {
            }
            target_conn->close();
        }
        if (auto mark = mark_of(conn, plan.name))
            state += qvLog2::format(_(", INCOMPLETE (marked %s)"), {*mark});
        else
            state += _(", complete");
        plan.target_state = state;
        // Any non-zero drop value means drop. Other sessions on the target are counted because
        // they would make the drop fail.
        if (drop && *drop != 0) {
            plan.action = qvLog2::format(_("will be DROPPED, then %s"), {clone});
            if (const long long sessions = other_sessions(conn, plan.name); sessions > 0)
                add(qvLog2::format(_("target database [%s] is in use by %d other session(s): it "
                                     "cannot be dropped"),
                                   {plan.name, sessions}),
                    Guards::bundles);
        } else if (drop && use_existing && *use_existing != 0) {
            // Using an existing target needs drop given as 0 and use existing non-zero; without a
            // drop value the target falls to the next case.
            plan.action = _("will be used as it is");
        } else {
            plan.action = _("stays as it is");
            add(qvLog2::format(_("target database [%s] exists, and [database %s] says neither "
                                 "to drop it nor to use it"),
                               {plan.name, plan.alias}),
                Guards::bundles);
        }
    }

    void check_server_version(const std::string& bundle) {
        // Skipped for a bundle without a valid minimum, and while no server version has been
        // recorded in qvPG2::postgresql_version.
        auto minimum = minimum_versions_.find(bundle);
        if (minimum == minimum_versions_.end() || !qvPG2::postgresql_version) return;
        const qvPG2::Numeric& live = *qvPG2::postgresql_version;
        if (live < minimum->second) {
            log().error(
                "Reported live PostgreSQL version [%s] is smaller than the required minimum "
                "version [%s].",
                live.str(), minimum->second.str());
            log().error("Wrong PostgreSQL version.");
            add(qvLog2::format(_("[bundle %s] needs PostgreSQL %s or later, the server is %s"),
                               {bundle, minimum->second.str(), live.str()}),
                Guards::bundles);
        }
    }

    bool check_only_;
    std::vector<Problem> problems_;
    std::vector<Plan> plans_;
    std::set<std::string> checked_;
    // Every script scanned for data files, across all sections of this file.
    std::set<std::string> scanned_;
    // Servers whose standbys were already checked by this Checker.
    std::set<std::string> standbys_checked_;
    // Each bundle's parsed minimum version, filled by check_bundle.
    std::map<std::string, qvPG2::Numeric> minimum_versions_;
};

void print_plan(const Plan& plan) {
    print_msg(qvLog2::format(_("    database \"%s\" [%s] on server \"%s\" (%s):"),
                             {plan.alias, plan.name, plan.server_alias, plan.where}));
    // A database without a template setting prints no template line.
    if (!plan.template_db.empty())
        print_msg(qvLog2::format(
            _("        template [%s]: %s"),
            {plan.template_db,
             plan.template_state.empty() ? std::string(_("not checked")) : plan.template_state}));
    if (!plan.target_state.empty())
        print_msg(qvLog2::format(_("        target [%s]: %s: %s"),
                                 {plan.name, plan.target_state, plan.action}));
    if (!plan.owner_state.empty())
        print_msg(qvLog2::format(_("        owner: %s"), {plan.owner_state}));
    for (const auto& line : plan.standbys) print_msg(line);
}

}  // namespace

bool check_before_changes(bool check_only) {
    print_msg(_("==> checking before changing anything ..."));
    Checker checker(check_only);
    // The checks run inside the report step "checks", which step.fail marks as failed with the
    // first problem.
    report::Step step("checks");
    checker.run();
    // Every plan is logged, but only --check prints them.
    for (const auto& plan : checker.plans()) {
        log().info("plan: database [%s] alias [%s]: template [%s]: %s; target: %s: %s", plan.name,
                   plan.alias, plan.template_db, plan.template_state, plan.target_state,
                   plan.action);
        if (check_only) print_plan(plan);
    }
    const auto& problems = checker.problems();
    if (problems.empty()) {
        log().info("every check before changes passed");
        if (check_only) print_msg(_("    ... passed"));
        return true;
    }
    // Each problem gets its own failed line on the console, in the order it was found.
    for (const auto& problem : problems)
        print_msg(qvLog2::format(_("    ... failed (%s)"), {problem.text}));
    step.fail(checker.first().text);
    // --check returns false instead of ending the run, leaving the next move to the caller.
    if (check_only) return false;
    // the run's own steps never started: close what the checks left open
    for (const auto& conn : run_state().conn_ref_count)
        if (conn && conn->closed() == 0 && conn->cookie.starts_with("checks before changes"))
            conn->close();
    // The highest-ranked problem picks the message: a standby problem's own text, otherwise the
    // guarded step's message.
    const Problem& first = checker.first();
    exit_with_msg(first.guarded == Guards::standby ? first.text : exit_message(first.guarded));
}

void mark_incomplete(qvPG2::Connection& superuser_conn, const std::shared_ptr<db_server>& server,
                     const std::string& database) {
    // The mark's value records where it came from, "since <UTC time> by process <pid> on <host>",
    // with the time in ISO 8601 form.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string value =
        std::string("since ") + when + " by process " + std::to_string(::getpid()) + " on " + host;
    auto cursor = superuser_conn.cursor();
    // The database name is quoted as an identifier, and the value is passed as a parameter.
    cursor.execute("alter database " + qvPG2::quote_ident(database) + " set " + kIncompleteMark +
                       " to %(value)s",
                   {{"value", value}});
    cursor.close();
    // Committed at once, so the mark remains if the run dies before its end.
    superuser_conn.commit();
    log().info("target database [%s] marked incomplete until the run's final checks pass",
               database);
    report::note("marked_incomplete", true);
    auto& marked = run_state()._marked_targets;
    // One entry per server and database: marking the same target again refreshes the value but
    // adds nothing to the list.
    for (const auto& [known_server, name] : marked)
        if (known_server == server && name == database) return;
    marked.emplace_back(server, database);
}

void remove_incomplete_marks() {
    // Each target is reached through a session on its own database, as the superuser and in
    // autocommit; the RESET removes the setting that mark_of reads.
    for (const auto& [server, database] : run_state()._marked_targets) {
        auto& su = *server->superuser;
        auto conn = connect(server->name, server->port, database, su.name, su.password);
        conn->cookie = "final checks passed: remove the unfinished mark";
        conn->set_isolation_level(qvPG2::isolation_level_autocommit);
        auto cursor = conn->cursor();
        cursor.execute("alter database " + qvPG2::quote_ident(database) + " reset " +
                       kIncompleteMark);
        cursor.close();
        conn->close();
        log().info("target database [%s] is complete: its unfinished mark is removed", database);
    }
    // The list is emptied only after every mark has been reset.
    run_state()._marked_targets.clear();
}

}  // namespace bootstrap_qv_db_system
