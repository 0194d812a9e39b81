// A private PostgreSQL cluster for the tests of one test process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct Cluster {
    std::string bin_dir;         // the server's programs (initdb, pg_ctl, postgres)
    std::string client_bin_dir;  // the client programs (psql, pg_dump): Debian's
    int server_major = 0;        // the server's major version (13, 15, 18...)
    std::string base_dir;        // temporary directory holding everything below
    std::string data_dir;
    std::string host;  // the Unix socket directory
    int port = 0;
    std::string superuser = "postgres";
    std::string superuser_password;  // for password logins over TCP
    std::string service_account;     // the OS account the server runs as
    std::string log_file;            // the server's own log (its standard error)

    // libpq connection string over the Unix socket (trust authentication)
    std::string conninfo(const std::string& dbname = "postgres",
                         const std::string& user = "postgres") const;
    // libpq connection string over 127.0.0.1 (password authentication)
    std::string tcp_conninfo(const std::string& dbname, const std::string& user,
                             const std::string& password) const;
    // Runs SQL through psql as the superuser; returns its unaligned, tuples-only
    // output. Throws std::runtime_error (with psql's error output) on failure.
    std::string psql(const std::string& sql, const std::string& dbname = "postgres") const;
    // A fresh database name unique within this cluster's lifetime.
    std::string unique_name(const std::string& prefix) const;
    // Creates a new empty database (from template1) and returns its name.
    std::string create_database(const std::string& prefix = "qvtest") const;
    // What the server has logged so far.
    std::string server_log() const;
    // Waits (up to two minutes) until another session runs a statement
    // matching the regular expression; false when none did.
    bool statement_running(const std::string& pattern) const;
    // Waits (up to two minutes) until the server process pid has ended; false
    // when it still runs.
    bool gone(int pid) const;
    // Waits (up to the limit) until the query gives the expected text and
    // returns its last answer. The statistics views of PostgreSQL 13 and 14
    // lag behind what was done by up to half a second.
    std::string eventually(const std::string& sql, const std::string& expected,
                           const std::string& dbname = "postgres",
                           std::chrono::seconds limit = std::chrono::seconds(10)) const;
};

// Server settings ("log_statement=all") for the process's cluster, passed to
// it at start. Call before the first cluster(); std::logic_error afterwards.
void set_cluster_settings(std::vector<std::string> settings);

// The server build comes from $QV_TEST_PG_BINDIR (a directory holding initdb,
// pg_ctl and postgres of any supported major), else the newest under
// /usr/lib/postgresql, which also gives the client programs in every case.
// Starts the process's cluster on first use; it is stopped and removed when
// the process that started it exits (forked children leave it alone).
const Cluster& cluster();

// A streaming standby of the process's cluster: its base backup (pg_basebackup
// -R) running on a port and in a socket directory of its own, replaying what
// the cluster writes. Stopped and removed when the object goes.
class Standby {
  public:
    Standby();
    ~Standby();
    // The pg_basebackup that can copy the cluster: the server build's own,
    // else the client programs' one when it is no older than the server;
    // absent when there is none (the other majors' builds have no client
    // programs, and Debian's pg_basebackup refuses a newer server).
    static std::optional<std::string> basebackup_program();
    Standby(const Standby&) = delete;
    Standby& operator=(const Standby&) = delete;

    const Cluster& cluster() const { return c_; }
    void stop();   // a fast shutdown
    void start();  // again, on the same port

  private:
    Cluster c_;
    int owner_pid_ = 0;
};

// Runs a shell command, returns its exit status and merged output.
int run_command(const std::string& command, std::string* output = nullptr);

}  // namespace qvtest
