// Mail through a real SMTP server (aiosmtpd) that the test starts on
// 127.0.0.1; the server parses every message with Python's email package
// and the test checks what arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "child_server.h"
#include "log_capture.h"
#include "qvScoped.h"
#include "qvTools.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One message as the server parsed it.
struct Received {
    std::string from;
    std::vector<std::string> to;
    // Every header in arrival order; a name that occurs twice gives two entries.
    std::vector<std::pair<std::string, std::string>> headers;  // name, decoded value
    // In the tests the body is parts[0], and the attachments follow in the order they were given.
    struct Part {
        std::string type, transfer_encoding, name, payload;
    };
    std::vector<Part> parts;

    // Matches names case-insensitively and returns every value in order, or an empty vector when
    // the header is absent, so tests can check both presence and count.
    std::vector<std::string> header(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
        return values;
    }
};

// Decodes pairs of hex digits, so "4142" gives "AB". A trailing odd digit is dropped, and empty
// input gives an empty string.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Reads the fixture's record file: one tab-separated line per item, every field hex-encoded, the
// first field naming the kind. Lines of other kinds are ignored. at() throws std::out_of_range
// when a known kind has too few fields. For a header, the value is the fourth field.
Received parse_received(const fs::path& file) {
    Received r;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(unhex(field));
        if (f.empty()) continue;
        if (f[0] == "envelope-from") r.from = f.at(1);
        if (f[0] == "envelope-to") r.to.push_back(f.at(1));
        if (f[0] == "header") r.headers.emplace_back(f.at(1), f.at(3));
        if (f[0] == "part") r.parts.push_back({f.at(1), f.at(2), f.at(3), f.at(4)});
    }
    return r;
}

// SMTP delivers text with CRLF line ends; removing every CR lets text payloads be compared with
// strings that use only "\n".
std::string without_cr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// Binds a loopback socket to port 0 so the kernel picks a free port, then closes it. This leaves a
// port that nobody listens on, for the unreachable-server case.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "pw-Geheim-42";

// Fixture shared by the whole suite: one temporary directory and four SMTP servers live from
// SetUpTestSuite to TearDownTestSuite. Inbox counts therefore grow across tests, and each test
// compares against a count taken before it acts.
class Mail : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qvtest::ensure_log();
        dir_ = new qvtest::TempDir("qv-mail");
        // One inbox per server, passed to it as its first argument, so each server's deliveries
        // can be counted apart.
        for (const char* inbox : {"inbox", "starttls", "smtps", "no-auth"})
            fs::create_directories(dir_->path(inbox));
        // a certificate for 127.0.0.1 that the client is told to trust
        const std::string cert = dir_->path("cert.pem"), key = dir_->path("key.pem");
        const std::string make_cert =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(make_cert.c_str()), 0);
        // Makes the client trust that certificate until TearDownTestSuite deletes the override.
        ca_file_ = new qvScoped::Override<std::string>(qvTools::settings().mail_ca_file, cert);
        const std::string login = std::string(kUser) + ":" + kPassword;
        // Each server gets its inbox and the accepted "user:password" login. The extra flags
        // select STARTTLS, TLS from the start, or no authentication.
        server_ = new qvtest::ChildServer("smtp_fixture.py", {dir_->path("inbox"), login});
        starttls_ = new qvtest::ChildServer(
            "smtp_fixture.py", {dir_->path("starttls"), login, "--starttls", cert, key});
        smtps_ = new qvtest::ChildServer("smtp_fixture.py",
                                         {dir_->path("smtps"), login, "--smtps", cert, key});
        no_auth_ = new qvtest::ChildServer(
            "smtp_fixture.py",
            {dir_->path("no-auth"), login, "--starttls", cert, key, "--no-auth"});
    }
    static void TearDownTestSuite() {
        // The CA-file override goes first, restoring the previous setting, then the servers and
        // the directory.
        delete ca_file_;
        delete server_;
        delete starttls_;
        delete smtps_;
        delete no_auth_;
        delete dir_;
    }
    // Counts the entries of one inbox directory; count() does the same for the main inbox.
    static size_t count_in(const std::string& inbox) {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_->path(inbox)), fs::directory_iterator()));
    }
    // how the logins arrived at a server: "tls" or "clear", one line each
    static std::string logins_at(const std::string& inbox) {
        // A missing file reads as empty, which the tests take to mean that no login happened.
        std::ifstream in(dir_->path(inbox + ".auth"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string server() { return "127.0.0.1:" + std::to_string(server_->port()); }
    static size_t count() {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_->path("inbox")), fs::directory_iterator()));
    }
    // the last message the server accepted
    static Received last() {
        // Messages are expected to be numbered from 1 in the order they were accepted, so after
        // three deliveries the newest is inbox/3.msg.
        return parse_received(dir_->path("inbox/" + std::to_string(count()) + ".msg"));
    }
    // A minimal mail to the plain server, from one sender to one receiver; each test changes only
    // the fields it exercises.
    static qvTools::Mail mail(std::string message) {
        qvTools::Mail m;
        m.sender = "from@test.local";
        m.receiver = std::vector<std::string>{"a@test.local"};
        m.server = server();
        m.message = std::move(message);
        return m;
    }

    static qvtest::TempDir* dir_;
    static qvScoped::Override<std::string>* ca_file_;  // the test certificate is trusted
    static qvtest::ChildServer* server_;               // plain SMTP, offers AUTH without TLS
    static qvtest::ChildServer* starttls_;             // offers STARTTLS, AUTH only after it
    static qvtest::ChildServer* smtps_;                // TLS from the start
    static qvtest::ChildServer* no_auth_;              // STARTTLS, but no AUTH at all
};
qvtest::TempDir* Mail::dir_ = nullptr;
qvScoped::Override<std::string>* Mail::ca_file_ = nullptr;
qvtest::ChildServer* Mail::server_ = nullptr;
qvtest::ChildServer* Mail::starttls_ = nullptr;
qvtest::ChildServer* Mail::smtps_ = nullptr;
qvtest::ChildServer* Mail::no_auth_ = nullptr;

}  // namespace

