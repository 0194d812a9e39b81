/*
 * Generates the SQL script elements that make each table registered in qv.notifying_tables
 * announce its row changes with NOTIFY, plus fixed elements for dem.identity, clin.waiting_list,
 * dem.message_inbox and the child tables of clin.clin_root_item. create_notification_schema reads
 * the registered rows and checks that every derived name fits the server's identifier length and
 * that no two tables would share a trigger function. It then reads, in one query, which known
 * identity accessor columns each table has, and hands one element per table to a sink. A table
 * with such a column gets a trigger that puts the identity key into the channel; any other table
 * gets one that notifies without a key. The DDL-returning overloads only collect what the sink is
 * given, and table_done, when set, is told the progress.
 */
#include "qvNotificationSchemaGenerator.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "generator_identifiers.h"
#include "generator_text.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace qvNotificationSchemaGenerator {

// Called before each registered table with the number already finished, then once with all of all
// after the loop; it may be left empty.
std::function<void(std::size_t done, std::size_t all)> table_done;

namespace {

using qvGeneratorText::fill;
using qvGeneratorText::plain_name;
using qvGeneratorText::separator;

qvLog2::Logger& _log() { return qvLog2::get_logger("qv.bootstrapper"); }

// ---------------------------------------------------------------------------
// Templates

constexpr std::string_view _direct_accessor =
    "-- retrieve identity PK via {column}\n"
    "\tif TG_OP = ''DELETE'' then\n"
    "\t\t_pk_identity := OLD.{column};\n"
    "\telse\n"
    "\t\t_pk_identity := NEW.{column};\n"
    "\tend if;";

// Used for tables that hold no identity column: the key is the fk_patient of the row's encounter.
// A missing encounter leaves _pk_identity NULL, which the with-key function reports as a notice
// before returning. The quotes are doubled because this text lands inside the single-quoted
// function body of _with_identity_key.
constexpr std::string_view _encounter_accessor =
    "-- retrieve identity PK via fk_encounter\n"
    "\tif TG_OP = ''DELETE'' then\n"
    "\t\tselect into _pk_identity fk_patient from clin.encounter where pk = OLD.fk_encounter "
    "limit 1;\n"
    "\telse\n"
    "\t\tselect into _pk_identity fk_patient from clin.encounter where pk = NEW.fk_encounter "
    "limit 1;\n"
    "\tend if;";

// The drops run with ON_ERROR_STOP unset, so the script goes on where the function or trigger does
// not exist yet. The with-key function is dropped as well, which lets a table switch from keyed to
// unkeyed notification. The registry row is then marked carries_identity_pk = False.
constexpr std::string_view _without_identity_key =
    "\n"
    "-- ----------------------------------------------\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function {schema}.trf_announce_{signal}_mod() cascade;\n"
    "drop function {schema}.trf_announce_{signal}_mod_no_pk() cascade;\n"
    "drop trigger tr_{signal}_mod on {schema}.{table} cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function {schema}.trf_announce_{signal}_mod_no_pk() returns trigger as '\n"
    "begin\n"
    "\texecute ''notify \"{signal}_mod_db:\"'';\n"
    "\treturn NULL;\n"
    "end;\n"
    "' language 'plpgsql';\n"
    "\n"
    "create constraint trigger tr_{signal}_mod\n"
    "\tafter insert or delete or update\n"
    "\ton {schema}.{table}\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure {schema}.trf_announce_{signal}_mod_no_pk();\n"
    "\n"
    "-- tell backend listener to NOT listen for patient-specific signals on this table\n"
    "update\n"
    "\tqv.notifying_tables\n"
    "set\n"
    "\tcarries_identity_pk = False\n"
    "where\n"
    "\tschema_name = '{schema}'\n"
    "\tand table_name = '{table}'\n"
    "\tand signal = '{signal}';\n";

// {accessor} must set _pk_identity. The channel is then the signal, "_mod_db:" and the key: signal
// "vaccination" with key 12 notifies "vaccination_mod_db:12". Unlike the no-key template, this one
// does not drop the _no_pk function.
constexpr std::string_view _with_identity_key =
    "\n"
    "-- ----------------------------------------------\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function {schema}.trf_announce_{signal}_mod() cascade;\n"
    "drop trigger tr_{signal}_mod on {schema}.{table} cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function {schema}.trf_announce_{signal}_mod() returns trigger as '\n"
    "declare\n"
    "\t_pk_identity integer;\n"
    "begin\n"
    "\t_pk_identity := NULL;\n"
    "\n"
    "\t{accessor}\n"
    "\n"
    "\t-- soft error out if not found\n"
    "\tif _pk_identity is NULL then\n"
    "\t\traise notice ''{schema}.trf_announce_{signal}_mod(): cannot determine identity PK on "
    "table <{schema}.{table}>'';\n"
    "\t\treturn NULL;\n"
    "\tend if;\n"
    "\n"
    "\t-- now, execute() the NOTIFY\n"
    "\texecute ''notify \"{signal}_mod_db:'' || _pk_identity || ''\"'';\n"
    "\treturn NULL;\n"
    "end;\n"
    "' language 'plpgsql';\n"
    "\n"
    "create constraint trigger tr_{signal}_mod\n"
    "\tafter insert or delete or update\n"
    "\ton {schema}.{table}\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure {schema}.trf_announce_{signal}_mod();\n"
    "\n"
    "-- tell backend listener to listen for patient-specific signals on this table\n"
    "update\n"
    "\tqv.notifying_tables\n"
    "set\n"
    "\tcarries_identity_pk = True\n"
    "where\n"
    "\tschema_name = '{schema}'\n"
    "\tand table_name = '{table}'\n"
    "\tand signal = '{signal}';\n";

// Dropped ahead of the dem.identity element, with errors ignored while these functions are absent.
constexpr std::string_view _identity_drops =
    "\\unset ON_ERROR_STOP\n"
    "drop function dem.trf_identity_mod() cascade;\n"
    "drop function dem.trf_identity_mod_no_pk() cascade;\n"
    "\\set ON_ERROR_STOP 1\n";

// One announce function serves every child table of clin.clin_root_item. Its registry row (schema
// 'any schema') is deleted and inserted again, so repeated runs keep exactly one. The sanity-check
// function raises when the patient of NEW's encounter differs from the patient of its episode's
// encounter, and skips the check when fk_episode is NULL.
constexpr std::string_view _narrative_function =
    "\n"
    "-- ----------------------------------------------\n"
    "-- narrative modfication announcement triggers\n"
    "-- on clin.clin_root_item child tables\n"
    "-- ----------------------------------------------\n"
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function clin.trf_announce_narrative_mod() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function clin.trf_announce_narrative_mod()\n"
    "\treturns trigger\n"
    "\t language 'plpgsql'\n"
    "\tas '\n"
    "declare\n"
    "\t_pk_identity integer;\n"
    "begin\n"
    "\t_pk_identity := NULL;\n"
    "\n"
    "\t-- retrieve identity PK via fk_encounter\n"
    "\tif TG_OP = ''DELETE'' then\n"
    "\t\tselect into _pk_identity fk_patient from clin.encounter where pk = OLD.fk_encounter "
    "limit 1;\n"
    "\telse\n"
    "\t\tselect into _pk_identity fk_patient from clin.encounter where pk = NEW.fk_encounter "
    "limit 1;\n"
    "\tend if;\n"
    "\n"
    "\t-- soft error out if not found\n"
    "\tif _pk_identity is NULL then\n"
    "\t\traise notice ''clin.trf_announce_narrative_mod(): cannot determine identity PK on "
    "clin.clin_root_item child table'';\n"
    "\t\treturn NULL;\n"
    "\tend if;\n"
    "\n"
    "\t-- now, execute() the NOTIFY\n"
    "\texecute ''notify \"narrative_mod_db:'' || _pk_identity || ''\"'';\n"
    "\treturn NULL;\n"
    "end;\n"
    "';\n"
    "\n"
    "-- tell backend listener to listen for patient-specific signals on this table\n"
    "-- it does in fact not matter which table this is about,\n"
    "-- it suffices to record the signal at all\n"
    "\n"
    "delete from qv.notifying_tables where\n"
    "\tschema_name = 'any schema'\n"
    "\tand signal = 'narrative';\n"
    "\n"
    "insert into qv.notifying_tables (\n"
    "\tschema_name, table_name, signal, carries_identity_pk\n"
    ") values (\n"
    "\t'any schema',\n"
    "\t'clin.clin_root_item children',\n"
    "\t'narrative',\n"
    "\tTrue\n"
    ");\n"
    "\n"
    "-- ----------------------------------------------\n"
    "-- sanity check trigger on\n"
    "-- clin.clin_root_item child tables\n"
    "-- ----------------------------------------------\n"
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function clin.trf_sanity_check_enc_epi_insert() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function clin.trf_sanity_check_enc_epi_insert()\n"
    "\treturns trigger\n"
    "\t language 'plpgsql'\n"
    "\tas '\n"
    "declare\n"
    "\t_identity_from_encounter integer;\n"
    "\t_identity_from_episode integer;\n"
    "begin\n"
    "\t-- sometimes .fk_episode can actually be NULL (eg. clin.substance_intake)\n"
    "\t-- in which case we do not need to run the sanity check\n"
    "\tif NEW.fk_episode is NULL then\n"
    "\t\treturn NEW;\n"
    "\tend if;\n"
    "\n"
    "\tselect fk_patient into _identity_from_encounter from clin.encounter where pk = "
    "NEW.fk_encounter;\n"
    "\n"
    "\tselect fk_patient into _identity_from_episode from clin.encounter where pk = (\n"
    "\t\tselect fk_encounter from clin.episode where pk = NEW.fk_episode\n"
    "\t);\n"
    "\n"
    "\tif _identity_from_encounter <> _identity_from_episode then\n"
    "\t\traise exception ''INSERT into %.%: Sanity check failed. Encounter % patient = %. "
    "Episode % patient = %.'',\n"
    "\t\t\tTG_TABLE_SCHEMA,\n"
    "\t\t\tTG_TABLE_NAME,\n"
    "\t\t\tNEW.fk_encounter,\n"
    "\t\t\t_identity_from_encounter,\n"
    "\t\t\tNEW.fk_episode,\n"
    "\t\t\t_identity_from_episode\n"
    "\t\t;\n"
    "\t\treturn NULL;\n"
    "\tend if;\n"
    "\n"
    "\treturn NEW;\n"
    "end;\n"
    "';\n";

// Filled once per child table. The announce trigger is a deferrable constraint trigger fired after
// changes, while the sanity check runs before insert, so a failing check stops the row from being
// inserted.
constexpr std::string_view _narrative_trigger =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop trigger tr_narrative_mod on {schema}.{table} cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "-- {schema}.{table}\n"
    "create constraint trigger tr_narrative_mod\n"
    "\tafter insert or delete or update\n"
    "\ton {schema}.{table}\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure clin.trf_announce_narrative_mod();\n"
    "\n"
    "\n"
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop trigger tr_sanity_check_enc_epi_insert on {schema}.{table} cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "-- {schema}.{table}\n"
    "create trigger tr_sanity_check_enc_epi_insert\n"
    "\tbefore insert\n"
    "\ton {schema}.{table}\n"
    "\tfor each row\n"
    "\t\texecute procedure clin.trf_sanity_check_enc_epi_insert();\n";

// Which of the given columns each registered table of qv.notifying_tables has,
// in one statement for all of them. A column counts where
// information_schema.columns would show it to this user, and names are
// matched as the server reads a name literal (cut to its identifier length);
// every row carries the table's schema and name exactly as
// qv.notifying_tables holds them, so that a lookup by those values finds it.
constexpr const char* _accessor_columns =
    "select distinct nt.schema_name, nt.table_name, a.attname "
    "from qv.notifying_tables nt "
    "join pg_namespace n on n.nspname = nt.schema_name::name "
    "join pg_class c on c.relnamespace = n.oid and c.relname = nt.table_name::name "
    "join pg_attribute a on a.attrelid = c.oid "
    "where nt.schema_name != 'any schema' and nt.schema_name != 'any' "
    "and a.attname in %(columns)s and a.attnum > 0 and not a.attisdropped "
    "and c.relkind in ('r', 'v', 'f', 'p') and not pg_is_other_temp_schema(n.oid) "
    "and (pg_has_role(c.relowner, 'USAGE') "
    "or has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES'))";

using ColumnsByTable =
    std::map<std::pair<std::string, std::string>, std::set<std::string, std::less<>>>;

// Maps (schema, table), as the registry spells them, to those of the given columns the table has.
// A table with none of them gets no entry at all.
ColumnsByTable _read_accessor_columns(qvPG2::Cursor& cursor,
                                      const std::vector<std::string>& columns) {
    // row by row: the rows of thousands of tables are never all decoded at once
    qvPG2::run_ro_queries(qvPG2::Link(cursor), {{_accessor_columns, {{"columns", columns}}}},
                          {.return_data = false});
    ColumnsByTable found;
    while (const std::optional<qvPG2::Row> row = cursor.fetchone())
        found[{(*row)[0].as_text(), (*row)[1].as_text()}].insert((*row)[2].as_text());
    return found;
}

// A registered table of qv.notifying_tables: schema, table and signal.
struct Registered {
    std::string schema, table, signal;
};

// The registered tables in the order the server returns them.
std::vector<Registered> _read_registered(qvPG2::Cursor& cursor) {
    // Rows of 'any schema' and 'any' are left out because they are not real tables;
    // _narrative_function writes such a row itself.
    qvPG2::run_ro_queries(
        qvPG2::Link(cursor),
        {{"select schema_name, table_name, signal from qv.notifying_tables where schema_name != "
          "'any schema' and schema_name != 'any'",
          {}}},
        {.return_data = false});
    std::vector<Registered> registered;
    // rowcount can be negative when the count is unknown; it is clamped at 0 so that reserve is
    // never handed a huge unsigned size.
    registered.reserve(std::max<long long>(cursor.rowcount(), 0));
    while (const std::optional<qvPG2::Row> row = cursor.fetchone())
        registered.push_back({(*row)[0].as_text(), (*row)[1].as_text(), (*row)[2].as_text()});
    return registered;
}

// Takes the key from a column of the changed row itself: OLD on delete, NEW otherwise.
std::string _direct(const std::string& column) {
    return fill(_direct_accessor, {{"column", column}});
}

// plain_name hands back the name once it is checked, so the same checked names fill both the
// identifiers and the quoted literals of the registry update.
std::string _element_without_key(const std::string& schema, const std::string& table,
                                 const std::string& signal) {
    return fill(_without_identity_key, {{"schema", plain_name(schema, "schema name")},
                                        {"table", plain_name(table, "table name")},
                                        {"signal", plain_name(signal, "signal name")}});
}

std::string _element_with_key(const std::string& schema, const std::string& table,
                              const std::string& signal, const std::string& accessor) {
    return fill(_with_identity_key, {{"schema", plain_name(schema, "schema name")},
                                     {"table", plain_name(table, "table name")},
                                     {"signal", plain_name(signal, "signal name")},
                                     {"accessor", accessor}});
}

// dem.identity is keyed by its own pk column and is preceded by the extra drops. This element is
// why the loop skips dem.identity when no accessor column is found on it.
std::string _identity_element() {
    return "\n" + std::string(_identity_drops) + "\n" +
           _element_with_key("dem", "identity", "identity", _direct("pk")) + "\n";
}

}  // namespace

