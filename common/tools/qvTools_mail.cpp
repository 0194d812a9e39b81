// Outgoing mail through SMTP, with libcurl's MIME writer.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "qvCurl.h"
#include "qvFetch.h"
#include "qvFiles.h"
#include "qvLog2.h"
#include "qvText.h"
#include "qvTools.h"

// older libcurl spells the option with three Ls
#ifndef CURLOPT_MAIL_RCPT_ALLOWFAILS
#define CURLOPT_MAIL_RCPT_ALLOWFAILS CURLOPT_MAIL_RCPT_ALLLOWFAILS
#endif

namespace qvTools {

// Used by `prepare` for each field a `Mail` leaves unset, and they pass the same checks as given
// values.
std::string default_mail_sender = "quenvar@localhost";
std::string default_mail_receiver = "root@localhost";
std::string default_mail_server = "localhost";

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

constexpr const char* kDefaultSubject = "qvTools: send_mail() test";
// Counted in UTF-8 characters, not bytes.
constexpr size_t kSubjectLength = 50;

// Freed through the loaded libcurl's own functions.
struct SlistFree {
    void operator()(curl_slist* l) const { qvFetch::curl().slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { qvFetch::curl().mime_free(m); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& item) {
    // On failure `slist_append` returns null and leaves the old list intact and still owned, so
    // the throw comes before any change.
    curl_slist* grown = qvFetch::curl().slist_append(list.get(), item.c_str());
    if (!grown) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

// ---- header values ---------------------------------------------------------------

// An address goes into the envelope ("RCPT TO:<address>") and a header line:
// only a plain local@domain, so nothing in it can end the address and add
// ESMTP parameters (">", blanks), start a new command or header (line
// breaks), or name a second receiver (",").
const std::string& checked_address(const std::string& address) {
    // For example, "a@b" passes. "a b@c" (blank), "a@b>x" and "a@b@c" fail. The same reference is
    // returned for the caller to copy.
    const size_t at = address.find('@');
    const bool plain =
        at != std::string::npos && at > 0 && at + 1 < address.size() &&
        address.find('@', at + 1) == std::string::npos &&
        std::all_of(address.begin(), address.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7F &&
                   std::string_view("<>()[]\\,;:\"").find(c) == std::string_view::npos;
        });
    if (!plain) throw std::invalid_argument("send_mail(): invalid mail address [" + address + "]");
    return address;
}

std::string base64(std::string_view bytes) {
    // `EVP_EncodeBlock` writes four characters per three bytes plus a NUL, hence the extra byte.
    // For example, 5 bytes give a 9-byte buffer and n = 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The first 50 characters, every CR and LF replaced by "/".
std::string cut_subject(const std::string& subject) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < subject.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(subject[i]);
        // Only lead bytes (not 10xxxxxx) are counted, so the cut falls before the 51st character
        // and never inside one.
        if ((c & 0xC0) != 0x80) {
            if (characters == kSubjectLength) break;
            ++characters;
        }
        out += c == '\r' || c == '\n' ? '/' : subject[i];
    }
    return out;
}

// Plain printable ASCII stays; anything else becomes RFC 2047 encoded words
// (UTF-8, base64), split between characters, so no byte of the value can end
// the header line.
std::string header_text(const std::string& value) {
    // Plain printable ASCII passes unchanged. Anything with control or non-ASCII bytes is encoded
    // in full.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return value;
    std::string out;
    size_t start = 0;
    while (start < value.size()) {
        // Chunks of at most 45 bytes become 60 base64 characters each. Stepping back to a lead
        // byte keeps each UTF-8 character within one encoded word.
        size_t end = std::min(value.size(), start + 45);
        while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
        // A 45-byte run with no lead byte, which is not valid UTF-8, is cut at 45 anyway so the
        // loop still advances.
        if (end == start) end = std::min(value.size(), start + 45);
        if (!out.empty()) out += " ";
        out += "=?utf-8?b?" + base64(std::string_view(value).substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

// A MIME parameter "name=value": a token as it is, other ASCII text quoted,
// non-ASCII text in the extended form of RFC 2231 (name*=utf-8''%C3%A4...).
std::string parameter(const std::string& name, const std::string& value) {
    // The MIME special characters, plus space and tab, force the quoted form.
    static const std::string kSpecials = "()<>@,;:\\\"/[]?= \t";
    std::string clean;
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes and DEL become "_", so no line break reaches the header.
        clean += u < 0x20 || u == 0x7F ? '_' : c;
    }
    // Any byte of 0x80 or above chooses the RFC 2231 form. For example, "ä.txt" gives
    // `name*=utf-8''%C3%A4.txt`.
    if (std::any_of(clean.begin(), clean.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        static const char* const kHex = "0123456789ABCDEF";
        std::string encoded = name + "*=utf-8''";
        for (char c : clean) {
            const auto u = static_cast<unsigned char>(c);
            if (std::isalnum(u) ||
                std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
                encoded += c;
            } else {
                encoded += '%';
                encoded += kHex[u >> 4];
                encoded += kHex[u & 0x0F];
            }
        }
        return encoded;
    }
    // An empty value falls through to the quoted form, giving `name=""`.
    if (!clean.empty() && clean.find_first_of(kSpecials) == std::string::npos)
        return name + "=" + clean;
    std::string quoted = name + "=\"";
    for (char c : clean) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Both sides of the first slash must be non-empty tokens. A second slash, a blank or a ";"
// parameter fails the check, so the type cannot carry extra header text.
bool is_mime_type(const std::string& type) {
    size_t slash = type.find('/');
    auto token = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
        });
    };
    return slash != std::string::npos && token(std::string_view(type).substr(0, slash)) &&
           token(std::string_view(type).substr(slash + 1));
}

// ---- MIME types by file extension ------------------------------------------------

const std::map<std::string, std::string>& mime_types_by_extension() {
    static std::map<std::string, std::string> table;
    static std::once_flag once;
    // Built once, even when several threads ask at the same time. A missing file reads as empty
    // and adds nothing.
    std::call_once(once, [] {
        for (const char* file : {"/etc/mime.types", "/usr/share/etc/mime.types"}) {
            std::istringstream in(qvFiles::read_regular_file(file).value_or(""));
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] == '#') continue;
                std::istringstream words(line);
                std::string type, ext;
                // The first word is the type and every further word is one of its extensions.
                // `emplace` keeps the first mapping seen, so /etc/mime.types wins over the second
                // file.
                words >> type;
                while (words >> ext) table.emplace(ext, type);
            }
        }
    });
    return table;
}

