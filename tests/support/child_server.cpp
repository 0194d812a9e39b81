/*
 * Starts a Python helper script as a child process and learns its listening port from the first
 * line the script prints on standard output. The constructor blocks until that line arrives, the
 * output ends, or 20 seconds pass without output. stop() ends the child with SIGTERM and reaps it,
 * both on a failed start and from the destructor.
 */
#include "child_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qvtest {

ChildServer::ChildServer(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string path = std::string(QV_SOURCE_DIR) + "/tests/support/" + script;
    // Debian's interpreter, which sees the packages the tests need
    // (python3-aiosmtpd), even where another python3 comes first on PATH
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> words{python, path};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        // words outlives the exec call, so the pointers stay valid. execvp searches PATH when the
        // bare fallback name is used.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Keeps reading until a newline arrives, so a line split across several reads is joined.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        char buf[64];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // 'PORT 8025' gives 8025; any other first line leaves port_ at 0, and the start then fails.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) {
        stop();
        throw std::runtime_error(script + " did not start: [" + line + "]");
    }
}

ChildServer::~ChildServer() { stop(); }

void ChildServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace qvtest
