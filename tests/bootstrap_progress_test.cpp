// The live progress line: on a terminal a long step shows one line that
// redraws in place and is erased before the next console line, so that what
// stays on the screen is exactly the output of a run without a terminal;
// through a pipe not one byte of it is written.
#include "bootstrap_progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using bootstrap_qv_db_system::progress::line_text;
using bootstrap_qv_db_system::progress::Snapshot;
using qvtest::Workspace;

// A terminal's output taken apart: the lines drawn in place ("\r" text
// "\033[K"), the erasures ("\r\033[K"), and the text that stays on the screen.
struct Screen {
    std::vector<std::string> drawn;
    std::string text;  // "\r\n" read as "\n"
    // text arrived while a drawn line was still on the screen
    bool wrote_over_line = false;
};

Screen read_screen(const std::string& out) {
    Screen screen;
    bool line_shown = false;
    for (std::size_t i = 0; i < out.size();) {
        if (out.compare(i, 2, "\r\n") == 0) {
            screen.text += '\n';
            screen.wrote_over_line |= line_shown;
            i += 2;
            continue;
        }
        if (out[i] == '\r') {
            const std::size_t end = out.find("\033[K", i);
            const std::size_t stop = out.find_first_of("\r\n", i + 1);
            if (end != std::string::npos && end < stop) {
                std::string line = out.substr(i + 1, end - i - 1);
                line_shown = !line.empty();
                if (line_shown) screen.drawn.push_back(std::move(line));
                i = end + 3;
                continue;
            }
        }
        screen.text += out[i++];
        screen.wrote_over_line |= line_shown;
    }
    return screen;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(ProgressLine, TextNamesTheScriptCountsAndFitsTheTerminal) {
    using namespace std::chrono_literals;
    Snapshot scripts;
    scripts.script = 2;
    scripts.scripts = 8;
    scripts.script_name = "050-clin.sql";
    scripts.statements = 1234;
    scripts.step_statements = 1234;
    scripts.elapsed = 41s;
    Snapshot counted = scripts;
    counted.label = "[bundle core] schema";
    counted.total = 5000;
    Snapshot passed = counted;  // an include read late: no longer a total
    passed.total = 1000;
    Snapshot tables;
    tables.label = "audit trail";
    tables.done = 12;
    tables.all = 40;
    tables.items = "tables";
    tables.elapsed = 3723s;
    Snapshot clone;
    clone.label = "cloning [template1]";
    clone.elapsed = 12s;
    Snapshot replay;
    replay.label = "standby replay";
    replay.done = 1;
    replay.all = 2;
    replay.items = "standbys";
    replay.detail = "[replica] 4096 bytes behind, [walreceiver] replayed";
    replay.elapsed = 3s;
    Snapshot wide = scripts;
    wide.script_name = std::string(23, 'x') + "äöü" + std::string(80, 'y') + ".sql";
    // a file name may hold what a terminal takes as commands (retitle, clear, C1 CSI)
    Snapshot hostile = scripts;
    hostile.script_name =
        "a\033]0;owned\007\033[2J\r\xc2\x9b"
        "1m.sql";

    struct Case {
        const char* name;
        Snapshot now;
        std::size_t columns;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"scripts", scripts, 80, "    [2/8] 050-clin.sql: 1234 statements, 30/s, 0:41"},
        {"the step, done of the total, the time left", counted, 120,
         "    [bundle core] schema [2/8] 050-clin.sql: 1234 of 5000 statements (24%), 30/s, "
         "0:41, 2:05 left"},
        {"too wide: the rate and the time so far go first", counted, 90,
         "    [bundle core] schema [2/8] 050-clin.sql: 1234 of 5000 statements (24%), 2:05 left"},
        {"a total already passed is not shown", passed, 120,
         "    [bundle core] schema [2/8] 050-clin.sql: 1234 statements, 30/s, 0:41"},
        {"tables, over an hour", tables, 80, "    audit trail: 12 of 40 tables, 1:02:03"},
        {"elapsed only", clone, 80, "    cloning [template1]: 0:12"},
        {"each standby's lag", replay, 100,
         "    standby replay: 1 of 2 standbys, [replica] 4096 bytes behind, [walreceiver] "
         "replayed, 0:03"},
        {"cut one column short", clone, 20, "    cloning [templa"},
        // 35 characters in 37 bytes: "ü" goes whole, not its first byte
        {"never half a character", wide, 36, "    [2/8] " + std::string(23, 'x') + "äö"},
        {"control characters shown harmless", hostile, 80,
         "    [2/8] a?]0;owned??[2J??1m.sql: 1234 statements, 30/s, 0:41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_text(c.now, c.columns), c.expected);
    }
}

class ProgressRun : public ::testing::Test {
  protected:
    // A run whose bundle script takes a few seconds, statement by statement.
    // Half way through, a server message that the runner prints on the
    // console itself (not ASCII) must not land on the live line either.
    qvtest::Ini slow_config(const std::string& db) {
        std::string slow;
        for (int i = 0; i < 8; ++i) {
            slow += "select pg_sleep(0.3);\n";
            if (i == 3) slow += "select cast('\xc3\xbc' as integer);\n";
        }
        ws_.write("sql/slow.sql", slow);
        auto ini = qvtest::v13_config(ws_, db, owner_);
        ini.set("bundle core", "schema", std::vector<std::string>{"slow.sql"});
        return ini;
    }
    void SetUp() override {
        // the owner exists before both runs, so neither announces its creation
        qvtest::cluster().psql("create role \"" + owner_ + "\" login");
    }
    Workspace ws_;
    std::string owner_ = qvtest::cluster().unique_name("qv-progress-owner");
};

TEST_F(ProgressRun, OnATerminalTheLineRedrawsAndIsGoneBeforeTheNextLine) {
    const auto piped_db = qvtest::cluster().unique_name("qv_prog_pipe");
    const auto tty_db = qvtest::cluster().unique_name("qv_prog_tty");
    auto piped =
        qvtest::run_bootstrapper(ws_, {qvtest::conf_arg(ws_, "pipe.conf", slow_config(piped_db))});
    ASSERT_EQ(piped.status, 0) << piped.out << piped.log;
    EXPECT_EQ(piped.out.find_first_of("\r\033"), std::string::npos)
        << "progress bytes through a pipe:\n"
        << piped.out;

    auto tty = qvtest::run_bootstrapper_on_pty(
        ws_, {qvtest::conf_arg(ws_, "tty.conf", slow_config(tty_db))}, {});
    ASSERT_EQ(tty.status, 0) << tty.out << tty.log;
    const Screen screen = read_screen(tty.out);

    // the script's line appeared and was drawn again as it went on
    std::vector<std::string> script_lines;
    const std::regex script_line(
        R"(    \[bundle core\] schema \[1/1\] slow\.sql: (\d+) of 9 statements \((\d+)%\))"
        R"((, \d+/s, 0:0\d)?(, 0:0\d left)?)");
    int last_count = -1;
    for (const auto& line : screen.drawn) {
        std::smatch m;
        if (!std::regex_match(line, m, script_line)) continue;
        const int count = std::stoi(m[1]);
        EXPECT_GE(count, last_count) << line;
        EXPECT_EQ(std::stoi(m[2]), count * 100 / 9) << line;
        EXPECT_EQ(m[4].matched, count > 0) << "the time left, once it can be told: " << line;
        last_count = count;
        script_lines.push_back(line);
    }
    ASSERT_GE(script_lines.size(), 2u) << tty.out;
    EXPECT_NE(screen.text.find("ERROR: Quenvar bootstrap #"), std::string::npos) << tty.out;
    EXPECT_NE(script_lines.front(), script_lines.back());
    EXPECT_GE(last_count, 1);
    // it was always erased before anything else was written
    EXPECT_FALSE(screen.wrote_over_line) << tty.out;
    // what stays is the run without a terminal
    EXPECT_EQ(replace_all(screen.text, tty_db, piped_db), piped.out);

    // quiet: nothing at all
    auto quiet = qvtest::run_bootstrapper_on_pty(
        ws_, {"--quiet", qvtest::conf_arg(ws_, "quiet.conf", slow_config(tty_db))}, {});
    ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.log;
    EXPECT_EQ(quiet.out.find('\033'), std::string::npos) << quiet.out;
    // only what quiet never holds back: the runner's console copy of the
    // server message it could not log, and the final line
    const std::string quiet_text = read_screen(quiet.out).text;
    EXPECT_EQ(quiet_text.find("==>"), std::string::npos) << quiet_text;
    EXPECT_TRUE(quiet_text.starts_with("ERROR: Quenvar bootstrap #")) << quiet_text;
    EXPECT_TRUE(
        quiet_text.ends_with("\nDone bootstrapping Quenvar database: We very likely succeeded.\n"))
        << quiet_text;
}

// qv_run_sql on a pseudo-terminal: standard output is the terminal's; answers
// everything it showed.
std::string run_sql_on_pty(const std::vector<std::string>& args) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        std::vector<char*> argv;
        const std::string program = QV_BINARY_DIR "/qv_run_sql";
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has closed the terminal
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return out;
}

