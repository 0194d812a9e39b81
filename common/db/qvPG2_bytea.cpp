// Binary transfer: bytea values read in chunks into a stream or file, and a
// whole file stored through one statement.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "qvFiles.h"
#include "qvPG2_internal.h"

namespace qvPG2 {

namespace {
// Reads one piece through data_query (its row holds the bytes); the caller's
// map keeps the piece's start and size.
Rows read_piece(Connection& conn, Query& data_query, std::int64_t start, std::int64_t size) {
    NamedArgs& args = *data_query.args.named();
    args["start"] = start;
    args["size"] = size;
    auto [rows, idx] = run_ro_queries(conn, {data_query});
    rows->at(0)[0].as_bytea();  // a piece that is no bytea value fails here, as its query
    return std::move(*rows);
}

void write_piece(std::ostream& out, const Rows& piece, std::int64_t written) {
    const std::string& bytes = piece[0][0].as_bytea().data;
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw qvExceptions::Error("cannot write bytea data: output stream failed after " +
                                  std::to_string(written) + " bytes");
}

// The size query may answer any whole number: octet_length() gives an integer,
// sum() or arithmetic on it numeric, a stored size perhaps a float.
std::int64_t whole_number(const Value& size) {
    if (size.kind() == Value::Kind::Int) return size.as_int();
    if (size.kind() == Value::Kind::Numeric || size.kind() == Value::Kind::Double) {
        const double d = size.as_double();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18)
            return static_cast<std::int64_t>(d);
    }
    throw DataError("bytea data size query answered [" + size.to_string() +
                    "], not a whole number of bytes");
}

void roll_back_quietly(Connection& conn) {
    try {
        if (!conn.closed()) conn.rollback();
    } catch (const std::exception&) {
        db_log().exception("cannot roll back after failed bytea transfer");
    }
}
}  // namespace

bool bytea2file_object(Query& data_query, std::ostream& out, std::int64_t chunk_size,
                       std::optional<std::int64_t> data_size,
                       const std::optional<Query>& data_size_query) {
    auto& log = db_log();
    if (data_size && *data_size == 0) return true;
    if (chunk_size < 0 || (data_size && *data_size < 0))
        throw std::invalid_argument("bytea data and chunk sizes must not be negative");
    if (data_query.args.absent()) data_query.args = NamedArgs{};
    if (!data_query.args.named())
        throw std::invalid_argument("bytea data query needs a map of arguments");
    if (!data_size && !data_size_query)
        throw std::invalid_argument("bytea transfer needs the data size or a query for it");

    ConnectionPtr conn = get_raw_connection({.readonly = true});
    ScopedClose closer{*conn};

    if (!data_size) {
        auto [rows, idx] = run_ro_queries(conn, {*data_size_query});
        const Value& size = rows->at(0)[0];
        if (size.is_null() || whole_number(size) == 0) {
            conn->rollback();
            return true;
        }
        data_size = whole_number(size);
        if (*data_size < 0)
            throw DataError("bytea data size query answered a negative size [" +
                            std::to_string(*data_size) + "]");
    }
    log.debug("expecting bytea data of size: [%s] bytes", *data_size);
    log.debug("using chunk size of: [%s] bytes", chunk_size);
    if (chunk_size == 0) {
        chunk_size = *data_size;
        log.debug("chunk size [0] bytes: retrieving all data at once");
    }
    const std::int64_t chunks = *data_size / chunk_size;
    const std::int64_t remainder = *data_size % chunk_size;
    log.debug("chunks to retrieve: [%s]", chunks);
    log.debug("remainder to retrieve: [%s] bytes", remainder);

    for (std::int64_t i = 0; i < chunks; ++i) {
        Rows piece;
        try {
            piece = read_piece(*conn, data_query, i * chunk_size + 1, chunk_size);
        } catch (...) {
            log.error("cannot retrieve chunk [%s/%s], size [%s], try decreasing chunk size", i + 1,
                      chunks, chunk_size);
            roll_back_quietly(*conn);
            throw;
        }
        write_piece(out, piece, i * chunk_size);
    }
    if (remainder > 0) {
        Rows piece;
        try {
            piece = read_piece(*conn, data_query, chunks * chunk_size + 1, remainder);
        } catch (...) {
            log.error("cannot retrieve remaining [%s] bytes", remainder);
            roll_back_quietly(*conn);
            throw;
        }
        write_piece(out, piece, chunks * chunk_size);
    }
    conn->rollback();
    return true;
}

bool bytea2file(Query& data_query, const std::string& filename, std::int64_t chunk_size,
                std::optional<std::int64_t> data_size,
                const std::optional<Query>& data_size_query) {
    std::ofstream file(filename, std::ios::binary | std::ios::trunc);
    if (!file)
        throw qvExceptions::Error("cannot open file [" + filename +
                                  "] for writing: " + std::strerror(errno));
    bool result = bytea2file_object(data_query, file, chunk_size, data_size, data_size_query);
    file.close();
    if (!file) throw qvExceptions::Error("cannot write file [" + filename + "]");
    return result;
}

void file2bytea(const std::string& query, const std::string& filename, NamedArgs* args,
                Connection* conn) {
    // read into a buffer of the file's size: the only copy of the file that this
    // side holds, bound to the statement as it is (large values are not
    // rendered as literals)
    std::optional<std::string> bytes = qvFiles::read_file(filename);
    if (!bytes)
        throw qvExceptions::Error("cannot read file [" + filename + "]: " + std::strerror(errno));
    NamedArgs own;
    NamedArgs& params = args ? *args : own;
    params["data"] = Bytea{std::move(*bytes)};

    ConnectionPtr own_conn;
    if (!conn) {
        own_conn = get_raw_connection({.readonly = false});
        conn = own_conn.get();
    }
    // the map travels into the query list and back, so the file is held once
    std::vector<Query> queries;
    queries.emplace_back(query, std::move(params));
    auto give_back = [&] {
        params = std::move(*queries.front().args.named());
        if (own_conn && !own_conn->closed()) own_conn->close();
    };
    try {
        run_rw_queries(*conn, queries, {.end_tx = true});
    } catch (...) {
        give_back();
        throw;
    }
    give_back();
}

}  // namespace qvPG2
