/*
 * Keeps a record of the run in one process-wide state behind one mutex and writes it out as a JSON
 * run report. configure names the file, check_writable tries it before any change, and finish
 * renders the document and puts it in place. Each Step object adds a node under the innermost open
 * step and closes it on destruction, so steps nest as a tree. ScriptRun adds a "scripts" step and
 * a live progress line, and counts each script's statements through the runner's observer calls.
 * failure_cause walks that tree to build a one-line cause. Once writing fails or discard is
 * called, no later call writes the report.
 */
#include "bootstrap_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bootstrap_locks.h"
#include "bootstrap_signals.h"
#include "bootstrap_state.h"
#include "bootstrap_version.h"
#include "qvExceptions.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system::report {

using json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// One script of a step. status stays "running" until end_script sets it. start is taken when
// ScriptRun::run adds the record, and seconds is set from it when the script ends.
struct ScriptRecord {
    std::string file;
    std::string status = "running";
    std::string message;
    std::uint64_t statements = 0;
    std::uint64_t failed_statements = 0;
    bool generated = false;
    SteadyClock::time_point start = SteadyClock::now();
    double seconds = 0;
};

// A node of the step tree. Children are held by unique_ptr, so the pointers kept in open, parent
// and Step::node_ stay valid when a children vector grows.
struct StepNode {
    std::string name;
    Details details;
    // Filled by note() while the step is open. The notes are written after the fixed fields, so a
    // note under a key already used replaces that field in the JSON.
    json notes = json::object();
    std::string status;   // empty while the step runs
    std::string reason;   // of a skipped step
    std::string message;  // of a failed one
    // Wall-clock time for the "started" text. The steady clock beside it measures the duration,
    // which a clock change does not affect.
    SystemClock::time_point started = SystemClock::now();
    SteadyClock::time_point start = SteadyClock::now();
    double seconds = 0;
    StepNode* parent = nullptr;
    std::vector<std::unique_ptr<StepNode>> children;
    std::vector<ScriptRecord> scripts;
};

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// A schema hash that was computed for a version, and whether it matched.
struct HashCheck {
    std::string version;
    std::string hash;
    bool matched = false;
};

// One target database. Both checks stay empty, and are written as null, until template_hash or
// result_hash names this database.
struct DatabaseRecord {
    std::string alias, name, server_alias, template_db;
    std::optional<HashCheck> template_check;
    std::optional<HashCheck> result_check;
};

struct CheckRecord {
    std::string tag;
    json old_answer, new_answer;
    // Empty when no comparison was made; it is then written as null.
    std::optional<bool> equal;
    std::string error;
};

// root is a sentinel whose own fields are never written, only its children. open is the innermost
// step whose Step object is alive. given_up stops both check_writable and finish.
struct State {
    std::mutex mu;
    std::optional<std::string> file;
    bool given_up = false;
    SystemClock::time_point started = SystemClock::now();
    SteadyClock::time_point start = SteadyClock::now();
    std::vector<std::pair<std::string, bool>> files;
    std::string current_file;
    StepNode root;
    StepNode* open = &root;
    std::vector<DatabaseRecord> databases;
    std::vector<CheckRecord> checks;
    std::vector<StandbyRecord> standbys;
};

// Never destroyed: the interrupt's thread may write the report while the run's
// thread is still in a step.
State& state() {
    static State* s = new State();
    return *s;
}

// Every text goes through the log's safety net for passwords; invalid UTF-8
// is replaced when the document is written.
std::string clean(const std::string& text) { return qvLog2::mask_password_values(text); }

// Formats a time as UTC with milliseconds. For example, 65,123 ms since the epoch gives whole
// seconds 65 for strftime and the suffix ".123Z".
std::string iso_time(SystemClock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The formatted text is 19 characters, well inside 40. The millisecond buffer holds ".123Z"
    // plus its terminating NUL.
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis;
}

// Rounds to milliseconds. For example, 1.23456 s gives 1234.56 + 0.5, which truncates to 1235,
// which is 1.235 s.
double seconds_since(SteadyClock::time_point start) {
    const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return static_cast<double>(static_cast<long long>(s * 1000 + 0.5)) / 1000;  // milliseconds
}

