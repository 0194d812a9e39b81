// Query lists: which cursor runs them, who ends the transaction, clean-up.
#include <algorithm>
#include <atomic>
#include <iostream>

#include "qvPG2_internal.h"
#include "qvText.h"

namespace qvPG2 {

namespace {
// Renders the last result's columns as "((name, type_code, internal_size), ...)" for the verbose
// log, with a trailing ", " before the closing parenthesis; gives "None" when the cursor has no
// description, as after a statement that selects no rows.
std::string describe(const Cursor& cur) {
    if (!cur.description()) return "None";
    std::string out = "(";
    for (const auto& col : *cur.description())
        out += "(" + col.name + ", " + std::to_string(col.type_code) + ", " +
               std::to_string(col.internal_size) + "), ";
    return out + ")";
}

// A query as the log and the console may show it.
std::string shown_query(const std::string& query) {
    // Only a query that may_set_password flags is shown with its literals masked; any other query
    // is logged or printed exactly as it is.
    return qvLog2::may_set_password(query) ? qvLog2::mask_literals(query) : query;
}

// A query whose text is not valid UTF-8 is only reported on standard output, not refused; execute
// still runs it afterwards.
void warn_if_not_text(const char* caller, const std::string& cmd) {
    if (qvText::is_valid_utf8(cmd)) return;
    std::cout << caller << "(): non-unicode query\n"
              << qvLog2::printable(shown_query(cmd)) << std::endl;
}
}  // namespace

// A caller's cursor is used as it stands, and its cursor and transaction are left alone. With a
// caller's connection, or with no link (a read-only connection from get_connection), a cursor is
// opened here, and this function closes it and rolls back, on failure as well as on success.
QueryResult run_ro_queries(Link link_obj, const std::vector<Query>& queries,
                           const RoQueryOptions& options) {
    // The binding follows RoQueryOptions' field order (verbose, return_data, get_col_idx), so
    // reordering those fields would silently swap the flags.
    const auto [verbose, return_data, get_col_idx] = options;
    auto& log = db_log();
    // Holds the pooled connection for the whole call, since conn and the cursor below only point
    // into it.
    ConnectionPtr pooled;
    std::optional<Cursor> own_cursor;
    Cursor* curs = link_obj.cursor();
    Connection* conn = nullptr;
    if (!curs) {
        if (link_obj.connection()) {
            conn = link_obj.connection();
        } else {
            pooled = get_connection({.readonly = true, .verbose = verbose});
            conn = pooled.get();
        }
        own_cursor.emplace(conn->cursor());
        curs = &*own_cursor;
    }
    // True exactly when the cursor was opened here, never for a caller's cursor.
    const bool owns_end = conn != nullptr;  // close the cursor and roll back

    if (verbose) log.debug("cursor: %s", curs->repr());

    // A failing close is logged and swallowed, so the exception rethrown after fail() stays the
    // statement's own. The rollback is skipped on a closed connection.
    auto clean_up = [&] {
        if (!owns_end) return;
        try {
            curs->close();
        } catch (const InterfaceError&) {
            log.exception("cannot close cursor");
        }
        // a connection that was lost has no transaction left to end
        if (!conn->closed()) conn->rollback();
    };
    auto fail = [&] {
        clean_up();
        log.error("query failed: [%s]", shown_query(curs->query()));
        log.error("PG status message: %s", curs->statusmessage());
    };

    // All queries run on the one cursor, so only the last statement's rows are left for fetchall
    // below.
    for (const Query& q : queries) {
        warn_if_not_text("run_ro_queries", q.cmd);
        try {
            curs->execute(q.cmd, q.args);
        } catch (...) {
            fail();
            throw;
        }
        if (verbose) {
            log.debug("ran query: [%s]", shown_query(curs->query()));
            log.debug("PG status message: %s", curs->statusmessage());
            log.debug("cursor description: %s", describe(*curs));
        }
    }

    QueryResult result;
    // Without return_data, result.rows and result.idx stay empty.
    if (return_data) {
        try {
            result.rows = curs->fetchall();
        } catch (...) {
            fail();
            throw;
        }
        if (verbose) {
            log.debug("last query returned [%s (%s)] rows", curs->rowcount(), result.rows->size());
            log.debug("cursor description: %s", describe(*curs));
        }
        if (get_col_idx) result.idx = get_col_indices(*curs);
    }
    // Even a successful run ends its own transaction with a rollback, so the connection is left
    // with no open transaction.
    if (owns_end) {
        curs->close();
        conn->rollback();
    }
    return result;
}

// Three cases. With a caller's cursor, nothing is closed or ended. With a caller's connection, the
// cursor is closed here, and the transaction is committed or rolled back only when end_tx is set.
// With no link, a read-write connection is opened, always committed or rolled back, and closed.
QueryResult run_rw_queries(Link link_obj, const std::vector<Query>& queries,
                           const RwQueryOptions& options) {
    // The binding order (end_tx, return_data, get_col_idx, verbose) must match RwQueryOptions'
    // field order.
    const auto [end_tx, return_data, get_col_idx, verbose] = options;
    (void)verbose;  // without effect
    auto& log = db_log();
    ConnectionPtr own_conn;
    std::optional<Cursor> own_cursor;
    Cursor* curs = link_obj.cursor();
    Connection* conn = nullptr;
    bool close_cursor = false, end_transaction = false, close_connection = false;
    if (!curs) {
        if (link_obj.connection()) {
            conn = link_obj.connection();
            end_transaction = end_tx;
        } else {
            own_conn = get_connection({.readonly = false});
            conn = own_conn.get();
            end_transaction = close_connection = true;
        }
        own_cursor.emplace(conn->cursor());
        curs = &*own_cursor;
        close_cursor = true;
    }

    // An InterfaceError raised while cleaning up is logged and rethrown, so it reaches the caller
    // in place of the error that started the clean-up.
    auto clean_up = [&] {
        try {
            // steps that cannot apply to a lost connection are skipped, so the
            // reason it was lost reaches the caller
            if (close_cursor && !curs->closed()) curs->close();
            if (end_transaction && !conn->closed()) conn->rollback();
            if (close_connection) conn->close();
        } catch (const InterfaceError&) {
            log.exception("cannot cleanup");
            throw;
        }
    };

    for (const Query& q : queries) {
        warn_if_not_text("run_rw_queries", q.cmd);
        try {
            curs->execute(q.cmd, q.args);
        } catch (...) {
            log.exception("error running RW query");
            qvLog2::log_stack_trace();
            clean_up();
            throw;
        }
    }

    QueryResult result;
    if (return_data) {
        try {
            result.rows = curs->fetchall();
        } catch (...) {
            log.exception("error fetching data from RW query");
            qvLog2::log_stack_trace();
            clean_up();
            throw;
        }
        if (get_col_idx) result.idx = get_col_indices(*curs);
    }
    // The commit has to come before the connection is closed, or the work done on the connection's
    // open transaction would not be kept.
    if (close_cursor) curs->close();
    if (end_transaction) conn->commit();
    if (close_connection) conn->close();
    return result;
}

void for_each_row(Cursor& cursor, const Query& query, const std::function<void(const Row&)>& each,
                  std::size_t chunk_rows) {
    // The counter gives each call its own server-side cursor name (the first call uses qv_rows_1),
    // so nested or concurrent calls on one session do not clash.
    static std::atomic<unsigned> serial{0};
    const std::string name = "qv_rows_" + std::to_string(++serial);
    // without a transaction a plain server-side cursor would end with its statement
    const bool hold = cursor.connection().isolation_level() == isolation_level_autocommit;
    run_ro_queries(Link(cursor),
                   {{"declare " + name + " no scroll cursor " + (hold ? "with hold " : "") +
                         "for " + query.cmd,
                     query.args}},
                   {.return_data = false});
    // A chunk_rows of 0 is taken as 1, which keeps the loop below from ending at once.
    const std::size_t chunk = std::max<std::size_t>(chunk_rows, 1);
    const std::string fetch = "fetch forward " + std::to_string(chunk) + " from " + name;
    // The loop stops after a fetch returns fewer rows than chunk. With chunk 2000 and 4500 rows,
    // the fetches return 2000, 2000 and 500. With exactly 4000 rows, a fourth fetch returns 0 and
    // ends it.
    for (std::size_t fetched = chunk; fetched == chunk;) {
        // a failing fetch aborts the transaction, and the server-side cursor with it
        run_ro_queries(Link(cursor), {{fetch}}, {.return_data = false});
        fetched = 0;
        try {
            while (const std::optional<Row> row = cursor.fetchone()) {
                each(*row);
                ++fetched;
            }
        } catch (...) {
            // the server's cursor (held ones outlive the transaction) goes with the caller
            try {
                // Run directly, with its own errors swallowed, so the exception from each or from
                // fetchone is the one that propagates.
                if (!cursor.closed()) cursor.execute("close " + name);
            } catch (...) {
            }
            throw;
        }
    }
    // On the normal path the server-side cursor is closed as well, which a WITH HOLD cursor needs
    // because it outlives the transaction.
    run_ro_queries(Link(cursor), {{"close " + name}}, {.return_data = false});
}

// A repeated column name gets its position appended. Columns (id, name, id) give {id: 0, name: 1,
// id_2: 2}.
std::optional<ColIndex> get_col_indices(const Cursor& cursor) {
    if (!cursor.description()) {
        db_log().error(
            "no result description available: unused cursor or last query did not select rows");
        return std::nullopt;
    }
    ColIndex idx;
    int pos = 0;
    for (const auto& col : *cursor.description()) {
        std::string key = col.name;
        if (idx.count(key)) key += "_" + std::to_string(pos);
        idx[key] = pos++;
    }
    return idx;
}

}  // namespace qvPG2