TEST(ProgressRunSql, ShowsTheLineForItsScriptsOnlyOnATerminal) {
    const auto& cluster = qvtest::cluster();
    const std::string db = cluster.create_database("qv_prog_sql");
    Workspace ws;
    const std::string first = ws.write("first.sql", "select pg_sleep(0.8);\n");
    const std::string second =
        ws.write("second.sql", "select pg_sleep(0.4);\nselect pg_sleep(0.4);\nselect 1;\n");
    const std::vector<std::string> args = {"--dsn=" + cluster.conninfo(db),
                                           "--log-file=" + ws.path("sql.log"), first, second};

    const Screen screen = read_screen(run_sql_on_pty(args));
    EXPECT_EQ(screen.text, "");
    EXPECT_FALSE(screen.wrote_over_line);
    bool saw_first = false, saw_second = false;
    for (const auto& line : screen.drawn) {
        saw_first |= line.starts_with("    [1/2] first.sql: ");
        saw_second |= line.starts_with("    [2/2] second.sql: ");
    }
    EXPECT_TRUE(saw_first && saw_second) << ::testing::PrintToString(screen.drawn);

    std::string piped;
    std::string command = std::string(QV_BINARY_DIR) + "/qv_run_sql";
    for (const auto& a : args) command += " '" + a + "'";
    EXPECT_EQ(qvtest::run_command(command, &piped), 0);
    EXPECT_EQ(piped, "");
}

}  // namespace