// Order matters: the loop takes the first entry whose column the table has. A table with both
// fk_identity and fk_encounter is therefore keyed through fk_identity. The list is built once, on
// the first call.
const std::vector<std::pair<std::string, std::string>>& col2identity_accessor() {
    static const std::vector<std::pair<std::string, std::string>> accessors{
        {"fk_identity", _direct("fk_identity")},
        {"id_identity", _direct("id_identity")},
        {"fk_patient", _direct("fk_patient")},
        {"fk_encounter", std::string(_encounter_accessor)},
    };
    return accessors;
}

namespace {

// Every identifier the DDL of a registered table derives from its signal: the
// function and trigger names and the channel, with the longest identity key
// an integer column can give.
std::vector<std::string> _derived_names(const std::string& signal) {
    // "-2147483648" is the longest text an integer key can add (11 bytes). A channel that fits
    // with it therefore fits for every key: signal "x" gives "x_mod_db:-2147483648", 20 bytes.
    return {"trf_announce_" + signal + "_mod", "trf_announce_" + signal + "_mod_no_pk",
            "tr_" + signal + "_mod", signal + "_mod_db:-2147483648"};
}

// Names the first two tables whose notification triggers would share a
// trigger function: {schema}.trf_announce_{signal}_mod comes from the schema
// and the signal alone, and each element drops it with cascade, taking the
// other table's trigger along. The fixed elements own theirs from the start.
bool _functions_clash(const std::vector<Registered>& rows) {
    // Seeded with the (schema, signal) pairs of the fixed elements, so a registered table in dem
    // with signal "identity" clashes unless it is dem.identity itself.
    std::map<std::pair<std::string, std::string>, std::string> owner{
        {{"dem", "identity"}, "dem.identity"},
        {{"clin", "waiting_list_generic"}, "clin.waiting_list"},
        {{"dem", "message_inbox_generic"}, "dem.message_inbox"},
        {{"clin", "narrative"}, "the child tables of clin.clin_root_item"},
    };
    for (const auto& row : rows) {
        const std::string& schema = row.schema;
        const std::string table = schema + "." + row.table;
        const std::string& signal = row.signal;
        // emplace keeps the first owner. The same table listed twice under one signal passes, but
        // rows (clin, a, x) and (clin, b, x) both map to clin.trf_announce_x_mod, so the second
        // one is reported.
        const auto [it, added] = owner.emplace(std::make_pair(schema, signal), table);
        if (added || it->second == table) continue;
        _log().error(
            "notifying tables [%s] and [%s] would share the trigger function "
            "[%s.trf_announce_%s_mod]: one would replace the other's",
            it->second, table, schema, signal);
        return true;
    }
    return false;
}

}  // namespace

