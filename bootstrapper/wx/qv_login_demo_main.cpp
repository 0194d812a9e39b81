// qv_login_demo: asks for login parameters the way a Quenvar client does (the
// login dialog when a display can be opened, else the text prompts), shows the
// connection string they make, its password masked, and tries to connect.
//
//   qv_login_demo [--log-file=FILE]
//
// Status 0 when the connection worked, 1 otherwise.
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"
#include "qvPG2_login.h"

namespace {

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
        login = qvPG2::request_login_params();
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
