// qvPG2: connection strings, the process-wide default login and the login prompts.
#pragma once

#include <optional>
#include <string>

#include "qvLoginInfo.h"

namespace qvPG2 {

// The port as make_dsn takes it: a number, a text, or absent.
struct DsnPort {
    std::optional<std::string> text;
    DsnPort(int port) : text(std::to_string(port)) {}
    DsnPort(const char* port) {
        if (port) text = port;
    }
    DsnPort(std::string port) : text(std::move(port)) {}
    DsnPort(std::nullopt_t) {}
    DsnPort(std::optional<std::string> port) : text(std::move(port)) {}
};

// A libpq connection string: "dbname=", "host=", "port=", "user=", "password="
// entries in this order, each only when its value is present and not blank,
// then always "sslmode=prefer"; values quoted by quote_dsn_value().
// make_dsn() gives "port=5432 sslmode=prefer".
std::string make_dsn(const std::optional<std::string>& database = std::nullopt,
                     const std::optional<std::string>& host = std::nullopt,
                     const DsnPort& port = 5432,
                     const std::optional<std::string>& user = std::nullopt,
                     const std::optional<std::string>& password = std::nullopt);

// false forbids asking the user for login parameters
extern bool auto_request_login_params;

// The default connection string; asks for login parameters first when there is none.
std::string get_default_dsn();
// The default login record; asks first in the same way.
qvLoginInfo::LoginInfo get_default_login();
// Makes the record (a blank host becoming absent) the default login and its
// connection string the default one. false for an absent record.
bool set_default_login(std::optional<qvLoginInfo::LoginInfo> login);

// Asks the user for login parameters: the graphical dialog when DISPLAY is set
// and it can be shown, else (or when it fails) the text prompts.
//   auto_request_login_params false: qvExceptions::Error "Cannot request login parameters."
//   Ctrl-C, end of input: qvExceptions::ConnectionError
//   a port answer that is no whole number: std::invalid_argument
qvLoginInfo::LoginInfo request_login_params();

// The text prompts on standard input/output; the password is read from the
// controlling terminal without echo.
qvLoginInfo::LoginInfo request_login_params_tui();

// The graphical path: shows the login dialog that a toolkit edge installed
// (common/wx does so when it is linked in). Without one it fails with
// qvExceptions::NoGuiError; a cancelled dialog fails with
// qvExceptions::ConnectionError. Whatever it fails with, request_login_params()
// goes on with the text prompts.
qvLoginInfo::LoginInfo request_login_params_gui_wx();

// A login dialog: shows itself modally and gives the filled record, or absent
// when the user cancelled; qvExceptions::NoGuiError when it cannot be shown.
using GuiLoginDialog = std::optional<qvLoginInfo::LoginInfo> (*)();
// Installs the dialog of the graphical path (null removes it); gives the previous one.
GuiLoginDialog set_gui_login_dialog(GuiLoginDialog dialog);

}  // namespace qvPG2
