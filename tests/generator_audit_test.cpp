// The audit trail generator against a real database: the exact script it
// writes, what the installed triggers do, reuse and refusal of existing log
// tables, and how often it reads the catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "generator_fixture.h"
#include "generator_text.h"
#include "qvAuditSchemaGenerator.h"
#include "qvExceptions.h"
#include "qvScoped.h"
#include "statement_trace.h"

namespace {

namespace gen = qvAuditSchemaGenerator;
using genfix::as_script;

// The fixture's parent table is schema-qualified; every test leaves the
// process-wide settings as it found them.
class AuditGenerator : public ::testing::Test {
    using Keep = qvScoped::Override<std::string>;
    // Every setting is overridden with the value it already holds, so setup changes nothing; the
    // length and settings tests can still assign gen::audit_trail_table_prefix and
    // gen::audit_fields_table directly and leave the next test the values they found.
    Keep prefix_{gen::audit_trail_table_prefix, gen::audit_trail_table_prefix};
    // Only the parent table gets a new value: the schema-qualified audit.audit_trail of the
    // fixture schema. Every generated log table names it in its inherits clause, and its seven
    // columns head the log table listings below.
    Keep parent_{gen::audit_trail_parent_table, "audit.audit_trail"};
    Keep fields_{gen::audit_fields_table, gen::audit_fields_table};
    Keep schema_{gen::audit_schema, gen::audit_schema};
};

// Registers dem.names as the one audited table; most tests start from this row and append their
// own tables after it, so dem.names is generated in those as well.
const std::string kAuditNames =
    "insert into audit.audited_tables (schema, table_name) values ('dem', 'names');";

// messages of one level that the generators logged
std::vector<std::string> messages(const qvtest::LogCapture& cap, const std::string& level) {
    // Levels are padded to eight characters to match the fixed-width level column of a log line:
    // "INFO" gets four spaces, and with the two spaces on each side the marker reads "  INFO
    // qv.bootstrapper (", the same text the notification tests search for.
    std::string padded = level;
    padded.resize(8, ' ');
    // Requiring the logger name and its opening parenthesis keeps out lines of other loggers and
    // lines whose message merely contains the level word.
    const std::string marker = "  " + padded + "  qv.bootstrapper (";
    std::vector<std::string> out;
    // Messages keep the order the capture holds them in, which lets the refusal test compare the
    // ERROR messages as an exact sequence.
    for (const auto& line : cap.lines())
        if (line.find(marker) != std::string::npos) out.push_back(qvtest::message_of(line));
    return out;
}

// The audit trail script of dem.names (audit fields pk_audit, row_version,
// modified_when, modified_by; own columns pk, id_identity, firstnames, aliases).
const std::string kNamesScript =
    "\\set check_function_bodies 1\n"
    "\n"
    ";\n"
    // the log table, and an empty element
    "\n"
    "create table audit.log_names (\n"
    "\tpk int4,\n"
    "\tid_identity int4,\n"
    "\tfirstnames text,\n"
    "\taliases text[]\n"
    ") inherits (audit.audit_trail);\n"
    "\n"
    "comment on column audit.log_names.orig_version is\n"
    "\t'the .row_version in the original row before the audited action took place, should be "
    "equal to .row_version';\n"
    "\n"
    "comment on column audit.log_names.orig_when is\n"
    "\t'the .modified_when in the original row before the audited action took place, should be "
    "equal to .modified_when';\n"
    "\n"
    "comment on column audit.log_names.orig_by is\n"
    "\t'the .modified_by in the original row before the audited action took place, should be "
    "equal to .modified_by';\n"
    "\n"
    "comment on column audit.log_names.orig_tableoid is\n"
    "\t'the TG_RELID when the audit trigger was run';\n"
    ";\n"
    ";\n"
    "-- ----------------------------------------------;\n"
    // insert function
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_ins_names() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_ins_names()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tNEW.row_version := 0;\n"
    "\tNEW.modified_when := CURRENT_TIMESTAMP;\n"
    "\tNEW.modified_by := SESSION_USER;\n"
    "\treturn NEW;\n"
    "END;';\n"
    ";\n"
    "CREATE TRIGGER zt_ins_names\n"
    "\tBEFORE INSERT ON dem.names\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_ins_names();\n"
    ";\n"
    // update function
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_upd_names() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_upd_names()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tNEW.row_version := OLD.row_version + 1;\n"
    "\tNEW.modified_when := CURRENT_TIMESTAMP;\n"
    "\tNEW.modified_by := SESSION_USER;\n"
    "\tINSERT INTO audit.log_names (\n"
    "\t\torig_version, orig_when, orig_by, orig_tableoid, audit_action,\n"
    "\t\tpk, id_identity, firstnames, aliases\n"
    "\t) VALUES (\n"
    "\t\tOLD.row_version, OLD.modified_when, OLD.modified_by, TG_RELID, TG_OP,\n"
    "\t\tOLD.pk, OLD.id_identity, OLD.firstnames, OLD.aliases\n"
    "\t);\n"
    "\treturn NEW;\n"
    "END;';\n"
    ";\n"
    "CREATE TRIGGER zt_upd_names\n"
    "\tBEFORE UPDATE ON dem.names\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_upd_names();\n"
    ";\n"
    // delete function
    "\n"
    "\\unset ON_ERROR_STOP\n"
    "drop function audit.ft_del_names() cascade;\n"
    "\\set ON_ERROR_STOP 1\n"
    "\n"
    "create FUNCTION audit.ft_del_names()\n"
    "\tRETURNS trigger\n"
    "\tLANGUAGE 'plpgsql'\n"
    "\tSECURITY DEFINER\n"
    "\tAS '\n"
    "BEGIN\n"
    "\tINSERT INTO audit.log_names (\n"
    "\t\torig_version, orig_when, orig_by, orig_tableoid, audit_action,\n"
    "\t\tpk, id_identity, firstnames, aliases\n"
    "\t) VALUES (\n"
    "\t\tOLD.row_version, OLD.modified_when, OLD.modified_by, TG_RELID, TG_OP,\n"
    "\t\tOLD.pk, OLD.id_identity, OLD.firstnames, OLD.aliases\n"
    "\t);\n"
    "\treturn OLD;\n"
    "END;';\n"
    ";\n"
    "\n"
    "CREATE TRIGGER zt_del_names\n"
    "\tBEFORE DELETE ON dem.names\n"
    "\tFOR EACH ROW EXECUTE PROCEDURE audit.ft_del_names();\n"
    ";\n"
    "-- ----------------------------------------------;\n";

TEST_F(AuditGenerator, NewLogTableGivesTheExactScript) {
    const auto db = genfix::fixture_database(kAuditNames);
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();

    // dem.names has no audit.log_names yet, so the result holds both the log table and the
    // triggers.
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    // Seventeen elements: the check_function_bodies line; the create table element and an empty
    // element; a separator; twelve trigger elements (function, empty, trigger, empty for each of
    // insert, update and delete); and a closing separator.
    EXPECT_EQ(ddl->size(), 17u);
    EXPECT_EQ(as_script(*ddl), kNamesScript);
    // The closing separator is "-- " and 46 dashes, 49 characters, with no line feed of its own;
    // as_script adds the ";\n" that ends kNamesScript.
    EXPECT_EQ(ddl->back().size(), 49u);

    // the two building blocks give the same elements on their own
    const auto table = gen::audit_trail_table_ddl(cur, "dem", "names");
    ASSERT_TRUE(table.has_value());
    // Elements 1 and 2 are the create table element with its column comments and the empty element
    // after it; element 3, the separator, belongs to the whole generation and not to the building
    // block.
    EXPECT_EQ(*table, std::vector<std::string>(ddl->begin() + 1, ddl->begin() + 3));
    // trigger_ddl answers a plain vector rather than an optional, so it is compared directly;
    // elements 4 to 15 are its twelve, and the final separator is again the generation's own.
    EXPECT_EQ(gen::trigger_ddl(cur, "dem", "names"),
              std::vector<std::string>(ddl->begin() + 4, ddl->begin() + 16));
}

TEST_F(AuditGenerator, InstalledTrailKeepsEveryOldRowVersion) {
    const auto db = genfix::fixture_database(kAuditNames);
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    // The cursor is closed and the reading transaction rolled back before the script runs through
    // the same connection, so the runner does not start inside the generation's transaction.
    cur.close();
    conn->rollback();
    ASSERT_EQ(genfix::install(*conn, *ddl), 0);

    const auto& cl = genfix::server();
    // The row is inserted with row_version 42, but the insert trigger sets it to 0 and modified_by
    // to SESSION_USER, which the next check reads as 0|postgres.
    cl.psql(
        "insert into dem.identity (pk, lastnames) values (1, 'Kirk');"
        "insert into dem.names (pk, id_identity, firstnames, aliases, row_version) "
        "values (7, 1, 'James', '{Jim}', 42);",
        db);
    EXPECT_EQ(cl.psql("select row_version, modified_by from dem.names", db), "0|postgres");

    // Each update first copies the old row into audit.log_names and then raises row_version by
    // one, so after two updates the version is 2.
    cl.psql("update dem.names set firstnames = 'Jim' where pk = 7", db);
    cl.psql("update dem.names set aliases = '{JT,Captain}' where pk = 7", db);
    EXPECT_EQ(cl.psql("select row_version from dem.names", db), "2");
    cl.psql("delete from dem.names where pk = 7", db);

    // One log row per update or delete, holding the row as it was before: the first update logs
    // version 0 with James and {Jim}, the second version 1 with Jim and the still unchanged {Jim},
    // the delete version 2 with {JT,Captain}. The insert logs nothing, and orig_tableoid is the
    // audited table's oid.
    EXPECT_EQ(cl.psql("select orig_version, audit_action, orig_by, "
                      "orig_tableoid = 'dem.names'::regclass, pk, id_identity, firstnames, aliases "
                      "from audit.log_names order by pk_audit",
                      db),
              "0|UPDATE|postgres|t|7|1|James|{Jim}\n"
              "1|UPDATE|postgres|t|7|1|Jim|{Jim}\n"
              "2|DELETE|postgres|t|7|1|Jim|{JT,Captain}");
}

TEST_F(AuditGenerator, FittingLogTableIsReusedUnchanged) {
    const auto db = genfix::fixture_database(kAuditNames);
    auto conn = genfix::connect(db);
    std::vector<std::string> first;
    {
        auto cur = conn->cursor();
        // The first run on a fresh database gives the full 17 elements; installing them creates
        // the log table the second run then finds.
        first = gen::create_audit_ddl(cur).value();
        cur.close();
        conn->rollback();
    }
    ASSERT_EQ(genfix::install(*conn, first), 0);
    // columns beyond the audited ones do no harm
    genfix::server().psql("alter table audit.log_names add column note text", db);

    // The capture is opened only now, so it holds the second generation's messages alone.
    qvtest::LogCapture cap;
    auto cur = conn->cursor();
    const auto again = gen::create_audit_ddl(cur);
    cur.close();
    conn->rollback();
    ASSERT_TRUE(again.has_value());
    // 14 = first[0] plus first[4] to first[16]: with a fitting log table the table building block
    // gives an empty vector, and no separator follows an empty one, so elements 1 to 3 of the
    // first run drop out.
    ASSERT_EQ(again->size(), 14u);
    std::vector<std::string> expected{first[0]};
    expected.insert(expected.end(), first.begin() + 4, first.end());
    EXPECT_EQ(*again, expected);
    const auto infos = messages(cap, "INFO");
    EXPECT_NE(
        std::find(infos.begin(), infos.end(), "audit trail table [audit.log_names] already exists"),
        infos.end());

    // running it again replaces the triggers and the trail goes on
    ASSERT_EQ(genfix::install(*conn, *again), 0);
    const auto& cl = genfix::server();
    cl.psql(
        "insert into dem.identity (pk) values (1);"
        "insert into dem.names (pk, id_identity, firstnames) values (1, 1, 'A');"
        "update dem.names set firstnames = 'B'",
        db);
    // Only the update logs, with the old firstnames A, into the log table that outlived the second
    // install together with its extra column.
    EXPECT_EQ(cl.psql("select audit_action, firstnames, note is null from audit.log_names", db),
              "UPDATE|A|t");
    // not tgisinternal leaves out the triggers the server keeps for the foreign key from dem.names
    // to dem.identity, so only the three audit triggers are counted.
    EXPECT_EQ(cl.psql("select count(*) from pg_trigger where tgrelid = 'dem.names'::regclass "
                      "and not tgisinternal",
                      db),
              "3");
}

// Each case gives dem.names a log table that inherits the trail columns but differs in one audited
// column: a wrong type (int8 for int4) is reported as missing, just like an absent column.
TEST_F(AuditGenerator, UnfitLogTableMakesTheResultAbsent) {
    struct Case {
        const char* log_table_columns;
        const char* missing;      // the first audited column the log table lacks
        const char* log_columns;  // the log table's column definitions as logged
    };
    const Case cases[] = {
        {"pk int4, id_identity int8, firstnames text, aliases text[]", "\tid_identity int4",
         "\tpk int4,\tid_identity int8,\tfirstnames text,\taliases text[]"},
        {"pk int4, id_identity int4, aliases text[]", "\tfirstnames text",
         "\tpk int4,\tid_identity int4,\taliases text[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        const auto db =
            genfix::fixture_database(kAuditNames + "create table audit.log_names (" +
                                     c.log_table_columns + ") inherits (audit.audit_trail);");
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();

        qvtest::LogCapture cap;
        // An unfit log table is neither reused nor replaced: the whole result is absent.
        EXPECT_FALSE(gen::create_audit_ddl(cur).has_value());
        // The log table's listing starts with the seven columns inherited from audit.audit_trail,
        // each as a tab, name, type and comma, followed by the case's own columns.
        const std::string inherited =
            "\tpk_audit int4,\torig_version int4,\torig_when timestamptz,\torig_by name,"
            "\torig_tableoid oid,\taudit_action text,\taudit_when timestamptz,";
        // The error lines in order: the first missing column, the audited table's own columns
        // without the audit fields, the log table's full column list, and the table the generation
        // gave up on.
        const std::vector<std::string> expected{
            std::string("table structure incompatible: column [") + c.missing +
                "] not found in audit table",
            "dem.names:",
            "\tpk int4,\tid_identity int4,\tfirstnames text,\taliases text[]",
            "audit.log_names:",
            inherited + c.log_columns,
            "cannot generate audit trail DDL for audited table [names]",
        };
        EXPECT_EQ(messages(cap, "ERROR"), expected);
        // The table building block refuses the same log table on its own, with an absent result
        // rather than an exception.
        EXPECT_FALSE(gen::audit_trail_table_ddl(cur, "dem", "names").has_value());
    }
}

TEST_F(AuditGenerator, NothingToAuditOrMissingTableGivesAbsent) {
    struct Case {
        const char* rows;
        const char* level;
        const char* message;
    };
    // With no rows at all there is nothing to do and only INFO is logged; a name that is missing,
    // or that belongs to a view, is an ERROR even when another registered table is fine.
    const Case cases[] = {
        {"", "INFO", "no tables to audit"},
        {"insert into audit.audited_tables (schema, table_name) values ('dem', 'names'), "
         "('dem', 'nope');",
         "ERROR", "table to audit (['dem', 'nope']) does not exist"},
        // a view is no table to audit
        {"create view dem.v_names as select * from dem.names;"
         "insert into audit.audited_tables (schema, table_name) values ('dem', 'v_names');",
         "ERROR", "table to audit (['dem', 'v_names']) does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto db = genfix::fixture_database(c.rows);
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        // Every case must give an absent result, not an empty vector.
        EXPECT_FALSE(gen::create_audit_ddl(cur).has_value());
        const auto logged = messages(cap, c.level);
        EXPECT_NE(std::find(logged.begin(), logged.end(), c.message), logged.end());
    }
}

// Names the server would cut to its identifier length collide: two tables
// that share their first 56 characters would share "ft_ins_..." (and their
// log table) and the second table's drop ... cascade would remove the first
// one's triggers.
TEST_F(AuditGenerator, DerivedNamesLongerThanTheServerTakesFailTheGeneration) {
    // Both names are 62 characters: "log_" makes 66 and "ft_ins_" 69, over the 63 bytes the server
    // keeps of an identifier, while their shared first 56 characters would still fit.
    const std::string shared(56, 'a');
    const std::string first = shared + "_first", second = shared + "_secnd";
    // Each long table has one column and inherits the audit fields, so it is a valid audited table
    // whose only trouble is the length of its name.
    auto audited = [](const std::string& table) {
        return "create table dem." + table + " (a int) inherits (audit.audit_fields);" +
               "insert into audit.audited_tables (schema, table_name) values ('dem', '" + table +
               "');";
    };
    {
        const auto db = genfix::fixture_database(kAuditNames + audited(first) + audited(second));
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        qvtest::LogCapture cap;
        // One over-long table makes the result absent, even though dem.names in the same database
        // would generate.
        EXPECT_FALSE(gen::create_audit_ddl(cur).has_value());
        const auto logged = messages(cap, "ERROR");
        // For the first table the log table's name is the one reported; the generation then gives
        // up on that table, as the next message shows.
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "name [log_" + first + "] derived from audited table [dem." + first +
                                "] is longer than the server's limit of 63 bytes for identifiers"),
                  logged.end());
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "cannot generate audit trail DDL for audited table [" + first + "]"),
                  logged.end());
        EXPECT_FALSE(gen::audit_trail_table_ddl(cur, "dem", first).has_value());
        // trigger_ddl has no absent result, so an over-long trigger function name for the second
        // table surfaces as an InvalidInputError.
        EXPECT_THROW(gen::trigger_ddl(cur, "dem", second), qvExceptions::InvalidInputError);
        // the prefix counts as well
        gen::audit_trail_table_prefix = std::string(60, 'p');
        EXPECT_FALSE(gen::audit_trail_table_ddl(cur, "dem", "names").has_value());
    }
    // 56 characters are the most that fit: "ft_ins_" and the name make 63
    gen::audit_trail_table_prefix = "log_";
    const auto db = genfix::fixture_database(audited(shared));
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    cur.close();
    conn->rollback();
    ASSERT_EQ(genfix::install(*conn, *ddl), 0);
    // A trigger name the server had cut would not end in the full 56 characters; all three,
    // insert, update and delete, match.
    EXPECT_EQ(genfix::server().psql(
                  "select count(*) from pg_trigger where tgname like 'zt_%_" + shared + "'", db),
              "3");
}

