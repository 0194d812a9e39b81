/*
 * Generates the audit and notification schemas and runs the data import scripts for each
 * registered database. It also manages the private temporary directory that holds the generated
 * files. DdlFile writes a file there; temp_ddl_directory makes the directory on first use and
 * keeps it locked for the life of the process. finish hands the path to run_ddl_file, which
 * imports it on the owner session and removes it unless files are kept.
 * remove_abandoned_temp_directories deletes earlier runs' directories whose lock can be taken and
 * that carry no kept mark. The free step functions apply the member steps to every registered
 * database, stopping at the first failure.
 */
#include "bootstrap_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bootstrap_databases.h"
#include "bootstrap_progress.h"
#include "bootstrap_report.h"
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

// Stops at the first database whose step fails; with an empty registry it succeeds.
bool for_each_database(const std::function<bool(database&)>& step) {
    for (auto& [alias, db] : run_state()._bootstrapped_dbs)
        if (!step(*db)) return false;
    return true;
}

// Runs the DDL file on the database's owner session and removes it afterwards
// unless temporary files are kept. A failed import leaves the file behind.
bool run_ddl_file(database& db, const std::string& path, const std::string& step,
                  const char* import_error, const char* remove_error) {
    // The import runs on the owner session left by the database's bootstrap.
    qvPsql::Psql psql(*db.conn);
    report::ScriptRun script(psql, 1, {{"source", "generated"}}, step + " [" + db.name + "]",
                             report::Scripts::generated);
    if (script.run(path) != 0) {
        log().error(import_error, db.name);
        return false;
    }
    RunState& st = run_state();
    // With kept files, the directory is announced once per run, by the first import that keeps a
    // file.
    if (st._keep_temp_files) {
        if (!st._temp_dir_shown) {
            print_msg(qvLog2::format(_("    ... temporary files kept in [%s]"),
                                     {fs::path(path).parent_path().string()}));
            st._temp_dir_shown = true;
        }
        return true;
    }
    // a file left behind does not fail the step
    run_step(
        [&] {
            // remove returns false when nothing was there; that case is turned into an exception
            // so run_step reports it with remove_error.
            if (!fs::remove(path)) throw std::runtime_error("file vanished before its removal");
        },
        remove_error, path);
    return true;
}

// A generator's count of tables done, on the live line while it lives.
class TablesOnLine {
  public:
    using Slot = std::function<void(std::size_t done, std::size_t all)>;
    // Installs a callback in the generator's slot that forwards each count to this object's
    // progress line. For example, a call of (12, 40) passes 12, 40 and "tables" to the line.
    TablesOnLine(Slot& slot, const std::string& label) : slot_(slot), line_(label) {
        slot_ = [this](std::size_t done, std::size_t all) { line_.items(done, all, "tables"); };
    }
    // Clearing the slot keeps the generator from later calling a lambda that captures this
    // destroyed object.
    ~TablesOnLine() { slot_ = nullptr; }
    // Copying is disabled because the installed lambda captures this object's address.
    TablesOnLine(const TablesOnLine&) = delete;
    TablesOnLine& operator=(const TablesOnLine&) = delete;

  private:
    Slot& slot_;
    progress::Line line_;
};

// Only a bare "~" or a "~/" prefix is expanded; "~user/x" comes back unchanged. For example,
// "~/imports" with HOME=/h gives "/h/imports", and with HOME unset it gives "/imports".
std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

}  // namespace

namespace {

// Directory names are this prefix plus the six characters that mkdtemp fills in; the cleanup only
// considers names of exactly that length.
constexpr std::string_view kTempPrefix = "quenvar-bootstrap-";
// in a directory that its run left on purpose (kept files, a failed import)
constexpr const char* kKeptMark = ".kept-by-bootstrap";

fs::path temp_base() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // Falls back to /tmp when the system's temporary directory cannot be determined.
    return ec ? fs::path("/tmp") : base;
}

