// The run report: with [installation] "run report = FILE" the run writes a
// JSON document when it ends, whatever the outcome (success, failure,
// interruption): the program and its version, start and end, the
// configuration files, every step with its status and duration (nested:
// a bundle's steps, a step's scripts), the target databases with their schema
// hashes, the plausibility answers, and the exit status. No password is
// written into it. It replaces FILE atomically (mode 0600).
//
// The steps report into it from the run's thread; the end of an interrupted
// run writes it from the interrupt's thread, so everything here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bootstrap_progress.h"
#include "qvPsql.h"

namespace qvPG2 {
class Value;
}

namespace bootstrap_qv_db_system::report {

// ---- the run ---------------------------------------------------------------

// Where the report goes (the initial file's [installation] "run report");
// absent: no report.
void configure(const std::optional<std::string>& file);
// A configuration file is now the one being processed (loaded: it could be read).
void configuration_file(const std::string& name, bool loaded);

// Tries, as the account the run now runs as, to create a file beside the
// report, and refuses a report that the end of the run could not put in
// place or that others could replace: in a directory that other accounts may
// write without the sticky bit, or in place of another account's file that
// the sticky bit keeps. Answers the console message when the report cannot be
// written; the report is then given up for this run.
std::optional<std::string> check_writable();

// No report is written for this run (a --check changes nothing).
void discard();

enum class Outcome { succeeded, failed, interrupted };

// Writes the report (when configured and not given up). Steps still open end
// as failed, or as interrupted. Answers the console message when it could not
// be written. Safe from the interrupt's thread.
std::optional<std::string> finish(Outcome outcome, int exit_status,
                                  const std::optional<std::string>& message);

// ---- steps -----------------------------------------------------------------

using Details = std::vector<std::pair<std::string, std::string>>;
struct StepNode;

// An error's text as the report shows it.
std::string error_text(const std::exception& e);

// A step of the run in the report, timed from construction to destruction,
// nested in the step open when it began. Its status: "skipped" after skip(),
// "failed" after fail(), after an error left it, or when a step inside it
// failed; else "done". A step that ends after SIGINT/SIGTERM (unless skipped)
// reads "interrupted".
// A failed step's message is the first one it was given; without one, the
// message of the step inside it that failed, so the cause deepest down shows.
class Step {
  public:
    explicit Step(std::string name, const Details& details = {});
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    void skip(const std::string& reason);
    void fail(const std::string& message);
    // A bool result: false fails the step with message (unless it has one).
    bool result(bool ok, const std::string& message = {});

  private:
    friend class ScriptRun;
    StepNode* node_;
    int uncaught_;
};

// Runs body as the step name: a bool result false fails it (with message),
// an error fails it with the error's text and goes on up.
template <class Body>
auto step(std::string name, const Details& details, Body&& body, const std::string& message = {}) {
    Step step(std::move(name), details);
    try {
        if constexpr (std::is_same_v<decltype(body()), bool>) {
            return step.result(body(), message);
        } else {
            return body();
        }
    } catch (const std::exception& e) {
        step.fail(error_text(e));
        throw;
    }
}

// The innermost open step was skipped for reason, or failed with message.
void skipped(const std::string& reason);
void failed(const std::string& message);
// A fact of the innermost open step ("action": "cloned").
void note(const std::string& key, const std::string& value);
void note(const std::string& key, const char* value);  // not taken for a bool
void note(const std::string& key, bool value);

// Where and why the run failed, from the innermost failed step: "database
// [site], schema scripts: cannot open file [...]"; absent when no step failed.
std::optional<std::string> failure_cause();

// ---- what was found ----------------------------------------------------------

// A target database entered the run.
void target_database(const std::string& alias, const std::string& name,
                     const std::string& server_alias, const std::string& template_db);
// Its template's schema hash was checked against version.
void template_hash(const std::string& name, const std::string& version, const std::string& hash,
                   bool matched);
// Its own schema hash was checked against the target version.
void result_hash(const std::string& name, const std::string& version, const std::string& hash,
                 bool matched);
// A plausibility pair: both answers (absent when its query failed, with error).
void plausibility(const std::string& tag, const qvPG2::Value* old_answer,
                  const qvPG2::Value* new_answer, std::optional<bool> equal,
                  const std::string& error = {});

// A standby server of a primary as the wait after the run's last change left
// it: listed in the primary's group, or seen streaming from it.
struct StandbyRecord {
    std::string alias, host, port;  // unlisted: its application name and address
    std::string server_alias;       // the primary
    bool listed = false;
    std::optional<std::uint64_t> replay_lag = std::nullopt;  // bytes; absent: not known
    bool replayed = false;  // it caught up with the primary within the wait
    double seconds_waited = 0;
    std::string database = {};                              // the target proven on it, if any
    std::optional<std::string> schema_hash = std::nullopt;  // the target's, there
    std::optional<bool> matched = std::nullopt;             // equal to the primary's
};
// Enters or replaces the record of that primary and alias.
void standby(const StandbyRecord& record);

// ---- scripts -----------------------------------------------------------------

// Whose scripts a list holds: the administrator's (the configuration names
// them), or DDL the run generated, which fails some statements by design
// (it drops what may not exist), so that its failed statements are no sign.
enum class Scripts { administrator, generated };

// A list of scripts that one runner runs: the step "scripts" (with details)
// in the report, each script with its status, statements and duration and
// whether it was generated, and the live line (named label) while they run.
// An administrator's script whose statements failed without stopping it is
// told on the console.
class ScriptRun : private progress::ScriptLine {
  public:
    ScriptRun(qvPsql::Psql& psql, std::size_t count, const Details& details,
              const std::string& label, Scripts kind = Scripts::administrator);

    // Runs the next script of the list; psql.run's result (errors go on up).
    int run(const std::string& path);

  private:
    void statement_done(const qvPsql::StatementDone& done) override;
    void end_script(int result, const std::string& error);

    Scripts kind_;
    std::string stop_message_;           // the failure that stopped the script running
    std::uint64_t failed_going_on_ = 0;  // failures the script went on after
    Step step_;
};

}  // namespace bootstrap_qv_db_system::report
