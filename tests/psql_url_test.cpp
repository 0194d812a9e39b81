// Scripts named by URL, fetched from a small HTTP server on 127.0.0.1 that the
// test runs itself; includes and \copy data resolve to URLs beside the script.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "psql_test_helpers.h"
#include "qvFetch.h"
#include "qvPsql.h"
#include "qvScoped.h"

using psqltest::LogTail;
using psqltest::Recorder;
using testing::ElementsAre;

namespace {

// Serves fixed documents by path over HTTP/1.0, one request per connection;
// unknown paths get 404. Records the paths asked for.
class HttpServer {
  public:
    explicit HttpServer(std::map<std::string, std::string> docs) : docs_(std::move(docs)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free loopback port, so parallel runs do not collide;
        // getsockname below reads back the one chosen and port_ keeps it in host byte order.
        addr.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(listener_, 8))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once docs_, listener_ and port_ are set, because serve() reads
        // them without taking the lock.
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ is set before shutdown: shutdown makes the blocked accept fail, and the loop then
    // sees the flag and ends. The join comes before close so the serving thread never uses a
    // closed descriptor.
    ~HttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy taken under the lock, since serve() appends to requested_ from its own
    // thread.
    std::vector<std::string> requested() {
        std::lock_guard<std::mutex> guard(lock_);
        return requested_;
    }

  private:
    void serve() {
        // One connection is served at a time; a failed accept is simply retried until stopping_ is
        // set.
        while (!stopping_) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buf[4096];
            ssize_t n;
            // Reads only until the blank line that ends the headers, or until the peer closes; a
            // request body is never read.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = ::read(client, buf, sizeof buf)) > 0)
                request.append(buf, static_cast<std::size_t>(n));
            // "GET /path HTTP/1.1"
            std::size_t start = request.find(' ') + 1;
            // The path is the text between the first and second spaces, e.g. "GET /schema/part.sql
            // HTTP/1.1" gives "/schema/part.sql".
            std::string path = request.substr(start, request.find(' ', start) - start);
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Every path is recorded, unknown ones included, so a test can see a fetch of a
                // missing document such as gone.sql.
                requested_.push_back(path);
            }
            auto doc = docs_.find(path);
            std::string body = doc == docs_.end() ? "not here\n" : doc->second;
            std::string response = std::string("HTTP/1.0 ") +
                                   (doc == docs_.end() ? "404 Not Found" : "200 OK") +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
            // write may send only part of the response, so this loops on the remainder and gives
            // up on the first error.
            for (std::size_t sent = 0; sent < response.size();) {
                ssize_t w = ::write(client, response.data() + sent, response.size() - sent);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
            ::close(client);
        }
    }

    std::map<std::string, std::string> docs_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards requested_ only; docs_ is never changed after construction.
    std::mutex lock_;
    std::vector<std::string> requested_;
};

TEST(PsqlUrl, FetchesTheScriptAndResolvesIncludesAndDataBesideIt) {
    HttpServer server({
        {"/schema/main.sql",
         "select 'main';\n\\i part.sql\n\\i gone.sql\n\\copy t from 'rows.txt' csv\n"
         "select 'end';\n"},
        {"/schema/part.sql", "select 'part';\n"},
        {"/schema/rows.txt", "1,a\n2,b\n"},
    });
    Recorder rec;
    LogTail tail;
    qvPsql::Psql psql(rec);
    EXPECT_EQ(psql.run(server.url("/schema/main.sql")), 0);
    // The \copy line runs as a copy, not an execute, so it is absent here. The last statement
    // keeps the newline that follows the \copy line.
    EXPECT_THAT(rec.statements(), ElementsAre("select 'main'", "select 'part'", "\nselect 'end'"));
    EXPECT_THAT(rec.events, testing::Contains("data 2,b\n"));
    // The include names and the data file name are resolved against the script's own directory,
    // /schema/, and fetched in the order the script reaches them.
    EXPECT_THAT(server.requested(), ElementsAre("/schema/main.sql", "/schema/part.sql",
                                                "/schema/gone.sql", "/schema/rows.txt"));
    // a missing include is the nested run's failure: logged, and the script goes on
    EXPECT_TRUE(tail.contains("ERROR", "cannot access " + server.url("/schema/gone.sql")));
}

