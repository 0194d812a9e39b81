/*
 * Runs one private PostgreSQL server for the whole test process and provides the helpers tests use
 * to talk to it. cluster() creates it lazily under a mutex through ClusterOwner. ClusterOwner
 * finds the server programs, initialises a data directory with a random superuser password, and
 * starts the server on a free loopback port with its own socket directory; its destructor stops
 * and deletes it only in the process that started it. Cluster's methods build connection strings
 * and run SQL through psql over the socket. Standby copies the running primary with pg_basebackup
 * and starts the copy as a standby.
 */
#include "pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvtest {

namespace fs = std::filesystem;

namespace {

// Wraps the string in single quotes for sh, and each embedded quote becomes '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Picks the highest major-version directory that has an initdb. The sort is numeric, so 9 comes
// before 16 instead of after it as text ordering would put it. A directory whose name is not a
// number makes stoi throw.
std::string debian_bin_dir() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(entry.path() / "bin" / "initdb")) candidates.push_back(entry.path() / "bin");
    if (candidates.empty())
        throw std::runtime_error("no PostgreSQL server programs under /usr/lib/postgresql");
    std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoi(a.parent_path().filename().string()) <
               std::stoi(b.parent_path().filename().string());
    });
    return candidates.back().string();
}

std::string server_bin_dir() {
    // The variable overrides only the server programs; psql and the other client programs still
    // come from the newest installed version.
    if (const char* env = std::getenv("QV_TEST_PG_BINDIR"); env && *env) return env;
    return debian_bin_dir();
}

// "postgres (PostgreSQL) 13.23" -> 13
int server_major_of(const std::string& bin_dir) {
    std::string out;
    if (run_command(shell_quote(bin_dir + "/postgres") + " --version", &out) != 0)
        throw std::runtime_error("cannot run " + bin_dir + "/postgres: " + out);
    // Requires a digit after ') ', so a version line with any other layout throws instead of
    // yielding 0.
    const auto at = out.find(") ");
    if (at == std::string::npos || at + 2 >= out.size() ||
        !std::isdigit(static_cast<unsigned char>(out[at + 2])))
        throw std::runtime_error("unexpected server version: " + out);
    return std::stoi(out.substr(at + 2));
}

// Binding to port 0 makes the kernel pick an unused loopback port, which is then released. Another
// process can take it before the server binds, which is why start() retries up to five times.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A function-local static, so it exists before its first use whatever the order of static
// initialisation; set_cluster_settings fills it before the first cluster() call.
std::vector<std::string>& extra_settings() {
    static std::vector<std::string> settings;
    return settings;
}
bool cluster_started = false;  // guarded by cluster_lock()
std::mutex& cluster_lock() {
    static std::mutex lock;
    return lock;
}

// Builds 20 characters, each from one /dev/urandom byte taken modulo the alphabet's length (the
// array size minus its terminating zero).
std::string random_password() {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string pw;
    for (int i = 0; i < 20; ++i) {
        unsigned char c = 0;
        urandom.read(reinterpret_cast<char*>(&c), 1);
        pw += alphabet[c % (sizeof alphabet - 1)];
    }
    return pw;
}

// The command as the server's account (when running as root).
std::string as_account(const std::string& account, const std::string& command) {
    // Only root switches accounts through runuser; as any other user the server runs under that
    // user's own account and the command stays unchanged.
    if (::geteuid() != 0) return command;
    return "runuser -u " + account + " -- sh -c " + shell_quote(command);
}

// A cluster's private directory (from a mkdtemp template), with its data
// directory's name, its socket directory and its log file.
void make_directories(Cluster& c, std::string tmpl) {
    // mkdtemp writes into the string's buffer, which is why tmpl is taken by value. The socket
    // directory doubles as host because libpq treats a host that begins with '/' as a Unix socket
    // directory.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    c.base_dir = tmpl;
    c.data_dir = c.base_dir + "/data";
    c.host = c.base_dir + "/socket";
    c.log_file = c.base_dir + "/server.log";
    fs::create_directories(c.host);
    ::chmod(c.base_dir.c_str(), 0755);
    ::chmod(c.host.c_str(), 0755);
}

