// The notification generator against a real database: the exact script, the
// choice of identity accessor, the fixed and narrative parts, and what the
// installed triggers send and refuse.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "generator_fixture.h"
#include "qvExceptions.h"
#include "qvNotificationSchemaGenerator.h"
#include "statement_trace.h"

namespace {

namespace gen = qvNotificationSchemaGenerator;
using genfix::as_script;

// Same filter as messages(cap, "INFO") in the audit tests: the level padded to eight characters
// between two pairs of spaces, then the logger name and its opening parenthesis.
std::vector<std::string> info_messages(const qvtest::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& line : cap.lines())
        if (line.find("  INFO      qv.bootstrapper (") != std::string::npos)
            out.push_back(qvtest::message_of(line));
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// the element of a registered table, found by its trigger function
std::string element_of(const std::vector<std::string>& ddl, const std::string& signal) {
    for (const auto& e : ddl)
        if (e.find("create function clin.trf_announce_" + signal + "_mod") != std::string::npos)
            return e;
    // An empty string means no element was found; the caller asserts it is not empty.
    return {};
}

// The separator as it appears inside an element, with its line feed; the separator element that
// closes a result has neither the line feed nor the ";" the script adds.
const std::string kSeparatorLine = "-- ----------------------------------------------\n";

// clin.episode has fk_encounter but none of the accessor columns tried before it, so its trigger
// looks up the patient through clin.encounter, via OLD on delete and via NEW otherwise; quotes
// inside the function body are doubled because the body is itself a quoted string.
const std::string kEpisodeElement =
    "\n" + kSeparatorLine +
    "\\unset ON_ERROR_STOP\n"
    "drop function clin.trf_announce_episode_mod() cascade;\n"
    "drop trigger tr_episode_mod on clin.episode cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function clin.trf_announce_episode_mod() returns trigger as '\n"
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
    "\t\traise notice ''clin.trf_announce_episode_mod(): cannot determine identity PK on table "
    "<clin.episode>'';\n"
    "\t\treturn NULL;\n"
    "\tend if;\n"
    "\n"
    "\t-- now, execute() the NOTIFY\n"
    "\texecute ''notify \"episode_mod_db:'' || _pk_identity || ''\"'';\n"
    "\treturn NULL;\n"
    "end;\n"
    "' language 'plpgsql';\n"
    "\n"
    "create constraint trigger tr_episode_mod\n"
    "\tafter insert or delete or update\n"
    "\ton clin.episode\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure clin.trf_announce_episode_mod();\n"
    "\n"
    "-- tell backend listener to listen for patient-specific signals on this table\n"
    "update\n"
    "\tqv.notifying_tables\n"
    "set\n"
    "\tcarries_identity_pk = True\n"
    "where\n"
    "\tschema_name = 'clin'\n"
    "\tand table_name = 'episode'\n"
    "\tand signal = 'episode';\n";

// The element for dem.identity, which every result carries: its accessor is its own pk. It first
// drops trf_identity_mod and trf_identity_mod_no_pk, comes without a leading separator, and ends
// with an extra line feed.
const std::string kIdentityElement =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function dem.trf_identity_mod() cascade;\n"
    "drop function dem.trf_identity_mod_no_pk() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "\n" +
    kSeparatorLine +
    "\\unset ON_ERROR_STOP\n"
    "drop function dem.trf_announce_identity_mod() cascade;\n"
    "drop trigger tr_identity_mod on dem.identity cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create function dem.trf_announce_identity_mod() returns trigger as '\n"
    "declare\n"
    "\t_pk_identity integer;\n"
    "begin\n"
    "\t_pk_identity := NULL;\n"
    "\n"
    "\t-- retrieve identity PK via pk\n"
    "\tif TG_OP = ''DELETE'' then\n"
    "\t\t_pk_identity := OLD.pk;\n"
    "\telse\n"
    "\t\t_pk_identity := NEW.pk;\n"
    "\tend if;\n"
    "\n"
    "\t-- soft error out if not found\n"
    "\tif _pk_identity is NULL then\n"
    "\t\traise notice ''dem.trf_announce_identity_mod(): cannot determine identity PK on table "
    "<dem.identity>'';\n"
    "\t\treturn NULL;\n"
    "\tend if;\n"
    "\n"
    "\t-- now, execute() the NOTIFY\n"
    "\texecute ''notify \"identity_mod_db:'' || _pk_identity || ''\"'';\n"
    "\treturn NULL;\n"
    "end;\n"
    "' language 'plpgsql';\n"
    "\n"
    "create constraint trigger tr_identity_mod\n"
    "\tafter insert or delete or update\n"
    "\ton dem.identity\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure dem.trf_announce_identity_mod();\n"
    "\n"
    "-- tell backend listener to listen for patient-specific signals on this table\n"
    "update\n"
    "\tqv.notifying_tables\n"
    "set\n"
    "\tcarries_identity_pk = True\n"
    "where\n"
    "\tschema_name = 'dem'\n"
    "\tand table_name = 'identity'\n"
    "\tand signal = 'identity';\n"
    "\n";

// the element without identity key
const std::string kWithoutKey =
    "\n" + kSeparatorLine +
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

// Fills the {schema}, {table} and {signal} placeholders of kWithoutKey. Searching again only after
// the inserted value keeps a value containing a placeholder from being replaced twice. For
// ("clin", "waiting_list", "waiting_list_generic") the trigger becomes tr_waiting_list_generic_mod
// on clin.waiting_list.
std::string without_key(const std::string& schema, const std::string& table,
                        const std::string& signal) {
    std::string out = kWithoutKey;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{schema}", schema},
                                      {"{table}", table},
                                      {"{signal}", signal}})
        for (auto at = out.find(name); at != std::string::npos;
             at = out.find(name, at + value.size()))
            out.replace(at, name.size(), value);
    return out;
}