TEST(PsqlUrl, AnUnreachableOrMissingScriptFailsWithOne) {
    HttpServer server({});
    Recorder rec;
    qvPsql::Psql psql(rec);
    // an error page is not a script; nor is a port nobody listens on
    for (const std::string& url :
         {server.url("/nothing.sql"), std::string("http://127.0.0.1:1/x.sql")}) {
        SCOPED_TRACE(url);
        LogTail tail;
        EXPECT_EQ(psql.run(url), 1);
        EXPECT_EQ(tail.records().back().message, "cannot access " + url);
    }
    // Neither failure reaches the executor: no cursor, statement or commit is recorded.
    EXPECT_THAT(rec.events, testing::IsEmpty());
    // only the three schemes, in lower case, mean a URL
    LogTail tail;
    // An upper-case scheme is not taken as a URL, so the text is opened as a local file name and
    // fails there.
    EXPECT_EQ(psql.run("HTTP://127.0.0.1/x.sql"), 1);
    EXPECT_THAT(tail.lines(), ElementsAre("ERROR cannot open file [HTTP://127.0.0.1/x.sql]"));
}

// libcurl is loaded at the first fetch: where it cannot be, the fetch fails
// and says why, and a run without URLs never notices.
TEST(PsqlUrl, AFetchWithoutLibcurlFailsSayingSo) {
    HttpServer server(std::map<std::string, std::string>{{"/a.sql", "create table a (x int);\n"}});
    Recorder rec;
    qvPsql::Psql psql(rec);
    {
        // The library name is overridden only for this block; after it the old name is back, which
        // is why the fetch at the end succeeds.
        qvScoped::Override<std::string> missing(qvFetch::curl_library(),
                                                "libqv-test-no-such-curl.so.4");
        LogTail tail;
        EXPECT_EQ(psql.run(server.url("/a.sql")), 1);
        // StartsWith because the tail of the loader's error text is not checked.
        EXPECT_THAT(tail.lines(),
                    testing::Contains(testing::StartsWith(
                        "ERROR fetching [" + server.url("/a.sql") +
                        "] failed: cannot load libcurl [libqv-test-no-such-curl.so.4], which "
                        "transfers need: libqv-test-no-such-curl.so.4: cannot open shared "
                        "object file")));
        EXPECT_THAT(rec.statements(), testing::IsEmpty());
    }
    // with it the same fetch works
    EXPECT_EQ(psql.run(server.url("/a.sql")), 0);
    EXPECT_THAT(rec.statements(), ElementsAre("create table a (x int)"));
}

// The Python server of tests/support/http_test_server.py, run for one test.
class ScriptServer {
  public:
    // Runs python3 on the test server script with its stdout on a pipe; cert and key, when given,
    // are passed as --cert and --key. The first line the script prints is taken as its port.
    ScriptServer(const std::string& root, const std::string& cert = "",
                 const std::string& key = "") {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {
            "python3", QV_SOURCE_DIR "/tests/support/http_test_server.py", "--root", root};
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end and both ends are closed before exec;
        // exit status 127 marks an exec that failed.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Reads byte by byte up to the first newline, so nothing after the port line is consumed.
        // If the child dies first, read returns 0, the line is empty and the port stays 0.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = line.empty() ? 0 : std::stoi(line);
        if (port_ == 0) throw std::runtime_error("the test server did not start");
    }
    // SIGTERM ends the server and waitpid reaps it, so no child outlives the test.
    ~ScriptServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Every test leaves the process-wide limits as it found them.
class PsqlUrlLimits : public testing::Test {
  protected:
    // the log lines of a failed fetch: why, then the runner's own line
    static void expect_refused(qvPsql::Psql& psql, const std::string& url, const std::string& why) {
        SCOPED_TRACE(url);
        LogTail tail;
        EXPECT_EQ(psql.run(url), 1);
        // Exactly two records are expected: the fetch's reason, then the runner's "cannot access"
        // line.
        EXPECT_THAT(
            tail.lines(),
            testing::ElementsAre(testing::StartsWith("ERROR fetching [" + url + "] failed: " + why),
                                 "ERROR cannot access " + url));
    }

