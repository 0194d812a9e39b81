// qvPG2: connection strings, the process-wide default login and the login prompts.
#pragma once

#include <optional>
#include <string>

#include "qvExceptions.h"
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

// The user ended a login request without giving the parameters: the dialog's
// Cancel, Escape or window close, or Ctrl-C at a text prompt.
class cLoginCancelled : public qvExceptions::ConnectionError {
  public:
    using ConnectionError::ConnectionError;
    const char* kind() const noexcept override { return "cLoginCancelled"; }
};

// A login record whose host, port, user and database start from libpq's
// PGHOST, PGPORT, PGUSER and PGDATABASE; without them the host is empty (a
// local connection), the port 5432, the database "quenvar_v14".
qvLoginInfo::LoginInfo login_from_environment();

// Asks the user for login parameters: the graphical dialog when DISPLAY is set
// and it can be shown, else (or when it cannot be shown) the text prompts.
// Both offer `initial` (absent: empty host, database "quenvar_v14", port 5432).
//   auto_request_login_params false: qvExceptions::Error "Cannot request login parameters."
//   the user cancelled (dialog or Ctrl-C): cLoginCancelled; end of input:
//   qvExceptions::ConnectionError
//   a port answer that is no whole number: std::invalid_argument
qvLoginInfo::LoginInfo request_login_params(
    const std::optional<qvLoginInfo::LoginInfo>& initial = std::nullopt);

// The text prompts on standard input/output, in the dialog's order (host,
// port, database, user, password); an empty answer takes the value shown in
// brackets. The password is read from the controlling terminal without echo.
qvLoginInfo::LoginInfo request_login_params_tui(
    const std::optional<qvLoginInfo::LoginInfo>& initial = std::nullopt);

// The graphical path: shows the login dialog that a toolkit edge installed
// (common/wx does so when it is linked in). Without one it fails with
// qvExceptions::NoGuiError, and request_login_params() goes on with the text
// prompts; a cancelled dialog fails with cLoginCancelled, which ends the request.
qvLoginInfo::LoginInfo request_login_params_gui_wx(
    const std::optional<qvLoginInfo::LoginInfo>& initial = std::nullopt);

// A login dialog: shows itself modally, starting from the record given (or its
// own defaults), and gives the filled record, or absent when the user
// cancelled; qvExceptions::NoGuiError when it cannot be shown.
using GuiLoginDialog =
    std::optional<qvLoginInfo::LoginInfo> (*)(const std::optional<qvLoginInfo::LoginInfo>& initial);
// Installs the dialog of the graphical path (null removes it); gives the previous one.
GuiLoginDialog set_gui_login_dialog(GuiLoginDialog dialog);

}  // namespace qvPG2
