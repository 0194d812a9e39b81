// Catalogue lookups for the schema generators; names travel as parameters.
#include "qvPG2_internal.h"

namespace qvPG2 {

// The two %s placeholders take the positional arguments schema and then table; ordinal_position
// keeps the rows in the table's own column order.
const char* const query_table_col_defs =
    "select cols.column_name, cols.udt_name from information_schema.columns cols "
    "where cols.table_schema = %s and cols.table_name = %s order by cols.ordinal_position";

// This is the same lookup as query_table_col_defs without the type column, in the same column
// order.
const char* const query_table_attributes =
    "select cols.column_name from information_schema.columns cols "
    "where cols.table_schema = %s and cols.table_name = %s order by cols.ordinal_position";

// PostgreSQL names an array type by prefixing an underscore to its element type, so "_int4"
// becomes "int4[]", while "int4" and "text" come back unchanged.
std::string col_type_name(std::string_view udt_name) {
    if (udt_name.starts_with('_')) return std::string(udt_name.substr(1)) + "[]";
    return std::string(udt_name);
}

// Only a BASE TABLE matches, so views and foreign tables answer false. An exists() query always
// yields exactly one row, which makes reading [0][0] sound.
bool table_exists(Link link_obj, const std::string& schema, const std::string& table) {
    auto [rows, idx] = run_ro_queries(
        link_obj, {{"select exists ( select 1 from information_schema.tables where table_schema "
                    "= %s and table_name = %s and table_type = 'BASE TABLE' )",
                    {schema, table}}});
    return (*rows)[0][0].as_bool();
}

// names keeps the column order, and types maps each name to its readable type, with arrays
// rewritten by col_type_name.
ColDefs get_col_defs(Link link_obj, const std::string& schema, const std::string& table) {
    auto [rows, idx] = run_ro_queries(link_obj, {{query_table_col_defs, {schema, table}}});
    ColDefs defs;
    for (const Row& row : *rows) {
        const std::string& name = row[0].as_text();
        defs.names.push_back(name);
        defs.types[name] = col_type_name(row[1].as_text());
    }
    return defs;
}

std::vector<std::string> get_col_names(Link link_obj, const std::string& schema,
                                       const std::string& table) {
    auto [rows, idx] = run_ro_queries(link_obj, {{query_table_attributes, {schema, table}}});
    std::vector<std::string> names;
    for (const Row& row : *rows) names.push_back(row[0].as_text());
    return names;
}

// Only direct children are found, because the query reads pg_inherits one level below the parent.
// Each row holds namespace and table; an unknown parent gives no rows.
Rows get_child_tables(const std::string& schema, const std::string& table, Link link_obj) {
    auto [rows, idx] = run_ro_queries(
        link_obj,
        {{"select pgn.nspname as namespace, pgc.relname as table from pg_namespace pgn, pg_class "
          "pgc where pgc.relnamespace = pgn.oid and pgc.oid in ( select inhrelid from pg_inherits "
          "where inhparent = ( select oid from pg_class where relnamespace = (select oid from "
          "pg_namespace where nspname = %(schema)s) and relname = %(table)s ) )",
          {{"schema", schema}, {"table", table}}}});
    return std::move(*rows);
}

// A key matches when the column's attnum appears in confkey. referencing_column reads only
// conkey[1], so for a multi-column key it names just the first referencing column.
Rows get_foreign_keys2column(const std::string& schema, const std::string& table,
                             const std::string& column, Link link_obj) {
    auto [rows, idx] = run_ro_queries(
        link_obj,
        {{"select %(schema)s as referenced_schema, %(tbl)s as referenced_table, %(col)s as "
          "referenced_column, pgc.confkey as referenced_column_list, pgc.conrelid::regclass as "
          "referencing_table, pgc.conkey as referencing_column_list, (select attname from "
          "pg_attribute where attnum = pgc.conkey[1] and attrelid = pgc.conrelid) as "
          "referencing_column from pg_constraint pgc where pgc.contype = 'f' and pgc.confrelid = "
          "( select oid from pg_class where relname = %(tbl)s and relnamespace = ( select oid "
          "from pg_namespace where nspname = %(schema)s ) ) and ( select attnum from "
          "pg_attribute where attrelid = (select oid from pg_class where relname = %(tbl)s and "
          "relnamespace = ( select oid from pg_namespace where nspname = %(schema)s )) and "
          "attname = %(col)s ) = any(pgc.confkey)",
          {{"schema", schema}, {"tbl", table}, {"col", column}}}});
    return std::move(*rows);
}

// This is one read-only query with no arguments; the answer is the role name that the session's
// server checks privileges against.
std::string get_current_user() {
    auto [rows, idx] = run_ro_queries({}, {{"select CURRENT_USER"}});
    return (*rows)[0][0].as_text();
}

}  // namespace qvPG2
