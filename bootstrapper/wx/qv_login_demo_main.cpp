// qv_login_demo: asks for login parameters the way a Quenvar client does (the
// login dialog when a display can be opened, else the text prompts), starting
// from libpq's PGHOST, PGPORT, PGUSER and PGDATABASE, shows the connection
// string they make, its password masked, and tries to connect.
//
//   qv_login_demo [--log-file=FILE]
//
// Status 0 when the connection worked, 1 when it did not or the login was
// cancelled, 2 for a wrong command line.
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "qvCommandLine.h"
#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPG2_login.h"

namespace {

const qvCommandLine::Program kProgram{
    "qv_login_demo",
    {"[--log-file=FILE]", "--help | --version"},
    "Asks for login parameters in the login dialog (or by text prompts where no\n"
    "display can be opened), starting from PGHOST, PGPORT, PGUSER and PGDATABASE,\n"
    "prints the connection string with its password masked and tries it.",
    {{"log-file", 0, "FILE", "the log file of this run"}}};

// a server or libpq message on one line
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int try_login() {
    auto& log = qvLog2::get_logger("qv.db");
    qvLoginInfo::LoginInfo login;
    try {
        login = qvPG2::request_login_params(qvPG2::login_from_environment());
    } catch (const qvPG2::cLoginCancelled&) {
        std::fprintf(stderr, "%s\n", _("login cancelled").c_str());
        return 1;
    } catch (const std::exception& e) {
        std::printf("%s\n", qvExceptions::text_of(e).c_str());
        return 1;
    }
    const std::string dsn =
        qvPG2::make_dsn(login.database, login.host, login.GetPort(), login.user, login.password);
    std::printf("%s%s\n", _("connection string: ").c_str(),
                qvLog2::mask_password_values(dsn).c_str());
    std::fflush(stdout);
    try {
        qvPG2::ConnectionPtr conn =
            qvPG2::get_connection({.dsn = dsn, .readonly = true, .pooled = false});
        std::printf("%s%d\n", _("connected, server version ").c_str(), conn->server_version());
        conn->close();
    } catch (const std::exception& e) {
        log.exception("demo connection failed");
        std::printf("%s%s\n", _("cannot connect: ").c_str(),
                    one_line(qvExceptions::text_of(e)).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    qvI18N::activate_locale();
    qvLog2::set_string_encoding();
    const auto arguments = qvCommandLine::parse_or_exit(kProgram, argc, argv);
    if (!arguments.operands().empty())
        qvCommandLine::usage_error(kProgram,
                                   "unknown argument [" + arguments.operands().front() + "]");

    // The toolkit starts only where a display is named; when it cannot start
    // there is no application object and the request falls back to the prompts.
    bool toolkit = false;
    if (std::getenv("DISPLAY")) {
        wxApp::SetInstance(new wxApp);
        toolkit = wxEntryStart(argc, argv);
    }
    const int status = try_login();
    if (toolkit) wxEntryCleanup();
    return status;
}
