// The update check, mail and the console error handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qvExceptions.h"
#include "qvTools_values.h"

namespace qvTools {

// ---------------------------------------------------------------------------
// Update check, mail and the console error handler.

// Mail defaults; the programs may change them at start-up.
extern std::string default_mail_sender;    // sender when the caller names none
extern std::string default_mail_receiver;  // receiver when the caller names none
extern std::string default_mail_server;    // "host" or "host:port", port 25 by default

// Endpoints and limits of the update check and mail, in one place; the
// programs may change them at start-up, tests through qvScoped::Override.
struct Settings {
    std::string update_info_url = "https://www.quenvar.org/downloads/quenvar-versions.txt";
    std::string web_site = "https://www.quenvar.org";  // named in the update message
    long fetch_timeout_seconds = 30;                   // whole fetch of the versions file
    std::size_t fetch_size_limit = 1024 * 1024;        // bytes of the versions file
    long mail_timeout_seconds = 60;                    // whole SMTP conversation
    // certificate authorities the mail server's certificate is checked against
    // (a PEM file); empty: the system's
    std::string mail_ca_file;
    std::size_t mail_attachment_size_limit = 25u << 20;  // bytes of one attachment
};
Settings& settings();

// (true, message) for a newer release, (false, none) when up to date, (none,
// message) when it cannot tell. A versions file that breaks the INI dialect
// throws the parser's error. URLs: http, https and file only.
std::pair<std::optional<bool>, std::optional<std::string>> check_for_update(
    const std::string& url, const std::string& current_branch, const std::string& current_version,
    bool consider_latest_branch = false);

// A mail failure: no connection, refused login, every receiver refused, a
// text the encoding cannot carry, an unknown transfer encoding.
class MailError : public qvExceptions::Error {
  public:
    explicit MailError(std::string msg) : Error(std::move(msg)) {}
    const char* kind() const noexcept override { return "MailError"; }
};

struct MailAuth {
    std::string user;
    std::string password;
};

struct Attachment {
    std::string path;
    std::optional<std::string> type;      // MIME type
    std::optional<std::string> encoding;  // content transfer encoding
};

struct Mail {
    std::optional<std::string> sender;
    std::optional<std::vector<std::string>> receiver;
    std::optional<std::string> message;
    std::optional<std::string> server;
    std::optional<MailAuth> auth;
    int debug = 0;  // > 0 logs the SMTP conversation (credentials left out)
    std::optional<std::string> subject;
};

// Sends a MIME multipart/mixed mail: the text, then one part per attachment.
// The server is "host[:port]" (SMTP, port 25) or "smtps://host[:port]" (TLS
// from the start, port 465). With credentials the conversation is encrypted
// (STARTTLS required, or SMTPS) and the login must happen before anything is
// sent. false, with the reason logged and nothing sent, without a message,
// when a login was asked for and the server offers no STARTTLS or no
// authentication, or an attachment is no regular file or larger than
// mail_attachment_size_limit; false when some receivers were refused.
// MailError for the failures above; attachments that cannot be opened or
// read throw std::system_error; addresses that are no plain addresses
// std::invalid_argument.
bool send_mail(const Mail& mail, const std::string& encoding = "quoted-printable",
               const std::vector<Attachment>& attachments = {});
// Sends the text as a plain mail in the character set `encoding`, without MIME.
bool send_mail_old(const Mail& mail, const std::string& encoding = "latin1");

// Prints the framed report of an error nobody caught and logs it at
// critical level.
void handle_uncaught_exception_console(const std::string& type, const std::string& value,
                                       const std::string& trace);
// Installs a terminate handler that reports the uncaught error through
// handle_uncaught_exception_console, then hands it to the handler installed
// before (by default the runtime's, which reports it on standard error and aborts).
void install_console_exception_handler();

}  // namespace qvTools