TEST_F(Mail, MultipartMessageWithAttachmentsArrivesIntact) {
    std::string binary;
    // All 256 byte values, to show that base64 attachments arrive unchanged.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    const std::string report = dir_->write("report.txt", "line one\nZeile zwei: Größe\n");
    const std::string unknown = dir_->write("data.qvunknownext", binary);
    const std::string explicit_type = dir_->write("picture.bin", binary);
    const std::string only_type = dir_->write("notes.txt", "only a type given\n");
    const std::string umlauts = dir_->write("bericht-Ã¤Ã¶ 1.txt", "Umlaute im Namen\n");

    // The leading line end and whitespace are expected to vanish and a final line end to be added,
    // as the body check below shows.
    qvTools::Mail m = mail("\n \t Hello,\nÄrger = 100%\n");
    m.receiver = std::vector<std::string>{"a@test.local", "b@test.local"};
    // 60 characters with a line end. It is expected to arrive with the line end turned into '/'
    // and cut to 50 characters: 10 digits, '/', 26 letters, 10 digits and "ABC".
    const std::string subject = "0123456789\nabcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLM";
    ASSERT_EQ(subject.size(), 60u);
    m.subject = subject;
    // Only the third attachment names both a type and an encoding; the fourth gives a type without
    // an encoding.
    ASSERT_TRUE(qvTools::send_mail(m, "quoted-printable",
                                   {{report, std::nullopt, std::nullopt},
                                    {unknown, std::nullopt, std::nullopt},
                                    {explicit_type, "image/png", "base64"},
                                    {only_type, "application/pdf", std::nullopt},
                                    {umlauts, std::nullopt, std::nullopt}}));

    Received r = last();
    EXPECT_EQ(r.from, "from@test.local");
    EXPECT_EQ(r.to, (std::vector<std::string>{"a@test.local", "b@test.local"}));
    EXPECT_EQ(r.header("To"), std::vector<std::string>{"a@test.local, b@test.local"});
    EXPECT_EQ(r.header("From"), std::vector<std::string>{"from@test.local"});
    EXPECT_EQ(r.header("Subject"),
              std::vector<std::string>{"0123456789/abcdefghijklmnopqrstuvwxyz0123456789ABC"});
    EXPECT_EQ(r.header("MIME-Version"), std::vector<std::string>{"1.0"});
    ASSERT_EQ(r.header("Content-Type").size(), 1u);
    EXPECT_EQ(r.header("Content-Type")[0].rfind("multipart/mixed;", 0), 0u);

    // The body plus five attachments.
    ASSERT_EQ(r.parts.size(), 6u);
    EXPECT_EQ(r.parts[0].type, "text/plain");
    EXPECT_EQ(r.parts[0].transfer_encoding, "quoted-printable");
    EXPECT_EQ(without_cr(r.parts[0].payload), "Hello,\nÄrger = 100%\n");

    // Columns are type, transfer encoding, file name and content. The unknown extension falls back
    // to application/octet-stream in base64. notes.txt is expected as text/plain, although a type
    // was given for it without an encoding.
    const std::vector<std::array<std::string, 4>> attachments = {
        {"text/plain", "quoted-printable", "report.txt", "line one\nZeile zwei: Größe\n"},
        {"application/octet-stream", "base64", "data.qvunknownext", binary},
        {"image/png", "base64", "picture.bin", binary},
        {"text/plain", "quoted-printable", "notes.txt", "only a type given\n"},
        // a non-ASCII name travels as an RFC 2231 parameter and arrives whole
        {"text/plain", "quoted-printable", "bericht-Ã¤Ã¶ 1.txt", "Umlaute im Namen\n"},
    };
    for (size_t i = 0; i < attachments.size(); ++i) {
        SCOPED_TRACE(attachments[i][2]);
        const Received::Part& p = r.parts[i + 1];
        EXPECT_EQ(p.type, attachments[i][0]);
        EXPECT_EQ(p.transfer_encoding, attachments[i][1]);
        EXPECT_EQ(p.name, attachments[i][2]);
        // Base64 payloads are compared byte for byte; quoted-printable ones after dropping their
        // CRs.
        EXPECT_EQ(attachments[i][1] == "base64" ? p.payload : without_cr(p.payload),
                  attachments[i][3]);
    }
}

