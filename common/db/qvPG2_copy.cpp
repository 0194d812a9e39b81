// COPY ... FROM STDIN through libpq's copy protocol, streamed block by block.
#include <algorithm>
#include <exception>
#include <vector>

#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {

bool failed(const PGresult* res) {
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
            return false;
        default:
            return true;
    }
}

// Collects the results that follow a COPY until libpq has none left: the
// first failed one, if any, else the last one. Data of a COPY TO is
// discarded, and a further COPY FROM in the same command gets none.
ResultPtr drain_results(PGconn* pg, bool& any_failed) {
    ResultPtr kept;
    any_failed = false;
    while (ResultPtr res{PQgetResult(pg)}) {
        const ExecStatusType status = PQresultStatus(res.get());
        if (status == PGRES_COPY_OUT) {
            char* buf = nullptr;
            while (PQgetCopyData(pg, &buf, 0) > 0) PQfreemem(buf);
            continue;
        }
        if (status == PGRES_COPY_IN) {
            PQputCopyEnd(pg, "no data for a further COPY");
            continue;
        }
        if (!any_failed) {
            any_failed = failed(res.get());
            kept = std::move(res);
        }
        if (PQstatus(pg) == CONNECTION_BAD) break;
    }
    return kept;
}

// The lines of a stream that arrives in blocks: every line end, and a last
// line without one.
class LineCounter {
  public:
    explicit LineCounter(std::size_t& lines) : lines_(lines) {}
    void add(const char* data, std::size_t size) {
        if (size == 0) return;
        lines_ += static_cast<std::size_t>(std::count(data, data + size, '\n'));
        open_line_ = data[size - 1] != '\n';
    }
    void finish() {
        if (open_line_) ++lines_;
        open_line_ = false;
    }

  private:
    std::size_t& lines_;
    bool open_line_ = false;
};

}  // namespace

void Cursor::copy_from(const std::string& command, const CopySource& source,
                       std::size_t& lines_sent) {
    start(command, "copy_from");
    Connection& conn = *conn_;
    PGconn* pg = conn.conn_;
    int lines_before = 0;
    std::shared_ptr<pg_result> started = send(to_client(command, conn.charset_), {}, lines_before);
    if (!started) raise_from_result(conn, nullptr, command);
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
        const bool refused = failed(started.get());
        if (PQresultStatus(started.get()) == PGRES_COPY_OUT) started.reset();
        bool later_failed = false;
        ResultPtr later = drain_results(pg, later_failed);
        if (refused) raise_from_result(conn, started.get(), command, lines_before);
        if (later_failed) raise_from_result(conn, later.get(), command);
        throw ProgrammingError("not a COPY ... FROM STDIN command", command);
    }
    started.reset();

    // one block at a time: memory does not grow with the data
    std::vector<char> block(copy_block_size);
    LineCounter counter(lines_sent);
    std::exception_ptr source_failure;
    bool put_failed = false;
    for (;;) {
        std::size_t got = 0;
        try {
            got = std::min(source(block.data(), block.size()), block.size());
        } catch (...) {
            source_failure = std::current_exception();
            break;
        }
        if (got == 0) break;
        if (PQputCopyData(pg, block.data(), static_cast<int>(got)) != 1) {
            put_failed = true;
            break;
        }
        counter.add(block.data(), got);
    }
    if (!source_failure && !put_failed) counter.finish();

    const char* abort_reason = source_failure ? "client could not read the data"
                               : put_failed   ? "client could not send the data"
                                              : nullptr;
    const bool end_failed = PQputCopyEnd(pg, abort_reason) != 1;
    bool server_failed = false;
    ResultPtr last = drain_results(pg, server_failed);
    if (PQtransactionStatus(pg) == PQTRANS_IDLE) conn.tx_mine_ = false;
    if (PQstatus(pg) == CONNECTION_BAD) Connection::Access::mark_lost(conn);
    // a source's own error names the cause; else the server's word is the better reason
    if (source_failure) std::rethrow_exception(source_failure);
    if (server_failed) raise_from_result(conn, last.get(), command);
    if (put_failed || end_failed || !last) raise_from_result(conn, nullptr, command);
    statusmessage_ = PQcmdStatus(last.get());
    if (const char* rows = PQcmdTuples(last.get()); *rows) rowcount_ = std::stoll(rows);
}

}  // namespace qvPG2