std::optional<std::string> guess_type(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // `extension()` includes the dot, so a size below 2 means there is no extension. The exact
    // spelling is looked up first, then the lower-cased one.
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    const auto& table = mime_types_by_extension();
    auto it = table.find(ext);
    if (it == table.end()) it = table.find(qvText::ascii_lower(ext));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// An attachment's bytes: a regular file within the size limit. A FIFO would
// hang the mail, a device feed it without end, a directory give an empty
// part: those and larger files are refused (absent, reason logged); files
// that cannot be opened or read throw.
std::optional<std::string> read_attachment(const std::string& path) {
    std::optional<std::string> bytes =
        qvFiles::read_regular_file(path, settings().mail_attachment_size_limit);
    if (bytes) return bytes;
    // errno is captured at once, before the logging calls can change it.
    const int error = errno;
    if (error == EFBIG) {
        log().error("cannot attach [%s]: larger than %d bytes, mail not sent", path,
                    settings().mail_attachment_size_limit);
        return std::nullopt;
    }
    if (error == EISDIR || error == EINVAL) {
        log().error("cannot attach [%s]: not a regular file, mail not sent", path);
        return std::nullopt;
    }
    throw std::system_error(error, std::generic_category(),
                            "cannot read attachment [" + path + "]");
}

// ---- the SMTP conversation ------------------------------------------------------------

std::string smtp_url(const std::string& setting) {
    // "host", "host:port", "[v6 address]" or "[v6 address]:port", SMTPS with "smtps://"
    const bool smtps = setting.starts_with("smtps://");
    const std::string server = smtps ? setting.substr(8) : setting;
    std::string host = server, port = smtps ? "465" : "25";
    // For a bracketed address the port's colon is looked for after "]", so the address's own
    // colons are skipped. A "[" with no "]" yields npos and is refused.
    size_t host_end = server.starts_with('[') ? server.find(']') : 0;
    if (host_end != std::string::npos) {
        if (size_t colon = server.find(':', host_end); colon != std::string::npos) {
            host = server.substr(0, colon);
            port = server.substr(colon + 1);
        }
    }
    // An unbracketed "::1" finds a colon at 0 and leaves the host empty, so it is refused here.
    bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == '[' || c == ']' || c == ':';
    });
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (host_end == std::string::npos || !host_ok || !port_ok)
        throw std::invalid_argument("send_mail(): invalid mail server [" + setting + "]");
    return (smtps ? "smtps://" : "smtp://") + host + ":" + port;
}

