// Where scripts come from and where backtick commands run: local files,
// libcurl for URLs, /bin/sh for the shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "qvFetch.h"
#include "qvFiles.h"
#include "qvLog2.h"
#include "qvPsql.h"

// The process's environment, passed unchanged to the spawned shell.
extern char** environ;

namespace qvPsql {

namespace {

// Owns the spawn file actions and destroys them on every way out of run_shell, the throw after a
// failed spawn included.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

class SystemHost : public Host {
  public:
    std::optional<std::string> read_file(const std::string& path) override {
        return qvFiles::read_file(path);
    }

    // The shared_ptr keeps the descriptor open while any copy of the returned reader lives. A
    // directory opens read-only, so fstat is what rejects it.
    std::optional<BlockSource> open_file(const std::string& path) override {
        auto file = std::make_shared<qvFiles::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!*file) return std::nullopt;
        struct stat st {};
        if (::fstat(file->get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
        return [file](char* buffer, std::size_t capacity) -> std::size_t {
            // A read interrupted by a signal is retried; 0 means end of file; any other error
            // throws.
            for (;;) {
                ssize_t n = ::read(file->get(), buffer, capacity);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR)
                    throw std::system_error(errno, std::generic_category(),
                                            "cannot read data file");
            }
        };
    }

    std::optional<std::string> fetch_url(const std::string& url) override {
        try {
            return qvFetch::fetch(url, settings().url_limits, "http,https,ftp,gopher",
                                  "http,https,ftp");
        } catch (const std::exception& e) {
            qvLog2::get_logger("qv.bootstrapper").error("fetching [%s] failed: %s", url, e.what());
            return std::nullopt;
        }
    }

    std::optional<std::string> file_identity(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        // Device 2049 and inode 131 give "2049:131", the same for every path to that file.
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    std::string run_shell(const std::string& command) override {
        int fds[2];
        // O_CLOEXEC keeps the pipe out of other children; the dup2 actions still give the shell
        // the write end as fds 1 and 2.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create pipe");
        qvFiles::UniqueFd read_end(fds[0]), write_end(fds[1]);

        SpawnActions spawn;
        posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
        posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 2);
        posix_spawn_file_actions_addclose(&spawn.actions, 0);  // a command never waits for input
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, "/bin/sh", &spawn.actions, nullptr,
                               const_cast<char* const*>(argv), environ);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run /bin/sh");
        // The parent's write end must be closed before reading, or read_all would never see end of
        // file.
        write_end.reset();

        std::string output;
        qvFiles::read_all(read_end.get(), output);
        int status = 0;
        // Reaps the shell, retrying on EINTR, so no zombie is left.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return output;  // the exit status does not matter
    }
};

}  // namespace

Host& system_host() {
    static SystemHost host;
    return host;
}

}  // namespace qvPsql
