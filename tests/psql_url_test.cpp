// Scripts named by URL, fetched from a small HTTP server on 127.0.0.1 that the
// test runs itself; includes and \copy data resolve to URLs beside the script.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "psql_test_helpers.h"
#include "qvPsql.h"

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
        addr.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(listener_, 8))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> requested() {
        std::lock_guard<std::mutex> guard(lock_);
        return requested_;
    }

  private:
    void serve() {
        while (!stopping_) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buf[4096];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = ::read(client, buf, sizeof buf)) > 0)
                request.append(buf, static_cast<std::size_t>(n));
            // "GET /path HTTP/1.1"
            std::size_t start = request.find(' ') + 1;
            std::string path = request.substr(start, request.find(' ', start) - start);
            {
                std::lock_guard<std::mutex> guard(lock_);
                requested_.push_back(path);
            }
            auto doc = docs_.find(path);
            std::string body = doc == docs_.end() ? "not here\n" : doc->second;
            std::string response = std::string("HTTP/1.0 ") +
                                   (doc == docs_.end() ? "404 Not Found" : "200 OK") +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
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
    std::atomic<bool> stopping_{false};
    std::thread thread_;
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
    EXPECT_THAT(rec.statements(), ElementsAre("select 'main'", "select 'part'", "\nselect 'end'"));
    EXPECT_THAT(rec.events, testing::Contains("data 2,b\n"));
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
    EXPECT_THAT(rec.events, testing::IsEmpty());
    // only the three schemes, in lower case, mean a URL
    LogTail tail;
    EXPECT_EQ(psql.run("HTTP://127.0.0.1/x.sql"), 1);
    EXPECT_THAT(tail.lines(), ElementsAre("ERROR cannot open file [HTTP://127.0.0.1/x.sql]"));
}

}  // namespace
