// The SQL script runner: runs scripts of SQL statements and psql-style
// backslash commands statement by statement over a caller's connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qvFetch.h"

namespace qvPG2 {
class Connection;
}

namespace qvPsql {

// Numbers the messages that fmt_msg cannot put into the log; shared by all runners.
extern int unformattable_error_id;

// A script variable: absent, text, or (ON_ERROR_STOP) an integer.
using VariableValue = std::variant<std::monostate, std::string, long long>;

// Data read block by block: writes at most capacity bytes into buffer and
// answers how many; 0 at the end. A read error throws.
using BlockSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Serves content block by block.
BlockSource block_source(std::string content);

// ---------------------------------------------------------------------------
// What the runner needs of the database side. The real one wraps a qvPG2
// connection; tests and the fuzz target put a recorder in its place.

class ExecCursor {
  public:
    virtual ~ExecCursor() = default;
    // Runs one statement, sent as written. A failure throws.
    virtual void execute(const std::string& statement) = 0;
    // Runs command (a COPY ... FROM STDIN) and streams data to it block by
    // block; lines_sent counts the lines handed over. A failure throws.
    virtual void copy_in(const std::string& command, const BlockSource& data,
                         std::size_t& lines_sent) = 0;
    virtual void close() = 0;
};

// One statement of a batch; stops: a failure of it ends the script, so no
// statement after it may take effect.
struct BatchStatement {
    std::string_view text;
    bool stops = false;
};
// Told of each statement of a batch in order: its failure's text, or null.
// Answers whether to go on: false sends no more of the batch.
using BatchDone = std::function<bool(std::size_t index, const std::string* failure)>;

class Executor {
  public:
    virtual ~Executor() = default;
    virtual std::unique_ptr<ExecCursor> cursor() = 0;
    virtual void commit() = 0;
    virtual int isolation_level() = 0;
    virtual void set_isolation_level(int level) = 0;  // 0 is autocommit

    // Where the session stands: outside a transaction block, inside one, or
    // inside one that failed. An executor without a server stays Idle.
    enum class TxState { Idle, Open, Failed };
    virtual TxState transaction_state() { return TxState::Idle; }

