// Statements in libpq's pipeline mode: many per round trip, each its own commit.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "qvExceptions.h"
#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {

// What a statement's failure reads like when a cursor's execute raises it.
std::string failure_text(Connection& conn, const PGresult* result, const std::string& statement) {
    try {
        raise_from_result(conn, result, statement);
    } catch (const std::exception& e) {
        return qvExceptions::text_of(e);
    }
}

// Leaves pipeline mode whichever way the run ends.
class PipelineMode {
  public:
    explicit PipelineMode(PGconn* pg) : pg_(pg) {}
    ~PipelineMode() {
        // a lost session may still hold results: nothing more to do with it
        while (PQpipelineStatus(pg_) != PQ_PIPELINE_OFF && PQexitPipelineMode(pg_) != 1) {
            PGresult* rest = PQgetResult(pg_);
            if (!rest && PQstatus(pg_) == CONNECTION_BAD) break;
            PQclear(rest);
        }
    }
    PipelineMode(const PipelineMode&) = delete;
    PipelineMode& operator=(const PipelineMode&) = delete;

  private:
    PGconn* pg_;
};

// what each message sent is, in the order the results come back
enum class Sent { Rollback, Begin, Statement, Commit, Sync };

struct Round {
    std::size_t next = 0;  // the first statement not yet run
    bool go_on = true;     // done wants more
    bool failed = false;   // a statement failed: its block waits for a rollback
};

// Sends statements [first, end) in one round trip, each in a block of its
// own between BEGIN and COMMIT, and one sync at the end. A failure anywhere
// (the statement, or its COMMIT: a deferred check) makes the server skip
// everything up to the sync, so nothing after it takes effect; the caller
// sends the rest again. rollback_first: the block of the last round's
// failure is still open.
Round run_round(Connection& conn, RunningStatement& running,
                const std::vector<PipelinedStatement>& statements, std::size_t first,
                std::size_t end, bool rollback_first, const PipelineDone& done, std::size_t& told) {
    PGconn* pg = conn.raw();
    const std::string& charset = Connection::Access::charset(conn);
    std::vector<std::pair<Sent, std::size_t>> sent;
    auto fail_sending = [&] { raise_from_result(conn, nullptr, "pipeline"); };
    auto send = [&](const std::string& wire, Sent what, std::size_t index) {
        if (PQsendQueryParams(pg, wire.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
            fail_sending();
        sent.emplace_back(what, index);
    };
    static const std::string rollback = "ROLLBACK", begin = "BEGIN", commit = "COMMIT";
    if (rollback_first) send(rollback, Sent::Rollback, first);
    for (std::size_t i = first; i < end; ++i) {
        send(begin, Sent::Begin, i);
        send(to_client(statements[i].text, charset), Sent::Statement, i);
        send(commit, Sent::Commit, i);
        // the server holds results back until a sync unless asked: answers
        // come every few statements, so that a stop is seen soon (a flush
        // per statement costs the server a write each)
        constexpr std::size_t answers_every = 16;
        if ((i - first + 1) % answers_every == 0 && PQsendFlushRequest(pg) != 1) fail_sending();
    }
    if (PQpipelineSync(pg) != 1) fail_sending();
    sent.emplace_back(Sent::Sync, end);
    if (PQflush(pg) != 0) fail_sending();

    Round round{end};
    constexpr std::chrono::milliseconds cancel_again_after{10};
    std::chrono::steady_clock::time_point last_cancel{};
    std::optional<std::string> failure;  // of the statement being read
    bool reported = false;               // a failure was told: the rest was skipped
    auto tell = [&](std::size_t index) {
        if (reported) return;
        ++told;
        // what ran has run: a stop asked for only keeps the next round back
        if (!done(index, failure ? &*failure : nullptr)) round.go_on = false;
        if (failure) {
            reported = round.failed = true;
            round.next = index + 1;
            if (statements[index].stops) round.go_on = false;
        }
        failure.reset();
    };
    for (const auto& [what, index] : sent) {
        ResultPtr res(PQgetResult(pg));
        if (!res) {
            // the session is gone: what was in flight failed with it
            if (what != Sent::Sync && what != Sent::Rollback && !reported) {
                failure = failure_text(conn, nullptr, std::string(statements[index].text));
                tell(index);
            }
            round.go_on = false;
            break;
        }
        const ExecStatusType status = PQresultStatus(res.get());
        if (what == Sent::Sync) {
            if (status != PGRES_PIPELINE_SYNC) fail_sending();
            continue;
        }
        ResultPtr end_of_it(PQgetResult(pg));  // every query's results end with a null
        if (what == Sent::Rollback) {
            if (status != PGRES_COMMAND_OK) raise_from_result(conn, res.get(), rollback);
            continue;
        }
        switch (status) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_PIPELINE_ABORTED:  // skipped after a failure
                break;
            case PGRES_EMPTY_QUERY:
                if (!failure) failure = "can't execute an empty query";
                break;
            default:
                if (!failure)
                    failure = failure_text(conn, res.get(), std::string(statements[index].text));
        }
        // a statement has run once its COMMIT answered (a deferred check
        // fails there); a failure of it skips the rest
        if (what == Sent::Commit || failure) tell(index);
        // Told to stop while the round runs on: a cancel that reached the
        // server between two statements was dropped, and the server would
        // run the rest of the round. Cancel again while statements still
        // end, until one fails and the server skips the rest; statements
        // too short to be caught end with the round, which rounds' length
        // bounds in time.
        if (what == Sent::Commit && !round.go_on && !reported && index + 1 < end &&
            std::chrono::steady_clock::now() - last_cancel > cancel_again_after) {
            running.cancel();
            last_cancel = std::chrono::steady_clock::now();
        }
    }
    return round;
}

}  // namespace