// The trail's objects are named from the table's name alone: a second table
// of that name in another schema would reuse the first one's log table and,
// through its function drops with cascade, remove the first one's triggers.
TEST_F(AuditGenerator, TablesOfOneNameInTwoSchemasFailTheGeneration) {
    // clin.names shares only its name with dem.names; its own columns are pk and note.
    const auto db = genfix::fixture_database(
        kAuditNames +
        "create table clin.names (pk serial primary key, note text) inherits (audit.audit_fields);"
        "insert into audit.audited_tables (schema, table_name) values ('clin', 'names');");
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    qvtest::LogCapture cap;
    EXPECT_FALSE(gen::create_audit_ddl(cur).has_value());
    const auto logged = messages(cap, "ERROR");
    // On failure the whole capture is printed, to show which message came instead.
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "audited tables [dem.names] and [clin.names] would share [audit.log_names] "
                        "in their audit trails: one would replace the other's"),
              logged.end())
        << cap.text();
}

// audit.stamp is not inherited by dem.names; it only supplies the column names taken as audit
// fields, and because it has a pk column, dem.names's pk leaves the log table and the trigger
// inserts.
TEST_F(AuditGenerator, SettingsShapeTheNames) {
    const auto db = genfix::fixture_database(
        "create table audit.stamp (pk_audit int, row_version int, modified_when timestamptz, "
        "modified_by name, pk int);" +
        kAuditNames);
    gen::audit_trail_table_prefix = "trail_";
    gen::audit_fields_table = "stamp";  // pk is an audit field now
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    const std::string script = as_script(*ddl);
    // The log table's first column is now id_identity, and its name carries the new prefix.
    EXPECT_NE(script.find("create table audit.trail_names (\n\tid_identity int4,\n"),
              std::string::npos);
    EXPECT_NE(script.find("INSERT INTO audit.trail_names ("), std::string::npos);
    EXPECT_NE(script.find("\t\tid_identity, firstnames, aliases\n"), std::string::npos);
    // No OLD.pk anywhere: neither the update nor the delete function copies the old pk into the
    // trail.
    EXPECT_EQ(script.find("OLD.pk,"), std::string::npos);
}