    // Whether run_batch sends many statements per round trip; only then does
    // the runner collect statements into batches.
    virtual bool batches() const { return false; }
    // Runs statements in autocommit outside a transaction block, each as if
    // on its own cursor and committed alone; stops after the first failure
    // of a stopping statement (none after it takes effect) or when done
    // answers false. Answers how many statements done was told of. By
    // default one by one.
    virtual std::size_t run_batch(const std::vector<BatchStatement>& statements,
                                  const BatchDone& done);
};

// The executor over a qvPG2 connection (which the caller keeps open).
std::unique_ptr<Executor> make_executor(qvPG2::Connection& conn);

// What the runner needs of the operating system: sources and the shell.
class Host {
  public:
    virtual ~Host() = default;
    // The whole content of a local file, read at once: a script runs as it
    // was when its run began, whatever happens to the file meanwhile. Absent
    // when it cannot be read.
    virtual std::optional<std::string> read_file(const std::string& path) = 0;
    // A local file to read block by block; absent when it cannot be opened.
    // By default read_file's content, served in blocks.
    virtual std::optional<BlockSource> open_file(const std::string& path);
    // The body of an http, https, ftp or gopher URL; absent when the fetch
    // failed (after logging why).
    virtual std::optional<std::string> fetch_url(const std::string& url) = 0;
    // Runs command through /bin/sh with standard input closed; answers
    // standard output and standard error merged.
    virtual std::string run_shell(const std::string& command) = 0;
    // What makes two names the same local file (device and inode), so that
    // an include cycle is seen whatever path leads to the file; absent when
    // the host cannot tell, and then the names are compared.
    virtual std::optional<std::string> file_identity(const std::string&) { return std::nullopt; }
};

// what fetching a script by URL may take
using UrlLimits = qvFetch::Limits;
// A source that drips just above the low-speed limit would otherwise be
// fetched for hours: ten minutes for the whole of one fetch.
inline UrlLimits default_url_limits() {
    UrlLimits limits;
    limits.total_timeout_seconds = 600;
    return limits;
}
// The runner's process-wide settings, in one place; the programs may change
// them at start-up, tests through qvScoped::Override.
struct Settings {
    UrlLimits url_limits = default_url_limits();
    // includes in one run, nested ones and repeated ones counted: a script
    // that includes a file twice which includes the next twice... would
    // otherwise ask for more statements than could ever run
    std::size_t max_includes = 10000;
};
Settings& settings();

// Asks every run to stop before its next line or statement (a running
// statement is the caller's to cancel); stop = false withdraws it. Safe in a
// signal handler.
void request_stop(bool stop = true) noexcept;
bool stop_requested() noexcept;

// Files, libcurl and /bin/sh.
Host& system_host();

// ---------------------------------------------------------------------------
// The dialect's pieces.

// Which line rule a line falls under, tested in order from the line's start.
struct LineRule {
    enum Kind {
        Blank,         // only white space: dropped
        Echo,          // "\echo rest" or "\qecho rest": text = rest
        Quit,          // "\q..."
        Set,           // "\set NAME VALUE": name, text = VALUE
        Unset,         // "\unset NAME": name
        Connect,       // "\connect..."
        LoImport,      // "\lo_import..."
        CopyTo,        // "\copy ... to 'FILE' ..."
        CopyFrom,      // "\copy ... from 'FILE' ...": name = FILE, text = the COPY command
        Include,       // "\i FILE": name = FILE
        Encoding,      // "\encoding..."
        OtherCommand,  // any other backslash line outside literals: text = after the backslash
        Sql,           // for the statement splitter
    };
    Kind kind = Sql;
    std::string_view name;
    std::string text;
};

// Where the line that begins at begin ends, its line end included: a line
// ends at a line feed, a carriage return and line feed, or a lone carriage
// return (the script was written on another system), else at the text's end.
std::size_t line_end(std::string_view text, std::size_t begin);

// in_string: the splitter is inside a single-quoted literal (only the
// catch-all backslash rule looks at it).
LineRule classify_line(std::string_view line, bool in_string);

// Splits SQL into statements with a character walk: single quotes toggle a
// literal (no dollar quotes, no backslash escapes), parentheses outside
// literals count depth, "--" outside literals drops the rest of the line with
// its line end, and a ";" outside literals at depth 0 ends a statement.
// State carries over from line to line.
class Splitter {
  public:
    // Walks line from pos. Returns the index just past a statement-ending ";"
    // (the statement is then in statement()), or npos at the end of the line.
    std::size_t walk(std::string_view line, std::size_t pos = 0);
    // the text of the statement collected so far (without its ";")
    const std::string& statement() const { return text_; }
    void clear_statement() { text_.clear(); }
    bool in_string() const { return in_string_; }
    long long depth() const { return depth_; }

  private:
    bool in_string_ = false;
    long long depth_ = 0;
    std::string text_;
};

// How many statements and \copy commands a script's text will send when it
// runs through (its includes not counted): what a run shows its progress
// against.
std::size_t count_statements(std::string_view text);

// ---------------------------------------------------------------------------
// What a run tells its caller as it goes (a live progress line, a report).

struct StatementDone {
    // FailedAndStopped: the failure that ends the script as failed
    enum Outcome { Ok, Notice, Failed, FailedAndStopped };
    std::string_view source;  // the script the statement is in
    int line = 0;             // the line it ended on, 1-based
    Outcome outcome = Ok;
    // Failed/Notice: the failure as the log has it (fmt_msg's form for a
    // statement, "<data file>: <lines>: <error>" for a \copy)
    std::string_view failure;
    int first_line = 0;  // the line the statement began on, 1-based
    // the failure's own text, its lines kept (the server's message as libpq
    // gives it, or the runner's reason for a statement it could not run)
    std::string_view error;
    int depth = 0;  // 0: the script the caller runs; 1: a script it includes...
};

class Observer {
  public:
    virtual ~Observer() = default;
    // After each statement sent to the server and each \copy, included
    // scripts' too. Called on the runner's thread; keep it cheap.
    virtual void statement_done(const StatementDone& done) { (void)done; }
    // A script was read whole, before its first line runs: statements is how
    // many it will send (its includes not counted; they tell their own).
    virtual void source_read(std::string_view source, std::size_t statements, int depth) {
        (void)source, (void)statements, (void)depth;
    }
    // The runner's own console output (the numbered message that fmt_msg
    // prints): an observer that draws on the console writes it in between.
    virtual void console(const std::function<void()>& write) { write(); }
};

// ---------------------------------------------------------------------------
// The runner.

class Psql {
  public:
    // A runner on conn, which the caller opens, owns and closes.
    explicit Psql(qvPG2::Connection& conn);
    // A runner on another executor and host (both must outlive the runner).
    explicit Psql(Executor& conn, Host& host = system_host());
    ~Psql();
    Psql(const Psql&) = delete;
    Psql& operator=(const Psql&) = delete;