// Held on the run's private directory for as long as the process lives: a
// later run that can take it knows that the directory's run is gone.
qvFiles::UniqueFd& temp_dir_lock() {
    // Allocated and never freed, so the descriptor and its lock stay open until process exit,
    // unaffected by static destruction order.
    static qvFiles::UniqueFd* lock = new qvFiles::UniqueFd();
    return *lock;
}

// Empties the directory dir (no link followed: links are removed, not
// entered) and answers whether all of it went.
bool remove_contents(int dir) {
    // Listing through a duplicate means closedir does not close the caller's descriptor.
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) return false;
    bool all = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Files and links go with the first unlink. Only when that fails is the entry opened as a
        // directory, without following links, and emptied recursively.
        if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
        qvFiles::UniqueFd sub(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Any failure turns all false, but the loop keeps going and removes as much as it can.
        all = sub && remove_contents(sub.get()) &&
              ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    ::closedir(listing);
    return all;
}

}  // namespace

void remove_abandoned_temp_directories() {
    static bool done = false;
    // Runs at most once per process.
    if (std::exchange(done, true)) return;
    const fs::path base = temp_base();
    qvFiles::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = base_fd ? ::fdopendir(::dup(base_fd.get())) : nullptr;
    if (!listing) return;
    // Directories modified at or after this run's start are left alone, so the run's own directory
    // is never considered.
    const std::time_t run_started = run_state().started;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // For example, "quenvar-bootstrap-a1B2c3" passes, while "quenvar-bootstrap-old" does not.
        if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) continue;
        struct stat st {};
        // ours, and made before this run began
        if (::fstatat(base_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= run_started)
            continue;
        // The entry is reopened without following links and compared by inode with the entry just
        // checked, so a swap between the two calls is skipped.
        qvFiles::UniqueFd dir(
            ::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!dir || ::fstat(dir.get(), &opened) != 0 || opened.st_ino != st.st_ino) continue;
        // its run still lives, or left it on purpose
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat mark {};
        // A kept mark leaves the directory in place even when its run is gone.
        if (::fstatat(dir.get(), kKeptMark, &mark, AT_SYMLINK_NOFOLLOW) == 0) continue;
        const std::string path = (base / name).string();
        // The directory itself is removed only after its contents; its lock is held throughout.
        if (remove_contents(dir.get()) &&
            ::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR) == 0)
            log().info("removed [%s], left behind by a bootstrap that did not end", path);
        else
            log().warning("cannot remove [%s], left behind by a bootstrap that did not end: %s",
                          path, std::strerror(errno));
    }
    ::closedir(listing);
}