// Turns a server value into JSON. Exact numerics become strings so that no digits are lost, arrays
// are converted item by item, and any other kind becomes its text with passwords masked.
json value_json(const qvPG2::Value& value) {
    using K = qvPG2::Value::Kind;
    switch (value.kind()) {
        case K::Null:
            return nullptr;
        case K::Bool:
            return value.as_bool();
        case K::Int:
            return value.as_int();
        case K::Double:
            return value.as_double();
        case K::Numeric:  // exact, as the server wrote it
            return value.as_numeric().str();
        case K::Array: {
            json items = json::array();
            for (const auto& item : value.as_array()) items.push_back(value_json(item));
            return items;
        }
        default:
            return clean(value.to_string());
    }
}

// The status of a step that is still open when the report is written.
std::string open_status(Outcome outcome) {
    // A step or script that has not ended is reported as "interrupted" on an interrupted outcome,
    // and as "failed" on any other outcome.
    return outcome == Outcome::interrupted ? "interrupted" : "failed";
}

// A script that is still running gets its seconds measured now instead of the stored value.
json script_json(const ScriptRecord& script, Outcome outcome) {
    json j;
    j["file"] = clean(script.file);
    const bool running = script.status == "running";
    j["status"] = running ? open_status(outcome) : script.status;
    j["statements"] = script.statements;
    j["failed_statements"] = script.failed_statements;
    j["generated"] = script.generated;
    j["seconds"] = running ? seconds_since(script.start) : script.seconds;
    if (!script.message.empty()) j["message"] = clean(script.message);
    return j;
}

// The ordered JSON keeps insertion order: name, details, status, times, notes, scripts, then child
// steps. Children are converted recursively with the same outcome.
json step_json(const StepNode& node, Outcome outcome) {
    json j;
    j["step"] = node.name;
    for (const auto& [key, value] : node.details) j[key] = clean(value);
    const bool running = node.status.empty();
    j["status"] = running ? open_status(outcome) : node.status;
    if (!node.reason.empty()) j["reason"] = clean(node.reason);
    if (!node.message.empty()) j["message"] = clean(node.message);
    j["started"] = iso_time(node.started);
    j["seconds"] = running ? seconds_since(node.start) : node.seconds;
    for (const auto& [key, value] : node.notes.items()) j[key] = value;
    if (!node.scripts.empty()) {
        json scripts = json::array();
        for (const auto& script : node.scripts) scripts.push_back(script_json(script, outcome));
        j["scripts"] = std::move(scripts);
    }
    if (!node.children.empty()) {
        json steps = json::array();
        for (const auto& child : node.children) steps.push_back(step_json(*child, outcome));
        j["steps"] = std::move(steps);
    }
    return j;
}

// Only the result check asks for the expected hash. A version missing from the known hashes gives
// null.
json hash_json(const HashCheck& check, bool with_expected) {
    json j;
    j["version"] = clean(check.version);
    j["schema_hash"] = check.hash;
    if (with_expected) {
        const auto& known = qvPG2::known_schema_hashes();
        auto expected = known.find(check.version);
        j["expected_hash"] = expected == known.end() ? json(nullptr) : json(expected->second);
    }
    j["matched"] = check.matched;
    return j;
}

