// Fuzz target for the script runner: the input is a script. The database side
// is a recorder that checks the runner's protocol, the host serves fixed
// includes and data and never runs a shell; the splitter is also checked
// against a plain character walk written straight from the dialect's rules.
//
// fuzz-sources: common/runner/qvPsql_lines.cpp common/runner/qvPsql_run.cpp
// fuzz-sources: common/logging/qvLog2*.cpp common/logging/qvExceptions*.cpp
// fuzz-sources: common/logging/qvI18N*.cpp
// fuzz-libs: -ldl -lpthread
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvExceptions.h"
#include "qvPsql.h"

namespace psqlfuzz {

// Not a std::exception, so the runner cannot mistake it for a failed statement.
struct Violation {
    const char* what;
};

[[noreturn]] void violated(const char* what) { throw Violation{what}; }

class Recorder : public qvPsql::Executor {
  public:
    int level = 3;
    int open_cursors = 0;
    std::size_t statements = 0;

    class Cur : public qvPsql::ExecCursor {
      public:
        explicit Cur(Recorder& r) : r_(r) { ++r_.open_cursors; }
        ~Cur() override {
            if (!closed_) --r_.open_cursors;
        }
        void execute(const std::string& statement) override {
            check_usable();
            if (r_.level != 0) violated("statement outside autocommit");
            ++r_.statements;
            if (statement.find("NOTICE") != std::string::npos)
                throw qvExceptions::Error("NOTICE:  " + statement);
            if (statement.find("fail") != std::string::npos)
                throw qvExceptions::Error("ERROR:  " + statement + "\nLINE 1: ...\n");
        }
        void copy_in(const std::string& command, const qvPsql::BlockSource& data,
                     std::size_t& lines_sent) override {
            check_usable();
            if (r_.level != 0) violated("copy outside autocommit");
            char block[64];
            while (std::size_t n = data(block, sizeof block))
                for (std::size_t i = 0; i < n; ++i) lines_sent += block[i] == '\n';
            if (command.find("fail") != std::string::npos)
                throw qvExceptions::Error("ERROR:  " + command);
        }
        void close() override {
            check_usable();
            closed_ = true;
            --r_.open_cursors;
        }

      private:
        void check_usable() const {
            if (closed_) violated("closed cursor used");
        }
        Recorder& r_;
        bool closed_ = false;
    };

    std::unique_ptr<qvPsql::ExecCursor> cursor() override { return std::make_unique<Cur>(*this); }
    void commit() override {}
    int isolation_level() override { return level; }
    void set_isolation_level(int l) override { level = l; }
};

// Serves the input once as the first source, then a fixed script for .sql
// names (so includes cannot multiply) and fixed data for the rest; "missing"
// names do not exist. The shell echoes its command.
class Host : public qvPsql::Host {
  public:
    std::string_view input;
    bool served = false;

    std::optional<std::string> read_file(const std::string& path) override {
        if (!served) {
            served = true;
            return std::string(input);
        }
        if (path.find("missing") != std::string::npos) return std::nullopt;
        if (path.ends_with(".sql"))
            return std::string("\\set ON_ERROR_STOP 1\nselect 'inc';\n\\echo `x`\nfail;\n");
        return std::string("1\tx\n2\ty\n");
    }
    std::optional<std::string> fetch_url(const std::string& url) override { return read_file(url); }
    std::string run_shell(const std::string& command) override { return command + "\n"; }
};

// The splitter's rules as a plain walk over each character and its successor.
struct ReferenceSplitter {
    bool in_string = false;
    long long depth = 0;
    std::string text;
    std::vector<std::string> statements;

    void walk(std::string_view line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            char n = i + 1 < line.size() ? line[i + 1] : ' ';
            if (c == '\'') in_string = !in_string;
            if (c == '-' && n == '-' && !in_string) return;
            if (c == '(' && !in_string) ++depth;
            if (c == ')' && !in_string) --depth;
            if (in_string || depth != 0 || c != ';') {
                text += c;
            } else {
                statements.push_back(text);
                text.clear();
            }
        }
    }
};

void check_splitter(std::string_view script) {
    qvPsql::Splitter splitter;
    ReferenceSplitter reference;
    std::vector<std::string> statements;
    std::size_t begin = 0;
    while (begin < script.size()) {
        std::size_t end = script.find('\n', begin);
        end = end == std::string_view::npos ? script.size() : end + 1;
        std::string_view line = script.substr(begin, end - begin);
        begin = end;
        std::size_t pos = 0;
        while ((pos = splitter.walk(line, pos)) != std::string_view::npos) {
            statements.push_back(splitter.statement());
            splitter.clear_statement();
        }
        reference.walk(line);
    }
    if (statements != reference.statements || splitter.statement() != reference.text ||
        splitter.in_string() != reference.in_string || splitter.depth() != reference.depth)
        violated("splitter differs from the reference walk");
}

// Runs one input; answers the broken rule, or nothing when all held.
std::string check_input(std::string_view script) {
    try {
        check_splitter(script);
        Recorder rec;
        Host host;
        host.input = script;
        {
            qvPsql::Psql psql(rec, host);
            int result = 1;
            try {
                result = psql.run("fuzz.sql");
            } catch (const std::invalid_argument&) {
                // ON_ERROR_STOP set to something other than a whole number
            }
            if (result != 0 && result != 1) violated("result neither 0 nor 1");
        }
        if (rec.level != 3) violated("isolation level not restored");
        if (rec.open_cursors != 0) violated("cursor leaked");
    } catch (const Violation& v) {
        return v.what;
    }
    return {};
}

}  // namespace psqlfuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // messages outside ASCII are printed on the console: keep the fuzzer's output readable
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string broken =
        psqlfuzz::check_input(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broken.empty()) {
        std::fprintf(stderr, "psql_fuzz: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
