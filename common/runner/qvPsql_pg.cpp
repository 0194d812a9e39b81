// The runner's executor over a qvPG2 connection.
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "qvPG2.h"
#include "qvPsql.h"

namespace qvPsql {

namespace {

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

    void copy_in(const std::string& command, const BlockSource& data,
                 std::size_t& lines_sent) override {
        refuse_nul(command);
        cursor_.copy_from(command, data, lines_sent);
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