// Owns the process-wide server: constructing it starts the server, and destroying it stops it with
// an immediate shutdown and removes all its files.
class ClusterOwner {
  public:
    ClusterOwner() { start(); }
    ~ClusterOwner() {
        if (::getpid() != owner_pid_) return;  // a forked child must not stop it
        std::string out;
        run_command(as_service(shell_quote(c_.bin_dir + "/pg_ctl") + " -D " +
                               shell_quote(c_.data_dir) + " -m immediate -w stop"),
                    &out);
        std::error_code ec;
        fs::remove_all(c_.base_dir, ec);
    }
    const Cluster& get() const { return c_; }

  private:
    std::string as_service(const std::string& command) const {
        return as_account(c_.service_account, command);
    }

    // Under root the server runs as the postgres account, which must exist and is given the
    // directories; otherwise it runs as the current user. The password file is readable only by
    // that account and is deleted right after initdb.
    void start() {
        owner_pid_ = ::getpid();
        c_.bin_dir = server_bin_dir();
        c_.client_bin_dir = debian_bin_dir();
        c_.server_major = server_major_of(c_.bin_dir);
        make_directories(c_, "/tmp/qvtest-pg-XXXXXX");

        uid_t uid = ::geteuid();
        if (uid == 0) {
            c_.service_account = "postgres";
            passwd* pw = ::getpwnam("postgres");
            if (!pw) throw std::runtime_error("no postgres account to run the test server");
            ::chown(c_.base_dir.c_str(), pw->pw_uid, pw->pw_gid);
            ::chown(c_.host.c_str(), pw->pw_uid, pw->pw_gid);
        } else {
            passwd* pw = ::getpwuid(uid);
            c_.service_account = pw ? pw->pw_name : "";
        }

        c_.superuser_password = random_password();
        const std::string pwfile = c_.base_dir + "/pwfile";
        { std::ofstream(pwfile) << c_.superuser_password << "\n"; }
        if (uid == 0) {
            passwd* pw = ::getpwnam("postgres");
            ::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid);
        }
        ::chmod(pwfile.c_str(), 0600);

        std::string out;
        // Socket connections use trust, so psql and the bootstrap program need no password there.
        // TCP connections need scram-sha-256 with the generated password, which tcp_conninfo
        // passes on.
        std::string initdb = shell_quote(c_.bin_dir + "/initdb") + " -D " +
                             shell_quote(c_.data_dir) +
                             " -U postgres --pwfile=" + shell_quote(pwfile) +
                             " -E UTF8 --locale=C --auth-local=trust --auth-host=scram-sha-256";
        if (run_command(as_service(initdb), &out) != 0)
            throw std::runtime_error("initdb failed: " + out);
        fs::remove(pwfile);
        // in the configuration file, not on the command line, so that a test
        // can switch them on with ALTER SYSTEM
        {
            std::ofstream conf(c_.data_dir + "/postgresql.conf", std::ios::app);
            // Turning durability off speeds up the tests; losing data on a crash does not matter
            // for a throw-away cluster.
            conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
        }

        // Each attempt takes a new free port. pg_ctl -w -t 60 waits up to 60 s per attempt for the
        // server to accept connections, and the last attempt's output goes into the exception.
        for (int attempt = 0; attempt < 5; ++attempt) {
            c_.port = free_port();
            std::string opts = "-k " + c_.host + " -p " + std::to_string(c_.port) +
                               " -c listen_addresses=127.0.0.1 -c max_connections=200";
            // Settings from set_cluster_settings become -c options, which override
            // postgresql.conf.
            for (const auto& setting : extra_settings()) opts += " -c " + setting;
            std::string pg_ctl = shell_quote(c_.bin_dir + "/pg_ctl") + " -D " +
                                 shell_quote(c_.data_dir) + " -l " + shell_quote(c_.log_file) +
                                 " -o " + shell_quote(opts) + " -w -t 60 start";
            if (run_command(as_service(pg_ctl), &out) == 0) return;
        }
        throw std::runtime_error("cannot start the test server: " + out);
    }

    Cluster c_;
    pid_t owner_pid_ = 0;
};

std::atomic<int> name_counter{0};

}  // namespace

