/*
 * Starts the bootstrap program as a child process for tests and collects what it leaves behind.
 * prepare builds the command line, environment and working directory from a Workspace and the
 * shared test cluster, and exec_child turns that into the child's process image. run_bootstrapper,
 * BackgroundRun and run_bootstrapper_on_pty differ in how they wire the standard streams and how
 * they wait. Each run's output goes to temporary files or a pty master, and is read back into a
 * RunResult together with the run's own log file once the child has ended. Ini assembles the
 * configuration text that conf_arg writes into the workspace for the --conf-file argument.
 */
#include "bootstrap_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pg_cluster.h"
#include "qvFiles.h"

namespace qvtest {

namespace fs = std::filesystem;

namespace {

// Numbers the log files of every run in this process, and is shared by all workspaces, so numbers
// keep growing across them: a second workspace's first run may write run-3.log. It is atomic so
// that increments from different threads never hand out the same number.
std::atomic<int> run_counter{0};

// Opens the tree up so another account, such as the server's when running as root, can walk and
// read it: directories get 0755 so they can be entered, and files get 0644. The root is set
// separately because the iterator does not visit it.
void make_readable_tree(const fs::path& root) {
    ::chmod(root.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

// empty when the file is missing
std::string read_file(const std::string& name) { return qvFiles::read_file(name).value_or(""); }

// QV_BINARY_DIR names the build tree at compile time; the program must have been built there
// before any run.
std::string binary() { return std::string(QV_BINARY_DIR) + "/bootstrap_qv_db_system"; }

// Everything a child needs to exec, computed in the parent before fork so that the child only
// makes system calls on ready data.
struct Prepared {
    // Set only by run_bootstrapper; when empty, the child keeps the file size limit it inherited.
    std::optional<unsigned long> file_size_limit;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    std::string cwd;
    std::string log_file;
};

// Throws before any fork when the program is missing, so a test fails with a readable message
// instead of exit status 127. The environment is the test process's own, minus the PostgreSQL and
// Quenvar variables that could point the program at another server, plus the cluster's socket
// directory and port and the workspace's tmp. extra_env is applied last, so a test can override
// even those.
Prepared prepare(const Workspace& ws, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra_env) {
    if (!fs::exists(binary())) throw std::runtime_error("program not built: " + binary());
    Prepared p;
    p.argv.push_back(binary());
    // Incrementing before the call gives 1 for the first run, so the first log is run-1.log.
    p.log_file = ws.path("run-" + std::to_string(++run_counter) + ".log");
    p.argv.push_back("--log-file=" + p.log_file);
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    // Entries without '=' are skipped, and a later duplicate name overwrites an earlier one in the
    // map.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Erased before the cluster's values are set, so nothing left over from the calling shell
    // reaches the run. PGPORT, PGUSER and the others stay unset, and the program learns the port
    // only through QV_DB_PORT.
    for (const char* drop : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "QV_DB_PORT",
                             "QUENVAR_DIR", "TMPDIR"})
        env.erase(drop);
    // cluster() starts the shared test server on its first use, so the first run in a test process
    // can take noticeably longer.
    const Cluster& c = cluster();
    env["PGHOST"] = c.host;
    env["QV_DB_PORT"] = std::to_string(c.port);
    env["TMPDIR"] = ws.tmp_dir();
    for (const auto& [key, value] : extra_env) env[key] = value;
    // The map keeps the variables ordered by name, so the child's environment is sorted.
    for (const auto& [key, value] : env) p.envp.push_back(key + "=" + value);
    p.cwd = ws.dir();
    return p;
}

// Runs in the child after fork and never returns. Distinct exit codes show where it stopped: 126
// for chdir, 125 for setrlimit and 127 when execve fails. It uses _exit so that the parent's
// atexit handlers and static destructors do not run in the child.
[[noreturn]] void exec_child(const Prepared& p) {
    if (::chdir(p.cwd.c_str()) != 0) ::_exit(126);
    if (p.file_size_limit) {
        // a write beyond the limit fails with EFBIG instead of ending the process
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both set to the value, so the program cannot raise its own
        // limit again.
        const rlimit limit{*p.file_size_limit, *p.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    std::vector<char*> argv, envp;
    // The pointers refer into p, which outlives execve because exec_child never returns; execve
    // only reads the strings.
    for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : p.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Retries waitpid when a signal interrupts it. Returns the exit code for a normal exit and -1 for
// death by a signal, so a SIGKILL after a timeout reads as -1.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Called only after the child has ended, so the log is complete; a missing log file gives an empty
// string.
void finish(RunResult& r, const Prepared& p) {
    r.log_file = p.log_file;
    r.log = read_file(p.log_file);
}

}  // namespace

// Builds the fixture tree in a fresh mkdtemp directory: the source SQL goes to sql/, every built
// .so plug-in and the plug-in data go to plugins/, and tmp/ starts empty. Permissions are set only
// after all copies are made, so copied files get 0644 whatever modes they had in the source tree.
Workspace::Workspace() {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/qvtest-boot-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::copy(fs::path(QV_SOURCE_DIR) / "server" / "sql", sql_dir(), fs::copy_options::recursive);
    fs::create_directories(plugin_dir() + "/data");
    for (const auto& entry : fs::directory_iterator(fs::path(QV_BINARY_DIR) / "plugins"))
        if (entry.path().extension() == ".so") fs::copy(entry.path(), plugin_dir());
    for (const auto& entry :
         fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "server" / "plugins" / "data"))
        fs::copy(entry.path(), plugin_dir() + "/data");
    fs::create_directories(tmp_dir());
    // After this pass tmp/ is widened to 01777, which is sticky and writable by everyone, so a
    // program running under another account can create files there without being able to remove
    // other users' files.
    make_readable_tree(dir_);
    ::chmod(tmp_dir().c_str(), 01777);
}

// Errors go into ec, so a file the program left with restrictive permissions never makes the
// destructor throw.
Workspace::~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Returns the full path so the result can be passed on directly, as conf_arg does. An existing
// file is truncated. The mode is applied after writing, so even a read-only mode leaves the
// content in place.
std::string Workspace::write(const std::string& name, const std::string& content, int mode) const {
    const std::string full = path(name);
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    ::chmod(full.c_str(), static_cast<mode_t>(mode));
    return full;
}

std::string Workspace::read(const std::string& name) const { return read_file(path(name)); }

// Each set first drops the key from its section, so a key appears at most once and a replaced key
// moves to the end of the section. Returning *this lets calls be chained.
Ini& Ini::set(const std::string& section, const std::string& key, const std::string& value) {
    erase(section, key);
    sections_[section].emplace_back(key, value);
    return *this;
}

Ini& Ini::set(const std::string& section, const std::string& key,
              const std::vector<std::string>& items) {
    erase(section, key);
    sections_[section].emplace_back(key, items);
    return *this;
}

// operator[] creates a missing section, so erasing from an unknown section still makes text()
// print an empty [section] header.
Ini& Ini::erase(const std::string& section, const std::string& key) {
    auto& entries = sections_[section];
    std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
    return *this;
}

// Sections come out in alphabetical order (std::map) and keys in the order they were set, with a
// blank line after each section. A list value is written between $key$ markers, one item per line:
// an empty schema list gives 'schema = $schema$' followed directly by '$schema$'.
std::string Ini::text() const {
    std::string out;
    for (const auto& [section, entries] : sections_) {
        out += "[" + section + "]\n";
        for (const auto& [key, value] : entries) {
            if (auto text = std::get_if<std::string>(&value)) {
                out += key + " = " + *text + "\n";
            } else {
                out += key + " = $" + key + "$\n";
                for (const auto& item : std::get<std::vector<std::string>>(value))
                    out += item + "\n";
                out += "$" + key + "$\n";
            }
        }
        out += "\n";
    }
    return out;
}

// The chained calls rely on set returning the same Ini. The schema file names are relative to the
// schema base directory, which is the workspace's copy of the SQL.
Ini v13_config(const Workspace& ws, const std::string& db_name, const std::string& owner_role) {
    Ini ini;
    ini.set("installation", "bundles", std::vector<std::string>{"core"})
        .set("Quenvar defaults", "database owner alias", "owner")
        .set("Quenvar defaults", "groups", std::vector<std::string>{"qv-logins", "qv-staff"})
        .set("user owner", "name", owner_role)
        .set("user postgres", "name", "postgres")
        .set("server test", "name", "localhost")
        .set("server test", "port", "5432")
        .set("server test", "template database", "template1")
        .set("server test", "super user alias", "postgres")
        .set("database db", "name", db_name)
        .set("database db", "server alias", "test")
        .set("database db", "template database", "template1")
        .set("database db", "drop target database", "1")
        .set("database db", "transfer users", "1")
        .set("database db", "schema base directory", ws.sql_dir())
        .set("database db", "superuser schema",
             std::vector<std::string>{"v13/superuser/010-qv-base.sql"})
        .set("database db", "schema",
             std::vector<std::string>{"v13/owner/010-qv-structure.sql", "v13/owner/020-audit.sql",
                                      "v13/owner/030-i18n.sql", "v13/owner/040-dem.sql",
                                      "v13/owner/050-clin.sql",
                                      "v13/owner/060-keyword-expansion.sql",
                                      "v13/owner/070-registry.sql", "v13/owner/090-access.sql"})
        .set("database db", "audit trail parent table", "audit.audit_trail")
        .set("database db", "audit trail table prefix", "log_")
        .set("database db", "audit fields table", "audit_fields")
        .set("database db", "target version", "v13")
        .set("bundle core", "database alias", "db")
        .set("bundle core", "minimum postgresql version", "10.0")
        .set("bundle core", "schema base directory", ws.sql_dir())
        .set("bundle core", "schema", std::vector<std::string>{});
    return ini;
}

Ini v14_config(const Workspace& ws, const std::string& template_db, const std::string& db_name,
               const std::string& owner_role) {
    // Starts from the v13 configuration and overrides it: set replaces keys, erase removes the
    // superuser schema, and each changed key moves to the end of its section.
    Ini ini = v13_config(ws, db_name, owner_role);
    ini.set("database db", "template database", template_db)
        .set("database db", "template version", "v13")
        .erase("database db", "superuser schema")
        .set("database db", "schema",
             std::vector<std::string>{"v14/owner/010-dem-comm_channel.sql",
                                      "v14/owner/020-clin-episode-closed_when.sql",
                                      "v14/owner/090-access.sql"})
        .set("database db", "data import scripts",
             std::vector<std::string>{"import_i18n_translations"})
        .set("database db", "script base directory", ws.plugin_dir())
        .set(
            "database db", "upgrade plausibility checks",
            std::vector<std::string>{
                "persons::::select count(*) from dem.identity", "select count(*) from dem.identity",
                "phone numbers::::select count(*) from dem.identity where "
                "length(trim(coalesce(phone, ''))) > 0",
                "select count(*) from dem.comm_channel where comm_type = 'phone'"})
        .set("database db", "target version", "v14");
    return ini;
}

// The file is written into the workspace first, so the returned argument names a file that already
// exists.
std::string conf_arg(const Workspace& ws, const std::string& name, const Ini& ini) {
    return "--conf-file=" + ws.write(name, ini.text());
}

// Drops one trailing carriage return per line because a pseudo-terminal turns line ends into \r\n;
// without this, no line of a pty run would ever match.
bool RunResult::has_line(const std::string& line) const {
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l == line) return true;
    }
    return false;
}

// Blocks until the child ends, with no timeout.
RunResult run_bootstrapper(const Workspace& ws, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<unsigned long> file_size_limit) {
    Prepared p = prepare(ws, args, env);
    p.file_size_limit = file_size_limit;
    // Output goes to files rather than pipes, so a large output cannot fill a pipe buffer and
    // stall the child while the parent waits.
    char out_tmpl[] = "/tmp/qvtest-out-XXXXXX";
    char err_tmpl[] = "/tmp/qvtest-err-XXXXXX";
    int out_fd = ::mkstemp(out_tmpl);
    int err_fd = ::mkstemp(err_tmpl);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard input from /dev/null makes any prompt read end-of-file at once instead of
        // waiting on the test's terminal.
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        exec_child(p);
    }
    RunResult r;
    // The descriptors are closed only after the child has ended; reading the files by name then
    // sees everything the child wrote.
    r.status = wait_status(pid);
    ::close(out_fd);
    ::close(err_fd);
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    std::remove(out_tmpl);
    std::remove(err_tmpl);
    finish(r, p);
    return r;
}

// Starts the child and returns at once. The output files stay on disk until the destructor so that
// finish() can read them later. With stdout_reader_gone, the child's standard output is a pipe
// whose read end is closed in both processes, so the child's first write there fails with EPIPE or
// raises SIGPIPE.
BackgroundRun::BackgroundRun(const Workspace& ws, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             bool stdout_reader_gone) {
    Prepared p = prepare(ws, args, env);
    log_file_ = p.log_file;
    char out_tmpl[] = "/tmp/qvtest-out-XXXXXX";
    char err_tmpl[] = "/tmp/qvtest-err-XXXXXX";
    int out_fd = ::mkstemp(out_tmpl);
    int err_fd = ::mkstemp(err_tmpl);
    out_file_ = out_tmpl;
    err_file_ = err_tmpl;
    int pipe_fds[2] = {-1, -1};
    // When stdout_reader_gone is false, pipe_fds stay -1 and are never used.
    if (stdout_reader_gone && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(stdout_reader_gone ? pipe_fds[1] : out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (stdout_reader_gone) ::close(pipe_fds[0]);
        exec_child(p);
    }
    // The parent closes both ends too, which leaves no reader in any process.
    if (stdout_reader_gone) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    ::close(out_fd);
    ::close(err_fd);
}

// A run that was never finished is killed and reaped so that no child outlives the test. After
// finish() or finish_within(), the pid is already reaped and must not be signalled again.
BackgroundRun::~BackgroundRun() {
    if (!finished_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
    }
    std::remove(out_file_.c_str());
    std::remove(err_file_.c_str());
}

std::string BackgroundRun::log() const { return read_file(log_file_); }

// Blocks without a limit. finished_ is set so the destructor will not kill a reaped pid, which by
// then could belong to another process.
RunResult BackgroundRun::finish() {
    RunResult r;
    r.status = wait_status(pid_);
    finished_ = true;
    r.out = read_file(out_file_);
    r.err = read_file(err_file_);
    r.log_file = log_file_;
    r.log = read_file(log_file_);
    return r;
}

// Polls every 100 ms with WNOHANG; with a 5 s limit that is about 50 polls before SIGKILL and a
// blocking wait. The status is -1 both after a timeout and after death by a signal.
RunResult BackgroundRun::finish_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    finished_ = true;
    RunResult r;
    r.status = done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_file_);
    r.err = read_file(err_file_);
    r.log_file = log_file_;
    r.log = read_file(log_file_);
    return r;
}