TEST_F(Mail, LineBreaksNeverStartAHeader) {
    qvTools::Mail m = mail("body");
    // Each CR and each LF is expected to become '/' on its own, so "\r\n" gives "//", and no Bcc
    // or X-Injected header appears.
    m.subject = "Hi\r\nBcc: evil@test.local\nX-Injected: yes";
    // A file name containing CRLF; its line break is expected as "__" in the attachment name.
    const std::string odd_name = dir_->write("a\r\nX-Injected: 1; b.txt", "x");
    ASSERT_TRUE(
        qvTools::send_mail(m, "quoted-printable", {{odd_name, std::nullopt, std::nullopt}}));
    Received r = last();
    EXPECT_EQ(r.header("Subject"),
              std::vector<std::string>{"Hi//Bcc: evil@test.local/X-Injected: yes"});
    EXPECT_TRUE(r.header("Bcc").empty());
    EXPECT_TRUE(r.header("X-Injected").empty());
    // The Bcc address hidden in the subject never became a recipient.
    EXPECT_EQ(r.to, std::vector<std::string>{"a@test.local"});
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[1].name, "a__X-Injected: 1; b.txt");

    // a non-ASCII subject is sent as encoded words and arrives as it was
    m.subject = "Grüße aus Köln – ✓";
    ASSERT_TRUE(qvTools::send_mail(m));
    EXPECT_EQ(last().header("Subject"), std::vector<std::string>{"Grüße aus Köln – ✓"});

    // addresses with line breaks, ESMTP parameters or a second address are
    // refused before anything is sent
    const size_t before = count();
    // Each bad address is tried once as the sender with send_mail and once as the receiver with
    // send_mail_old, so both functions must check addresses. The empty string is refused too.
    for (auto bad : {"x@test.local\r\nBcc: evil@test.local", "y@test.local\n",
                     "x@test.local> NOTIFY=SUCCESS ORCPT=rfc822;spy@evil.test", "x@test.local>",
                     "a@test.local, spy@evil.test", "no address", ""}) {
        qvTools::Mail with_bad_sender = mail("body");
        with_bad_sender.sender = bad;
        EXPECT_THROW(qvTools::send_mail(with_bad_sender), std::invalid_argument);
        qvTools::Mail with_bad_receiver = mail("body");
        with_bad_receiver.receiver = std::vector<std::string>{bad};
        EXPECT_THROW(qvTools::send_mail_old(with_bad_receiver), std::invalid_argument);
    }
    qvTools::Mail bad_server = mail("body");
    bad_server.server = "127.0.0.1/evil";
    // A server given with a path is refused as well. The unchanged count shows that none of these
    // reached the server.
    EXPECT_THROW(qvTools::send_mail(bad_server), std::invalid_argument);
    EXPECT_EQ(count(), before);
}