// Every false return happens before the first element reaches sink: nothing registered, a name too
// long, or a clash. A name refused by plain_name can still throw after elements have been sunk.
bool create_notification_schema(qvPG2::Cursor& cursor, const qvGeneratorText::ElementSink& sink) {
    const std::vector<Registered> rows = _read_registered(cursor);
    if (rows.empty()) {
        _log().info("no notifying tables");
        return false;
    }

    // every derived name must fit before any DDL is generated
    const int max_length = qvGeneratorText::max_identifier_length(cursor);
    for (const auto& row : rows) {
        const auto too_long =
            qvGeneratorText::first_too_long(_derived_names(row.signal), max_length);
        if (!too_long) continue;
        _log().error(
            "name [%s] derived from the signal [%s] of notifying table [%s.%s] is longer than the "
            "server's limit of %d bytes for identifiers",
            *too_long, row.signal, row.schema, row.table, max_length);
        return false;
    }

    if (_functions_clash(rows)) return false;

    std::vector<std::string> accessor_columns;
    for (const auto& [column, text] : col2identity_accessor()) accessor_columns.push_back(column);
    _log().info("known identity accessor columns: %s",
                qvGeneratorText::list_text(accessor_columns));

    const ColumnsByTable present = _read_accessor_columns(cursor, accessor_columns);
    // Static and empty, so that a table without an entry in present can be bound by reference
    // without copying anything.
    static const std::set<std::string, std::less<>> none;

    std::size_t done = 0;
    for (const auto& [schema, table, signal] : rows) {
        // done counts the tables finished before this one, so the first call reports 0.
        if (table_done) table_done(done++, rows.size());
        _log().info("creating notification DDL for: %s",
                    qvGeneratorText::list_text({schema, table, signal}));

        // The keys match because the query rows carry the registry's own spelling of schema and
        // table.
        const auto found = present.find({schema, table});
        const auto& columns = found == present.end() ? none : found->second;
        const std::string* accessor = nullptr;
        for (const auto& [column, text] : col2identity_accessor()) {
            if (!columns.contains(column)) continue;
            _log().info("identity accessor on table [%s.%s] is column [%s]", schema, table, column);
            accessor = &text;
            break;
        }
        if (accessor) {
            sink(_element_with_key(schema, table, signal, *accessor));
            continue;
        }
        _log().info("no known identity accessor found on table [%s.%s]", schema, table);
        // dem.identity is covered by _identity_element after the loop.
        if (schema + "." + table == "dem.identity") {
            _log().info("skipping dem.identity");
            continue;
        }
        sink(_element_without_key(schema, table, signal));
    }

    // The fixed elements always follow the registered tables, whatever was skipped; the separator
    // closes this part of the script.
    if (table_done) table_done(rows.size(), rows.size());
    sink(_identity_element());
    sink(_element_without_key("clin", "waiting_list", "waiting_list_generic"));
    sink(_element_without_key("dem", "message_inbox", "message_inbox_generic"));
    sink(separator);
    return true;
}