// What the conversation tells: the receivers the server refused, and the
// lines for the debug log with the credentials left out.
struct Conversation {
    // Nonzero logs every line of the conversation at debug level.
    int debug = 0;
    // The address of the last `RCPT TO` still waiting for its reply.
    std::string pending_receiver;
    std::vector<std::string> refused;
    // True from the AUTH command until its final non-334 reply. Lines in between are not logged.
    bool in_auth = false;
    bool auth_offered = false;  // by the server's last EHLO answer
    bool logged_in = false;     // the server accepted the login (235)
    bool login_wanted = false;
    bool stopped_before_sending = false;
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* talk = static_cast<Conversation*>(user);
    std::string text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (type == CURLINFO_HEADER_OUT) {
        if (text.rfind("EHLO", 0) == 0) talk->auth_offered = false;  // asked again after STARTTLS
        if (text.rfind("AUTH", 0) == 0) talk->in_auth = true;
        // The address is held until the next final reply, which decides whether the server refused
        // it.
        if (text.rfind("RCPT TO:", 0) == 0) {
            std::string address = text.substr(8);
            if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
                address = address.substr(1, address.size() - 2);
            talk->pending_receiver = address;
        }
        if (talk->debug > 0)
            log().debug("smtp> %s", talk->in_auth ? std::string("<credentials not shown>") : text);
    } else if (type == CURLINFO_HEADER_IN) {
        // Matches an EHLO answer line such as "250-AUTH PLAIN" or "250 AUTH=LOGIN".
        if (text.size() >= 8 && text.compare(0, 3, "250") == 0 &&
            (text[3] == '-' || text[3] == ' ') && text.compare(4, 4, "AUTH") == 0 &&
            (text.size() == 8 || text[8] == ' ' || text[8] == '='))
            talk->auth_offered = true;
        // Only a final reply line counts here: a code alone or a code followed by a blank.
        // Continuation lines like "250-..." are skipped.
        if (text.size() >= 3 && (text.size() == 3 || text[3] == ' ')) {
            int code = std::atoi(text.substr(0, 3).c_str());
            if (code == 235 && talk->in_auth) talk->logged_in = true;
            // 334 is a challenge within AUTH. Any other final reply ends the exchange.
            if (code != 334) talk->in_auth = false;
            if (!talk->pending_receiver.empty()) {
                // A reply of 400 or above to `RCPT TO` refuses that receiver, and the rest of the
                // mail goes on.
                if (code >= 400) talk->refused.push_back(talk->pending_receiver);
                talk->pending_receiver.clear();
            }
        }
        if (talk->debug > 0) log().debug("smtp< %s", text);
    }
    // libcurl requires the debug callback to return 0.
    return 0;
}