// The first narrative element: the announcement function shared by all clin.clin_root_item
// children, the rows that register the narrative signal under 'any schema', and the insert sanity
// check function; since it holds functions only, it is the same however many children there are.
const std::string kNarrativeFunction =
    "\n" + kSeparatorLine +
    "-- narrative modfication announcement triggers\n"
    "-- on clin.clin_root_item child tables\n" +
    kSeparatorLine +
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
    "\n" +
    kSeparatorLine +
    "-- sanity check trigger on\n"
    "-- clin.clin_root_item child tables\n" +
    kSeparatorLine +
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

// The element for one child, clin.clin_narrative: the deferrable constraint trigger that announces
// changes and a before-insert trigger running the sanity check, each after its own drop.
const std::string kNarrativeTriggerOfNarrative =
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop trigger tr_narrative_mod on clin.clin_narrative cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "-- clin.clin_narrative\n"
    "create constraint trigger tr_narrative_mod\n"
    "\tafter insert or delete or update\n"
    "\ton clin.clin_narrative\n"
    "\tdeferrable\n"
    "\tfor each row\n"
    "\t\texecute procedure clin.trf_announce_narrative_mod();\n"
    "\n"
    "\n"
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop trigger tr_sanity_check_enc_epi_insert on clin.clin_narrative cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "-- clin.clin_narrative\n"
    "create trigger tr_sanity_check_enc_epi_insert\n"
    "\tbefore insert\n"
    "\ton clin.clin_narrative\n"
    "\tfor each row\n"
    "\t\texecute procedure clin.trf_sanity_check_enc_epi_insert();\n";

// Values are spliced between single quotes without escaping, so a case that wants the value a'b
// passes "a''b"; carries_identity_pk stays null until the installed script sets it.
std::string register_table(const std::string& schema, const std::string& table,
                           const std::string& signal) {
    return "insert into qv.notifying_tables (schema_name, table_name, signal) values ('" + schema +
           "', '" + table + "', '" + signal + "');";
}

