#include "bootstrap_progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qvFiles.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system::progress {

namespace {

using Clock = std::chrono::steady_clock;

// A step shorter than this shows no line; a shown one is looked at this often.
constexpr auto kFirstShown = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(200);

const char* const kErase = "\r\033[K";

struct State {
    std::mutex mu;  // the console lock: whoever writes to standard output holds it
    std::condition_variable wake;
    bool enabled = false;
    bool stopped = false;
    bool thread_started = false;
    bool prompt_open = false;  // a question waits at the end of its line
    bool shown = false;        // a line is on the screen
    std::string drawn;         // what it shows
    Line* current = nullptr;
};

// Never destroyed: the drawing thread may still look at it while the process exits.
State& state() {
    static State* s = new State();
    return *s;
}

// a console that cannot take the text loses it
void write_out(std::string_view text) { qvFiles::write_all(STDOUT_FILENO, text); }

// REQUIRES: the console lock is held.
void erase_locked(State& s) {
    if (!s.shown) return;
    write_out(kErase);
    s.shown = false;
    s.drawn.clear();
}

std::size_t terminal_columns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string clock_text(Clock::duration elapsed) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (hours > 0) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
    return std::to_string(minutes) + ":" + two(seconds);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void draw_loop() {
    State& s = state();
    std::unique_lock lock(s.mu);
    for (;;) {
        s.wake.wait_for(lock, kRedraw);
        if (s.stopped || !s.current || s.prompt_open) continue;
        const Snapshot now = snapshot_of(*s.current);
        if (now.elapsed < kFirstShown) continue;
        std::string text = line_text(now, terminal_columns());
        if (s.shown && text == s.drawn) continue;
        write_out("\r" + text + "\033[K");
        s.shown = true;
        s.drawn = std::move(text);
    }
}

// REQUIRES: the console lock is held.
void start_drawing_locked(State& s) {
    if (s.thread_started) return;
    s.thread_started = true;
    // the stop signals must reach the thread that runs the statements
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread(draw_loop).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

Snapshot snapshot_of(const Line& line) {
    Snapshot now = line.fields_;
    now.step_statements = line.statements_.load(std::memory_order_relaxed);
    now.statements = line.script_statements_.load(std::memory_order_relaxed);
    now.total = line.total_.load(std::memory_order_relaxed);
    now.elapsed = Clock::now() - line.start_;
    return now;
}

namespace {

// characters, not bytes, of UTF-8 text
std::size_t characters_of(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// text fit for the line: no control character, no line end
std::string printable_line(std::string_view text) {
    std::string shown = qvLog2::printable(text);
    std::replace(shown.begin(), shown.end(), '\n', '?');
    return shown;
}

// text cut to at most room characters, never in the middle of one
std::string cut_to(std::string text, std::size_t room) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (++characters > room) {
            text.resize(i);
            break;
        }
    }
    return text;
}

}  // namespace

std::string line_text(const Snapshot& now, std::size_t columns) {
    std::string text = "    ";
    if (!now.label.empty()) text += now.label + (now.script > 0 ? " " : ": ");
    if (now.script == 0) {
        if (now.all > 0)
            text += std::to_string(now.done) + " of " + std::to_string(now.all) + " " + now.items +
                    ", ";
        if (!now.detail.empty()) text += now.detail + ", ";
        text += clock_text(now.elapsed);
    }
    // what fits the terminal: the rate and the time so far go first, then the rest is cut
    std::string compact;
    if (now.script > 0) {
        const double seconds = std::chrono::duration<double>(now.elapsed).count();
        const double per_second = seconds > 0 ? now.step_statements / seconds : 0;
        const std::uint64_t done = now.statements, total = now.total;
        text += "[" + std::to_string(now.script) + "/" + std::to_string(now.scripts) + "] " +
                now.script_name + ": " + std::to_string(done);
        // includes are counted as they are read: a total already passed is no total
        const bool known = total > 0 && done <= total;
        if (known)
            text += " of " + std::to_string(total) + " statements (" +
                    std::to_string(done * 100 / total) + "%)";
        else
            text += done == 1 ? " statement" : " statements";
        compact = text;
        text += ", " + std::to_string(static_cast<unsigned long long>(per_second + 0.5)) + "/s, " +
                clock_text(now.elapsed);
        if (known && done > 0 && per_second > 0) {
            const auto left = std::chrono::duration<double>((total - done) / per_second);
            const std::string left_text =
                ", " + clock_text(std::chrono::duration_cast<Clock::duration>(left)) + " left";
            text += left_text;
            compact += left_text;
        } else {
            compact = text;
        }
    }
    // one column short of the width: a full last column wraps on some terminals
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    // names come from files and configurations: nothing that moves the cursor
    text = printable_line(text);
    if (characters_of(text) > room && !compact.empty()) text = printable_line(compact);
    return cut_to(std::move(text), room);
}

void enable(bool wanted) {
    const char* term = std::getenv("TERM");
    const bool terminal =
        ::isatty(STDOUT_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
    std::lock_guard lock(state().mu);
    state().enabled = wanted && terminal;
}

bool enabled() {
    std::lock_guard lock(state().mu);
    return state().enabled && !state().stopped;
}

void stop() {
    State& s = state();
    std::lock_guard lock(s.mu);
    erase_locked(s);
    s.stopped = true;
}

ConsoleWrite::ConsoleWrite(bool prompt) : prompt_(prompt) {
    State& s = state();
    s.mu.lock();
    erase_locked(s);
}

ConsoleWrite::~ConsoleWrite() {
    State& s = state();
    s.prompt_open = prompt_;
    s.mu.unlock();
}

Line::Line(std::string label) : start_(Clock::now()) {
    fields_.label = std::move(label);
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.enabled || s.stopped) return;
    previous_ = s.current;
    s.current = this;
    erase_locked(s);  // an outer line gives way
    start_drawing_locked(s);
}

Line::~Line() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.current == this) {
        erase_locked(s);
        s.current = previous_;
        return;
    }
    for (Line* line = s.current; line; line = line->previous_)
        if (line->previous_ == this) line->previous_ = previous_;
}

void Line::script(std::size_t n, std::size_t all, const std::string& path) {
    std::lock_guard lock(state().mu);
    script_statements_.store(0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    fields_.script = n;
    fields_.scripts = all;
    fields_.script_name = base_name(path);
}

void Line::items(std::size_t done, std::size_t all, std::string what) {
    std::lock_guard lock(state().mu);
    fields_.done = done;
    fields_.all = all;
    fields_.items = std::move(what);
}

void Line::detail(std::string text) {
    std::lock_guard lock(state().mu);
    fields_.detail = std::move(text);
}

ScriptLine::ScriptLine(qvPsql::Psql& psql, std::size_t count, std::string label)
    : psql_(psql), count_(count), line_(std::move(label)) {
    psql_.set_observer(this);
}

ScriptLine::~ScriptLine() { psql_.set_observer(nullptr); }

int ScriptLine::run(const std::string& path) {
    line_.script(++started_, count_, path);
    return psql_.run(path);
}

void ScriptLine::statement_done(const qvPsql::StatementDone&) { line_.statement(); }

void ScriptLine::source_read(std::string_view, std::size_t statements, int) {
    line_.add_total(statements);
}

void ScriptLine::console(const std::function<void()>& write) {
    const ConsoleWrite line_off;
    write();
}

}  // namespace bootstrap_qv_db_system::progress
