// The live progress line: while a long step runs on a terminal, one line under
// the step's console line tells how far it got and redraws in place; it is
// erased before anything else is printed, so the console reads the same as
// without it. When standard output is no terminal nothing of it is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qvPsql.h"

namespace bootstrap_qv_db_system::progress {

// From now on lines are drawn when wanted (the run is not quiet) and standard
// output is a terminal that understands erasing a line (TERM is not "dumb").
// Off until called.
void enable(bool wanted);
bool enabled();

// The run is ending: the line is erased and none is drawn again.
void stop();

// Console output that a live line must not cut into. While it lives the line
// is off the screen and is not drawn. prompt: what is written ends without a
// line end because a question waits there; no line is drawn until the next
// whole line has been written.
class ConsoleWrite {
  public:
    explicit ConsoleWrite(bool prompt = false);
    ~ConsoleWrite();
    ConsoleWrite(const ConsoleWrite&) = delete;
    ConsoleWrite& operator=(const ConsoleWrite&) = delete;

  private:
    bool prompt_;
};

// What a line shows, at one moment.
struct Snapshot {
    std::string label;       // the step ("cloning [template1]", "[bundle core] schema")
    std::size_t script = 0;  // script n of scripts (1-based); 0: no script
    std::size_t scripts = 0;
    std::string script_name;
    std::uint64_t statements = 0;  // done in the running script
    // the running script's statements, its includes' added as they are read;
    // 0: not known
    std::uint64_t total = 0;
    std::uint64_t step_statements = 0;  // done in all scripts of the step
    std::size_t done = 0;               // items done of all, when all > 0
    std::size_t all = 0;
    std::string items;   // what the items are ("tables")
    std::string detail;  // free text after the items ("[replica] 4096 bytes behind")
    std::chrono::steady_clock::duration elapsed{};
};

// The text of the line, cut to fit columns (never wider, never a character
// cut in half, no control character): "    [bundle core] schema [2/8]
// 050-clin.sql: 1234 of 5000 statements (24%), 412/s, 0:41, 0:09 left",
// without the rate and the time so far where that is too wide;
// "    audit trail: 12 of 40 tables, 0:02", "    cloning [template1]: 0:12",
// "    standby replay: 0 of 1 standbys, [replica] 4096 bytes behind, 0:03".
std::string line_text(const Snapshot& now, std::size_t columns);

// The live line of one step, from its start to its end. It shows once the step
// has run for a moment; quick steps never show one. Lines nest: the newest
// one shows, the one before it again when it ends.
class Line {
  public:
    explicit Line(std::string label);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Script n of all (1-based) starts; its statements count from 0, its
    // total is not known yet.
    void script(std::size_t n, std::size_t all, const std::string& path);
    // The running script (or one it includes) was read: n more statements to run.
    void add_total(std::uint64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
    // One more statement done. Cheap: no lock, no output.
    void statement() {
        statements_.fetch_add(1, std::memory_order_relaxed);
        script_statements_.fetch_add(1, std::memory_order_relaxed);
    }
    // done of all items are finished.
    void items(std::size_t done, std::size_t all, std::string what);
    // The free text shown after the items.
    void detail(std::string text);

  private:
    friend Snapshot snapshot_of(const Line& line);
    Snapshot fields_;                           // guarded by the module's console lock
    std::atomic<std::uint64_t> statements_{0};  // of the step
    std::atomic<std::uint64_t> script_statements_{0};
    std::atomic<std::uint64_t> total_{0};
    std::chrono::steady_clock::time_point start_;
    Line* previous_ = nullptr;
};

// The live line of a list of scripts that one runner runs: the step (label),
// which script of how many, its statements done of its total, their rate,
// the time and the time left. Observes the runner while it lives.
class ScriptLine : protected qvPsql::Observer {
  public:
    ScriptLine(qvPsql::Psql& psql, std::size_t count, std::string label = {});
    ~ScriptLine() override;

    // Runs the next script of the list: psql.run's result (errors go on up).
    int run(const std::string& path);

  protected:
    void statement_done(const qvPsql::StatementDone& done) override;
    void source_read(std::string_view source, std::size_t statements, int depth) override;
    void console(const std::function<void()>& write) override;

  private:
    qvPsql::Psql& psql_;
    std::size_t count_;
    std::size_t started_ = 0;
    Line line_;
};

}  // namespace bootstrap_qv_db_system::progress