// the statements one audit generation sends on a database
std::vector<std::string> statements_of_generation(const std::string& db) {
    // The trace is attached before the generation starts, so the statements it sends are recorded.
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    qvtest::StatementTrace trace(*conn);
    const auto ddl = gen::create_audit_ddl(cur);
    // EXPECT rather than ASSERT, since googletest's fatal assertions need a function returning
    // void and this one returns the statements.
    EXPECT_TRUE(ddl.has_value());
    return trace.statements();
}

TEST_F(AuditGenerator, CatalogueIsReadOncePerFactForAllTablesAtOnce) {
    const auto one = genfix::fixture_database(kAuditNames);
    // Three audited tables, two of them children of clin.clin_root_item, and one with a fitting
    // log table already, so both the create and the reuse path read the catalogue.
    const auto three = genfix::fixture_database(
        "insert into audit.audited_tables (schema, table_name) values ('dem', 'names'), "
        "('clin', 'clin_narrative'), ('clin', 'test_result');"
        "create table audit.log_clin_narrative (pk_item int, fk_encounter int, fk_episode int, "
        "narrative text, soap_cat text) inherits (audit.audit_trail);");

    const auto sent = statements_of_generation(three);
    ASSERT_FALSE(sent.empty());
    const std::set<std::string> distinct(sent.begin(), sent.end());
    // A set of the statements as large as the list means no statement text was sent twice.
    EXPECT_EQ(distinct.size(), sent.size()) << "a catalogue query was sent twice";
    // The audit fields table is named in one statement only, however many tables are audited.
    const auto fields_reads = std::count_if(sent.begin(), sent.end(), [](const std::string& s) {
        return s.find("'audit_fields'") != std::string::npos;
    });
    EXPECT_EQ(fields_reads, 1);
    // more tables, more rows: not more statements
    EXPECT_EQ(sent.size(), statements_of_generation(one).size());
}