// Runs the command through sh with standard error merged into standard output, and returns the
// exit code, or -1 when popen fails or the command died from a signal. The unique_ptr closes the
// stream if reading throws; release() before the explicit pclose prevents a second close.
int run_command(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(full.c_str(), "r"), ::pclose);
    if (!pipe) return -1;
    std::array<char, 4096> buf{};
    std::string out;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    int status = ::pclose(pipe.release());
    if (output) *output = out;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::string Cluster::conninfo(const std::string& dbname, const std::string& user) const {
    return "host=" + host + " port=" + std::to_string(port) + " dbname=" + dbname + " user=" + user;
}

// Backslash-escapes quotes and backslashes inside the single-quoted password, as libpq's
// connection string syntax requires: it's becomes 'it\'s'.
std::string Cluster::tcp_conninfo(const std::string& dbname, const std::string& user,
                                  const std::string& password) const {
    std::string pw;
    for (char c : password) {
        if (c == '\'' || c == '\\') pw += '\\';
        pw += c;
    }
    return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + dbname + " user=" + user +
           " password='" + pw + "'";
}

// Writes the SQL to a temporary file and runs it with -f, so the SQL itself needs no shell
// quoting. -A -t give bare unaligned values, and ON_ERROR_STOP turns a failing statement into a
// non-zero exit and so an exception. Trailing newlines are removed, so a one-value query returns
// just that value, such as 0.
std::string Cluster::psql(const std::string& sql, const std::string& dbname) const {
    char tmpl[] = "/tmp/qvtest-sql-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    { std::ofstream(tmpl) << sql; }
    std::string out;
    std::string command = shell_quote(client_bin_dir + "/psql") +
                          " -X -q -A -t -v ON_ERROR_STOP=1 -h " + shell_quote(host) + " -p " +
                          std::to_string(port) + " -U " + superuser + " -d " + shell_quote(dbname) +
                          " -f " + shell_quote(tmpl);
    int rc = run_command(command, &out);
    std::remove(tmpl);
    if (rc != 0) throw std::runtime_error("psql failed (" + std::to_string(rc) + "): " + out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The prefix db in process 4711 on the third call gives db_4711_3.
std::string Cluster::unique_name(const std::string& prefix) const {
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++name_counter);
}

// The name is double-quoted in SQL, so capitals in the prefix are kept as written.
std::string Cluster::create_database(const std::string& prefix) const {
    std::string name = unique_name(prefix);
    psql("create database \"" + name + "\" template template1");
    return name;
}

std::string Cluster::server_log() const {
    std::ifstream in(log_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 200 ms for up to 120 s until another session is running a statement that matches
// pattern as a regular expression; pattern is put into the SQL literal as given.
bool Cluster::statement_running(const std::string& pattern) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (psql("select count(*) from pg_stat_activity where pid <> pg_backend_pid() and "
                 "state = 'active' and query ~ '" +
                 pattern + "'") != "0")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// True once the backend with that pid has left pg_stat_activity, waiting up to 120 s.
bool Cluster::gone(int pid) const {
    return eventually("select count(*) from pg_stat_activity where pid = " + std::to_string(pid),
                      "0", "postgres", std::chrono::seconds(120)) == "0";
}

// Runs the query at once and then every 100 ms until it returns expected or the limit passes. The
// last answer is returned either way, so the caller compares it with expected to tell success from
// timeout.
std::string Cluster::eventually(const std::string& sql, const std::string& expected,
                                const std::string& dbname, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer = psql(sql, dbname);
    while (answer != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = psql(sql, dbname);
    }
    return answer;
}

// Prefers the server's own pg_basebackup; the client one is used only if its major version is at
// least the server's.
std::optional<std::string> Standby::basebackup_program() {
    const Cluster& primary = qvtest::cluster();
    const std::string own = primary.bin_dir + "/pg_basebackup";
    if (::access(own.c_str(), X_OK) == 0) return own;
    const std::string client = primary.client_bin_dir + "/pg_basebackup";
    if (::access(client.c_str(), X_OK) == 0 &&
        primary.server_major <= server_major_of(primary.client_bin_dir))
        return client;
    return std::nullopt;
}

// Copies the primary's description, then gives the standby its own directories and later its own
// port; the program directories and the service account stay the primary's. pg_basebackup -R
// writes the standby configuration, and -X stream copies WAL during the backup.
Standby::Standby() : owner_pid_(::getpid()) {
    const Cluster& primary = qvtest::cluster();
    c_ = primary;
    make_directories(c_, "/tmp/qvtest-standby-XXXXXX");
    // Ownership is handed to the service account only when running as root.
    if (passwd* pw = ::getpwnam(c_.service_account.c_str()); pw && ::geteuid() == 0) {
        ::chown(c_.base_dir.c_str(), pw->pw_uid, pw->pw_gid);
        ::chown(c_.host.c_str(), pw->pw_uid, pw->pw_gid);
    }
    const auto program = basebackup_program();
    if (!program)
        throw std::runtime_error("no pg_basebackup can copy PostgreSQL " +
                                 std::to_string(primary.server_major));
    std::string out;
    const std::string backup = shell_quote(*program) + " -h " + shell_quote(primary.host) + " -p " +
                               std::to_string(primary.port) + " -U postgres -D " +
                               shell_quote(c_.data_dir) + " -R -X stream --checkpoint=fast";
    if (run_command(as_account(c_.service_account, backup), &out) != 0)
        throw std::runtime_error("pg_basebackup failed: " + out);
    // A newer pg_basebackup writes connection options (sslsni) that an older
    // server's WAL receiver does not know: the standby then never streams.
    // It connects with the few it needs, appended so that they win.
    {
        std::ofstream conf(c_.data_dir + "/postgresql.auto.conf", std::ios::app);
        // Inner single quotes are doubled, the configuration file's escape, so the socket path
        // stays one value inside primary_conninfo.
        conf << "primary_conninfo = 'host=''" << primary.host << "'' port=" << primary.port
             << " user=postgres'\n";
        if (!conf) throw std::runtime_error("cannot write the standby's postgresql.auto.conf");
    }
    c_.port = free_port();
    start();
}

// Skipped in a forked child, which shares the object but must not stop the standby.
Standby::~Standby() {
    if (::getpid() != owner_pid_) return;
    stop();
    std::error_code ec;
    fs::remove_all(c_.base_dir, ec);
}

// With listen_addresses empty, the standby accepts connections only through its own socket
// directory.
void Standby::start() {
    std::string out;
    const std::string opts = "-k " + c_.host + " -p " + std::to_string(c_.port) +
                             " -c listen_addresses='' -c max_connections=200";
    const std::string pg_ctl = shell_quote(c_.bin_dir + "/pg_ctl") + " -D " +
                               shell_quote(c_.data_dir) + " -l " + shell_quote(c_.log_file) +
                               " -o " + shell_quote(opts) + " -w -t 60 start";
    if (run_command(as_account(c_.service_account, pg_ctl), &out) != 0)
        throw std::runtime_error("cannot start the standby: " + out);
}

// -m fast ends sessions and shuts down cleanly. The result is ignored, so the destructor never
// throws.
void Standby::stop() {
    std::string out;
    run_command(as_account(c_.service_account, shell_quote(c_.bin_dir + "/pg_ctl") + " -D " +
                                                   shell_quote(c_.data_dir) + " -m fast -w stop"),
                &out);
}

// Must run before the first cluster() call in the process, which sets cluster_started for good;
// settings given later could not reach a server that is already running, hence the logic_error.
void set_cluster_settings(std::vector<std::string> settings) {
    std::lock_guard<std::mutex> guard(cluster_lock());
    if (cluster_started) throw std::logic_error("the test cluster runs already");
    extra_settings() = std::move(settings);
}

// The owner is created on the first call under the lock and lives until static destruction at
// exit, and every call returns the same Cluster. cluster_started is set before construction, so
// even a failed start locks the settings.
const Cluster& cluster() {
    static std::unique_ptr<ClusterOwner> owner;
    std::lock_guard<std::mutex> guard(cluster_lock());
    cluster_started = true;
    if (!owner) owner = std::make_unique<ClusterOwner>();
    return owner->get();
}

}  // namespace qvtest
