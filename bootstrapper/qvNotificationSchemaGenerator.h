// Generates the change-notification triggers: for every table registered in
// qv.notifying_tables a deferrable constraint trigger that notifies on the
// channel "<signal>_mod_db:", followed by the identity key of the patient
// where the table lets the trigger find it; fixed triggers for dem.identity,
// clin.waiting_list and dem.message_inbox; and for the children of
// clin.clin_root_item the narrative notification and the sanity check.
// The result is a sequence of script elements for the SQL script runner; the
// caller writes each followed by ";" and a line feed.
//
// Names from qv.notifying_tables and the catalogue are written into the DDL
// unquoted; one that would not read back unquoted as itself is refused with
// qvExceptions::InvalidInputError. Catalogue failures reach the caller as the
// database layer's errors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generator_text.h"

namespace qvPG2 {
class Cursor;
}

namespace qvNotificationSchemaGenerator {

using DDL = std::vector<std::string>;

// Told after each registered table of a generation (done of all); may be empty.
extern std::function<void(std::size_t done, std::size_t all)> table_done;

// Identity accessors: column name and the PL/pgSQL lines that set
// _pk_identity from the changed row, in the order they are tried.
const std::vector<std::pair<std::string, std::string>>& col2identity_accessor();

// The elements of the registered tables and the three fixed ones; absent when
// no table is registered, when a name derived from a registered signal is
// longer than the server's identifiers may be, or when two tables (or one and
// a fixed element) would share a trigger function, having one schema and one
// signal (logged, naming the tables).
std::optional<DDL> create_notification_schema(qvPG2::Cursor& cursor);

// The same elements, handed to sink one by one as they are made, so that the
// elements of thousands of tables are never held whole. False where
// create_notification_schema answers absent, before any element; an error
// thrown may come after some, which the caller throws away.
bool create_notification_schema(qvPG2::Cursor& cursor, const qvGeneratorText::ElementSink& sink);

// The narrative function element, one trigger element per direct child of
// clin.clin_root_item, and the separator.
DDL create_narrative_notification_schema(qvPG2::Cursor& cursor);
// The same elements, handed to sink one by one.
void create_narrative_notification_schema(qvPG2::Cursor& cursor,
                                          const qvGeneratorText::ElementSink& sink);

}  // namespace qvNotificationSchemaGenerator
