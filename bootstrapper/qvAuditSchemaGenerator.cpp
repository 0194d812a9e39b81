#include "qvAuditSchemaGenerator.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "generator_identifiers.h"
#include "generator_text.h"
#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace qvAuditSchemaGenerator {

std::string audit_trail_table_prefix = "log_";
std::string audit_trail_parent_table = "audit_trail";
std::string audit_fields_table = "audit_fields";
std::string audit_schema = "audit";
std::function<void(std::size_t done, std::size_t all)> table_done;

namespace {

using qvGeneratorText::fill;
using qvGeneratorText::join;
using qvGeneratorText::plain_name;
using qvGeneratorText::separator;

qvLog2::Logger& _log() { return qvLog2::get_logger("qv.bootstrapper"); }

// ---------------------------------------------------------------------------
// Templates

constexpr std::string_view _check_function_bodies = "\\set check_function_bodies 1\n\n";

constexpr std::string_view _insert_function =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_ins_{table}() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_ins_{table}()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tNEW.row_version := 0;\n"
    "\tNEW.modified_when := CURRENT_TIMESTAMP;\n"
    "\tNEW.modified_by := SESSION_USER;\n"
    "\treturn NEW;\n"
    "END;'";

constexpr std::string_view _update_function =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_upd_{table}() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_upd_{table}()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tNEW.row_version := OLD.row_version + 1;\n"
    "\tNEW.modified_when := CURRENT_TIMESTAMP;\n"
    "\tNEW.modified_by := SESSION_USER;\n"
    "\tINSERT INTO audit.{log_table} (\n"
    "\t\torig_version, orig_when, orig_by, orig_tableoid, audit_action,\n"
    "\t\t{columns}\n"
    "\t) VALUES (\n"
    "\t\tOLD.row_version, OLD.modified_when, OLD.modified_by, TG_RELID, TG_OP,\n"
    "\t\t{values}\n"
    "\t);\n"
    "\treturn NEW;\n"
    "END;'";

constexpr std::string_view _delete_function =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_del_{table}() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_del_{table}()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tINSERT INTO audit.{log_table} (\n"
    "\t\torig_version, orig_when, orig_by, orig_tableoid, audit_action,\n"
    "\t\t{columns}\n"
    "\t) VALUES (\n"
    "\t\tOLD.row_version, OLD.modified_when, OLD.modified_by, TG_RELID, TG_OP,\n"
    "\t\t{values}\n"
    "\t);\n"
    "\treturn OLD;\n"
    "END;'";

constexpr std::string_view _insert_trigger =
    "CREATE TRIGGER zt_ins_{table}\n"
    "\tBEFORE INSERT ON {schema}.{table}\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_ins_{table}()";

constexpr std::string_view _update_trigger =
    "CREATE TRIGGER zt_upd_{table}\n"
    "\tBEFORE UPDATE ON {schema}.{table}\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_upd_{table}()";

constexpr std::string_view _delete_trigger =
    "\n"
    "CREATE TRIGGER zt_del_{table}\n"
    "\tBEFORE DELETE ON {schema}.{table}\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_del_{table}()";

constexpr std::string_view _log_table =
    "\n"
    "create table audit.{log_table} (\n"
    "{column_definitions}\n"
    ") inherits ({parent});\n"
    "\n"
    "comment on column audit.{log_table}.orig_version is\n"
    "\t'the .row_version in the original row before the audited action took place, should be "
    "equal to .row_version';\n"
    "\n"
    "comment on column audit.{log_table}.orig_when is\n"
    "\t'the .modified_when in the original row before the audited action took place, should be "
    "equal to .modified_when';\n"
    "\n"
    "comment on column audit.{log_table}.orig_by is\n"
    "\t'the .modified_by in the original row before the audited action took place, should be "
    "equal to .modified_by';\n"
    "\n"
    "comment on column audit.{log_table}.orig_tableoid is\n"
    "\t'the TG_RELID when the audit trigger was run';\n";

// ---------------------------------------------------------------------------
// What one generation reads once and hands around.

using FieldSet = std::set<std::string, std::less<>>;

FieldSet _read_audit_fields(qvPG2::Cursor& cursor) {
    const auto names = qvPG2::get_col_names(qvPG2::Link(cursor), audit_schema, audit_fields_table);
    return FieldSet(names.begin(), names.end());
}

std::string _log_table_name(const std::string& table) { return audit_trail_table_prefix + table; }

// Every audited table of audit.audited_tables and its log table in the schema
// audit, with their columns in ordinal order and their type names, in one
// statement. A relation is listed only where information_schema.tables would
// call it a base table of this user (not a temporary one), and a column only
// where information_schema.columns would show it, so that the answers are
// those of table_exists and get_col_defs. Names are matched as the server
// reads a name literal (cut to its identifier length), and every row carries
// the audited table's schema and name exactly as audit.audited_tables holds
// them, so that a lookup by those values finds it.
constexpr const char* _audit_catalogue =
    "select w.schema, w.table_name, w.is_log, a.attname, "
    "coalesce(bt.typname, t.typname) as udt_name "
    "from ( "
    "select at.schema, at.table_name, false as is_log, at.schema::name as nspname, "
    "at.table_name::name as relname from audit.audited_tables at "
    "union "
    "select at.schema, at.table_name, true, 'audit'::name, "
    "(%(prefix)s || at.table_name)::name from audit.audited_tables at "
    ") w "
    "join pg_namespace n on n.nspname = w.nspname "
    "join pg_class c on c.relnamespace = n.oid and c.relname = w.relname "
    "left join (pg_attribute a join pg_type t on t.oid = a.atttypid "
    "left join pg_type bt on t.typtype = 'd' and t.typbasetype = bt.oid) "
    "on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped "
    "and (pg_has_role(c.relowner, 'USAGE') "
    "or has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES')) "
    "where c.relkind in ('r', 'p') "
    "and n.oid <> pg_my_temp_schema() and not pg_is_other_temp_schema(n.oid) "
    "and (pg_has_role(c.relowner, 'USAGE') "
    "or has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, "
    "TRIGGER') "
    "or has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES')) "
    "order by w.schema, w.table_name, w.is_log, a.attnum";

// The answer of _audit_catalogue, looked up by an audited table's schema and
// name. Read in chunks through a server-side cursor, and each relation's
// columns kept as one text of names and type names (each ended by a NUL,
// which no name holds): at thousands of tables the rows are never all held,
// and the columns are not held as thousands of small strings and map nodes.
class AuditCatalogue {
  public:
    explicit AuditCatalogue(qvPG2::Cursor& cursor) {
        qvPG2::for_each_row(
            cursor, {_audit_catalogue, {{"prefix", audit_trail_table_prefix}}},
            [this](const qvPG2::Row& row) {
                std::string& columns =
                    relations_[Key{row[0].as_text(), row[1].as_text(), row[2].as_bool()}];
                if (row[3].is_null()) return;  // a table without columns
                columns.append(row[3].as_text()).push_back('\0');
                columns.append(qvPG2::col_type_name(row[4].as_text())).push_back('\0');
            });
        for (auto& [key, columns] : relations_) columns.shrink_to_fit();
    }
    // the audited table, absent when it is no base table that we may see
    std::optional<qvPG2::ColDefs> table(const std::string& schema, const std::string& table) const {
        return find(Key{schema, table, false});
    }
    // its log table in the schema audit, absent when there is none
    std::optional<qvPG2::ColDefs> log_table(const std::string& schema,
                                            const std::string& table) const {
        return find(Key{schema, table, true});
    }

  private:
    using Key = std::tuple<std::string, std::string, bool>;
    std::optional<qvPG2::ColDefs> find(const Key& key) const {
        auto it = relations_.find(key);
        if (it == relations_.end()) return std::nullopt;
        qvPG2::ColDefs defs;
        const std::string& columns = it->second;
        for (std::size_t at = 0; at < columns.size();) {
            const std::size_t name_end = columns.find('\0', at);
            const std::size_t type_end = columns.find('\0', name_end + 1);
            std::string name = columns.substr(at, name_end - at);
            defs.types[name] = columns.substr(name_end + 1, type_end - name_end - 1);
            defs.names.push_back(std::move(name));
            at = type_end + 1;
        }
        return defs;
    }
    std::map<Key, std::string> relations_;
};

// Every name the DDL of a table derives from the table's name.
std::vector<std::string> _derived_names(const std::string& table) {
    return {_log_table_name(table), "ft_ins_" + table, "ft_upd_" + table, "ft_del_" + table,
            "zt_ins_" + table,      "zt_upd_" + table, "zt_del_" + table};
}

// Logs the first derived name the server would cut short; absent when all fit.
std::optional<std::string> _name_too_long(const std::string& schema, const std::string& table,
                                          int max_length) {
    auto too_long = qvGeneratorText::first_too_long(_derived_names(table), max_length);
    if (too_long)
        _log().error(
            "name [%s] derived from audited table [%s.%s] is longer than the server's limit of "
            "%d bytes for identifiers",
            *too_long, schema, table, max_length);
    return too_long;
}

// An audited table: its schema and name as audit.audited_tables holds them.
using AuditedTable = std::pair<std::string, std::string>;

// The rows of audit.audited_tables in the order the server returns them.
std::vector<AuditedTable> _read_audited_tables(qvPG2::Cursor& cursor) {
    qvPG2::run_ro_queries(qvPG2::Link(cursor),
                          {{"select schema, table_name from audit.audited_tables", {}}},
                          {.return_data = false});
    std::vector<AuditedTable> tables;
    tables.reserve(std::max<long long>(cursor.rowcount(), 0));
    while (const std::optional<qvPG2::Row> row = cursor.fetchone())
        tables.emplace_back((*row)[0].as_text(), (*row)[1].as_text());
    return tables;
}

// Names the first two audited tables whose audit trails would share an
// object: the trail of one would replace the other's (its function drops
// cascade to the other table's triggers). The trail's objects are named
// from the table's name alone, which the names of existing log tables keep
// so; so tables of one name in two schemas cannot both be audited. An
// audited table that is another's log table clashes as well.
bool _names_clash(const std::vector<AuditedTable>& tables) {
    std::map<std::string, std::string> owner;  // schema-qualified object -> audited table
    for (const auto& [schema, table] : tables) {
        const std::string audited = schema + "." + table;
        std::vector<std::string> objects{audited, "audit." + _log_table_name(table)};
        for (const char* function : {"audit.ft_ins_", "audit.ft_upd_", "audit.ft_del_"})
            objects.push_back(function + table);
        for (const auto& object : objects) {
            const auto [it, added] = owner.emplace(object, audited);
            if (added || it->second == audited) continue;
            _log().error(
                "audited tables [%s] and [%s] would share [%s] in their audit trails: one would "
                "replace the other's",
                it->second, audited, object);
            return true;
        }
    }
    return false;
}

// The audited columns of a table: its columns in order, less the audit fields.
std::vector<std::string> _audited_columns(const qvPG2::ColDefs& defs, const FieldSet& fields) {
    std::vector<std::string> names;
    for (const auto& name : defs.names)
        if (!fields.contains(name)) names.push_back(name);
    return names;
}

std::string _column_definition(const std::string& name, const std::string& type) {
    return "\t" + name + " " + type;
}

std::vector<std::string> _column_definitions(const qvPG2::ColDefs& defs,
                                             const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(_column_definition(name, defs.types.at(name)));
    return out;
}

// log_defs: the columns of the existing log table, null when there is none
std::optional<DDL> _log_table_ddl(const std::string& schema, const std::string& table,
                                  const qvPG2::ColDefs& table_defs, const qvPG2::ColDefs* log_defs,
                                  const FieldSet& fields) {
    const std::string log_table = _log_table_name(table);
    const auto audited = _audited_columns(table_defs, fields);
    const auto audited_defs = _column_definitions(table_defs, audited);

    if (log_defs) {
        _log().info("audit trail table [audit.%s] already exists", log_table);
        const auto existing = _column_definitions(*log_defs, log_defs->names);
        const std::set<std::string> existing_set(existing.begin(), existing.end());
        for (const auto& def : audited_defs) {
            if (existing_set.contains(def)) continue;
            _log().error("table structure incompatible: column [%s] not found in audit table", def);
            _log().error("%s.%s:", schema, table);
            _log().error(join(audited_defs, ","));
            _log().error("%s.%s:", audit_schema, log_table);
            _log().error(join(existing, ","));
            return std::nullopt;
        }
        return DDL{};
    }

    _log().info("no audit trail table found for [%s.%s]", schema, table);
    _log().info("creating audit trail table [audit.%s]", log_table);
    // only now do the names go into DDL
    plain_name(table, "table name");
    for (const auto& name : audited) {
        plain_name(name, "column name");
        qvGeneratorText::plain_type_name(table_defs.types.at(name));
    }
    return DDL{fill(_log_table, {{"log_table", log_table},
                                 {"column_definitions", join(audited_defs, ",\n")},
                                 {"parent", audit_trail_parent_table}}),
               std::string()};
}

DDL _trigger_elements(const std::string& schema, const std::string& table,
                      const std::vector<std::string>& columns) {
    plain_name(schema, "schema name");
    plain_name(table, "table name");
    std::vector<std::string> values;
    values.reserve(columns.size());
    for (const auto& col : columns) values.push_back("OLD." + plain_name(col, "column name"));
    const std::string log_table = _log_table_name(table);
    const std::string cols = join(columns, ", ");
    const std::string vals = join(values, ", ");

    const auto function = [&](std::string_view tmpl) {
        return fill(
            tmpl,
            {{"table", table}, {"log_table", log_table}, {"columns", cols}, {"values", vals}});
    };
    const auto trigger = [&](std::string_view tmpl) {
        return fill(tmpl, {{"table", table}, {"schema", schema}});
    };
    return DDL{function(_insert_function), std::string(), trigger(_insert_trigger), std::string(),
               function(_update_function), std::string(), trigger(_update_trigger), std::string(),
               function(_delete_function), std::string(), trigger(_delete_trigger), std::string()};
}

}  // namespace

std::optional<DDL> audit_trail_table_ddl(qvPG2::Cursor& cursor, const std::string& schema,
                                         const std::string& table) {
    if (_name_too_long(schema, table, qvGeneratorText::max_identifier_length(cursor)))
        return std::nullopt;
    const FieldSet fields = _read_audit_fields(cursor);
    const auto defs = qvPG2::get_col_defs(qvPG2::Link(cursor), schema, table);
    std::optional<qvPG2::ColDefs> log_defs;
    if (qvPG2::table_exists(qvPG2::Link(cursor), "audit", _log_table_name(table)))
        log_defs = qvPG2::get_col_defs(qvPG2::Link(cursor), "audit", _log_table_name(table));
    return _log_table_ddl(schema, table, defs, log_defs ? &*log_defs : nullptr, fields);
}

DDL trigger_ddl(qvPG2::Cursor& cursor, const std::string& schema, const std::string& table) {
    if (auto too_long =
            _name_too_long(schema, table, qvGeneratorText::max_identifier_length(cursor)))
        throw qvExceptions::InvalidInputError("refusing to write name [" + *too_long +
                                              "] into generated DDL: longer than the server "
                                              "takes for identifiers");
    const FieldSet fields = _read_audit_fields(cursor);
    std::vector<std::string> columns;
    for (auto& name : qvPG2::get_col_names(qvPG2::Link(cursor), schema, table))
        if (!fields.contains(name)) columns.push_back(std::move(name));
    return _trigger_elements(schema, table, columns);
}

bool create_audit_ddl(qvPG2::Cursor& cursor, const qvGeneratorText::ElementSink& sink) {
    const std::vector<AuditedTable> tables = _read_audited_tables(cursor);
    if (tables.empty()) {
        _log().info("no tables to audit");
        return false;
    }

    _log().debug("the following tables will be audited:");
    for (const auto& [schema, table] : tables)
        _log().debug(qvGeneratorText::list_text({schema, table}));

    // every derived name must fit before any DDL is generated
    const int max_length = qvGeneratorText::max_identifier_length(cursor);
    for (const auto& [schema, table] : tables) {
        if (_name_too_long(schema, table, max_length)) {
            _log().error("cannot generate audit trail DDL for audited table [%s]", table);
            return false;
        }
    }

    if (_names_clash(tables)) return false;

    // the audit fields and the catalogue cannot change while we generate:
    // read them once, for all tables at a time
    const FieldSet fields = _read_audit_fields(cursor);
    const AuditCatalogue catalogue(cursor);

    sink(_check_function_bodies);
    std::size_t done = 0;
    for (const auto& [schema, table] : tables) {
        const std::optional<qvPG2::ColDefs> defs = catalogue.table(schema, table);
        if (!defs) {
            _log().error("table to audit (%s) does not exist",
                         qvGeneratorText::list_text({schema, table}));
            return false;
        }
        // one read of the table's columns serves the log table and the triggers
        const std::optional<qvPG2::ColDefs> log_defs = catalogue.log_table(schema, table);
        const auto log_table =
            _log_table_ddl(schema, table, *defs, log_defs ? &*log_defs : nullptr, fields);
        if (!log_table) {
            _log().error("cannot generate audit trail DDL for audited table [%s]", table);
            return false;
        }
        if (!log_table->empty()) {
            for (const auto& element : *log_table) sink(element);
            sink(separator);
        }
        for (const auto& element :
             _trigger_elements(schema, table, _audited_columns(*defs, fields)))
            sink(element);
        sink(separator);
        if (table_done) table_done(++done, tables.size());
    }
    return true;
}

std::optional<DDL> create_audit_ddl(qvPG2::Cursor& cursor) {
    DDL ddl;
    if (!create_audit_ddl(cursor, [&ddl](std::string_view element) { ddl.emplace_back(element); }))
        return std::nullopt;
    return ddl;
}

}  // namespace qvAuditSchemaGenerator