// Absent exactly when the sink overload answers false; the elements gathered up to that point are
// dropped with ddl.
std::optional<DDL> create_notification_schema(qvPG2::Cursor& cursor) {
    DDL ddl;
    if (!create_notification_schema(
            cursor, [&ddl](std::string_view element) { ddl.emplace_back(element); }))
        return std::nullopt;
    return ddl;
}

// There is no failure return. The shared functions are sunk even when clin.clin_root_item has no
// children, and every child then gets its own pair of triggers.
void create_narrative_notification_schema(qvPG2::Cursor& cursor,
                                          const qvGeneratorText::ElementSink& sink) {
    const auto children = qvPG2::get_child_tables("clin", "clin_root_item", qvPG2::Link(cursor));
    std::vector<std::string> names;
    for (const auto& child : children)
        names.push_back(child["namespace"].as_text() + "." + child["table"].as_text());
    _log().info("child tables of clin.clin_root_item:");
    _log().info(qvGeneratorText::join(names, ", "));

    sink(_narrative_function);
    for (const auto& child : children) {
        sink(fill(_narrative_trigger,
                  {{"schema", plain_name(child["namespace"].as_text(), "schema name")},
                   {"table", plain_name(child["table"].as_text(), "table name")}}));
    }
    sink(separator);
}

// Collects the elements that the sink overload produces, in order.
DDL create_narrative_notification_schema(qvPG2::Cursor& cursor) {
    DDL ddl;
    create_narrative_notification_schema(
        cursor, [&ddl](std::string_view element) { ddl.emplace_back(element); });
    return ddl;
}

}  // namespace qvNotificationSchemaGenerator
