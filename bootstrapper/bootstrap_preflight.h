// Checks before changes: everything about a configuration file that can fail
// without changing the server is tried before its first change. The
// configuration's names, numbers and versions; every script, plug-in and the
// run report's folder, as the account the run works as; every server's
// connection and password; each template (there, not in use, not left
// incomplete, of its configured schema version) and each existing target. A
// failure ends the run with the message the step that would have failed
// later ends it with; --check runs the same checks, shows the plan and
// changes nothing.
//
// Also the mark of an unfinished target: from its creation until the run's
// final checks pass, a target carries the database setting
// qv.bootstrap_incomplete, which the server keeps across crashes; a template
// that carries it is refused.
#pragma once

#include <memory>
#include <string>

#include "qvPG2.h"

namespace bootstrap_qv_db_system {

class db_server;

// The database setting that marks a target as unfinished.
inline constexpr const char* kIncompleteMark = "qv.bootstrap_incomplete";

// Runs the checks of the configuration file being processed. A real run that
// fails one ends through exit_with_msg. With check_only the plan is printed
// and a failure answers false instead.
bool check_before_changes(bool check_only);

// The target now carries the mark, set on a superuser's connection; it is
// removed by remove_incomplete_marks. A refusal throws.
void mark_incomplete(qvPG2::Connection& superuser_conn, const std::shared_ptr<db_server>& server,
                     const std::string& database);

// The run's final checks passed: every target it marked loses its mark.
void remove_incomplete_marks();

}  // namespace bootstrap_qv_db_system