// REQUIRES: the lock is held.
json document_locked(const State& s, Outcome outcome, int exit_status,
                     const std::optional<std::string>& message) {
    // Indexed by the Outcome's integer value, so this order must follow the enum's order.
    static const char* const outcomes[] = {"succeeded", "failed", "interrupted"};
    json doc;
    doc["program"] = "bootstrap_qv_db_system";
    doc["version"] = version_text;
    doc["started"] = iso_time(s.started);
    doc["ended"] = iso_time(SystemClock::now());
    doc["seconds"] = seconds_since(s.start);
    doc["log_file"] = clean(qvLog2::logfile_name());
    json files = json::array();
    for (const auto& [name, loaded] : s.files)
        files.push_back(json{{"file", clean(name)}, {"loaded", loaded}});
    doc["configuration_files"] = std::move(files);

    json steps = json::array();
    for (const auto& child : s.root.children) steps.push_back(step_json(*child, outcome));
    doc["steps"] = std::move(steps);

    json databases = json::array();
    for (const auto& db : s.databases) {
        json j;
        j["alias"] = clean(db.alias);
        j["name"] = clean(db.name);
        j["server_alias"] = clean(db.server_alias);
        j["template"] = clean(db.template_db);
        j["template_check"] = db.template_check ? hash_json(*db.template_check, false) : nullptr;
        j["result_check"] = db.result_check ? hash_json(*db.result_check, true) : nullptr;
        databases.push_back(std::move(j));
    }
    doc["databases"] = std::move(databases);

    json checks = json::array();
    for (const auto& check : s.checks) {
        json j;
        j["tag"] = clean(check.tag);
        j["old"] = check.old_answer;
        j["new"] = check.new_answer;
        j["equal"] = check.equal ? json(*check.equal) : json(nullptr);
        if (!check.error.empty()) j["error"] = clean(check.error);
        checks.push_back(std::move(j));
    }
    doc["plausibility_checks"] = std::move(checks);

    json standbys = json::array();
    for (const auto& standby : s.standbys) {
        json j;
        j["alias"] = clean(standby.alias);
        j["host"] = clean(standby.host);
        j["port"] = clean(standby.port);
        j["primary"] = clean(standby.server_alias);
        j["listed"] = standby.listed;
        j["replay_lag_bytes"] = standby.replay_lag ? json(*standby.replay_lag) : json(nullptr);
        j["replayed"] = standby.replayed;
        // Rounded to milliseconds, the same as the step durations.
        j["seconds_waited"] = std::round(standby.seconds_waited * 1000) / 1000;
        j["database"] = standby.database.empty() ? json(nullptr) : json(clean(standby.database));
        j["schema_hash"] = standby.schema_hash ? json(*standby.schema_hash) : json(nullptr);
        j["matched"] = standby.matched ? json(*standby.matched) : json(nullptr);
        standbys.push_back(std::move(j));
    }
    doc["standbys"] = std::move(standbys);

    doc["outcome"] = outcomes[static_cast<int>(outcome)];
    doc["message"] = message ? json(clean(*message)) : json(nullptr);
    doc["exit_status"] = exit_status;
    return doc;
}

// The translated message handed back to the caller; the log gets an untranslated line.
std::string cannot_write(const std::string& file, const std::string& reason) {
    return qvLog2::format(_("Cannot write the run report [%s]: %s"), {file, reason});
}

}  // namespace

// ---- the run ---------------------------------------------------------------

void configure(const std::optional<std::string>& file) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.file = file;
    if (file) log().info("run report: <%s>", *file);
}

// current_file is what later top-level steps are tagged with in their details.
void configuration_file(const std::string& name, bool loaded) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.files.emplace_back(name, loaded);
    s.current_file = name;
}

// Refuses the path if it is a directory. Refuses a directory without the sticky bit that other
// accounts may write: world-writable, or group-writable by a group other than the effective one.
// In a sticky directory, refuses an existing file owned by another account when neither it nor the
// directory belongs to the effective user, unless that user is root. Otherwise a temporary file is
// created beside the report and removed. Any refusal sets given_up and returns the message. For
// example, mode 0777 is refused while 1777 passes the second test.
std::optional<std::string> check_writable() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.file || s.given_up) return std::nullopt;
    std::string reason;
    struct stat st {};
    const bool exists = ::lstat(s.file->c_str(), &st) == 0;
    struct stat dir {};
    const std::size_t slash = s.file->rfind('/');
    // For example, "report.json" gives ".", "/r.json" gives "/", and "out/r.json" gives "out".
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : s.file->substr(0, slash);
    // If the directory cannot be examined, both directory tests are passed over and the probe file
    // decides.
    const bool dir_known = ::stat(directory.c_str(), &dir) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
    } else if (dir_known && (dir.st_mode & S_ISVTX) == 0 &&
               ((dir.st_mode & S_IWOTH) != 0 ||
                ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != ::getegid()))) {
        // anyone there could put another report in place of ours
        reason = _("its directory is writable by other accounts");
    } else if (exists && dir_known && (dir.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 &&
               st.st_uid != ::geteuid() && dir.st_uid != ::geteuid()) {
        // the final rename would fail and leave that file in place of the outcome
        reason =
            _("the existing file belongs to another account, and the sticky bit of its "
              "directory keeps it in place");
    } else {
        // the report will be written beside itself and renamed into place
        if (std::optional<qvFiles::TempFile> probe = qvFiles::create_temp_beside(*s.file)) {
            ::unlink(probe->name.c_str());
            return std::nullopt;
        }
        // The reason is taken from errno as the failed temporary file left it.
        reason = std::strerror(errno);
    }
    s.given_up = true;
    log().error("cannot write run report [%s]: %s", *s.file, reason);
    return cannot_write(*s.file, reason);
}

