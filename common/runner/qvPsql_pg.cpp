// The runner's executor over a qvPG2 connection.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvPG2.h"
#include "qvPsql.h"

namespace qvPsql {

namespace {

// PgCursor owns its qvPG2 cursor, moved in at construction, and hands every call straight to it
// without changing it.
class PgCursor : public ExecCursor {
  public:
    explicit PgCursor(qvPG2::Cursor cursor) : cursor_(std::move(cursor)) {}

    void execute(const std::string& statement) override { cursor_.execute(statement); }
    void close() override { cursor_.close(); }

    // lines_sent is passed by reference, so whatever copy_from has counted can still be read by
    // the caller after it throws; run_copy puts that count into its failure message.
    void copy_in(const std::string& command, const BlockSource& data,
                 std::size_t& lines_sent) override {
        cursor_.copy_from(command, data, lines_sent);
    }

  private:
    qvPG2::Cursor cursor_;
};

// PgExecutor keeps only a reference to the connection, so the connection must outlive the executor
// and every cursor taken from it.
class PgExecutor : public Executor {
  public:
    explicit PgExecutor(qvPG2::Connection& conn) : conn_(conn) {}
    std::unique_ptr<ExecCursor> cursor() override {
        return std::make_unique<PgCursor>(conn_.cursor());
    }
    void commit() override { conn_.commit(); }
    int isolation_level() override { return conn_.isolation_level(); }
    void set_isolation_level(int level) override { conn_.set_isolation_level(level); }
    // Five qvPG2 states become three. Active and InTransaction count as Open, InError counts as
    // Failed, and Idle and Unknown fall through to Idle.
    TxState transaction_state() override {
        switch (conn_.transaction_state()) {
            case qvPG2::TransactionState::Active:
            case qvPG2::TransactionState::InTransaction:
                return TxState::Open;
            case qvPG2::TransactionState::InError:
                return TxState::Failed;
            case qvPG2::TransactionState::Idle:
            case qvPG2::TransactionState::Unknown:
                break;
        }
        return TxState::Idle;
    }

    bool batches() const override { return true; }
    // Each statement's text and stops go into the pipeline in their original order, and the count
    // that run_pipelined returns is passed back unchanged.
    std::size_t run_batch(const std::vector<BatchStatement>& statements,
                          const BatchDone& done) override {
        std::vector<qvPG2::PipelinedStatement> pipelined;
        pipelined.reserve(statements.size());
        for (const BatchStatement& s : statements) pipelined.push_back({s.text, s.stops});
        return qvPG2::run_pipelined(conn_, pipelined, done);
    }

  private:
    qvPG2::Connection& conn_;
};

}  // namespace

std::unique_ptr<Executor> make_executor(qvPG2::Connection& conn) {
    return std::make_unique<PgExecutor>(conn);
}

// conn_ binds to the executor that owned_conn_ holds, so owned_conn_ has to be initialised before
// it.
Psql::Psql(qvPG2::Connection& conn)
    : owned_conn_(make_executor(conn)), conn_(*owned_conn_), host_(system_host()) {
    // ON_ERROR_STOP starts unset, so on_error_stop() stays false until a script sets the variable.
    vars_["ON_ERROR_STOP"] = std::monostate{};
}

}  // namespace qvPsql