// What the per-table lookups through information_schema make of every
// audited table, in the generation's order and form.
std::vector<std::string> per_table_lookups(qvPG2::Cursor& cur) {
    // The generation's first element is the check_function_bodies line, which no building block
    // gives.
    std::vector<std::string> expected{"\\set check_function_bodies 1\n\n"};
    // The audited tables are read as they stand, duplicates included, and each row is looked up on
    // its own.
    const auto rows = qvPG2::run_ro_queries(
        qvPG2::Link(cur), {{"select schema, table_name from audit.audited_tables", {}}});
    for (const auto& row : *rows.rows) {
        const std::string schema = row[0].as_text(), table = row[1].as_text();
        const auto log_table = gen::audit_trail_table_ddl(cur, schema, table);
        EXPECT_TRUE(log_table.has_value()) << schema << "." << table;
        // An absent lookup has already failed the test; its table is left out, so the comparison
        // with the generation fails as well.
        if (!log_table) continue;
        expected.insert(expected.end(), log_table->begin(), log_table->end());
        // A separator follows the log table's elements only when there are any, so a reused log
        // table adds nothing, as in the 14-element run above.
        if (!log_table->empty()) expected.emplace_back(qvGeneratorText::separator);
        const auto triggers = gen::trigger_ddl(cur, schema, table);
        expected.insert(expected.end(), triggers.begin(), triggers.end());
        // Every table ends with a separator, which is why the generation's last element is one.
        expected.emplace_back(qvGeneratorText::separator);
    }
    return expected;
}

