// The read-only pool and the query functions that run without a link.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvPG2.h"
#include "qvPG2_test_util.h"

using namespace qvPG2;
using qvpgtest::scalar;
using qvtest::StatementTrace;

namespace {
// Every test here talks to the one cluster the test utilities provide; the helper only shortens
// the call.
const qvtest::Cluster& pg() { return qvtest::cluster(); }

// Registered as a global environment, its SetUp runs once before any test, so get_connection and
// every query call without a link find a default login on the cluster's postgres database.
class DefaultLogin : public ::testing::Environment {
  public:
    void SetUp() override {
        qvLoginInfo::LoginInfo login;
        login.host = pg().host;
        login.port = pg().port;
        login.user = "postgres";
        login.database = "postgres";
        // With asking for login parameters switched off, a bad default login cannot wait for
        // input; the ASSERT fails the run instead.
        auto_request_login_params = false;
        ASSERT_TRUE(set_default_login(login));
    }
};
// The pointer is kept only so that the registration runs during static initialisation, before
// gtest starts the tests.
const auto* const kLogin = ::testing::AddGlobalTestEnvironment(new DefaultLogin);

// Reads the first column of the first row, where callers select pg_backend_pid(); it assumes the
// result has at least one row.
int pid_of(const QueryResult& r) { return static_cast<int>((*r.rows)[0][0].as_int()); }

// Asks from a separate psql session whether the server still lists the backend; psql answers as
// text, so the count must read exactly "1".
bool backend_alive(int pid) {
    return pg().psql("select count(*) from pg_stat_activity where pid = " + std::to_string(pid)) ==
           "1";
}

// A terminated backend leaves asynchronously, so this polls up to 100 times with 50 ms pauses
// (about five seconds). It returns false only if the backend is still listed after that.
bool backend_gone_soon(int pid) {
    for (int i = 0; i < 100 && backend_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !backend_alive(pid);
}
}  // namespace

// The pooled connection comes ready for use: read-only and read committed. A second request on the
// same thread returns the same pointer, and StatementTrace counts no statements sent for it.
TEST(Pool, ThreadKeepsItsPreparedConnection) {
    auto first = get_connection();
    EXPECT_TRUE(first->is_pooled());
    EXPECT_TRUE(first->is_decorated());
    EXPECT_EQ(scalar(*first, "show default_transaction_read_only").as_text(), "on");
    EXPECT_EQ(scalar(*first, "show transaction_isolation").as_text(), "read committed");
    // Ends the transaction the show statements opened, so the traced second request meets an idle
    // session.
    first->rollback();

    StatementTrace counter(*first);
    auto again = get_connection();
    EXPECT_EQ(again, first);
    EXPECT_EQ(counter.count(), 0u) << "a prepared pooled connection needs no set-up";

    // close() on a pooled connection must throw TypeError. The connection stays open (closed() of
    // 0) and still runs queries.
    try {
        first->close();
        FAIL() << "pooled connection closed";
    } catch (const TypeError& e) {
        EXPECT_EQ(e.errmsg, "close() called on read-only connection");
    }
    EXPECT_EQ(first->closed(), 0);
    EXPECT_EQ(scalar(*first, "select 1").as_int(), 1);
    first->rollback();
}

// The main thread already holds one connection, so of the two threads asking at once, exactly one
// is served and the other gets PoolError.
TEST(Pool, TwoThreadsShareNothingAndAThirdIsRefused) {
    int main_pid = get_connection()->get_backend_pid();
    // two more threads ask at the same moment: one gets the second connection,
    // the other finds the pool exhausted
    std::atomic<int> refused{0};
    std::atomic<int> other_pid{0};
    // Which thread loses the race is not fixed, so a PoolError is counted rather than failed.
    // Asking twice within one thread must return the same connection.
    auto ask = [&] {
        try {
            auto conn = get_connection();
            EXPECT_EQ(get_connection(), conn);
            other_pid = conn->get_backend_pid();
        } catch (const PoolError&) {
            ++refused;
        }
    };
    std::thread a(ask), b(ask);
    a.join();
    b.join();
    EXPECT_EQ(refused, 1);
    EXPECT_NE(other_pid, 0);
    EXPECT_NE(other_pid, main_pid);
    // The other threads' requests left the main thread's connection in place and still its own.
    EXPECT_EQ(get_connection()->get_backend_pid(), main_pid);
}

TEST(Queries, ReadOnlyWithoutLinkUsesThePooledConnection) {
    int pooled_pid = get_connection()->get_backend_pid();
    auto first = run_ro_queries({}, {{"select pg_backend_pid()"}});
    EXPECT_EQ(pid_of(first), pooled_pid);
    // The read-only session refuses the create; the call reports it as InternalError.
    EXPECT_THROW(run_ro_queries({}, {{"create table not_allowed (n int)"}}), InternalError);
    // the failure was rolled back: the same connection serves the next call
    auto next = run_ro_queries({}, {{"select pg_backend_pid()"}});
    EXPECT_EQ(pid_of(next), pooled_pid);
    EXPECT_FALSE(get_connection()->transaction_open());
    EXPECT_EQ(get_current_user(), "postgres");
}

// Without a link, run_rw_queries uses a connection of its own. The psql count shows the insert
// committed even with end_tx false, and the backend then goes away.
TEST(Queries, ReadWriteWithoutLinkCommitsAndClosesItsOwnConnection) {
    std::string table = pg().unique_name("rw");
    pg().psql("create table " + table + " (n int)");
    auto done = run_rw_queries(
        {}, {{"insert into " + table + " values (%s)", {1}}, {"select pg_backend_pid()"}},
        {.end_tx = false, .return_data = true});
    int own_pid = pid_of(done);
    // The write path never borrows the pooled read-only connection.
    EXPECT_NE(own_pid, get_connection()->get_backend_pid());
    EXPECT_EQ(pg().psql("select count(*) from " + table), "1");
    EXPECT_TRUE(backend_gone_soon(own_pid));

    // The second statement divides by zero after the insert has run. The count staying at "1"
    // shows the call rolled the insert back.
    EXPECT_THROW(run_rw_queries({}, {{"insert into " + table + " values (2)"},
                                     {"select pg_backend_pid(), 1/0"}}),
                 DataError);
    EXPECT_EQ(pg().psql("select count(*) from " + table), "1");
    // the failed call's own connection is closed as well
    std::string left =
        "select count(*) from pg_stat_activity where query like '%1/0%' and "
        "pid <> pg_backend_pid()";
    // The failed call's backend is found by its query text. pid <> pg_backend_pid() leaves out the
    // psql session itself, whose own query also contains '1/0'.
    for (int i = 0; i < 100 && pg().psql(left) != "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pg().psql(left), "0");
}

// shutdown() also closes connections already handed out: the caller's pointer reports closed and
// its backend disappears.
TEST(Pool, ShutdownClosesHandedOutConnections) {
    auto conn = get_connection();
    int pid = conn->get_backend_pid();
    shutdown();
    EXPECT_NE(conn->closed(), 0);
    EXPECT_TRUE(backend_gone_soon(pid));
    // the pool starts afresh for later requests
    auto fresh = get_connection();
    EXPECT_EQ(fresh->closed(), 0);
    EXPECT_NE(fresh, conn);
    EXPECT_EQ(scalar(*fresh, "select 1").as_int(), 1);
    fresh->rollback();
}

// The server ends a pooled session (terminated backend, restart, idle
// timeout): the call that meets it fails, the thread's next request gets a new
// connection in its place, which it then keeps.
TEST(Pool, LostConnectionIsReplacedOnTheNextRequest) {
    // Kills the session from outside and waits, so the pooled connection learns of the loss only
    // on its next use.
    auto terminate = [](int pid) {
        pg().psql("select pg_terminate_backend(" + std::to_string(pid) + ")");
        ASSERT_TRUE(backend_gone_soon(pid));
    };
    auto lost = get_connection();
    const int lost_pid = lost->get_backend_pid();
    // Ends the open transaction first, so the session is idle when it is killed.
    lost->rollback();
    terminate(lost_pid);
    // The first call after the loss fails with OperationalError and is not retried; the
    // replacement comes on the following request.
    EXPECT_THROW(run_ro_queries({}, {{"select 1"}}), OperationalError);

    // The following request gets a new backend. It is prepared again (decorated, read-only) and
    // kept for the thread, as the repeated get_connection shows.
    const int new_pid = pid_of(run_ro_queries({}, {{"select pg_backend_pid()"}}));
    EXPECT_NE(new_pid, lost_pid);
    auto replaced = get_connection();
    EXPECT_NE(replaced, lost);
    EXPECT_EQ(get_connection(), replaced);
    EXPECT_TRUE(replaced->is_decorated());
    EXPECT_EQ(scalar(*replaced, "show default_transaction_read_only").as_text(), "on");
    EXPECT_EQ(replaced->get_backend_pid(), new_pid);
    replaced->rollback();

    // the interval test answers rightly also on the first use after a loss
    struct Case {
        const char* candidate;
        bool interval;
    };
    // Each case kills the current pooled backend right before is_pg_interval, so every call is the
    // first use after a loss. Unlike run_ro_queries above, it must still give the correct answer.
    for (const Case& k : {Case{"1 day", true}, Case{"abc", false}, Case{"2 hours", true}}) {
        SCOPED_TRACE(k.candidate);
        terminate(get_connection()->get_backend_pid());
        EXPECT_EQ(is_pg_interval(Value(k.candidate)), k.interval);
    }
}
