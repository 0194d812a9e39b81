// Running a script: sources, line rules, statements, includes, variables, messages.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvPsql.h"
#include "qvPsql_internal.h"

namespace qvPsql {

using internal::is_space;
using internal::only_white_space;

// Each message that fmt_msg_at cannot log as ASCII takes the current value as its console ID, and
// the value then advances, so IDs differ within one process.
int unformattable_error_id = 12345;
// A function-local static, created on the first call and shared by every Psql; include() reads
// max_includes from it.
Settings& settings() {
    static Settings s;
    return s;
}

namespace {

// volatile sig_atomic_t lets request_stop be called from a signal handler. process_line checks the
// flag before each line and again before each statement.
volatile sig_atomic_t g_stop_requested = 0;

// The logger is looked up on the first call and the reference is cached.
qvLog2::Logger& log() {
    static qvLog2::Logger& logger = qvLog2::get_logger("qv.bootstrapper");
    return logger;
}

// Only a case-sensitive prefix is checked; the result decides between fetch_url and read_file.
bool is_url(std::string_view name) {
    return name.starts_with("http://") || name.starts_with("https://") ||
           name.starts_with("ftp://") || name.starts_with("gopher://");
}

// A whole decimal number, optionally signed, white space around it allowed.
// Values too large for the integer keep their sign and stay "not 0".
long long to_integer(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n && is_space(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t digits = i;
    unsigned long long value = 0;
    bool overflow = false;
    // The check keeps value * 10 + digit within ULLONG_MAX. After an overflow the remaining digits
    // are still consumed, so the trailing-text check below still applies.
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        unsigned digit = static_cast<unsigned>(text[i++] - '0');
        if (value > (ULLONG_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    // A lone sign or blank text has no digit and is refused, for example "+" or "   ".
    bool any_digit = i > digits;
    while (i < n && is_space(text[i])) ++i;
    // Text left after the trailing spaces is refused, so "1x" throws while " 2 " gives 2.
    if (!any_digit || i != n)
        throw std::invalid_argument("ON_ERROR_STOP must be a whole number, not [" + text + "]");
    // For "-99999999999999999999" the overflow flag is set and LLONG_MIN is returned, so the
    // result is still not 0.
    if (overflow || value > static_cast<unsigned long long>(LLONG_MAX))
        return negative ? LLONG_MIN : LLONG_MAX;
    // Here value is at most LLONG_MAX, so negating it cannot overflow.
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

}  // namespace

void request_stop(bool stop) noexcept { g_stop_requested = stop ? 1 : 0; }
bool stop_requested() noexcept { return g_stop_requested != 0; }

// A file name with a leading slash is kept as it is. Otherwise it is joined to the directory of
// source, so "scripts/main.sql" with "b.sql" gives "scripts/b.sql". A source with no slash leaves
// the file name unchanged.
std::string resolve_relative(const std::string& source, std::string_view file) {
    if (file.starts_with('/')) return std::string(file);
    std::size_t slash = source.rfind('/');
    if (slash == std::string::npos) return std::string(file);
    // the directory keeps a lone leading slash ("/a.sql" lives in "/")
    std::string dir = source.substr(0, slash == 0 ? 1 : slash);
    // For "/a.sql" the directory is already "/", so no second slash is added.
    if (!dir.ends_with('/')) dir += '/';
    return dir + std::string(file);
}

// The lambda owns the text and an offset. Each call copies at most capacity bytes and moves the
// offset on: 10 bytes read with capacity 4 return 4, 4, 2 and then 0.
BlockSource block_source(std::string content) {
    return [content = std::move(content), at = std::size_t{0}](char* buffer,
                                                               std::size_t capacity) mutable {
        const std::size_t n = std::min(capacity, content.size() - at);
        content.copy(buffer, n, at);
        at += n;
        return n;
    };
}

// The file is read whole with read_file and then served from memory. The result is nullopt when
// the file cannot be read.
std::optional<BlockSource> Host::open_file(const std::string& path) {
    std::optional<std::string> content = read_file(path);
    if (!content) return std::nullopt;
    return block_source(std::move(*content));
}

// With no includers and no shared state, the instance runs a top-level script.
Psql::Psql(Executor& conn, Host& host) : Psql(conn, host, {}, nullptr) {}

// Only a non-null shared marks the instance as nested. run() then leaves that shared state alone
// and does not reset own_shared_.
Psql::Psql(Executor& conn, Host& host, std::vector<OpenSource> includers, RunShared* shared)
    : conn_(conn), host_(host), includers_(std::move(includers)) {
    vars_["ON_ERROR_STOP"] = std::monostate{};
    if (shared) {
        shared_ = shared;
        nested_ = true;
    }
}

Psql::~Psql() = default;

std::string Psql::fmt_msg(std::string_view msg) { return fmt_msg_at(lineno_ - 1, msg); }

// CR and LF are removed so the message stays on one log line. If any byte is 0x80 or above, the
// log gets a placeholder with an ID and the full message goes to the console.
std::string Psql::fmt_msg_at(int shown_line, std::string_view msg) {
    std::string text = filename_ + ":" + std::to_string(shown_line) + ": ";
    text.append(msg);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return text;

    // the log line only refers to the message; the console shows it whole
    const int id = unformattable_error_id;
    text = qvLog2::format("%s:%d: <cannot unicode(msg), printing on console with ID [#%d]>",
                          {filename_, shown_line, id});
    auto print = [&] {
        // what the server says can carry what anyone stored: no control characters
        const std::string shown = qvLog2::printable(msg);
        std::printf("ERROR: Quenvar bootstrap #%d:\n", id);
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        if (!shown.ends_with('\n')) std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    // When an observer is set, it is given the printing to run; without one the message is printed
    // directly.
    if (observer_)
        observer_->console(print);
    else
        print();
    ++unformattable_error_id;
    return text;
}

// Only the text between the first and the last backtick is run. "a `x` b `y` c" runs "x` b `y" and
// keeps "a " and " c" around its output. Text with one backtick or none is returned unchanged.
std::string Psql::shell(std::string_view text) {
    std::size_t first = text.find('`');
    std::size_t last = text.rfind('`');
    if (first == std::string_view::npos || first == last) return std::string(text);
    std::string output = host_.run_shell(std::string(text.substr(first + 1, last - first - 1)));
    std::string result(text.substr(0, first));
    result += output;
    result.append(text.substr(last + 1));
    return result;
}

// The result is true only for a stored non-zero integer. An unset variable, or any other kind of
// value, gives false.
bool Psql::on_error_stop() const {
    auto it = vars_.find("ON_ERROR_STOP");
    if (it == vars_.end()) return false;
    const long long* value = std::get_if<long long>(&it->second);
    return value && *value != 0;
}

// ON_ERROR_STOP is stored as an integer through to_integer, which throws on text such as "on".
// Every other variable is stored as the text given.
void Psql::set_variable(std::string_view name, std::string value) {
    // a refused ON_ERROR_STOP leaves the policy as it was
    VariableValue converted = name == "ON_ERROR_STOP" ? VariableValue(to_integer(value))
                                                      : VariableValue(std::move(value));
    vars_[std::string(name)] = std::move(converted);
}

// A URL is fetched and any other name is read as a file. Either failure is logged at ERROR and
// returned as nullopt.
std::optional<std::string> Psql::read_source(const std::string& name) {
    if (is_url(name)) {
        auto body = host_.fetch_url(name);
        if (!body) log().error("cannot access %s", name);
        return body;
    }
    auto content = host_.read_file(name);
    if (!content) log().error("cannot open file [%s]", name);
    return content;
}

// Per-run state is reset first so the same instance can run again. Only a top-level run resets the
// state shared with its includes.
int Psql::run(const std::string& source) {
    filename_ = source;
    lineno_ = 0;
    tx_begun_at_.reset();
    statement_line_.reset();
    rolled_back_ = false;
    secret_goes_on_ = false;
    if (!nested_) own_shared_ = RunShared{};
    // read whole before the first line runs: what runs is the script as it
    // was, however the file changes while it runs
    const std::optional<std::string> content = read_source(source);
    if (!content) return 1;
    const std::string_view text = *content;
    if (observer_) observer_->source_read(filename_, count_statements(text), depth());
    // The splitter carries an unfinished statement from one line to the next.
    Splitter splitter;
    // text after the last ";" is never sent, but it is no success either
    auto unfinished_stops = [&](const char* where) {
        return !only_white_space(splitter.statement()) &&
               script_failure(statement_line_.value_or(lineno_),
                              std::string("statement not terminated by ';' ") + where + ", not run",
                              false) == Next::Stop1;
    };
    cursor_ = conn_.cursor();
    for (std::size_t begin = 0, end; begin < text.size(); begin = end) {
        end = line_end(text, begin);
        ++lineno_;
        Next next = process_line(text.substr(begin, end - begin), splitter);
        // A \q that comes while a statement is still unfinished turns into a failing exit when
        // that leftover text stops the run.
        if (next == Next::Stop0 && unfinished_stops("before \\q")) next = Next::Stop1;
        // \q exits with 0 only when the script left no block of its own open and nothing was
        // rolled back, including by its includes.
        if (next == Next::Stop0) return end_own_transaction(true) && !rolled_back_ ? 0 : 1;
        if (next == Next::Stop1) {
            // On a stopping failure, an open block of this script's is rolled back and only
            // logged, because the failure has already been reported.
            end_own_transaction(false);
            return 1;
        }
    }
    if (unfinished_stops("at end of file")) {
        end_own_transaction(false);
        return 1;
    }
    // The final commit and close run only on this path; the early returns skip them.
    const bool clean = end_own_transaction(true);
    conn_.commit();
    cursor_->close();
    return clean && !rolled_back_ ? 0 : 1;
}

// A failure of the script that no server reported: logged at ERROR with the
// line where it began, told as a failed statement, and the end of the script
// when it stops it or ON_ERROR_STOP is in force.
Psql::Next Psql::script_failure(int first_line, const std::string& text, bool stops) {
    // The line shown is first_line - 1, which matches the numbering that fmt_msg uses.
    const std::string message = fmt_msg_at(first_line - 1, text);
    log().error(message);
    const bool stopped = stops || on_error_stop();
    // The report carries both the current line and the line where the failure began.
    StatementDone done{
        filename_, lineno_,    stopped ? StatementDone::FailedAndStopped : StatementDone::Failed,
        message,   first_line, text,
        depth()};
    if (observer_) observer_->statement_done(done);
    return stopped ? Next::Stop1 : Next::Line;
}

// A stop was asked for (SIGINT, SIGTERM): nothing more is sent.
bool Psql::stop_if_requested() {
    if (!stop_requested()) return false;
    if (!shared_->stop_logged) {
        shared_->stop_logged = true;
        log().error(fmt_msg("run stopped on request, the rest of the script is not run"));
    }
    return true;
}

// Remembers where the script opened a transaction block of its own, and
// forgets it once the session is outside a block again. A block that was
// open before the statement (the including script's) is not this run's.
void Psql::note_transaction(Executor::TxState before) {
    const Executor::TxState now = conn_.transaction_state();
    if (now == Executor::TxState::Idle)
        tx_begun_at_.reset();
    else if (before == Executor::TxState::Idle)
        tx_begun_at_ = lineno_ - 1;
}

// A block that the script opened and did not end is rolled back: committing
// it would be guessing, and leaving it open would let the server discard it
// when the session ends, after the run was reported a success. False when
// there was such a block (the script has failed).
bool Psql::end_own_transaction(bool script_ran_through) {
    // True when no block was opened by this run.
    if (!tx_begun_at_) return true;
    const Executor::TxState state = conn_.transaction_state();
    const int begun_at = *tx_begun_at_;
    tx_begun_at_.reset();
    // The server has already left the block, so there is nothing to roll back.
    if (state == Executor::TxState::Idle) return true;
    rolled_back_ = true;
    if (script_ran_through)
        script_failure(begun_at + 1,
                       state == Executor::TxState::Failed
                           ? "script ends inside the failed transaction begun here, rolling it back"
                           : "script ends inside the transaction begun here without committing "
                             "it, rolling it back",
                       true);
    else
        log().error(fmt_msg_at(begun_at, "rolling back the transaction begun here"));
    // The ROLLBACK is sent on a fresh cursor at isolation level 0, and the caller's level is
    // restored afterwards.
    cursor_->close();
    const int level = conn_.isolation_level();
    conn_.set_isolation_level(0);
    cursor_ = conn_.cursor();
    cursor_->execute("ROLLBACK");
    conn_.set_isolation_level(level);
    return false;
}

// The stop request is checked before anything on the line runs. \connect, \encoding and unknown
// commands are only logged, while \lo_import, \copy to and a bad \copy from are failures that stop
// the run.
Psql::Next Psql::process_line(std::string_view line, Splitter& splitter) {
    if (stop_if_requested()) return Next::Stop1;
    // in_string is passed so the rule for a line can depend on whether a quoted literal continues
    // into it.
    LineRule rule = classify_line(line, splitter.in_string());
    switch (rule.kind) {
        case LineRule::Blank:
            return Next::Line;
        case LineRule::Echo:
            log().info(fmt_msg(shell(rule.text)));
            return Next::Line;
        case LineRule::Quit:
            log().warning(fmt_msg("script terminated by \\q"));
            return Next::Stop0;
        case LineRule::Set:
            set_variable(rule.name, shell(rule.text));
            return Next::Line;
        case LineRule::Unset:
            vars_[std::string(rule.name)] = std::monostate{};
            return Next::Line;
        case LineRule::Connect:
            log().error(fmt_msg("\\connect not yet supported in scripts"));
            return Next::Line;
        case LineRule::LoImport:
            return script_failure(lineno_, "\\lo_import not yet supported", true);
        case LineRule::CopyTo:
            return script_failure(lineno_, "\\copy to not implemented", true);
        case LineRule::CopyFrom:
            return run_copy(rule);
        case LineRule::Include:
            return include(rule.name);
        case LineRule::Encoding:
            log().error(fmt_msg("\\encoding not yet supported"));
            return Next::Line;
        case LineRule::OtherCommand:
            log().warning(fmt_msg("psql command \"\\" + rule.text + "\" being ignored "));
            return Next::Line;
        case LineRule::Sql:
            break;
    }
    // walk appends to the statement and returns the position after a terminating ';', or npos when
    // the line ends inside the statement. Several statements on one line run in turn from the same
    // loop.
    for (std::size_t pos = 0;;) {
        const std::size_t collected = splitter.statement().size();
        pos = splitter.walk(line, pos);
        // Only text added during this walk is looked at, so statement_line_ marks the first line
        // that contributed non-blank text.
        if (!statement_line_ &&
            !only_white_space(std::string_view(splitter.statement()).substr(collected)))
            statement_line_ = lineno_;
        if (pos == std::string_view::npos) return Next::Line;
        const int first_line = statement_line_.value_or(lineno_);
        statement_line_.reset();
        // The stop is checked again so that no later statement on the same line is sent.
        if (stop_if_requested()) return Next::Stop1;
        Next next = run_statement(splitter.statement(), first_line);
        splitter.clear_statement();
        if (next != Next::Line) return next;
    }
}

// Blank statements, such as the empty one in ";;", are not executed, but they still commit and get
// a new cursor. Each real statement runs on a fresh cursor at isolation level 0, and the previous
// level is restored afterwards.
Psql::Next Psql::run_statement(const std::string& statement, int first_line) {
    if (!only_white_space(statement)) {
        conn_.commit();  // ends a transaction that the caller left open
        cursor_->close();
        const int level = conn_.isolation_level();
        conn_.set_isolation_level(0);
        cursor_ = conn_.cursor();
        // The state before the statement lets note_transaction tell a block this statement opened
        // from one already open.
        const Executor::TxState before = conn_.transaction_state();
        std::optional<std::string> failure;
        try {
            cursor_->execute(statement);
        } catch (const std::exception& e) {
            failure = qvExceptions::text_of(e);
        }
        note_transaction(before);
        conn_.set_isolation_level(level);
        // A statement that may set a password has its literals masked. If it ends inside a
        // literal, the next statement is taken as the rest of the secret and logged only as
        // asterisks.
        const bool rest_of_secret = secret_goes_on_;
        const bool secret = rest_of_secret || qvLog2::may_set_password(statement);
        secret_goes_on_ = secret && qvLog2::ends_inside_literal(statement);
        StatementDone done{filename_, lineno_, StatementDone::Ok, {}, first_line, {}, depth()};
        std::string message;
        if (failure) {
            // log, console and report all take the message from here
            if (secret) *failure = qvLog2::mask_message_about(*failure, statement, rest_of_secret);
            log().debug(rest_of_secret ? std::string("********")
                        : secret       ? qvLog2::mask_literals(statement)
                                       : statement);
            message = fmt_msg(*failure);
            done.failure = message;
            done.error = *failure;
            // A failure text that starts with "NOTICE:" is reported as a notice and logged as a
            // warning, and the run continues.
            if (failure->starts_with("NOTICE:")) {
                done.outcome = StatementDone::Notice;
                log().warning(message);
            } else if (on_error_stop()) {
                done.outcome = StatementDone::FailedAndStopped;
                log().error(message);
            } else {
                done.outcome = StatementDone::Failed;
                // Without ON_ERROR_STOP a failure is logged only at debug level, and the run goes
                // on.
                log().debug(message);
            }
        }
        if (observer_) observer_->statement_done(done);
        if (done.outcome == StatementDone::FailedAndStopped) return Next::Stop1;
    }
    conn_.commit();
    cursor_->close();
    cursor_ = conn_.cursor();
    return Next::Line;
}

// The data file is resolved against the script's directory. A URL body is fetched whole before
// sending, and a source that cannot be opened is a failure that stops the run.
Psql::Next Psql::run_copy(const LineRule& rule) {
    const std::string data_file = resolve_relative(filename_, rule.name);
    std::optional<BlockSource> data;
    if (!is_url(data_file)) {
        data = host_.open_file(data_file);  // read as it is sent, never whole
    } else if (std::optional<std::string> body = host_.fetch_url(data_file)) {
        data = block_source(std::move(*body));
    }
    if (!data)
        return script_failure(lineno_, qvLog2::format("cannot open data file [%s]", {data_file}),
                              true);

    // like a statement: on a new cursor in autocommit, committed at the end
    conn_.commit();
    cursor_->close();
    const int level = conn_.isolation_level();
    conn_.set_isolation_level(0);
    cursor_ = conn_.cursor();
    const Executor::TxState before = conn_.transaction_state();
    std::size_t lines_sent = 0;
    std::optional<std::string> failure;
    try {
        cursor_->copy_in(rule.text, *data, lines_sent);
    } catch (const std::exception& e) {
        failure = qvExceptions::text_of(e);
    }
    note_transaction(before);
    conn_.set_isolation_level(level);
    // A copy takes up one line, so its first line is the current line.
    StatementDone done{filename_, lineno_, StatementDone::Ok, {}, lineno_, {}, depth()};
    std::string message;
    if (failure) {
        // Trailing line breaks are removed so the message stays on one line, which then names the
        // data file and the number of lines sent.
        while (!failure->empty() && (failure->back() == '\n' || failure->back() == '\r'))
            failure->pop_back();
        message = qvLog2::format("%s: %d: %s", {data_file, lines_sent, *failure});
        log().error(message);
        done.outcome = on_error_stop() ? StatementDone::FailedAndStopped : StatementDone::Failed;
        done.failure = message;
        done.error = message;
    }
    if (observer_) observer_->statement_done(done);
    if (done.outcome == StatementDone::FailedAndStopped) return Next::Stop1;
    conn_.commit();
    cursor_->close();
    cursor_ = conn_.cursor();
    return Next::Line;
}

// Two names the host reports as the same file count as one. URLs, and files that have no identity,
// are compared by name.
std::string Psql::identity_of(const std::string& name) {
    if (!is_url(name))
        if (auto id = host_.file_identity(name)) return "file " + *id;
    return "name " + name;
}

Psql::Next Psql::include(std::string_view file) {
    const std::string name = resolve_relative(filename_, file);
    // The count is shared by the whole run. Going over the limit sets include_limit_hit, which
    // every includer sees, so the run ends at every level.
    if (++shared_->includes > settings().max_includes) {
        // one more would be one of ever more: the whole run ends
        shared_->include_limit_hit = true;
        return script_failure(lineno_,
                              qvLog2::format("more than %d includes in one run, [%s] not run",
                                             {settings().max_includes, name}),
                              true);
    }
    // The chain of open scripts is this script's includers plus this script itself.
    std::vector<OpenSource> stack = includers_;
    stack.push_back({filename_, identity_of(filename_)});
    const std::string identity = identity_of(name);
    // If a includes b and b includes a, the stack [a, b] matches at 0, so the log shows "a -> b ->
    // a". A cycle stops the run only under ON_ERROR_STOP, and it is not reported to the observer.
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].identity != identity) continue;
        // a file that includes itself, directly or further down, would run
        // its statements again and again
        std::string chain;
        for (std::size_t k = i; k < stack.size(); ++k) chain += stack[k].name + " -> ";
        log().error(fmt_msg("include cycle: " + chain + name));
        return on_error_stop() ? Next::Stop1 : Next::Line;
    }
    // The depth test counts this script, so a chain longer than max_include_depth is skipped with
    // only an error in the log.
    if (stack.size() > static_cast<std::size_t>(max_include_depth)) {
        log().error(fmt_msg(qvLog2::format("includes nested deeper than %d, [%s] not run",
                                           {max_include_depth, name})));
        return Next::Line;
    }
    // The nested run shares the connection, the host and the run-wide state, and it gets this
    // run's observer.
    Psql nested(conn_, host_, std::move(stack), shared_);
    nested.observer_ = observer_;
    nested.run(name);  // whether it failed does not matter to this script...
    // An include limit hit, or a stop request, anywhere below ends this script as well.
    if (shared_->include_limit_hit || stop_requested()) return Next::Stop1;
    if (!nested.rolled_back_) return Next::Line;
    // ...but work of it that was rolled back is lost to this one too
    rolled_back_ = true;
    return script_failure(
        lineno_,
        qvLog2::format("included script [%s] left a transaction open; its work was rolled back",
                       {name}),
        false);
}

}  // namespace qvPsql