// From now on neither check_writable nor finish does anything.
void discard() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.given_up = true;
}

// Returns nothing when no file is set or writing was given up. The whole document is built under
// the lock, and invalid UTF-8 is replaced while dumping. A failed replace names the failing step
// in the log, sets given_up and returns the message.
std::optional<std::string> finish(Outcome outcome, int exit_status,
                                  const std::optional<std::string>& message) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.file || s.given_up) return std::nullopt;
    const std::string text = document_locked(s, outcome, exit_status, message)
                                 .dump(2, ' ', false, json::error_handler_t::replace) +
                             "\n";
    if (auto failure = qvFiles::replace_file(*s.file, text)) {
        const std::string reason = std::strerror(failure->error);
        s.given_up = true;
        log().error("cannot %s run report [%s]: %s", failure->step, *s.file, reason);
        return cannot_write(*s.file, reason);
    }
    log().info("run report written to <%s>", *s.file);
    return std::nullopt;
}

// ---- steps -----------------------------------------------------------------

std::string error_text(const std::exception& e) { return qvExceptions::text_of(e); }

// The count of exceptions in flight is stored so that the destructor can tell whether it runs
// because an exception is leaving this step. The lock sessions are checked before the lock is
// taken. The new node goes under the open step and then becomes the open step, so steps must end
// in the reverse order of their start.
Step::Step(std::string name, const Details& details) : uncaught_(std::uncaught_exceptions()) {
    // no step starts once the run is no longer kept apart from other bootstraps
    check_lock_sessions();
    State& s = state();
    std::lock_guard lock(s.mu);
    auto node = std::make_unique<StepNode>();
    node->name = std::move(name);
    node->details = details;
    // the run's own steps say which configuration file they belong to
    if (s.open == &s.root && !s.current_file.empty())
        node->details.emplace_back("configuration_file", s.current_file);
    node->parent = s.open;
    node_ = node.get();
    s.open->children.push_back(std::move(node));
    s.open = node_;
}

namespace {

bool failed_status(const std::string& status) {
    return status == "failed" || status == "interrupted";
}

// REQUIRES: the lock is held.
void mark_failed(StepNode& node, const std::string& message) {
    // Keeps the first message. Failing that, the first child that failed or was interrupted and
    // has a message lends it. Only then is the given text used.
    node.status = "failed";
    if (!node.message.empty()) return;
    for (const auto& child : node.children)
        if (failed_status(child->status) && !child->message.empty()) {
            node.message = child->message;
            return;
        }
    node.message = message;
}

}  // namespace

// An explicit status stays. Otherwise an exception leaving the step, or any failed or interrupted
// child, marks it failed; else it is done. After a stop signal every status except "skipped"
// becomes "interrupted", a set "failed" included. The parent becomes the open step again.
Step::~Step() {
    State& s = state();
    std::lock_guard lock(s.mu);
    StepNode& node = *node_;
    node.seconds = seconds_since(node.start);
    if (node.status.empty()) {
        const bool left_by_error = std::uncaught_exceptions() > uncaught_;
        bool part_failed = false;
        for (const auto& child : node.children) part_failed |= failed_status(child->status);
        if (left_by_error || part_failed) mark_failed(node, "unexpected error");
    }
    if (node.status.empty()) node.status = "done";
    // what ends after SIGINT/SIGTERM did not end as it would have
    if (node.status != "skipped" && interrupted()) node.status = "interrupted";
    s.open = node.parent;
}

void Step::skip(const std::string& reason) {
    std::lock_guard lock(state().mu);
    node_->status = "skipped";
    node_->reason = reason;
}

void Step::fail(const std::string& message) {
    std::lock_guard lock(state().mu);
    mark_failed(*node_, message);
}

// Returns ok so that a caller can return the call's result directly. Only a false ok marks the
// step.
bool Step::result(bool ok, const std::string& message) {
    if (ok) return true;
    std::lock_guard lock(state().mu);
    mark_failed(*node_, message);
    return false;
}

// Acts on the innermost open step, whichever Step owns it. With no step open the call does
// nothing.
void skipped(const std::string& reason) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.open == &s.root) return;
    s.open->status = "skipped";
    s.open->reason = reason;
}

// Sets only the message, and only if the open step has none; its status is decided when its Step
// ends.
void failed(const std::string& message) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.open == &s.root) return;
    if (s.open->message.empty()) s.open->message = message;
}

