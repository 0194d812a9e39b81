// Where scripts come from and where backtick commands run: local files,
// libcurl for URLs, /bin/sh for the shell.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "qvFiles.h"
#include "qvLog2.h"
#include "qvPsql.h"

extern char** environ;

namespace qvPsql {

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

class SystemHost : public Host {
  public:
    std::optional<std::string> read_file(const std::string& path) override {
        return qvFiles::read_file(path);
    }

    std::optional<BlockSource> open_file(const std::string& path) override {
        auto file = std::make_shared<qvFiles::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!*file) return std::nullopt;
        struct stat st {};
        if (::fstat(file->get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
        return [file](char* buffer, std::size_t capacity) -> std::size_t {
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
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        if (!handle) return std::nullopt;
        CURL* h = handle.get();
        std::string body;
        char reason[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is no script
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            qvLog2::get_logger("qv.bootstrapper")
                .debug("fetching [%s] failed: %s", url, *reason ? reason : curl_easy_strerror(rc));
            return std::nullopt;
        }
        return body;
    }

    std::string run_shell(const std::string& command) override {
        int fds[2];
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
        write_end.reset();

        std::string output;
        qvFiles::read_all(read_end.get(), output);
        int status = 0;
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