TEST_F(Mail, RefusedReceiversAndFailures) {
    qvTools::Mail m = mail("hello");
    m.receiver = std::vector<std::string>{"a@test.local", "refused@test.local"};
    qvtest::LogCapture capture;
    EXPECT_FALSE(qvTools::send_mail(m));
    EXPECT_TRUE(capture.contains("refused recipients: refused@test.local"));
    EXPECT_EQ(last().to, std::vector<std::string>{"a@test.local"});

    const size_t before = count();
    m.receiver = std::vector<std::string>{"refused@test.local"};
    // When no receiver is accepted, send_mail throws instead of returning false.
    EXPECT_THROW(qvTools::send_mail(m), qvTools::MailError);  // nobody accepted

    qvTools::Mail unreachable = mail("hello");
    // A port that was free a moment ago, so the connection fails.
    unreachable.server = "127.0.0.1:" + std::to_string(closed_port());
    EXPECT_THROW(qvTools::send_mail(unreachable), qvTools::MailError);
    EXPECT_THROW(qvTools::send_mail_old(unreachable), qvTools::MailError);

    // An unknown transfer encoding, a missing attachment file (std::system_error) and non-ASCII
    // text sent as 7bit all throw.
    EXPECT_THROW(qvTools::send_mail(mail("hello"), "rot13"), qvTools::MailError);
    EXPECT_THROW(qvTools::send_mail(mail("hello"), "quoted-printable",
                                    {{dir_->path("missing.txt"), std::nullopt, std::nullopt}}),
                 std::system_error);
    EXPECT_THROW(qvTools::send_mail(mail("Ärger"), "7bit"), qvTools::MailError);

    qvTools::Mail empty = mail("");
    empty.message = std::nullopt;
    // With no message at all, both functions return false without sending.
    EXPECT_FALSE(qvTools::send_mail(empty));
    EXPECT_FALSE(qvTools::send_mail_old(empty));
    // None of the failures above delivered anything.
    EXPECT_EQ(count(), before);
}

TEST_F(Mail, Defaults) {
    {
        // The overrides end with this block, so the defaults are restored before the checks run.
        qvScoped::Override<std::string> to_server(qvTools::default_mail_server, server());
        qvScoped::Override<std::string> sender(qvTools::default_mail_sender,
                                               "default-from@test.local");
        qvScoped::Override<std::string> receiver(qvTools::default_mail_receiver,
                                                 "default-to@test.local");
        qvTools::Mail m;
        m.message = "defaults only";
        EXPECT_TRUE(qvTools::send_mail(m));
    }
    Received r = last();
    EXPECT_EQ(r.from, "default-from@test.local");
    EXPECT_EQ(r.to, std::vector<std::string>{"default-to@test.local"});
    // Without a subject, the default subject is used.
    EXPECT_EQ(r.header("Subject"), std::vector<std::string>{"qvTools: send_mail() test"});
}

// A login travels only encrypted, through STARTTLS or SMTPS; the log shows
// the conversation without the credentials.
TEST_F(Mail, LoginOnlyOverTls) {
    const struct {
        const char* inbox;
        std::string server;
    } servers[] = {{"starttls", "127.0.0.1:" + std::to_string(starttls_->port())},
                   {"smtps", "smtps://127.0.0.1:" + std::to_string(smtps_->port())}};
    for (const auto& s : servers) {
        SCOPED_TRACE(s.server);
        qvtest::LogCapture capture;
        qvTools::Mail with_login = mail("logged in");
        with_login.server = s.server;
        with_login.auth = qvTools::MailAuth{kUser, kPassword};
        // debug = 1 logs the SMTP conversation, which the checks below search for the credentials.
        with_login.debug = 1;
        EXPECT_TRUE(qvTools::send_mail(with_login));
        EXPECT_EQ(count_in(s.inbox), 1u);
        // The file holds one line per login the server saw; "tls" means the login came over an
        // encrypted connection.
        EXPECT_EQ(logins_at(s.inbox), "tls\n");
        EXPECT_TRUE(capture.contains("smtp> MAIL FROM:<from@test.local>"));
        EXPECT_TRUE(capture.contains("<credentials not shown>"));
        const std::string log_text = capture.text();
        EXPECT_EQ(log_text.find(kPassword), std::string::npos);
        // AUTH PLAIN carries "\0user\0password" in base64
        EXPECT_EQ(log_text.find("AG1haWxlcgBwdy1HZWhlaW0tNDI"), std::string::npos);
        EXPECT_EQ(log_text.find("cHctR2VoZWltLTQy"), std::string::npos);  // AUTH LOGIN

        // A rejected login throws, and the inbox stays at one message.
        with_login.auth->password = "wrong";
        EXPECT_THROW(qvTools::send_mail(with_login), qvTools::MailError);
        EXPECT_EQ(count_in(s.inbox), 1u);
    }
}

