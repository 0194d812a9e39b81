// A helper server process that a test starts: a script that prints
// "PORT <n>" once it listens on 127.0.0.1. Stopped (by its process id) when
// the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class ChildServer {
  public:
    // Runs Debian's python3 with the script of tests/support and the arguments;
    // throws std::runtime_error when it does not report a port in time.
    ChildServer(const std::string& script, const std::vector<std::string>& args);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    int port() const { return port_; }

  private:
    void stop();
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qvtest
