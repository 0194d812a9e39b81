// Query lists, catalogue lookups and schema identity.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qvPG2_open.h"

namespace qvPG2 {

// ---------------------------------------------------------------------------
// Query lists.

struct Query {
    Query(std::string cmd_, Args args_ = {}) : cmd(std::move(cmd_)), args(std::move(args_)) {}
    Query(const char* cmd_, Args args_ = {}) : cmd(cmd_), args(std::move(args_)) {}
    std::string cmd;
    Args args;
};

// Where statements run: a caller's cursor, a caller's connection, or absent.
class Link {
  public:
    Link() = default;
    Link(std::nullopt_t) {}
    Link(Cursor& cursor) : cursor_(&cursor) {}
    Link(Connection& conn) : conn_(&conn) {}
    Link(const ConnectionPtr& conn) : conn_(conn.get()) {}
    Cursor* cursor() const { return cursor_; }
    Connection* connection() const { return conn_; }
    bool absent() const { return !cursor_ && !conn_; }

  private:
    Cursor* cursor_ = nullptr;
    Connection* conn_ = nullptr;
};

using ColIndex = std::map<std::string, int>;

struct QueryResult {
    std::optional<Rows> rows;
    std::optional<ColIndex> idx;
};

// How run_ro_queries runs its list, by name: run_ro_queries(link, queries, {.get_col_idx = true}).
struct RoQueryOptions {
    bool verbose = false;
    bool return_data = true;   // fetch the rows of the last statement
    bool get_col_idx = false;  // also build the column index map
};

// How run_rw_queries runs its list, by name:
// run_rw_queries(conn, queries, {.end_tx = true, .return_data = true}).
struct RwQueryOptions {
    bool end_tx = false;  // with a connection: commit at the end, roll back on failure
    bool return_data = false;
    bool get_col_idx = false;
    bool verbose = false;  // without effect
};

QueryResult run_ro_queries(Link link_obj, const std::vector<Query>& queries,
                           const RoQueryOptions& options = {});
QueryResult run_rw_queries(Link link_obj, const std::vector<Query>& queries,
                           const RwQueryOptions& options = {});
// Runs query, one statement that returns rows, through a server-side cursor
// and hands each row to each, fetching chunk_rows at a time, so that a large
// answer is never held whole by libpq or here. Every statement goes through
// run_ro_queries on cursor, which leaves the transaction alone (outside a
// transaction the server-side cursor is declared WITH HOLD). Errors as
// run_ro_queries'; when each throws, the server-side cursor is closed first.
void for_each_row(Cursor& cursor, const Query& query, const std::function<void(const Row&)>& each,
                  std::size_t chunk_rows = 2000);
// Column key -> position of the cursor's last result (a repeated name gets
// "_<position>" appended); absent, with an error log line, without result.
std::optional<ColIndex> get_col_indices(const Cursor& cursor);

// ---------------------------------------------------------------------------
// Catalogue lookups (names always travel as parameters).

extern const char* const query_table_col_defs;
extern const char* const query_table_attributes;

struct ColDefs {
    std::vector<std::string> names;            // ordinal order
    std::map<std::string, std::string> types;  // udt_name, arrays as "text[]"
};

// A column's type name as get_col_defs gives it: the catalogue's udt_name, an
// array type ("_int4") as its element type followed by "[]" ("int4[]").
std::string col_type_name(std::string_view udt_name);

bool table_exists(Link link_obj, const std::string& schema, const std::string& table);
ColDefs get_col_defs(Link link_obj, const std::string& schema, const std::string& table);
std::vector<std::string> get_col_names(Link link_obj, const std::string& schema,
                                       const std::string& table);
// rows (namespace, table) of the direct children
Rows get_child_tables(const std::string& schema, const std::string& table, Link link_obj = {});
Rows get_foreign_keys2column(const std::string& schema, const std::string& table,
                             const std::string& column, Link link_obj = {});
std::string get_current_user();

// ---------------------------------------------------------------------------
// Schema identity.

// version name -> expected digest; "devel" -> "not released, testing only"
const std::map<std::string, std::string>& known_schema_hashes();
// digest -> version name (released versions only)
const std::map<std::string, std::string>& map_schema_hash2version();
const std::map<std::string, std::string>& map_client_branch2required_db_version();

// Unknown version: qvExceptions::KeyError before anything is sent. The hash
// found goes into detected_hash when one is given.
bool database_schema_compatible(Link link_obj, const std::string& version, bool verbose = true,
                                std::string* detected_hash = nullptr);
std::string get_schema_version(Link link_obj = {});
std::string get_schema_structure(Link link_obj = {});
Rows get_schema_revision_history(Link link_obj = {});

}  // namespace qvPG2
