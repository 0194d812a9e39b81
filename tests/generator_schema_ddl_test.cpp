// qv_schema_ddl: prints both generated scripts exactly as the bootstrapper
// writes them, and ends with status 1 and a reason when one cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "generator_fixture.h"
#include "qvAuditSchemaGenerator.h"
#include "qvFiles.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvScoped.h"

namespace {

const std::string kProgram = std::string(QV_BINARY_DIR) + "/qv_schema_ddl";

struct ProgramRun {
    int status;
    std::string output;  // standard output and error
    std::string log;     // the program's log file
};

// Each run gets a log file named after this process id, so test processes running at the same time
// do not share one; the file is read back (empty if it is missing) and then deleted. The args go
// into the command line as given, so callers must quote them.
ProgramRun run_program(const std::string& args) {
    const auto log = std::filesystem::temp_directory_path() /
                     ("qv-schema-ddl-test-" + std::to_string(::getpid()) + ".log");
    ProgramRun r;
    r.status =
        qvtest::run_command(kProgram + " --log-file=" + log.string() + " " + args, &r.output);
    r.log = qvFiles::read_file(log.string()).value_or("");
    std::filesystem::remove(log);
    return r;
}

// The single quotes keep the conninfo, which has spaces in it, as one argument to the shell.
std::string dsn_arg(const std::string& db) {
    return "'--dsn=" + genfix::server().conninfo(db) + "'";
}

// Gives one audited table and one notifying table, so both generators have input to work from.
const std::string kAuditedAndNotifying =
    "insert into audit.audited_tables (schema, table_name) values ('dem', 'names');"
    "insert into qv.notifying_tables (schema_name, table_name, signal) "
    "values ('clin', 'episode', 'episode');";

TEST(SchemaDdlProgram, PrintsBothScriptsAsTheBootstrapperWritesThem) {
    const auto db = genfix::fixture_database(kAuditedAndNotifying);
    const ProgramRun r =
        run_program(dsn_arg(db) + " --audit-parent=audit.audit_trail --audit-prefix=trail_");
    ASSERT_EQ(r.status, 0) << r.output;

    // These overrides give the in-process generators the same parent and prefix the program got on
    // its command line, so the expected DDL is built the same way.
    qvScoped::Override<std::string> parent(qvAuditSchemaGenerator::audit_trail_parent_table,
                                           "audit.audit_trail");
    qvScoped::Override<std::string> prefix(qvAuditSchemaGenerator::audit_trail_table_prefix,
                                           "trail_");
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto audit = qvAuditSchemaGenerator::create_audit_ddl(cur);
    auto notify = qvNotificationSchemaGenerator::create_notification_schema(cur);
    const auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cur);
    ASSERT_TRUE(audit && notify);
    // Narrative statements follow the notification statements. The expected output is the audit
    // script followed by this combined list.
    notify->insert(notify->end(), narrative.begin(), narrative.end());

    EXPECT_EQ(r.output, genfix::as_script(*audit) + genfix::as_script(*notify));
    // These checks show that the prefix and parent options reached the output and were not just
    // defaulted.
    EXPECT_NE(r.output.find("create table audit.trail_names ("), std::string::npos);
    EXPECT_NE(r.output.find(") inherits (audit.audit_trail);"), std::string::npos);

    // another audit fields table: its columns are the ones left out
    const ProgramRun other = run_program(dsn_arg(db) + " --audit-fields=no_such_table");
    ASSERT_EQ(other.status, 0) << other.output;
    EXPECT_NE(
        other.output.find("create table audit.log_names (\n\tpk_audit int4,\n\trow_version int4,"),
        std::string::npos);
}

// Many tables: the audit DDL waits outside memory in many blocks while the
// notification DDL is made, and still comes out byte for byte.
TEST(SchemaDdlProgram, ManyTablesComeOutAsTheGeneratorsMakeThem) {
    std::string fixture = kAuditedAndNotifying;
    // Eighty extra tables, each inheriting audit.audit_fields and listed as audited, make the
    // audit script large.
    for (int i = 0; i < 80; ++i) {
        const std::string t = "many_" + std::to_string(i);
        fixture +=
            "create table dem." + t + " (pk serial primary key, fk_identity int, note text, " +
            "amount numeric, tags text[]) inherits (audit.audit_fields);" +
            "insert into audit.audited_tables (schema, table_name) values ('dem', '" + t + "');";
    }
    const auto db = genfix::fixture_database(fixture);
    const ProgramRun r = run_program(dsn_arg(db));
    ASSERT_EQ(r.status, 0) << r.output;
    auto conn = genfix::connect(db);
    auto cur = conn->cursor();
    const auto audit = qvAuditSchemaGenerator::create_audit_ddl(cur);
    auto notify = qvNotificationSchemaGenerator::create_notification_schema(cur);
    const auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cur);
    ASSERT_TRUE(audit && notify);
    notify->insert(notify->end(), narrative.begin(), narrative.end());
    const std::string audit_script = genfix::as_script(*audit);
    // The threshold is 3 × 65536 = 196608 bytes.
    ASSERT_GT(audit_script.size(), 3u * (64u << 10));  // more than one block
    // EXPECT_TRUE with a size message avoids printing two very large strings when they differ.
    EXPECT_TRUE(r.output == audit_script + genfix::as_script(*notify))
        << "output of " << r.output.size() << " bytes differs";
}

TEST(SchemaDdlProgram, AbsentResultEndsWithAReason) {
    struct Case {
        std::string fixture;
        std::string reason;
    };
    // In each case one of the two tables is left empty. The first case has no audited rows and the
    // second has no notifying rows.
    const Case cases[] = {
        {"insert into qv.notifying_tables (schema_name, table_name, signal) "
         "values ('clin', 'episode', 'episode');",
         "cannot generate the audit trail DDL"},
        {"insert into audit.audited_tables (schema, table_name) values ('dem', 'names');",
         "cannot generate the notification DDL: no notifying tables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto db = genfix::fixture_database(c.fixture);
        const ProgramRun r = run_program(dsn_arg(db));
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the program name and the reason.
        EXPECT_EQ(r.output.rfind("qv_schema_ddl: " + c.reason, 0), 0u) << r.output;
        // No DDL is printed at all, not even from the generator that had input.
        EXPECT_EQ(r.output.find("create "), std::string::npos) << "printed DDL after all";
    }

    // Leaving out every argument makes the program report a usage error with status 2 instead of
    // 1.
    const ProgramRun no_dsn = run_program("");
    EXPECT_EQ(no_dsn.status, 2);  // a usage error
    EXPECT_NE(no_dsn.output.find("--dsn is required"), std::string::npos);

    // The password is placed in the DSN of a database that does not exist. The database name must
    // appear in the error, but the password must appear in neither the output nor the log.
    const ProgramRun bad_db = run_program(
        "'--dsn=" + genfix::server().conninfo("qv_no_such_database") + " password=Sekrit-4711'");
    EXPECT_EQ(bad_db.status, 1);
    EXPECT_NE(bad_db.output.find("qv_no_such_database"), std::string::npos) << bad_db.output;
    // A non-empty log shows the failure was logged as well as printed.
    EXPECT_FALSE(bad_db.log.empty());
    EXPECT_EQ((bad_db.output + bad_db.log).find("Sekrit-4711"), std::string::npos);
}

}  // namespace