TEST(NotificationGenerator, OneRegisteredTableGivesTheExactScript) {
    const auto db = genfix::fixture_database(register_table("clin", "episode", "episode"));
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto ddl = gen::create_notification_schema(cur);
    ASSERT_TRUE(ddl.has_value());
    // Five elements: the registered clin.episode, then the parts every result carries:
    // dem.identity, clin.waiting_list and dem.message_inbox without identity key (signals ending
    // in _generic), and the closing separator.
    ASSERT_EQ(ddl->size(), 5u);
    EXPECT_EQ((*ddl)[0], kEpisodeElement);
    EXPECT_EQ((*ddl)[1], kIdentityElement);
    EXPECT_EQ((*ddl)[2], without_key("clin", "waiting_list", "waiting_list_generic"));
    EXPECT_EQ((*ddl)[3], without_key("dem", "message_inbox", "message_inbox_generic"));
    // The closing separator is 49 characters, the same as the audit generator's.
    EXPECT_EQ((*ddl)[4], "-- ----------------------------------------------");
    EXPECT_EQ((*ddl)[4].size(), 49u);
}

TEST(NotificationGenerator, AccessorIsTheFirstKnownColumnInOrderOfTrial) {
    struct Case {
        const char* table;
        const char* columns;
        const char* accessor;  // absent: notifies without key
    };
    // Where a table has two candidates, they are declared against the order of trial: t_pat_enc
    // declares fk_encounter first yet gets fk_patient, t_ident gets fk_identity over id_identity,
    // and t_id gets id_identity over fk_encounter.
    const Case cases[] = {
        {"t_pat_enc", "fk_encounter int, fk_patient int", "fk_patient"},
        {"t_ident", "id_identity int, fk_identity int", "fk_identity"},
        {"t_id", "id_identity int, fk_encounter int", "id_identity"},
        {"t_enc", "fk_encounter int", "fk_encounter"},
        {"t_none", "fk_staff int", nullptr},
    };
    std::string sql;
    // Each table is registered with its own name as signal, which is how element_of and
    // without_key find it again.
    for (const auto& c : cases)
        sql += std::string("create table clin.") + c.table + " (" + c.columns + ");" +
               register_table("clin", c.table, c.table);
    const auto db = genfix::fixture_database(sql);
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();

    qvtest::LogCapture cap;
    const auto ddl = gen::create_notification_schema(cur);
    ASSERT_TRUE(ddl.has_value());
    // One element per case, plus the four every result has: dem.identity, the two elements without
    // key and the closing separator.
    EXPECT_EQ(ddl->size(), std::size(cases) + 4);
    const auto infos = info_messages(cap);
    // The logged list gives the order of trial; the first of these columns a table has is its
    // accessor.
    EXPECT_TRUE(has(infos,
                    "known identity accessor columns: ['fk_identity', 'id_identity', "
                    "'fk_patient', 'fk_encounter']"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string element = element_of(*ddl, c.table);
        ASSERT_FALSE(element.empty());
        EXPECT_TRUE(has(infos, "creating notification DDL for: ['clin', '" + std::string(c.table) +
                                   "', '" + c.table + "']"));
        if (c.accessor) {
            EXPECT_NE(
                element.find("\n\t-- retrieve identity PK via " + std::string(c.accessor) + "\n"),
                std::string::npos);
            EXPECT_TRUE(has(infos, "identity accessor on table [clin." + std::string(c.table) +
                                       "] is column [" + c.accessor + "]"));
        } else {
            // A table with none of the four columns gets the whole element without key, byte for
            // byte.
            EXPECT_EQ(element, without_key("clin", c.table, c.table));
            EXPECT_TRUE(has(infos, "no known identity accessor found on table [clin." +
                                       std::string(c.table) + "]"));
        }
    }
}

// The accessor columns of all registered tables are read at once; the choice
// must be the one that asking information_schema.columns column by column
// gives, also where the two could part, and more tables send no more statements.
TEST(NotificationGenerator, ReadingForAllTablesAgreesWithTheInformationSchema) {
    const std::string tables =
        // a view's columns count
        "create view clin.v_enc as select 1 as fk_encounter;" +
        register_table("clin", "v_enc", "v_enc") +
        // a dropped column does not
        "create table clin.t_dropped (fk_identity int, fk_patient int);"
        "alter table clin.t_dropped drop column fk_identity;" +
        register_table("clin", "t_dropped", "t_dropped") +
        // one name in two schemas
        "create table dem.twin (fk_staff int); create table clin.twin (fk_patient int);" +
        register_table("dem", "twin", "dem_twin") + register_table("clin", "twin", "clin_twin") +
        // a table that does not exist, and one table registered twice
        register_table("clin", "missing", "missing") + register_table("dem", "names", "names") +
        register_table("dem", "names", "names_again");
    const auto db = genfix::fixture_database(tables);
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();

    qvtest::LogCapture cap;
    // The statements of the generation over seven registered rows are counted against those for a
    // database with one registered table; equal counts mean the accessor columns are read for all
    // tables at once.
    const auto ddl = [&] {
        qvtest::StatementTrace trace(*conn);
        auto result = gen::create_notification_schema(cur);
        const auto one_table = genfix::fixture_database(register_table("dem", "names", "names"));
        auto other = genfix::connect(one_table);
        auto other_cur = other->cursor();
        qvtest::StatementTrace other_trace(*other);
        gen::create_notification_schema(other_cur);
        EXPECT_EQ(trace.statements().size(), other_trace.statements().size());
        return result;
    }();
    ASSERT_TRUE(ddl.has_value());

    const auto infos = info_messages(cap);
    // Rows under 'any schema' and 'any' name no table and are left out, leaving seven: v_enc,
    // t_dropped, the two twins, missing, and dem.names twice.
    const auto rows = qvPG2::run_ro_queries(
        qvPG2::Link(cur),
        {{"select schema_name, table_name from qv.notifying_tables where schema_name != "
          "'any schema' and schema_name != 'any'",
          {}}});
    ASSERT_EQ(rows.rows->size(), 7u);
    for (const auto& row : *rows.rows) {
        const std::string schema = row[0].as_text(), table = row[1].as_text();
        SCOPED_TRACE(schema + "." + table);
        std::string accessor;
        // Asks information_schema.columns about each candidate in the order of trial and stops at
        // the first that exists; for a table that does not exist every answer is false, so it must
        // be logged as having no accessor.
        for (const char* column : {"fk_identity", "id_identity", "fk_patient", "fk_encounter"}) {
            const auto found = qvPG2::run_ro_queries(
                qvPG2::Link(cur),
                {{"select exists ( select 1 from information_schema.columns where "
                  "table_schema = %(schema)s and table_name = %(tbl)s and column_name = %(col)s )",
                  qvPG2::NamedArgs{{"schema", schema}, {"tbl", table}, {"col", column}}}});
            if ((*found.rows)[0][0].as_bool()) {
                accessor = column;
                break;
            }
        }
        const std::string on_table = "on table [" + schema + "." + table + "]";
        if (accessor.empty())
            EXPECT_TRUE(has(infos, "no known identity accessor found " + on_table));
        else
            EXPECT_TRUE(
                has(infos, "identity accessor " + on_table + " is column [" + accessor + "]"));
    }
    // the cases did what they are there for
    EXPECT_TRUE(has(infos, "identity accessor on table [clin.v_enc] is column [fk_encounter]"));
    // fk_identity was dropped, so fk_patient, later in the order of trial, is the accessor.
    EXPECT_TRUE(has(infos, "identity accessor on table [clin.t_dropped] is column [fk_patient]"));
    // dem.twin has only fk_staff; clin.twin's fk_patient must not count for it.
    EXPECT_TRUE(has(infos, "no known identity accessor found on table [dem.twin]"));
    EXPECT_TRUE(has(infos, "identity accessor on table [clin.twin] is column [fk_patient]"));
}

TEST(NotificationGenerator, FixedPartsAndAbsentResult) {
    {
        SCOPED_TRACE("dem.identity registered without accessor column");
        // dem.identity is registered like any other table, but its element is the fixed one, so
        // the row is skipped and the result has only the four fixed elements, the identity element
        // first.
        const auto db = genfix::fixture_database(register_table("dem", "identity", "identity"));
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        const auto ddl = gen::create_notification_schema(cur);
        ASSERT_TRUE(ddl.has_value());
        ASSERT_EQ(ddl->size(), 4u);
        EXPECT_EQ((*ddl)[0], kIdentityElement);
        EXPECT_TRUE(has(info_messages(cap), "skipping dem.identity"));
    }
    {
        SCOPED_TRACE("only rows that name no table");
        // Rows under 'any schema' and 'any' name no table; with no others, the result is absent
        // rather than the fixed parts alone.
        const auto db = genfix::fixture_database(register_table("any schema", "x", "narrative") +
                                                 register_table("any", "y", "other"));
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        EXPECT_FALSE(gen::create_notification_schema(cur).has_value());
        EXPECT_TRUE(has(info_messages(cap), "no notifying tables"));
    }
}

// A signal whose derived names the server would cut short: two such
// signals would share a trigger function, and one table's "drop function ...
// cascade" would remove the other's trigger.
TEST(NotificationGenerator, DerivedNamesLongerThanTheServerTakesGiveAbsent) {
    const std::string longest(40, 's');  // "trf_announce_" + 40 + "_mod_no_pk" = 63
    {
        // dem.names has id_identity, so its keyed function name would be shorter, yet the
        // _mod_no_pk form is reported: the length is checked on the longest name the signal could
        // give. The clin.episode row, fine on its own, shows that one bad signal makes the whole
        // result absent.
        const auto db = genfix::fixture_database(register_table("clin", "episode", "episode") +
                                                 register_table("dem", "names", longest + "x"));
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        EXPECT_FALSE(gen::create_notification_schema(cur).has_value());
        bool named = false;
        // The message is looked for on every line, whatever its level.
        for (const auto& line : cap.lines())
            named = named || qvtest::message_of(line) ==
                                 "name [trf_announce_" + longest +
                                     "x_mod_no_pk] derived from the signal [" + longest +
                                     "x] of notifying table [dem.names] is longer than the "
                                     "server's limit of 63 bytes for identifiers";
        EXPECT_TRUE(named);
    }
    // At exactly 40 characters the longest derived name is 63 bytes, which the server keeps whole.
    const auto db = genfix::fixture_database(register_table("dem", "names", longest));
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    EXPECT_TRUE(gen::create_notification_schema(cur).has_value());
}

// A trigger function is named from the schema and the signal: a second table
// of the same schema and signal (or one that takes the signal of a fixed
// element) would drop, with cascade, the other one's trigger.
TEST(NotificationGenerator, TablesSharingATriggerFunctionGiveAbsent) {
    struct Case {
        std::string rows, message;
    };
    // The first case registers two tables of one schema with the same signal; the second gives
    // dem.names the signal of the fixed element for dem.message_inbox.
    const Case cases[] = {
        {register_table("clin", "episode", "episode") +
             register_table("clin", "encounter", "episode"),
         "notifying tables [clin.episode] and [clin.encounter] would share the trigger function "
         "[clin.trf_announce_episode_mod]: one would replace the other's"},
        {register_table("dem", "names", "message_inbox_generic"),
         "notifying tables [dem.message_inbox] and [dem.names] would share the trigger function "
         "[dem.trf_announce_message_inbox_generic_mod]: one would replace the other's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto db = genfix::fixture_database(c.rows);
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        EXPECT_FALSE(gen::create_notification_schema(cur).has_value());
        bool named = false;
        for (const auto& line : cap.lines()) named = named || qvtest::message_of(line) == c.message;
        EXPECT_TRUE(named) << cap.text();
    }
    // one signal in two schemas names two functions
    const auto db = genfix::fixture_database(register_table("clin", "episode", "episode") +
                                             register_table("dem", "names", "episode"));
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    EXPECT_TRUE(gen::create_notification_schema(cur).has_value());
}

TEST(NotificationGenerator, NarrativePartCoversDirectChildrenOnly) {
    {
        const auto db = genfix::fixture_database();
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        const auto ddl = gen::create_narrative_notification_schema(cur);
        // Four elements: the shared function element, one trigger element for each direct child
        // (clin.clin_narrative and clin.test_result), and the closing separator.
        ASSERT_EQ(ddl.size(), 4u);
        EXPECT_EQ(ddl.front(), kNarrativeFunction);
        EXPECT_EQ(ddl.back(), "-- ----------------------------------------------");
        EXPECT_TRUE(std::find(ddl.begin(), ddl.end(), kNarrativeTriggerOfNarrative) != ddl.end());
        const std::string script = as_script(ddl);
        EXPECT_NE(script.find("on clin.test_result\n"), std::string::npos);
        // clin.lab_result inherits from clin.test_result, so it is a grandchild and gets no
        // trigger.
        EXPECT_EQ(script.find("lab_result"), std::string::npos);
        const auto infos = info_messages(cap);
        EXPECT_TRUE(has(infos, "child tables of clin.clin_root_item:"));
        // The children are logged as one comma-separated line, in either order.
        EXPECT_TRUE(has(infos, "clin.clin_narrative, clin.test_result") ||
                    has(infos, "clin.test_result, clin.clin_narrative"));
    }
    {
        // With every child dropped, only the function element and the separator remain.
        const auto db = genfix::fixture_database(
            "drop table clin.lab_result, clin.test_result, "
            "clin.clin_narrative;");
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        const auto ddl = gen::create_narrative_notification_schema(cur);
        ASSERT_EQ(ddl.size(), 2u);
        EXPECT_EQ(ddl.front(), kNarrativeFunction);
    }
}

// A listening session on its own libpq connection.
class Listener {
  public:
    // Opens its own libpq connection, apart from the ones the tests run SQL on, and listens on
    // every channel before any change is made.
    Listener(const std::string& conninfo, const std::vector<std::string>& channels)
        : conn_(PQconnectdb(conninfo.c_str())) {
        // A failed connection or LISTEN throws with libpq's error text.
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
        for (const auto& ch : channels) {
            // The channel names contain a colon, so they are double-quoted as identifiers.
            PGresult* r = PQexec(conn_, ("LISTEN \"" + ch + "\"").c_str());
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) throw std::runtime_error(PQerrorMessage(conn_));
        }
    }
    ~Listener() { PQfinish(conn_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // every notification until none came for quiet_ms
    std::vector<std::string> drain(int quiet_ms = 700) {
        std::vector<std::string> got;
        for (;;) {
            // Reads whatever the server has sent, then takes every queued notification; if any
            // came, the loop checks again at once, and only an empty round waits on the socket.
            PQconsumeInput(conn_);
            bool any = false;
            while (PGnotify* n = PQnotifies(conn_)) {
                got.emplace_back(n->relname);
                PQfreemem(n);
                any = true;
            }
            if (any) continue;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(PQsocket(conn_), &fds);
            // quiet_ms split into seconds and microseconds: 700 gives 0 s and 700000 µs; 1300
            // would give 1 s and 300000 µs.
            timeval tv{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
            // select answers 0 when the wait runs out and a negative value on error; either ends
            // the drain with what was gathered, while a readable socket goes back to the top to be
            // consumed.
            if (::select(PQsocket(conn_) + 1, &fds, nullptr, nullptr, &tv) <= 0) return got;
        }
    }

  private:
    // Owned by the listener: PQfinish in the destructor closes it, and copying is deleted so it is
    // closed only once.
    PGconn* conn_;
};

TEST(NotificationGenerator, InstalledTriggersNotifyAndCheck) {
    // clin.t_pat has fk_patient and clin.t_none only fk_staff; the stale narrative row with false
    // is there for the narrative element to replace; patient 1 has encounter 10 and episode 100,
    // patient 2 encounter 20 and episode 200.
    const auto db = genfix::fixture_database(
        "create table clin.t_pat (pk serial primary key, fk_patient int);"
        "create table clin.t_none (pk serial primary key, fk_staff int);" +
        register_table("clin", "t_pat", "pat") + register_table("clin", "t_none", "none_sig") +
        "insert into qv.notifying_tables (schema_name, table_name, signal, carries_identity_pk) "
        "values ('any schema', 'old', 'narrative', false);"
        "insert into dem.identity (pk) values (1), (2);"
        "insert into clin.encounter (pk, fk_patient) values (10, 1), (20, 2);"
        "insert into clin.episode (pk, fk_encounter) values (100, 10), (200, 20);");
    auto conn = genfix::connect(db);
    std::vector<std::string> ddl;
    {
        auto cur = conn->cursor();
        ddl = gen::create_notification_schema(cur).value();
        const auto narrative = gen::create_narrative_notification_schema(cur);
        ddl.insert(ddl.end(), narrative.begin(), narrative.end());
        cur.close();
        conn->rollback();
    }
    ASSERT_EQ(genfix::install(*conn, ddl), 0);

    const auto& cl = genfix::server();
    // The narrative element deleted the stale 'any schema' row and inserted its own with true; the
    // registered tables got their flags from their elements: true for the keyed t_pat, false for
    // t_none.
    EXPECT_EQ(cl.psql("select schema_name, table_name, signal, carries_identity_pk "
                      "from qv.notifying_tables order by signal",
                      db),
              "any schema|clin.clin_root_item children|narrative|t\n"
              "clin|t_none|none_sig|f\n"
              "clin|t_pat|pat|t");

    // Also listens on channels that must stay silent: pat_mod_db:1, the keyless pat_mod_db: and
    // narrative_mod_db:2.
    Listener listener(cl.conninfo(db), {"pat_mod_db:1", "pat_mod_db:2",
                                        "pat_mod_db:", "none_sig_mod_db:", "narrative_mod_db:1",
                                        "narrative_mod_db:2", "identity_mod_db:2"});
    // fk_patient 2 gives pat_mod_db:2.
    cl.psql("insert into clin.t_pat (fk_patient) values (2)", db);
    cl.psql("insert into clin.t_pat (fk_patient) values (null)", db);  // no key: no notification
    cl.psql("update clin.t_none set fk_staff = 1", db);                // no row: no notification
    // The keyless function notifies its bare channel for any row.
    cl.psql("insert into clin.t_none (fk_staff) values (5)", db);
    // Encounter 10 and episode 100 both lead to patient 1, so the sanity check passes and
    // narrative_mod_db:1 is sent.
    cl.psql(
        "insert into clin.clin_narrative (fk_encounter, fk_episode, narrative) "
        "values (10, 100, 'fine')",
        db);
    // dem.identity announces with its own pk.
    cl.psql("update dem.identity set lastnames = 'x' where pk = 2", db);
    // Four notifications, in the order the statements ran; the null fk_patient and the update that
    // touched no row sent nothing.
    EXPECT_EQ(listener.drain(),
              (std::vector<std::string>{"pat_mod_db:2", "none_sig_mod_db:", "narrative_mod_db:1",
                                        "identity_mod_db:2"}));

    // encounter of patient 1, episode of patient 2
    try {
        // Encounter 10 is patient 1's, but episode 200 leads through encounter 20 to patient 2, so
        // the before-insert check raises; the psql helper reports this as a runtime_error carrying
        // the server's message.
        cl.psql(
            "insert into clin.clin_narrative (fk_encounter, fk_episode, narrative) "
            "values (10, 200, 'mixed up')",
            db);
        ADD_FAILURE() << "the sanity check let the row in";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "INSERT into clin.clin_narrative: Sanity check failed. Encounter 10 "
                      "patient = 1. Episode 200 patient = 2."),
                  std::string::npos)
            << e.what();
    }
    // Still only the row inserted earlier: the mixed-up row was rejected.
    EXPECT_EQ(cl.psql("select count(*) from clin.clin_narrative", db), "1");
    // The rejected insert announced nothing, so the drain ends after 300 ms of quiet with nothing
    // gathered.
    EXPECT_TRUE(listener.drain(300).empty());
}

TEST(NotificationGenerator, NamesThatNeedQuotingAreRefused) {
    // A signal with a double quote and a semicolon, a mixed-case schema and a table name holding a
    // single quote would each need quoting; each is refused with InvalidInputError instead of
    // being written into the script.
    const std::string cases[] = {
        register_table("clin", "waiting_list", "x\"; drop table dem.identity; --"),
        register_table("Clin", "waiting_list", "wl"),
        register_table("clin", "a''b", "ab"),  // the value a'b
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra);
        const auto db = genfix::fixture_database(extra);
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        EXPECT_THROW(gen::create_notification_schema(cur), qvExceptions::InvalidInputError);
    }
}

}  // namespace