    // Runs one script (a file name or an http/https/ftp/gopher URL): 0 when
    // it ran through or ended with "\q", 1 when it failed. A script that
    // ends inside a transaction block it opened has failed: the block is
    // rolled back, never committed for it; so has a script one of whose
    // includes did so. Text after the last ";" is never sent: it is logged
    // as a failed statement. Throws when the connection fails outside a
    // statement or ON_ERROR_STOP is set to something other than a whole
    // number.
    int run(const std::string& source);

    // "<source>:<line - 1>: <msg>" on one line; a message with bytes outside
    // 7-bit ASCII is printed on the console and referred to by number.
    std::string fmt_msg(std::string_view msg);
    // Backtick substitution: the command between the first and the last
    // backtick is replaced by its output.
    std::string shell(std::string_view text);

    // Told of every statement of the following runs, includes too; nullptr
    // for none. The observer must outlive those runs.
    void set_observer(Observer* observer) { observer_ = observer; }

    // The variables; they persist from one run to the next.
    std::map<std::string, VariableValue>& vars() { return vars_; }
    const std::string& filename() const { return filename_; }
    int lineno() const { return lineno_; }

    // How deep includes may nest before one is refused.
    static constexpr int max_include_depth = 64;

  private:
    enum class Next { Line, Stop0, Stop1 };
    // What all runners of one run share, includes too.
    struct RunShared {
        std::size_t includes = 0;
        bool include_limit_hit = false;
        bool stop_logged = false;
    };
    // a source open further up the include stack: its name and what makes it that file
    struct OpenSource {
        std::string name;
        std::string identity;
    };
    Psql(Executor& conn, Host& host, std::vector<OpenSource> includers, RunShared* shared);
    std::optional<std::string> read_source(const std::string& name);
    Next process_line(std::string_view line, Splitter& splitter);
    Next run_statement(const std::string& statement, int first_line);
    Next report_statement(const std::string& statement, int first_line, const std::string* failure,
                          bool stops);
    Next queue_or_run(const std::string& statement, int first_line);
    Next flush();
    void change_variable(const std::string& name, VariableValue value);
    Next run_copy(const LineRule& rule);
    Next include(std::string_view file);
    Next script_failure(int first_line, const std::string& text, bool stops);
    bool stop_if_requested();
    void set_variable(std::string_view name, std::string value);
    bool on_error_stop() const;
    std::string fmt_msg_at(int shown_line, std::string_view msg);
    std::string identity_of(const std::string& name);
    void note_transaction(Executor::TxState before);
    bool end_own_transaction(bool script_ran_through);
    int depth() const { return static_cast<int>(includers_.size()); }

    std::unique_ptr<Executor> owned_conn_;
    Executor& conn_;
    Host& host_;
    std::vector<OpenSource> includers_;
    std::map<std::string, VariableValue> vars_;
    std::string filename_;
    int lineno_ = 0;
    std::unique_ptr<ExecCursor> cursor_;
    // the line (as fmt_msg shows it) of the statement that opened the
    // transaction block this run is in; absent outside one of its own
    std::optional<int> tx_begun_at_;
    // the line the statement being collected began on, once it holds more
    // than white space
    std::optional<int> statement_line_;
    // this run rolled back a transaction block it or an include left open
    bool rolled_back_ = false;
    RunShared own_shared_;
    RunShared* shared_ = &own_shared_;
    bool nested_ = false;
    Observer* observer_ = nullptr;
    // the statement before set a password and ended inside a literal: this
    // one may carry the rest of it
    bool secret_goes_on_ = false;
    // statements collected to go to the server in one batch
    struct Queued {
        std::string text;
        int first_line = 0;
        int line = 0;  // lineno_ when it ended
        bool stops = false;
    };
    std::vector<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    // a variable changed while statements were queued: what it was, and how
    // many statements were queued before the change (undone when one of
    // those stops the script, as the change would never have been made)
    struct Changed {
        std::size_t after;
        std::string name;
        std::optional<VariableValue> before;
    };
    std::vector<Changed> changed_;
};

// The name of file as an include or a \copy data file of source sees it:
// joined to the source's directory (a URL stays a URL); absolute stays as is.
std::string resolve_relative(const std::string& source, std::string_view file);

}  // namespace qvPsql