    // the limits the tests change; the override puts the old ones back
    qvPsql::UrlLimits& limits_ = qvPsql::settings().url_limits;

  private:
    // restore_ is declared after limits_, so the reference is bound before the override copies the
    // current limits; they are put back when the fixture is destroyed after each test.
    qvScoped::Override<qvPsql::UrlLimits> restore_{limits_, limits_};
};

TEST_F(PsqlUrlLimits, HttpsSourcesAreVerifiedAndStayOnHttps) {
    psqltest::ScriptDir dir;
    dir.write("tls.sql", "select 'over tls';\n");
    const std::string cert = dir.path("cert.pem"), key = dir.path("key.pem");
    ASSERT_EQ(qvtest::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                  "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                  key + " -out " + cert + " 2>/dev/null"),
              0);
    ScriptServer server(dir.path(), cert, key);
    Recorder rec;
    qvPsql::Psql psql(rec);

    // a certificate nobody vouches for is refused
    expect_refused(psql, server.url("https", "/tls.sql"),
                   "the server's certificate cannot be verified");
    EXPECT_THAT(rec.events, testing::IsEmpty());

    // The self-signed certificate serves as its own CA, so trusting it lets the same URL verify.
    limits_.ca_file = cert;
    EXPECT_EQ(psql.run(server.url("https", "/tls.sql")), 0);
    EXPECT_THAT(rec.statements(), ElementsAre("select 'over tls'"));
    // no redirect from https to a scheme without TLS
    expect_refused(psql, server.url("https", "/to/http://127.0.0.1:1/x.sql"),
                   "scheme not allowed here");
}

TEST_F(PsqlUrlLimits, EachLimitEndsTheFetchWithItsReason) {
    psqltest::ScriptDir dir;
    ScriptServer server(dir.path());
    // Each limit is set low enough that one endpoint below trips it and nothing else.
    limits_.max_redirects = 3;
    limits_.low_speed_bytes = 1000;
    limits_.low_speed_seconds = 2;
    // 1 << 20 is 1048576, the number both size messages quote.
    limits_.max_bytes = 1 << 20;
    limits_.total_timeout_seconds = 4;
    Recorder rec;
    qvPsql::Psql psql(rec);
    expect_refused(psql, server.url("http", "/redirect/0"), "more than 3 redirects");
    // fast enough for the low-speed limit, and never done
    expect_refused(psql, server.url("http", "/drip"), "not done within 4 seconds");
    expect_refused(psql, server.url("http", "/stall"),
                   "slower than 1000 bytes per second for 2 seconds");
    expect_refused(psql, server.url("http", "/endless"), "larger than the limit of 1048576 bytes");
    expect_refused(psql, server.url("http", "/huge"), "larger than the limit of 1048576 bytes");
    // No fetch got far enough for the runner to ask the executor for anything.
    EXPECT_THAT(rec.events, testing::IsEmpty());
}

// A listener whose queue is full takes no more connections: the connect
// itself hangs until its time limit.
TEST_F(PsqlUrlLimits, AConnectionThatIsNeverMadeEndsAtItsTimeLimit) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // addr has port 0 here, so bind picks a free port; getsockname then reads it back into addr.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Backlog 0 keeps the accept queue as short as the kernel allows; nothing ever calls accept.
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so each connect returns at once instead of waiting to be accepted.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // Gives the filler handshakes time to complete and fill the queue before the fetch connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    limits_.connect_timeout_seconds = 2;
    Recorder rec;
    qvPsql::Psql psql(rec);
    expect_refused(psql, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.sql",
                   "no connection within 2 seconds");
    // The fillers and listener are closed only after the check, so the queue stays full for the
    // whole fetch.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

}  // namespace