// The whole generation reads the catalogue for all tables at once; its answers
// must be those of the per-table lookups through information_schema that
// audit_trail_table_ddl and trigger_ddl make, also where the two could part.
TEST_F(AuditGenerator, ReadingForAllTablesAgreesWithThePerTableLookups) {
    // Eight rows: six tables that each probe one catalogue case, plus dem.names registered twice,
    // so its elements appear twice in both lists.
    const auto db = genfix::fixture_database(
        // domain types: the catalogue names the base type, one level down
        "create domain dem.code as text; create domain dem.short_code as dem.code;"
        "create table dem.typed (pk int, c dem.code, cs dem.code[], sc dem.short_code) "
        "inherits (audit.audit_fields);"
        // a dropped column is gone
        "create table dem.dropped (pk int, gone text, kept text) inherits (audit.audit_fields);"
        "alter table dem.dropped drop column gone;"
        // a fitting log table that is there already
        "create table dem.fitted (pk int, a text) inherits (audit.audit_fields);"
        "create table audit.log_fitted (pk int, a text, extra int) inherits (audit.audit_trail);"
        // a view of the log table's name is no log table
        "create table dem.viewed (pk int) inherits (audit.audit_fields);"
        "create view audit.log_viewed as select 1 as pk;"
        // a partitioned table and a table without columns
        "create table dem.parted (pk int, at date) partition by range (at);"
        "create table dem.bare ();"
        "insert into audit.audited_tables (schema, table_name) values ('dem', 'typed'), "
        "('dem', 'dropped'), ('dem', 'fitted'), ('dem', 'viewed'), "
        "('dem', 'parted'), ('dem', 'bare'), ('dem', 'names'), ('dem', 'names');");
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    // The generation must match the building blocks element for element, for every row.
    EXPECT_EQ(*ddl, per_table_lookups(cur));

    // the cases did what they are there for
    const std::string script = as_script(*ddl);
    // dem.code comes out as its base type text; the array keeps the domain's name as code[];
    // dem.short_code, a domain over dem.code, comes out as code, one level down and not text.
    EXPECT_NE(script.find("create table audit.log_typed (\n\tpk int4,\n\tc text,\n\tcs "
                          "code[],\n\tsc code\n)"),
              std::string::npos);
    // gone was dropped, so only pk and kept remain.
    EXPECT_NE(script.find("create table audit.log_dropped (\n\tpk int4,\n\tkept text\n)"),
              std::string::npos);
    // audit.log_fitted fits, its extra column aside, so it is reused and not created.
    EXPECT_EQ(script.find("create table audit.log_fitted"), std::string::npos);
    // A view named audit.log_viewed does not count as an existing log table, so the create element
    // is generated anyway.
    EXPECT_NE(script.find("create table audit.log_viewed"), std::string::npos);
    EXPECT_NE(script.find("create table audit.log_parted"), std::string::npos);
    // dem.bare has no columns but still gets its triggers; the line feed after the name keeps the
    // search from matching a longer name starting with bare.
    EXPECT_NE(script.find("ON dem.bare\n"), std::string::npos);
}

