// Running the real bootstrap_qv_db_system in tests: a workspace that the
// PostgreSQL service account can read, a small INI builder for bootstrap
// configurations, and runs of the program with pipes or a pseudo-terminal.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qvtest {

// A fresh directory under /tmp (mode 0755) holding copies of the sample schema
// (sql/), the built plug-ins (plugins/, with their data/), a temporary
// directory for the program (tmp/, writable by everyone) and whatever a test
// writes. Removed again when the object goes.
class Workspace {
  public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a file (mode 0644 unless given), creating parent directories.
    std::string write(const std::string& name, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& name) const;
    std::string sql_dir() const { return path("sql"); }
    std::string plugin_dir() const { return path("plugins"); }
    std::string tmp_dir() const { return path("tmp"); }

  private:
    std::string dir_;
};

// A bootstrap configuration, section by section.
class Ini {
  public:
    using Value = std::variant<std::string, std::vector<std::string>>;
    Ini& set(const std::string& section, const std::string& key, const std::string& value);
    Ini& set(const std::string& section, const std::string& key,
             const std::vector<std::string>& items);
    Ini& erase(const std::string& section, const std::string& key);
    std::string text() const;

  private:
    std::map<std::string, std::vector<std::pair<std::string, Value>>> sections_;
};

// The usual configuration of one bundle "core" in database alias "db" on the
// test cluster (server alias "test"), superuser "postgres" without password
// over the socket, owner alias "owner" with role owner_role, schema v13 from
// template1, auditing and notifications on, target version v13.
Ini v13_config(const Workspace& ws, const std::string& db_name,
               const std::string& owner_role = "qv-dbo");
// The upgrade of the v13 database template_db to db_name as v14, with the
// user transfer, the translation import plug-in and the sample plausibility
// checks.
Ini v14_config(const Workspace& ws, const std::string& template_db, const std::string& db_name,
               const std::string& owner_role = "qv-dbo");

// The last line of a run that succeeded.
inline constexpr const char* kSuccess =
    "Done bootstrapping Quenvar database: We very likely succeeded.";

// What the test cluster holds that a run could change: databases, roles and
// their settings.
std::string server_state();

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;  // standard output (with a pty: the whole terminal output)
    std::string err;  // standard error (empty with a pty)
    std::string log;  // the log file's content
    std::string log_file;
    // with a pty: whether the terminal echoed input when the program had ended
    std::optional<bool> echo_at_exit;
    bool has_line(const std::string& line) const;  // an exact line of out
};

// Runs the program with the arguments after --log-file=<workspace>/run-N.log,
// in the workspace, with standard input from /dev/null. The environment names
// the test cluster (PGHOST, QV_DB_PORT) and TMPDIR=<workspace>/tmp; env adds to it.
// With file_size_limit, no file the program writes may grow beyond that many
// bytes (writes beyond fail as on a full disk).
RunResult run_bootstrapper(const Workspace& ws, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {},
                           std::optional<unsigned long> file_size_limit = std::nullopt);

// Runs the program on a pseudo-terminal. Each step waits until the terminal
// output (since the previous step) contains the prompt, then types the answer
// and a line end. Steps whose prompt never comes fail the run's wait after
// a timeout; then the program is killed and status is -1.
struct PtyStep {
    std::string prompt;
    std::string answer;
    bool raw = false;  // the answer as it is, without a line end ("\x03" is Ctrl-C)
};
RunResult run_bootstrapper_on_pty(const Workspace& ws, const std::vector<std::string>& args,
                                  const std::vector<PtyStep>& steps);

// The program started like run_bootstrapper, running in the background while
// the test acts on it; finish() waits for its end. Killed if still running
// when the object goes.
class BackgroundRun {
  public:
    // stdout_reader_gone: standard output is a pipe whose reading end is closed
    BackgroundRun(const Workspace& ws, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {},
                  bool stdout_reader_gone = false);
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    int pid() const { return pid_; }
    // The log file's content so far.
    std::string log() const;
    RunResult finish();
    // Waits at most that long; a run still going then is killed (status -1).
    RunResult finish_within(std::chrono::seconds limit);

  private:
    int pid_ = -1;
    bool finished_ = false;
    std::string out_file_, err_file_, log_file_;
};

// Writes the configuration into the workspace and gives the --conf-file argument.
std::string conf_arg(const Workspace& ws, const std::string& name, const Ini& ini);

}  // namespace qvtest