// Cleaned before it is stored. A note given while no step is open is dropped.
void note(const std::string& key, const std::string& value) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.open != &s.root) s.open->notes[key] = clean(value);
}

void note(const std::string& key, const char* value) { note(key, std::string(value)); }

void note(const std::string& key, bool value) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.open != &s.root) s.open->notes[key] = value;
}

namespace {

// REQUIRES: the lock is held. A detail's value, or empty.
std::string detail(const StepNode& node, const std::string& key) {
    for (const auto& [k, v] : node.details)
        if (k == key) return v;
    return {};
}

// How the cause names a step: its name, and for a script list which one.
std::string step_label(const StepNode& node) {
    // For example, a "scripts" step with section "bundle core" gives "bundle scripts". One with no
    // option and no bundle section gives "schema scripts".
    if (node.name == "checks") return "checks before changes";
    if (node.name != "scripts") return node.name;
    if (detail(node, "source") == "generated") return "generated scripts";
    const std::string section = detail(node, "section");
    if (section.starts_with("bundle ")) return "bundle scripts";
    const std::string option = detail(node, "option");
    return (option.empty() ? std::string("schema") : option) + " scripts";
}

// The database a step works on, as "database [site]" (by alias where the
// step knows it), else its bundle.
std::string step_context(const std::vector<const StepNode*>& chain) {
    // The chain runs from the outermost step inward, so the outermost step with a database wins.
    // Within one node the alias comes before the name, and any database comes before any bundle.
    for (const auto* node : chain)
        for (const char* key : {"database_alias", "database"})
            if (auto value = detail(*node, key); !value.empty()) return "database [" + value + "]";
    for (const auto* node : chain)
        if (auto value = detail(*node, "bundle"); !value.empty()) return "bundle [" + value + "]";
    return {};
}

}  // namespace

// At each level it follows the last child that failed or was interrupted. The message is the
// innermost step's own message, else the last failed script's message, else its status word. For
// example, a chain of database (database_alias "site") and scripts (no option) with message "X"
// gives "database [site], schema scripts: X". When the innermost step is the database step itself,
// the result is "database [site]: X".
std::optional<std::string> failure_cause() {
    State& s = state();
    std::lock_guard lock(s.mu);
    // down the failed steps, the last one that failed at each level
    std::vector<const StepNode*> chain;
    for (const StepNode* node = &s.root;;) {
        const StepNode* failed_child = nullptr;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
            if (failed_status((*it)->status)) {
                failed_child = it->get();
                break;
            }
        if (!failed_child) break;
        chain.push_back(failed_child);
        node = failed_child;
    }
    if (chain.empty()) return std::nullopt;
    const StepNode& innermost = *chain.back();
    std::string message = innermost.message;
    if (message.empty())
        for (const auto& script : innermost.scripts)
            if (script.status == "failed") message = script.message;
    if (message.empty()) message = innermost.status;

    const std::string where = step_context(chain);
    // the database or bundle step itself failed: its name says it all
    const bool is_context = innermost.name == "database" || innermost.name == "bundle";
    const std::string label = is_context && !where.empty() ? std::string() : step_label(innermost);
    std::string cause = where;
    if (!label.empty()) cause += (cause.empty() ? "" : ", ") + label;
    return clean(cause + ": " + message);
}

// ---- what was found ----------------------------------------------------------

void target_database(const std::string& alias, const std::string& name,
                     const std::string& server_alias, const std::string& template_db) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.databases.push_back({alias, name, server_alias, template_db, {}, {}});
}