// The catalogue comes in chunks of rows; tables whose columns a chunk's end
// cuts in two, and log tables on either side of it, come out as the
// per-table lookups make them, and the streamed elements are the returned ones.
TEST_F(AuditGenerator, CatalogueReadInChunksAgreesWithThePerTableLookups) {
    std::string fixture;
    // 230 tables, each with six own columns and four inherited audit fields, all registered for
    // auditing.
    for (int i = 0; i < 230; ++i) {
        const std::string t = "chunked_" + std::to_string(1000 + i);
        fixture += "create table dem." + t + " (pk int, fk_identity int, note text, amount " +
                   "numeric, tags text[], seen date) inherits (audit.audit_fields);" +
                   "insert into audit.audited_tables (schema, table_name) values ('dem', '" + t +
                   "');";
        // Every third table (i = 0, 3, ..., 228, so 77 tables) also gets a fitting log table: six
        // columns and seven inherited trail columns. 230 × 10 + 77 × 13 = 2300 + 1001 = 3301
        // column rows.
        if (i % 3 == 0)
            fixture += "create table audit.log_" + t + " (pk int, fk_identity int, note text, " +
                       "amount numeric, tags text[], seen date) inherits (audit.audit_trail);";
    }
    const auto db = genfix::fixture_database(fixture);
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    // more rows than one chunk (2000) holds: 43 to every three tables, so that
    // the chunk ends within the columns of audit.log_chunked_1138
    ASSERT_EQ(genfix::server().psql(
                  "select count(*) from pg_attribute a join pg_class c on c.oid = a.attrelid "
                  "where c.relname like '%chunked_%' and a.attnum > 0",
                  db),
              "3301");
    std::vector<std::string> streamed;
    // The streaming overload hands each element to the callback as a string_view; constructing a
    // string from it copies the text, so the vector owns it whatever becomes of the view.
    ASSERT_TRUE(gen::create_audit_ddl(
        cur, [&](std::string_view element) { streamed.emplace_back(element); }));
    // A second generation without a callback, on the same cursor, gives the returned form to
    // compare.
    const auto ddl = gen::create_audit_ddl(cur);
    ASSERT_TRUE(ddl.has_value());
    EXPECT_EQ(*ddl, per_table_lookups(cur));
    // The streamed elements are the returned ones, in the same order.
    EXPECT_EQ(streamed, *ddl);
}