// A login that was asked for and cannot happen safely is a failure before
// anything is sent: a server without STARTTLS never sees the credentials,
// one without authentication never gets the mail.
TEST_F(Mail, ALoginThatCannotHappenSendsNothing) {
    const struct {
        const char* inbox;
        int port;
        const char* reason;
    } servers[] = {
        {"inbox", server_->port(), "does not offer STARTTLS: the login is not sent in clear"},
        {"no-auth", no_auth_->port(), "offers no authentication"},
    };
    // Each server is tried with a login it cannot take safely: the plain one lacks STARTTLS, and
    // the other offers no AUTH. The logged reason must say which.
    for (const auto& s : servers) {
        SCOPED_TRACE(s.inbox);
        qvtest::LogCapture capture;
        const size_t before = count_in(s.inbox);
        // Both send_mail and send_mail_old must refuse by returning false rather than throwing.
        for (bool old_kind : {false, true}) {
            qvTools::Mail with_login = mail("must not arrive");
            with_login.server = "127.0.0.1:" + std::to_string(s.port);
            with_login.auth = qvTools::MailAuth{kUser, kPassword};
            EXPECT_FALSE(old_kind ? qvTools::send_mail_old(with_login)
                                  : qvTools::send_mail(with_login));
        }
        EXPECT_EQ(count_in(s.inbox), before);
        // No login reached either server.
        EXPECT_EQ(logins_at(s.inbox), "");
        EXPECT_TRUE(capture.contains(s.reason)) << capture.text();
    }
}

// Only regular files within the size limit are attached: a FIFO would hang
// the mail, /dev/zero feed it without end, a directory make an empty part.
TEST_F(Mail, AttachmentsMustBeRegularFilesWithinTheLimit) {
    const std::string fifo = dir_->path("attachment.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir_->write("big.bin", std::string(4096, 'x'));
    // Held by a unique_ptr so that reset() can lift the limit mid-test. A limit of 4095 puts the
    // 4096-byte file one byte over it.
    auto limit = std::make_unique<qvScoped::Override<size_t>>(
        qvTools::settings().mail_attachment_size_limit, 4095);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{fifo, "not a regular file"},
                 {"/dev/zero", "not a regular file"},
                 {dir_->path("inbox"), "not a regular file"},
                 {big, "larger than 4095 bytes"}};
    const size_t before = count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        qvtest::LogCapture capture;
        // Each case returns false and logs the path with its reason.
        EXPECT_FALSE(qvTools::send_mail(mail("with attachment"), "quoted-printable",
                                        {{c.path, std::nullopt, std::nullopt}}));
        EXPECT_TRUE(
            capture.contains("cannot attach [" + c.path + "]: " + c.reason + ", mail not sent"))
            << capture.text();
    }
    // Restores the previous limit, under which the same 4096-byte file is attached.
    limit.reset();
    EXPECT_EQ(count(), before);
    // within the limit it goes
    EXPECT_TRUE(qvTools::send_mail(mail("with attachment"), "quoted-printable",
                                   {{big, std::nullopt, std::nullopt}}));
    EXPECT_EQ(last().parts.at(1).payload, std::string(4096, 'x'));
}

TEST_F(Mail, PlainMailInACharacterSet) {
    // Leading spaces are expected to be stripped and a final line end added.
    qvTools::Mail m = mail("  Grüße\nzweite Zeile");
    m.subject = "Betreff\nmit Umbruch";
    // send_mail_old sends a plain message without MIME headers.
    ASSERT_TRUE(qvTools::send_mail_old(m));
    Received r = last();
    EXPECT_EQ(r.header("Subject"), std::vector<std::string>{"Betreff/mit Umbruch"});
    EXPECT_EQ(r.header("From"), std::vector<std::string>{"from@test.local"});
    EXPECT_EQ(r.header("To"), std::vector<std::string>{"a@test.local"});
    EXPECT_TRUE(r.header("MIME-Version").empty());
    ASSERT_EQ(r.parts.size(), 1u);
    // With no character set given, the body is expected in latin1, which is also why the euro sign
    // below fails.
    EXPECT_EQ(without_cr(r.parts[0].payload),
              "Gr\xfc\xdf"
              "e\nzweite Zeile\n");

    // With "utf-8" the text arrives unchanged.
    ASSERT_TRUE(qvTools::send_mail_old(mail("Grüße"), "utf-8"));
    EXPECT_EQ(without_cr(last().parts[0].payload), "Grüße\n");
    EXPECT_THROW(qvTools::send_mail_old(mail("5 €")), qvTools::MailError);  // not in latin1
}
