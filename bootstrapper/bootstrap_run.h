// The run sequence of bootstrap_qv_db_system: command line, configuration
// files, the per-file sequence, the final checks, confirmation and the switch
// to the PostgreSQL service account.
#pragma once

#include <string>

#include "qvCommandLine.h"

namespace bootstrap_qv_db_system {

// The whole run after start-up. Returns when the run succeeded or --help or
// --version printed their text; every failure ends the process through exit_with_msg.
// A command-line error escapes as qvCfg2::CommandLineError, any other
// unexpected error as itself.
void main(int argc, const char* const* argv);

// The program's options, as --help shows them.
const qvCommandLine::Program& command_line();
// The usage text: the command line and the options, one per line.
std::string usage();

// The per-file sequence, once for each processed configuration file.
void handle_cfg();

// Lists the bundles to be installed; in interactive mode asks for "yes".
bool ask_for_confirmation();

// Makes [user postgres] name the service account and, as root, switches the
// process to it: its groups, its group and its user id. A failed switch ends
// the run.
void become_pg_demon_user();

}  // namespace bootstrap_qv_db_system
