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

// The body as it arrives, refused once it grows past the size limit.
struct Body {
    std::string data;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    const std::size_t n = size * count;
    if (n > body->limit - body->data.size()) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->data.append(data, n);
    return n;
}

// Why a fetch ended, in words that name the limit it ran into.
std::string fetch_failure(CURL* h, CURLcode rc, const Body& body, const UrlLimits& limits,
                          const char* reason) {
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return qvLog2::format("larger than the limit of %s bytes", {limits.max_bytes});
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        return qvLog2::format("more than %s redirects", {limits.max_redirects});
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected_after = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
        if (connected_after == 0)
            return qvLog2::format("no connection within %s seconds",
                                  {limits.connect_timeout_seconds});
        return qvLog2::format("slower than %s bytes per second for %s seconds",
                              {limits.low_speed_bytes, limits.low_speed_seconds});
    }
    const std::string why = *reason ? reason : curl_easy_strerror(rc);
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        rc == CURLE_SSL_CERTPROBLEM)
        return "the server's certificate cannot be verified: " + why;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return "scheme not allowed here: " + why;
    return why;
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
        const UrlLimits limits = url_limits;
        Body body;
        body.limit = limits.max_bytes;
        char reason[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is no script
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp,gopher");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
        // a script fetched over https never continues over a scheme without TLS
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                         url.starts_with("https://") ? "https" : "http,https,ftp");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!limits.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            qvLog2::get_logger("qv.bootstrapper")
                .error("fetching [%s] failed: %s", url, fetch_failure(h, rc, body, limits, reason));
            return std::nullopt;
        }
        return std::move(body.data);
    }

    std::optional<std::string> file_identity(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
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
