// Test helper: the process log and the records written to it during a test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

// Sets the process log up once, into <build dir>/test-logs/<program>.log,
// unless it is set up already; returns the log file's name.
const std::string& ensure_log();

// Remembers where the log file ends when built; lines() are the log lines
// written since then.
class LogCapture {
  public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains(std::string_view needle) const;

  private:
    std::string file_;
    long start_ = 0;
};

// The message part of a log line (what follows "): "), or the line itself
// when it is a continuation line without the record layout.
std::string message_of(const std::string& line);

}  // namespace qvtest