std::size_t run_pipelined(Connection& conn, const std::vector<PipelinedStatement>& statements,
                          const PipelineDone& done) {
    if (conn.closed() || !conn.raw()) throw InterfaceError("connection already closed");
    Connection::Access::ahead(conn).clear();
    PGconn* pg = conn.raw();
    std::size_t told = 0;
    bool rollback = false;
    {
        RunningStatement running(pg);
        PipelineMode mode(pg);
        if (PQenterPipelineMode(pg) != 1) raise_from_result(conn, nullptr, "pipeline");
        // What follows a failure was sent in vain and goes again: after one,
        // rounds start small and grow while they run through, so that a
        // script whose statements often fail is not sent over and over.
        // Rounds grow only while they are short and shrink when they run
        // long: a stop waits for at most about one round.
        using std::chrono::milliseconds;
        constexpr std::size_t first_round = 64, after_failure = 4;
        constexpr milliseconds grow_below{50}, shrink_above{250};
        std::size_t size = first_round;
        for (std::size_t first = 0; first < statements.size();) {
            const std::size_t end = std::min(statements.size(), first + size);
            const auto started = std::chrono::steady_clock::now();
            const Round round =
                run_round(conn, running, statements, first, end, rollback, done, told);
            const auto took = std::chrono::steady_clock::now() - started;
            rollback = round.failed && PQtransactionStatus(pg) == PQTRANS_INERROR;
            if (!round.go_on || PQstatus(pg) == CONNECTION_BAD) break;
            if (round.failed)
                size = after_failure;
            else if (took < grow_below)
                size *= 2;
            else if (took > shrink_above)
                size = std::max<std::size_t>(1, size / 2);
            first = round.next;
        }
    }
    if (PQstatus(pg) == CONNECTION_BAD) {
        Connection::Access::mark_lost(conn);
    } else if (rollback || PQtransactionStatus(pg) == PQTRANS_INERROR) {
        // the block the failing statement ran in
        ResultPtr res;
        {
            RunningStatement running(pg);
            res.reset(PQexec(pg, "ROLLBACK"));
        }
        if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK)
            raise_from_result(conn, res.get(), "ROLLBACK");
    }
    return told;
}

}  // namespace qvPG2