namespace {

// REQUIRES: the lock is held. The last database entered under that name.
DatabaseRecord* database_named(State& s, const std::string& name) {
    // Searches backwards, so a name entered twice gets its checks on the latest entry. With an
    // unknown name the hash is dropped by the caller.
    for (auto it = s.databases.rbegin(); it != s.databases.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

}  // namespace

void template_hash(const std::string& name, const std::string& version, const std::string& hash,
                   bool matched) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (DatabaseRecord* db = database_named(s, name)) db->template_check = {version, hash, matched};
}

void result_hash(const std::string& name, const std::string& version, const std::string& hash,
                 bool matched) {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (DatabaseRecord* db = database_named(s, name)) db->result_check = {version, hash, matched};
}

// The values are converted before the lock is taken. A null pointer gives JSON null.
void plausibility(const std::string& tag, const qvPG2::Value* old_answer,
                  const qvPG2::Value* new_answer, std::optional<bool> equal,
                  const std::string& error) {
    CheckRecord check{tag, old_answer ? value_json(*old_answer) : json(nullptr),
                      new_answer ? value_json(*new_answer) : json(nullptr), equal, error};
    State& s = state();
    std::lock_guard lock(s.mu);
    s.checks.push_back(std::move(check));
}

// Keyed by primary and standby alias: a record for a known pair replaces the earlier one, so the
// report shows its latest state.
void standby(const StandbyRecord& record) {
    State& s = state();
    std::lock_guard lock(s.mu);
    for (auto& known : s.standbys)
        if (known.server_alias == record.server_alias && known.alias == record.alias) {
            known = record;
            return;
        }
    s.standbys.push_back(record);
}

// ---- scripts -----------------------------------------------------------------

ScriptRun::ScriptRun(qvPsql::Psql& psql, std::size_t count, const Details& details,
                     const std::string& label, Scripts kind)
    : ScriptLine(psql, count, label), kind_(kind), step_("scripts", details) {}

// The record is added and the per-script stop message and counter are reset before the script
// runs, because the observer calls write to the last record. On an exception the script is ended
// with the error text and the exception is passed on. For administrator scripts, failures that did
// not stop the script are reported on the console afterwards.
int ScriptRun::run(const std::string& path) {
    State& s = state();
    {
        std::lock_guard lock(s.mu);
        ScriptRecord& script = step_.node_->scripts.emplace_back();
        script.file = path;
        script.generated = kind_ == Scripts::generated;
        stop_message_.clear();
        failed_going_on_ = 0;
    }
    int result = 1;
    try {
        result = ScriptLine::run(path);
    } catch (const std::exception& e) {
        end_script(result, error_text(e));
        throw;
    }
    end_script(result, {});
    if (kind_ == Scripts::administrator && failed_going_on_ > 0) {
        std::uint64_t statements = 0;
        {
            std::lock_guard lock(s.mu);
            statements = step_.node_->scripts.back().statements;
        }
        print_msg(qvLog2::format(
            _("    ... %s of %s statements of [%s] failed and the script went on (ON_ERROR_STOP "
              "not set): see the log"),
            {failed_going_on_, statements, path}));
    }
    return result;
}

// Interruption wins over the result, and 0 means done. A failure takes the thrown error, else the
// message of the statement that stopped the script, else a text naming the file. It also marks the
// whole step failed, keeping the step's first message.
void ScriptRun::end_script(int result, const std::string& error) {
    State& s = state();
    std::lock_guard lock(s.mu);
    ScriptRecord& script = step_.node_->scripts.back();
    script.seconds = seconds_since(script.start);
    if (interrupted()) {
        script.status = "interrupted";
        return;
    }
    if (result == 0) {
        script.status = "done";
        return;
    }
    script.status = "failed";
    // the statement that stopped it says most; else the error, else which file
    script.message = !error.empty()           ? error
                     : !stop_message_.empty() ? stop_message_
                                              : "failed to import [" + script.file + "]";
    step_.node_->status = "failed";
    if (step_.node_->message.empty()) step_.node_->message = script.message;
}

// Adds to the last script record. Only a stop at depth 0 gives the stop message. Every failure
// that did not stop the top-level script counts as one that went on. For example, one Failed at
// depth 0 and one FailedAndStopped at depth 1 count 2 and leave the stop message unchanged. The
// lock sessions are checked after the lock is released.
void ScriptRun::statement_done(const qvPsql::StatementDone& done) {
    ScriptLine::statement_done(done);
    {
        State& s = state();
        std::lock_guard lock(s.mu);
        ScriptRecord& script = step_.node_->scripts.back();
        ++script.statements;
        if (done.outcome == qvPsql::StatementDone::Failed ||
            done.outcome == qvPsql::StatementDone::FailedAndStopped)
            ++script.failed_statements;
        // an include's own stop does not stop the script that includes it
        if (done.outcome == qvPsql::StatementDone::FailedAndStopped && done.depth == 0)
            stop_message_ = std::string(done.failure);
        if (done.outcome == qvPsql::StatementDone::Failed ||
            (done.outcome == qvPsql::StatementDone::FailedAndStopped && done.depth > 0))
            ++failed_going_on_;
    }
    // nor does the next statement
    check_lock_sessions();
}

}  // namespace bootstrap_qv_db_system::report