// Drives an interactive run. The loop either answers the next step once its prompt appears in the
// output after seen, or reads more terminal output using 200 ms polls. It stops when the terminal
// closes or after 120 seconds.
RunResult run_bootstrapper_on_pty(const Workspace& ws, const std::vector<std::string>& args,
                                  const std::vector<PtyStep>& steps) {
    Prepared p = prepare(ws, args, {});
    int master = -1;
    // forkpty makes the pty slave the child's controlling terminal and its standard streams, so
    // standard error is merged into out and RunResult::err stays empty.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_child(p);

    RunResult r;
    size_t step = 0;
    size_t seen = 0;  // output already matched by earlier steps
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool killed = false;
    for (;;) {
        // Searching from seen stops an already answered prompt from satisfying a later step with
        // the same text: two steps that both wait for a password prompt need it to appear twice.
        if (step < steps.size() && r.out.find(steps[step].prompt, seen) != std::string::npos) {
            seen = r.out.find(steps[step].prompt, seen) + steps[step].prompt.size();
            std::string answer = steps[step].answer + (steps[step].raw ? "" : "\n");
            if (::write(master, answer.data(), answer.size()) < 0) break;
            ++step;
            // Checks the following step against output already read before polling again, so
            // several prompts that arrive in one chunk are answered in order.
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd pfd{master, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 200);
        // On a poll timeout or interruption the loop goes back to check the deadline again.
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // the program closed the terminal (EIO at exit)
        r.out.append(buf, static_cast<size_t>(n));
    }
    r.status = wait_status(pid);
    // The master is still open, so the terminal settings the program left behind can be read: a
    // program that turned echo off for a password and did not restore it gives false.
    if (termios settings{}; ::tcgetattr(master, &settings) == 0)
        r.echo_at_exit = (settings.c_lflag & ECHO) != 0;
    ::close(master);
    // A timed-out run reports -1 even if the child managed to exit normally between the kill and
    // the wait.
    if (killed) r.status = -1;
    finish(r, p);
    return r;
}

// Joins three psql answers with '|': database names, role names and per-database or per-role
// settings. Each is sorted, so two snapshots compare equal when nothing on the server changed.
std::string server_state() {
    const Cluster& c = cluster();
    return c.psql("select string_agg(datname, ',' order by datname) from pg_database") + "|" +
           c.psql("select string_agg(rolname, ',' order by rolname) from pg_roles") + "|" +
           c.psql(
               "select coalesce(string_agg(array_to_string(setconfig, ';'), ',' order by "
               "setdatabase, setrole), '') from pg_db_role_setting");
}

}  // namespace qvtest