TEST_F(AuditGenerator, NamesThatNeedQuotingAreRefused) {
    // Each case is a name that would need quoting to be used as written: a semicolon in a table
    // name, a single quote in a column name, upper case in a schema name.
    const char* cases[] = {
        // a table name that would end the statement
        "create table dem.\"x; drop table dem.identity\" (a int) inherits (audit.audit_fields);"
        "insert into audit.audited_tables (schema, table_name) "
        "values ('dem', 'x; drop table dem.identity');",
        // a column name with a quote inside the function body
        "create table dem.odd (\"a'b\" text) inherits (audit.audit_fields);"
        "insert into audit.audited_tables (schema, table_name) values ('dem', 'odd');",
        // a mixed-case schema
        "create schema \"Dem\"; create table \"Dem\".plain (a int) inherits (audit.audit_fields);"
        "insert into audit.audited_tables (schema, table_name) values ('Dem', 'plain');",
    };
    for (const char* extra : cases) {
        SCOPED_TRACE(extra);
        const auto db = genfix::fixture_database(extra);
        auto conn = genfix::connect(db);
        auto cur = conn->cursor();
        // A refusal is an exception, unlike the absent result of an unfit or missing table.
        EXPECT_THROW(gen::create_audit_ddl(cur), qvExceptions::InvalidInputError);
    }
}

}  // namespace