// Called once the server greeted, TLS was set up and the login done, before
// the first command of the mail itself: a login that was asked for and did
// not happen (the server offers none) stops the mail here.
int before_sending(void* user, char*, char*, int, int) {
    auto* talk = static_cast<Conversation*>(user);
    if (talk->login_wanted && !talk->logged_in) {
        talk->stopped_before_sending = true;
        // The abort makes `easy_perform` fail. `converse` checks `stopped_before_sending` before
        // the return code, so this case gets its own message.
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

struct Upload {
    std::string data;
    size_t offset = 0;
};

size_t feed(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    // Copies what fits in libcurl's buffer. Once everything is sent it returns 0, which ends the
    // upload.
    size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::copy_n(upload->data.data() + upload->offset, n, buffer);
    upload->offset += n;
    return n;
}

struct Prepared {
    std::string sender;
    std::vector<std::string> receivers;
    std::string server;
    std::string subject;  // cut and cleaned
    std::string message;
};

std::optional<Prepared> prepare(const Mail& mail) {
    // A mail with no message is not sent: `send_mail` returns false without connecting.
    if (!mail.message) return std::nullopt;
    Prepared p;
    size_t first = mail.message->find_first_not_of(" \t\r\n\f\v");
    p.message = first == std::string::npos ? "" : mail.message->substr(first);
    // Invalid addresses throw `std::invalid_argument` here, before any connection is made.
    p.sender = checked_address(mail.sender.value_or(default_mail_sender));
    p.receivers = mail.receiver.value_or(std::vector<std::string>{default_mail_receiver});
    if (p.receivers.empty()) throw std::invalid_argument("send_mail(): no receiver");
    for (const std::string& r : p.receivers) checked_address(r);
    p.server = mail.server.value_or(default_mail_server);
    p.subject = cut_subject(mail.subject.value_or(kDefaultSubject));
    return p;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Steps common to both kinds of mail: connect, log in, send, end; true when
// no receiver was refused.
qvFetch::CurlHandle new_client() {
    try {
        // Any failure to get a handle, including libcurl not loading, surfaces as `MailError`.
        return qvFetch::new_handle();
    } catch (const std::exception&) {
        throw MailError("cannot initialise the mail client");
    }
}

bool converse(CURL* c, const Mail& mail, const Prepared& p) {
    // The receiver list must outlive `easy_perform`. It is a local that lives through the whole
    // conversation.
    Slist receivers;
    for (const std::string& r : p.receivers) append(receivers, r);
    const std::string url = smtp_url(p.server);
    Conversation talk;
    talk.debug = mail.debug;
    talk.login_wanted = mail.auth.has_value();
    char error[CURL_ERROR_SIZE] = "";
    qvFetch::curl().easy_setopt(c, CURLOPT_URL, url.c_str());
    qvFetch::curl().easy_setopt(c, CURLOPT_MAIL_FROM, p.sender.c_str());
    qvFetch::curl().easy_setopt(c, CURLOPT_MAIL_RCPT, receivers.get());
    // Lets the mail go on to the receivers that were accepted. The refused ones are collected by
    // `on_debug`.
    qvFetch::curl().easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
    qvFetch::Limits limits;
    // The connect limit is at most 30 s and never longer than the whole conversation.
    limits.connect_timeout_seconds = std::min(settings().mail_timeout_seconds, 30L);
    limits.total_timeout_seconds = settings().mail_timeout_seconds;
    limits.low_speed_bytes = 0;  // a server may think a while; the whole conversation is bounded
    limits.ca_file = settings().mail_ca_file;
    qvFetch::apply_limits(c, limits);
    qvFetch::curl().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    qvFetch::curl().easy_setopt(c, CURLOPT_VERBOSE,
                                1L);  // feeds on_debug, which decides what to log
    qvFetch::curl().easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    qvFetch::curl().easy_setopt(c, CURLOPT_DEBUGDATA, &talk);
    qvFetch::curl().easy_setopt(c, CURLOPT_PREREQFUNCTION, before_sending);
    qvFetch::curl().easy_setopt(c, CURLOPT_PREREQDATA, &talk);
    if (mail.auth) {
        qvFetch::curl().easy_setopt(c, CURLOPT_USERNAME, mail.auth->user.c_str());
        qvFetch::curl().easy_setopt(c, CURLOPT_PASSWORD, mail.auth->password.c_str());
        // credentials never travel in clear: STARTTLS or no login at all
        qvFetch::curl().easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    CURLcode rc = qvFetch::curl().easy_perform(c);
    // Only a login sets `CURLUSESSL_ALL`, so this code means the server offered no TLS to protect
    // it.
    if (rc == CURLE_USE_SSL_FAILED) {
        log().error(
            "the mail server [%s] does not offer STARTTLS: the login is not sent in clear, mail "
            "not sent",
            p.server);
        return false;
    }
    // Checked before `rc`, because the abort in `before_sending` also makes `rc` an error.
    if (talk.stopped_before_sending) {
        log().error("the mail server [%s] %s: the login asked for is not possible, mail not sent",
                    p.server,
                    talk.auth_offered ? "did not take the login" : "offers no authentication");
        return false;
    }
    if (rc != CURLE_OK)
        throw MailError("cannot send mail through [" + p.server +
                        "]: " + qvFetch::failure_text(c, rc, limits, error));
    // The mail went to the accepted receivers. False reports only that at least one was refused.
    if (!talk.refused.empty()) {
        log().warning("refused recipients: %s", joined(talk.refused));
        return false;
    }
    return true;
}

}  // namespace

bool send_mail(const Mail& mail, const std::string& encoding,
               const std::vector<Attachment>& attachments) {
    // The steps run in order: check the fields, make the handle, then build the MIME body before
    // `converse` adds the SMTP options and sends.
    std::optional<Prepared> p = prepare(mail);
    if (!p) return false;

    qvFetch::CurlHandle client = new_client();
    CURL* c = client.get();
    // The MIME tree must outlive `easy_perform`. It is freed when `send_mail` returns.
    std::unique_ptr<curl_mime, MimeFree> mime(qvFetch::curl().mime_init(c));

    curl_mimepart* text = qvFetch::curl().mime_addpart(mime.get());
    qvFetch::curl().mime_data(text, p->message.data(), p->message.size());
    qvFetch::curl().mime_type(text, "text/plain; charset=utf-8");
    // libcurl refuses an encoder name it does not know, and that becomes `MailError`.
    if (qvFetch::curl().mime_encoder(text, encoding.c_str()) != CURLE_OK)
        throw MailError("unknown content transfer encoding [" + encoding + "]");

    for (const Attachment& attachment : attachments) {
        std::string type, transfer;
        // A given type is used only together with a given encoding. Otherwise the type is guessed
        // from the extension: "text/plain" travels quoted-printable, everything else base64.
        if (attachment.type && attachment.encoding) {
            type = *attachment.type;
            transfer = *attachment.encoding;
        } else if (std::optional<std::string> guessed = guess_type(attachment.path)) {
            type = *guessed;
            transfer = type == "text/plain" ? "quoted-printable" : "base64";
        } else {
            type = "application/octet-stream";
            transfer = "base64";
        }
        // The type is checked before the file is read, because it goes into the header as written.
        if (!is_mime_type(type)) throw MailError("invalid attachment type [" + type + "]");
        std::optional<std::string> bytes = read_attachment(attachment.path);
        // One attachment that cannot be used stops the whole mail. The reason was already logged.
        if (!bytes) return false;
        std::string name = std::filesystem::path(attachment.path).filename().string();
        curl_mimepart* part = qvFetch::curl().mime_addpart(mime.get());
        qvFetch::curl().mime_data(part, bytes->data(), bytes->size());
        // `parameter()` quotes or encodes the filename so it cannot end the header line.
        qvFetch::curl().mime_type(part, (type + "; " + parameter("name", name)).c_str());
        if (qvFetch::curl().mime_encoder(part, transfer.c_str()) != CURLE_OK)
            throw MailError("unknown content transfer encoding [" + transfer + "]");
    }

    Slist headers;
    // With a MIME body, libcurl writes these lines as the mail's header for SMTP.
    append(headers, "To: " + joined(p->receivers));
    append(headers, "From: " + p->sender);
    append(headers, "Subject: " + header_text(p->subject));
    append(headers, "MIME-Version: 1.0");
    qvFetch::curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    qvFetch::curl().easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    return converse(c, mail, *p);
}

// Sends one plain text body with no MIME. The header and body are built here with "\n" line ends,
// then encoded into `encoding` and uploaded through `feed`.
bool send_mail_old(const Mail& mail, const std::string& encoding) {
    std::optional<Prepared> p = prepare(mail);
    if (!p) return false;
    // the subject is cut and cleaned already; no line of it can start a header
    std::string text = "From: " + p->sender + "\nTo: " + joined(p->receivers) +
                       "\nSubject: " + p->subject + "\n\n" + p->message + "\n";
    Upload upload;
    try {
        // An unknown encoding or text that cannot convert throws here as `MailError`, before any
        // connection is made.
        upload.data = encode_text(text, encoding);
    } catch (const std::exception& e) {
        throw MailError(std::string("cannot encode the mail: ") + e.what());
    }

    qvFetch::CurlHandle client = new_client();
    CURL* c = client.get();
    qvFetch::curl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // `CURLOPT_CRLF` turns each "\n" of the upload into CRLF, as SMTP requires.
    qvFetch::curl().easy_setopt(c, CURLOPT_CRLF, 1L);
    qvFetch::curl().easy_setopt(c, CURLOPT_READFUNCTION, feed);
    qvFetch::curl().easy_setopt(c, CURLOPT_READDATA, &upload);
    return converse(c, mail, *p);
}

}  // namespace qvTools
