// bootstrap_qv_db_system: bootstraps the Quenvar databases from a bootstrap
// configuration file.
#include <cstdio>
#include <exception>

#include "bootstrap_run.h"
#include "bootstrap_signals.h"
#include "bootstrap_state.h"
#include "bootstrap_version.h"
#include "qvCfg2.h"
#include "qvCommandLine.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvTools.h"

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    // whatever escapes even the catch-all below (a destructor during unwinding)
    qvTools::install_console_exception_handler();
    qvI18N::activate_locale();
    qvLog2::set_string_encoding();
    auto& log = qvLog2::get_logger("qv.bootstrapper");
    log.info("startup (%s)", bootstrap_qv_db_system::version_text);
    bootstrap_qv_db_system::install_signal_handlers();

    try {
        bootstrap_qv_db_system::main(argc, argv);
    } catch (const qvCfg2::CommandLineError& e) {
        log.exception("command line error");
        qvCommandLine::usage_error(bootstrap_qv_db_system::command_line(), e.errmsg);
    } catch (...) {
        bootstrap_qv_db_system::handle_unexpected_error();
    }
    bootstrap_qv_db_system::hold_if_interrupted();
    // records that did not reach the log make a run that cannot be checked
    return bootstrap_qv_db_system::end_of_run(qvLog2::write_failed() ? 1 : 0);
}
