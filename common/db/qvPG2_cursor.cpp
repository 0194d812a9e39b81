// The client-side cursor: one statement per round trip, rows decoded on fetch.
#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// Every binary value that send binds is declared with this type, so the server takes each $n
// parameter as bytea.
constexpr Oid kByteaOid = 17;
}  // namespace

// Each text ends in a newline, so when send puts it in front of a statement it adds exactly one
// line: the 1 in lines_before that error positions are later shifted back by. Any level other than
// 2 or 3 gives READ COMMITTED.
const char* begin_statement(int level) {
    switch (level) {
        case isolation_level_repeatable_read:
            return "BEGIN ISOLATION LEVEL REPEATABLE READ;\n";
        case isolation_level_serializable:
            return "BEGIN ISOLATION LEVEL SERIALIZABLE;\n";
        default:
            return "BEGIN ISOLATION LEVEL READ COMMITTED;\n";
    }
}

// Private: only Connection, a friend, builds cursors. The defaulted moves leave the source with a
// null conn_, which closed() counts as closed.
Cursor::Cursor(ConnectionPtr conn) : conn_(std::move(conn)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

namespace {
// libpq takes a statement as a C string: from a NUL byte on the server would
// never see it, and would run the head alone. Refused before anything is sent.
void refuse_nul(std::string_view wire, const std::string& statement) {
    if (wire.find('\0') != std::string_view::npos)
        throw ProgrammingError("statement contains a NUL byte, not sent", statement);
}
void refuse_nul(const std::string& statement) { refuse_nul(statement, statement); }
}  // namespace

// Closed when closed itself, moved from, or when the connection's closed() is nonzero (closed or
// lost).
bool Cursor::closed() const { return closed_ || !conn_ || conn_->closed(); }

// The checks come before the reset, so a refused statement leaves the previous result fetchable.
// query_ holds the statement as given, so errors raised while rendering name it.
void Cursor::start(const std::string& statement, std::string_view operation) {
    if (closed_) throw InterfaceError("cursor already closed", statement);
    conn_->check_open(operation);
    refuse_nul(statement);
    result_.reset();
    description_shared_.reset();
    description_.reset();
    next_row_ = ntuples_ = 0;
    rowcount_ = -1;
    statusmessage_.clear();
    query_ = statement;
}

// The wire text is already in the client encoding. After the run, tx_mine_ is set only when our
// own BEGIN left a transaction open, and cleared whenever the session is idle again.
std::shared_ptr<pg_result> Cursor::send(std::string wire,
                                        const std::vector<const std::string*>& binary,
                                        int& lines_before) {
    // an identifier rendered in may carry one too
    refuse_nul(wire, query_);
    Connection& conn = *conn_;
    PGconn* pg = conn.conn_;
    conn.ahead_.clear();  // sent now: nothing sent ahead is this statement's
    // outside autocommit our transaction opens with the statement, in one round trip
    bool begin = conn.isolation_level_ != isolation_level_autocommit &&
                 PQtransactionStatus(pg) == PQTRANS_IDLE;
    lines_before = 0;
    // PQexecParams takes a single statement, so BEGIN cannot go in front; it runs alone first, and
    // a refusal is raised before the statement is sent.
    if (begin && !binary.empty()) {
        // a statement with bound parameters is one statement alone
        const char* head = begin_statement(conn.isolation_level_);
        ResultPtr begun;
        {
            RunningStatement running(pg);
            begun.reset(PQexec(pg, head));
        }
        if (!begun || PQresultStatus(begun.get()) != PGRES_COMMAND_OK)
            raise_from_result(conn, begun.get(), head);
    } else if (begin) {
        wire.insert(0, begin_statement(conn.isolation_level_));
        lines_before = 1;
    }
    ResultPtr res;
    if (binary.empty()) {
        RunningStatement running(pg);
        res.reset(PQexec(pg, wire.c_str()));
    } else {
        const int n = static_cast<int>(binary.size());
        // Format 1 sends each value as binary with its exact byte length; the final 0 asks for
        // text results, which make_row decodes.
        const std::vector<Oid> types(binary.size(), kByteaOid);
        const std::vector<int> formats(binary.size(), 1);
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (const std::string* data : binary) {
            values.push_back(data->data());
            lengths.push_back(static_cast<int>(data->size()));
        }
        RunningStatement running(pg);
        res.reset(PQexecParams(pg, wire.c_str(), n, types.data(), values.data(), lengths.data(),
                               formats.data(), 0));
    }
    // Example: an idle session in read committed gets BEGIN plus the statement; if that statement
    // is COMMIT, the session ends idle and tx_mine_ stays false. Without our BEGIN the flag is
    // only ever cleared.
    PGTransactionStatusType status = PQtransactionStatus(pg);
    if (begin)
        conn.tx_mine_ = status != PQTRANS_IDLE && status != PQTRANS_UNKNOWN;
    else if (status == PQTRANS_IDLE)
        conn.tx_mine_ = false;
    if (!res) return nullptr;
    return std::shared_ptr<pg_result>(res.release(), ResultDeleter());
}

void Cursor::execute(const std::string& statement, const Args& args) {
    start(statement, "execute");
    Connection& conn = *conn_;
    const std::string& charset = conn.charset_;
    std::vector<const std::string*> binary;
    std::string wire = render_wire(conn, statement, args, &binary);
    // With args, query_ becomes the rendered text decoded back to UTF-8, so query() and errors
    // show the literals as sent.
    if (!args.absent()) query_ = from_client(wire, charset);
    int lines_before = 0;
    std::shared_ptr<pg_result> res;
    // A result sent ahead for this step and text is used instead of a round trip; statements with
    // binary values always go through send. An entry without a result ends in the raise below.
    if (auto ahead = binary.empty()
                         ? Connection::Access::take_ahead(conn, AheadStep::Statement, wire)
                         : std::nullopt) {
        lines_before = ahead->lines_before;
        if (ahead->result) res.reset(ahead->result.release(), ResultDeleter());
    } else {
        res = send(std::move(wire), binary, lines_before);
    }

    if (!res) raise_from_result(conn, nullptr, query_);
    switch (PQresultStatus(res.get())) {
        // Built once and shared by every Row of this result; description_ keeps a copy for
        // description().
        case PGRES_TUPLES_OK: {
            auto desc = std::make_shared<Description>();
            int nfields = PQnfields(res.get());
            desc->reserve(nfields);
            for (int i = 0; i < nfields; ++i)
                desc->push_back({from_client(PQfname(res.get(), i), charset),
                                 static_cast<unsigned>(PQftype(res.get(), i)),
                                 PQfsize(res.get(), i), PQfmod(res.get(), i)});
            description_ = *desc;
            description_shared_ = std::move(desc);
            ntuples_ = PQntuples(res.get());
            rowcount_ = ntuples_;
            statusmessage_ = PQcmdStatus(res.get());
            result_ = std::move(res);
            return;
        }
        case PGRES_COMMAND_OK: {
            statusmessage_ = PQcmdStatus(res.get());
            // Empty for commands without a row count, leaving rowcount at -1; "INSERT 0 3" gives
            // 3.
            std::string tuples = PQcmdTuples(res.get());
            if (!tuples.empty()) rowcount_ = std::stoll(tuples);
            return;
        }
        // No result is kept, so a following fetch raises "no results to fetch".
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            return;  // the session stays in the copy state: COPY FROM STDIN is copy_from's
        case PGRES_EMPTY_QUERY:
            throw ProgrammingError("can't execute an empty query", query_);
        default:
            // lines_before makes the reported LINE match the caller's text rather than the text
            // with BEGIN in front.
            raise_from_result(conn, res.get(), query_, lines_before);
    }
}

// r must be below ntuples_, as fetchone and fetchall ensure. SQL NULL becomes a default Value;
// other fields are decoded by their column's type OID.
Row Cursor::make_row(int r) const {
    const PGresult* res = result_.get();
    const std::string& charset = conn_->charset_;
    int nfields = PQnfields(res);
    std::vector<Value> values;
    values.reserve(nfields);
    for (int c = 0; c < nfields; ++c) {
        if (PQgetisnull(res, r, c))
            values.emplace_back();
        else
            values.push_back(decode_field(PQgetvalue(res, r, c), PQgetlength(res, r, c),
                                          static_cast<unsigned>(PQftype(res, c)), charset));
    }
    return Row(description_shared_, std::move(values));
}

std::optional<Row> Cursor::fetchone() {
    if (closed()) throw InterfaceError("cursor already closed", query_);
    if (!result_) throw ProgrammingError("no results to fetch", query_);
    // Past the last row, and after fetchall, this answers empty instead of raising.
    if (next_row_ >= ntuples_) return std::nullopt;
    return make_row(next_row_++);
}

Rows Cursor::fetchall() {
    if (closed()) throw InterfaceError("cursor already closed", query_);
    if (!result_) throw ProgrammingError("no results to fetch", query_);
    Rows rows;
    // next_row_ never passes ntuples_, so the size is never negative; rows already taken by
    // fetchone are left out.
    rows.reserve(ntuples_ - next_row_);
    while (next_row_ < ntuples_) rows.push_back(make_row(next_row_++));
    return rows;
}

// Nothing goes to the server: the cursor is only marked and its result dropped, so later fetches
// raise.
void Cursor::close() {
    if (closed_) throw InterfaceError("cursor already closed");
    if (!conn_ || conn_->closed()) throw InterfaceError("connection already closed");
    closed_ = true;
    result_.reset();
}

std::string Cursor::repr() const {
    // Shows "-" when there is no connection or it is closed or lost, and then libpq is not asked.
    std::string pid = conn_ && !conn_->closed() ? std::to_string(PQbackendPID(conn_->raw())) : "-";
    return "<cursor on backend PID " + pid + ", closed: " + (closed() ? "1" : "0") + ">";
}

}  // namespace qvPG2