std::optional<std::string> temp_ddl_directory() {
    RunState& st = run_state();
    // The directory is made once per run; later calls return the recorded path.
    if (st._temp_dir) return st._temp_dir;
    const fs::path base = temp_base();
    // a directory of our own (mode 0700): nobody else can plant, replace or
    // remove the files in it, and two runs never meet there
    std::string name = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    if (!::mkdtemp(name.data())) {
        log().error("cannot create a private directory in [%s] for temporary files: %s",
                    base.string(), std::strerror(errno));
        return std::nullopt;
    }
    // at once: a later run takes a directory without it for a dead run's
    qvFiles::UniqueFd lock(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A failed lock only warns, and the directory is used either way.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        log().warning("cannot lock [%s]: %s", name, std::strerror(errno));
    // The lock moves into the process-wide holder, so it outlives this call.
    temp_dir_lock() = std::move(lock);
    log().info("temporary DDL files go to [%s]", name);
    st._temp_dir = name;
    return name;
}

void keep_temp_ddl_directory() {
    const RunState& st = run_state();
    if (!st._temp_dir) return;
    // Creates an empty mark file whose descriptor closes at once; a directory holding it survives
    // later cleanups.
    qvFiles::UniqueFd mark(::open((fs::path(*st._temp_dir) / kKeptMark).c_str(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark) log().warning("cannot mark [%s] as kept: %s", *st._temp_dir, std::strerror(errno));
}

void remove_temp_ddl_directory(bool with_content) {
    RunState& st = run_state();
    if (!st._temp_dir) return;
    std::error_code ec;
    if (with_content)
        fs::remove_all(*st._temp_dir, ec);
    else
        fs::remove(*st._temp_dir, ec);  // only when empty: a file left there is evidence
    // Whatever still exists, because content stayed or removal failed, is marked as kept and stays
    // recorded. Otherwise the run forgets the path, and the next DdlFile makes a new directory.
    if (!fs::exists(*st._temp_dir))
        st._temp_dir.reset();
    else
        keep_temp_ddl_directory();
}

DdlFile::DdlFile(std::string path, qvFiles::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), writer_(fd_.get()) {}

// The moved-from object gets an empty path, so only the new owner unlinks the file.
DdlFile::DdlFile(DdlFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      writer_(std::move(other.writer_)) {}

DdlFile::~DdlFile() {
    // A file whose path is still set, meaning it was never finished or its finish failed, is
    // unlinked when the object is destroyed.
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<DdlFile> DdlFile::create(const std::string& file_name) {
    auto dir = temp_ddl_directory();
    if (!dir) return std::nullopt;
    std::string path = (fs::path(*dir) / file_name).string();
    // a file of an earlier configuration file of this run goes
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log().error("cannot replace temporary file [%s]: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    // O_EXCL with O_NOFOLLOW refuses a name that reappeared or a link put in its place; the file
    // gets mode 0600.
    qvFiles::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        log().error("cannot create temporary file [%s]: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    return DdlFile(std::move(path), std::move(fd));
}

std::optional<std::string> DdlFile::finish() {
    // Both the buffered writes and the close must succeed.
    if (!writer_.finish() || !fd_.close()) {
        log().error("cannot write temporary file [%s]: %s", path_, std::strerror(errno));
        return std::nullopt;  // removed as this goes
    }
    // Clearing the path hands the file to the caller, so the destructor no longer removes it.
    return std::exchange(path_, {});
}

bool database::bootstrap_auditing() {
    print_msg(_("==> setting up auditing ..."));
    auto disabled = cfg_get_int(section, "audit disable");
    // Only the value 1 disables; an absent option or any other value proceeds.
    if (disabled && *disabled == 1) {
        print_msg(_("    ... skipped (disabled)"));
        report::skipped("disabled");
        return true;
    }
    auto parent = cfg_get_text(section, "audit trail parent table");
    // Each of the three table names is required; a missing one fails the step without a message
    // here.
    if (!parent) return false;
    // The generator reads these process-wide settings, so they are set before create_audit_ddl
    // runs.
    qvAuditSchemaGenerator::audit_trail_parent_table = *parent;
    auto prefix = cfg_get_text(section, "audit trail table prefix");
    if (!prefix) return false;
    qvAuditSchemaGenerator::audit_trail_table_prefix = *prefix;
    auto fields = cfg_get_text(section, "audit fields table");
    if (!fields) return false;
    qvAuditSchemaGenerator::audit_fields_table = *fields;

    auto file = DdlFile::create("audit-trail-schema.sql");
    if (!file) return false;
    auto cursor = conn->cursor();
    bool generated = false;
    {
        // The progress line and the slot callback live only while the DDL is generated.
        const TablesOnLine tables(qvAuditSchemaGenerator::table_done, "audit trail");
        generated = qvAuditSchemaGenerator::create_audit_ddl(
            cursor, [&file](std::string_view element) { file->add(element); });
    }
    cursor.close();
    if (!generated) {
        log().error("cannot generate audit trail schema for Quenvar database [%s]", name);
        return false;
    }
    // A failed write fails the step, and the unfinished file is removed with the DdlFile.
    auto path = file->finish();
    if (!path) return false;
    return run_ddl_file(*this, *path, "audit trail",
                        "cannot import audit schema definition for database [%s]",
                        "cannot remove audit trail schema file [%s]");
}

bool database::bootstrap_notifications() {
    print_msg(_("==> setting up notifications ..."));
    auto disabled = cfg_get_int(section, "notification disable");
    if (disabled && *disabled == 1) {
        print_msg(_("    ... skipped (disabled)"));
        report::skipped("disabled");
        return true;
    }
    auto file = DdlFile::create("notification-schema.sql");
    if (!file) return false;
    const auto add = [&file](std::string_view element) { file->add(element); };
    auto cursor = conn->cursor();
    bool generated = false;
    {
        const TablesOnLine tables(qvNotificationSchemaGenerator::table_done, "notifications");
        generated = qvNotificationSchemaGenerator::create_notification_schema(cursor, add);
    }
    // The narrative part is generated only after the main schema succeeded, and its outcome does
    // not change the step's result.
    if (!generated) {
        cursor.close();
        log().error("cannot generate notification schema for Quenvar database [%s]", name);
        return false;
    }
    qvNotificationSchemaGenerator::create_narrative_notification_schema(cursor, add);
    cursor.close();
    auto path = file->finish();
    if (!path) return false;
    return run_ddl_file(*this, *path, "notifications",
                        "cannot import notification schema definition for database [%s]",
                        "cannot remove notification schema file [%s]");
}

bool database::import_data() {
    print_msg(_("==> upgrading reference data sets ..."));
    auto scripts = cfg_get_list(section, "data import scripts");
    // No option and an empty list both skip and succeed; listing scripts without a base directory
    // throws.
    if (!scripts || scripts->empty()) {
        log().info("skipped data import: no scripts to run");
        print_msg(_("    ... skipped (no scripts to run)"));
        report::skipped("no scripts to run");
        return true;
    }
    auto configured_base = cfg_get_text(section, "script base directory");
    if (!configured_base)
        throw std::invalid_argument(
            "[" + section + "]: data import scripts listed without [script base directory]");
    // For example, "~/scripts/" with HOME=/h normalises to "/h/scripts/", and the check below
    // drops the trailing separator to give "/h/scripts". The root "/" stays as it is.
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
            report::failed("cannot load script [" + script + "]");
            log().exception("cannot load data set import script [%s/%s]", base, script);
            return false;
        }
        const std::string module_name = module->name();
        bool ran = true;
        try {
            // hand the session over idle: the script decides what it commits
            conn->commit();
            // The script receives the raw session itself.
            module->run(conn->raw());
        } catch (const std::exception& e) {
            print_msg(qvLog2::format(_("    ... failed (cannot run script [%s])"), {script}));
            report::failed("cannot run script [" + script + "]: " + report::error_text(e));
            log_failure("cannot run import script [%s]", script);
            ran = false;
        }
        // The module object is released before its name is unloaded, and the unload runs whether
        // or not the script succeeded. An unload failure is logged but does not fail the step.
        module.reset();
        run_step(
            [&] {
                if (!qvTools::unload_module(module_name))
                    throw std::runtime_error("module [" + module_name + "] is not registered");
            },
            "cannot remove data import script module [%s], hoping for the best", module_name);
        // A failed script stops the remaining scripts, after its module is unloaded.
        if (!ran) return false;
    }
    return true;
}

bool bootstrap_auditing() {
    return for_each_database([](database& db) {
        // Each database's auditing step is reported under its own name.
        return report::step("auditing", {{"database", db.name}},
                            [&] { return db.bootstrap_auditing(); });
    });
}

bool bootstrap_notifications() {
    return for_each_database([](database& db) {
        // Each database's notification step is reported under its own name.
        return report::step("notifications", {{"database", db.name}},
                            [&] { return db.bootstrap_notifications(); });
    });
}

bool import_data() {
    return for_each_database([](database& db) {
        // Each database's data import is reported under its own name.
        return report::step("data import", {{"database", db.name}},
                            [&] { return db.import_data(); });
    });
}

}  // namespace bootstrap_qv_db_system
