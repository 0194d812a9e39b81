// Generates the audit trail of the audited tables from the database's
// catalogue: a log table per audited table in schema audit and three row
// triggers that stamp each row and copy the old version into the log table.
// The result is a sequence of script elements for the SQL script runner; the
// caller writes each followed by ";" and a line feed.
//
// Schema, table, column and type names from the catalogue are written into
// the DDL unquoted; a name that would not read back unquoted as itself is
// refused with qvExceptions::InvalidInputError. Catalogue failures reach the
// caller as the database layer's errors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generator_text.h"

namespace qvPG2 {
class Cursor;
}

namespace qvAuditSchemaGenerator {

using DDL = std::vector<std::string>;

// Process-wide settings; the caller sets them before generating and they
// stay for later generations.
extern std::string audit_trail_table_prefix;  // "log_": log table = prefix + table
extern std::string audit_trail_parent_table;  // "audit_trail": written into the DDL unchanged
extern std::string audit_fields_table;        // "audit_fields": its columns are not logged
extern std::string audit_schema;              // "audit": the schema of audit_fields_table

// Told after each audited table of a generation (done of all); may be empty.
extern std::function<void(std::size_t done, std::size_t all)> table_done;

// The whole audit trail of audit.audited_tables; absent when nothing is to be
// audited or one table's trail cannot be generated (nothing partial), such as
// when a name derived from a table's name is longer than the server's
// identifiers may be, or when two audited tables (of one name in two
// schemas) would share a log table or trigger functions.
std::optional<DDL> create_audit_ddl(qvPG2::Cursor& cursor);

// The same elements, handed to sink one by one as each table's are made, so
// that the trail of thousands of tables is never held whole. False where
// create_audit_ddl answers absent; sink may have been given elements by then
// (as before an error thrown), which the caller throws away.
bool create_audit_ddl(qvPG2::Cursor& cursor, const qvGeneratorText::ElementSink& sink);

// The log table of schema.table: two elements, empty when a fitting log table
// exists already, absent when an existing one does not fit.
std::optional<DDL> audit_trail_table_ddl(qvPG2::Cursor& cursor, const std::string& schema,
                                         const std::string& table);

// The twelve elements of the trigger functions and triggers of schema.table;
// qvExceptions::InvalidInputError when a derived name would not fit.
DDL trigger_ddl(qvPG2::Cursor& cursor, const std::string& schema, const std::string& table);

}  // namespace qvAuditSchemaGenerator
