// Shared pieces of the script runner's tests: a log reader, script files in
// a temporary directory, and an executor that records what the runner asks for.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvPsql.h"
#include "temp_dir.h"

namespace psqltest {

struct LogRecord {
    std::string level;
    std::string message;  // continuation lines joined with "\n"
};

// Sets up the process's log once and reads back the records written after
// construction.
class LogTail {
  public:
    LogTail() {
        static const std::string file = [] {
            std::string name = std::filesystem::temp_directory_path() /
                               ("psql-test-" + std::to_string(::getpid()) + ".log");
            std::string arg = "--log-file=" + name;
            const char* argv[] = {"psql_test", arg.c_str()};
            qvLog2::setup(2, argv);
            static std::string to_remove = name;
            std::atexit([] { std::remove(to_remove.c_str()); });
            return name;
        }();
        file_ = file;
        start_ = std::filesystem::file_size(file_);
    }

    std::vector<LogRecord> records() const {
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::vector<LogRecord> out;
        std::string line;
        while (std::getline(in, line)) {
            // "YYYY-MM-DD HH:MM:SS  LEVEL     logger (origin): message"
            bool head = line.size() > 31 && line[4] == '-' && line[13] == ':' && line[19] == ' ';
            std::size_t colon = head ? line.find("): ") : std::string::npos;
            if (head && colon != std::string::npos) {
                std::string level = line.substr(21, 8);
                level.erase(level.find_last_not_of(' ') + 1);
                out.push_back({level, line.substr(colon + 3)});
            } else if (!out.empty()) {
                out.back().message += "\n" + line;
            }
        }
        return out;
    }

    // "LEVEL message" of every record, for readable comparisons
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.level + " " + r.message);
        return out;
    }

    bool contains(const std::string& level, const std::string& message) const {
        for (const auto& r : records())
            if (r.level == level && r.message == message) return true;
        return false;
    }

  private:
    std::string file_;
    std::uintmax_t start_ = 0;
};

// A private directory of script files, removed at the end.
using ScriptDir = qvtest::TempDir;

// Records every call the runner makes. Statements fail when fail_with answers
// a text; the failure is thrown as an error with that text.
class Recorder : public qvPsql::Executor {
  public:
    std::vector<std::string> events;
    std::function<std::optional<std::string>(const std::string&)> fail_with;
    // \copy: fail after this many lines (absent: never)
    std::optional<std::size_t> copy_fails_after;
    int level = 3;
    int open_cursors = 0;
    // the connection breaks at this event ("commit", "level 0", "cursor", "close")
    std::optional<std::string> broken_at;

    void note(const std::string& event) {
        events.push_back(event);
        if (broken_at && *broken_at == event) throw qvExceptions::Error("connection lost");
    }

    class Cur : public qvPsql::ExecCursor {
      public:
        explicit Cur(Recorder& r) : r_(r) { ++r_.open_cursors; }
        ~Cur() override {
            if (!closed_) --r_.open_cursors;
        }
        void execute(const std::string& statement) override {
            if (closed_) throw std::logic_error("execute on a closed cursor");
            r_.events.push_back("execute " + statement);
            if (r_.fail_with)
                if (auto text = r_.fail_with(statement)) throw qvExceptions::Error(*text);
        }
        void copy_in(const std::string& command, const qvPsql::BlockSource& source,
                     std::size_t& lines_sent) override {
            if (closed_) throw std::logic_error("copy on a closed cursor");
            r_.events.push_back("copy " + command);
            std::string data;
            char block[4096];
            while (std::size_t n = source(block, sizeof block)) data.append(block, n);
            std::size_t begin = 0;
            while (begin < data.size()) {
                if (r_.copy_fails_after && lines_sent == *r_.copy_fails_after)
                    throw qvExceptions::Error("ERROR:  bad data\n");
                std::size_t end = data.find('\n', begin);
                end = end == std::string::npos ? data.size() : end + 1;
                r_.events.push_back("data " + data.substr(begin, end - begin));
                ++lines_sent;
                begin = end;
            }
        }
        void close() override {
            if (closed_) throw std::logic_error("cursor closed twice");
            closed_ = true;
            --r_.open_cursors;
            r_.note("close");
        }

      private:
        Recorder& r_;
        bool closed_ = false;
    };

    std::unique_ptr<qvPsql::ExecCursor> cursor() override {
        note("cursor");
        return std::make_unique<Cur>(*this);
    }
    void commit() override { note("commit"); }
    int isolation_level() override { return level; }
    void set_isolation_level(int l) override {
        note("level " + std::to_string(l));
        level = l;
    }

    // the statements executed, in order
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with("execute ")) out.push_back(e.substr(8));
        return out;
    }
};

// Runs fn with standard output captured; returns what it printed.
template <class F>
std::string capture_stdout(F&& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace psqltest
