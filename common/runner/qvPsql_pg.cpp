// The runner's executor over a qvPG2 connection, with client-side COPY.
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "qvPG2.h"
#include "qvPsql.h"

namespace qvPsql {

namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct Failure {
    std::string message;
    std::string sqlstate;
};

Failure failure_of(PGconn* conn, const PGresult* res) {
    Failure f;
    const char* msg = res ? PQresultErrorMessage(res) : "";
    f.message = *msg ? msg : PQerrorMessage(conn);
    if (res)
        if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) f.sqlstate = state;
    return f;
}

// Collects the results that follow a COPY; the first failure, if any.
std::optional<Failure> drain_results(PGconn* conn) {
    std::optional<Failure> first;
    while (Result res{PQgetResult(conn)}) {
        ExecStatusType status = PQresultStatus(res.get());
        if (status == PGRES_COPY_OUT) {
            char* buf = nullptr;
            while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
            continue;
        }
        if (status == PGRES_COPY_IN) {  // a second COPY in the same command gets no data
            PQputCopyEnd(conn, "no data for a further COPY");
            continue;
        }
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
            status != PGRES_EMPTY_QUERY && !first)
            first = failure_of(conn, res.get());
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return first;
}

// libpq takes a statement as a C string: a NUL byte in a script would cut the
// statement short and the server would run only its head. Such a statement is
// refused instead, like one that the server rejects.
void refuse_nul(const std::string& statement) {
    if (statement.find('\0') != std::string::npos)
        throw qvPG2::ProgrammingError("statement contains a NUL byte, not sent", statement);
}

class PgCursor : public ExecCursor {
  public:
    explicit PgCursor(qvPG2::Cursor cursor) : cursor_(std::move(cursor)) {}

    void execute(const std::string& statement) override {
        refuse_nul(statement);
        cursor_.execute(statement);
    }
    void close() override { cursor_.close(); }

    void copy_in(const std::string& command, std::string_view data,
                 std::size_t& lines_sent) override {
        qvPG2::Connection& conn = cursor_.connection();
        if (cursor_.closed() || conn.closed())
            throw qvPG2::InterfaceError("cursor already closed", command);
        PGconn* pg = conn.raw();
        refuse_nul(command);

        Result started{PQexec(pg, command.c_str())};
        if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
            std::optional<Failure> failure;
            ExecStatusType status = PQresultStatus(started.get());
            if (status == PGRES_COPY_OUT) {
                started.reset();
                drain_results(pg);
            } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                failure = failure_of(pg, started.get());
                started.reset();
                drain_results(pg);
            }
            if (!failure) failure = Failure{"not a COPY ... FROM STDIN command", ""};
            qvPG2::raise_for_sqlstate(failure->sqlstate, failure->message, command);
        }
        started.reset();

        std::optional<Failure> failure;
        std::size_t begin = 0;
        while (begin < data.size()) {
            std::size_t end = data.find('\n', begin);
            end = end == std::string_view::npos ? data.size() : end + 1;
            if (PQputCopyData(pg, data.data() + begin, static_cast<int>(end - begin)) != 1) {
                failure = Failure{PQerrorMessage(pg), ""};
                break;
            }
            ++lines_sent;
            begin = end;
        }
        if (PQputCopyEnd(pg, failure ? "client could not send the data" : nullptr) != 1 && !failure)
            failure = Failure{PQerrorMessage(pg), ""};
        std::optional<Failure> server_failure = drain_results(pg);
        if (server_failure) failure = server_failure;  // the server's word is the better reason
        if (failure) qvPG2::raise_for_sqlstate(failure->sqlstate, failure->message, command);
    }

  private:
    qvPG2::Cursor cursor_;
};

class PgExecutor : public Executor {
  public:
    explicit PgExecutor(qvPG2::Connection& conn) : conn_(conn) {}
    std::unique_ptr<ExecCursor> cursor() override {
        return std::make_unique<PgCursor>(conn_.cursor());
    }
    void commit() override { conn_.commit(); }
    int isolation_level() override { return conn_.isolation_level(); }
    void set_isolation_level(int level) override { conn_.set_isolation_level(level); }
    TxState transaction_state() override {
        switch (conn_.transaction_status()) {
            case PQTRANS_ACTIVE:
            case PQTRANS_INTRANS:
                return TxState::Open;
            case PQTRANS_INERROR:
                return TxState::Failed;
            default:
                return TxState::Idle;
        }
    }

  private:
    qvPG2::Connection& conn_;
};

}  // namespace

std::unique_ptr<Executor> make_executor(qvPG2::Connection& conn) {
    return std::make_unique<PgExecutor>(conn);
}

Psql::Psql(qvPG2::Connection& conn)
    : owned_conn_(make_executor(conn)), conn_(*owned_conn_), host_(system_host()) {
    vars_["ON_ERROR_STOP"] = std::monostate{};
}

}  // namespace qvPsql
