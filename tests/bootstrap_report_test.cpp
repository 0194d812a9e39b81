// The run report ([installation] run report = FILE): written whatever the
// outcome, read back here as JSON and checked against what the server holds.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_runner.h"
#include "bootstrap_version.h"
#include "pg_cluster.h"
#include "qvPG2.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvtest::Ini;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;
// Password given to [user postgres] in the first test, which then searches the raw report text for
// it so that no JSON field can carry it.
const char* const kSecret = "Rep0rt-Secret-pw";

// Runs a query through the shared cluster's psql, against the postgres database unless a database
// is named; tests compare the returned text with report fields, such as "1" for a count.
std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

// The name is spliced into the query as a string literal, so a result of "1" means the database
// exists and "0" means it does not.
bool database_exists(const std::string& name) {
    return sql("select count(*) from pg_database where datname = '" + name + "'") == "1";
}

// Reads the whole file in binary; a missing or unreadable file gives an empty string instead of an
// error, which report() turns into its "no report" exception.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The steps named name, anywhere in the tree below steps, in order.
std::vector<json> steps_named(const json& steps, const std::string& name) {
    // Depth first: a matching step is added before any match among its own nested steps, so
    // parents come before their children and siblings keep report order; for [{bundle,
    // steps:[{scripts}]}, {scripts}] a search for scripts returns the nested one first, then the
    // top-level one.
    std::vector<json> found;
    for (const auto& step : steps) {
        if (step["step"] == name) found.push_back(step);
        if (step.contains("steps")) {
            auto inner = steps_named(step["steps"], name);
            found.insert(found.end(), inner.begin(), inner.end());
        }
    }
    return found;
}

// Throws when there are zero or several matches, with a message such as "0 steps [bundle]", so a
// test fails with the count instead of reading past an empty vector.
json only_step(const json& report, const std::string& name) {
    auto found = steps_named(report["steps"], name);
    if (found.size() != 1)
        throw std::runtime_error(std::to_string(found.size()) + " steps [" + name + "]");
    return found.front();
}

// Only the top-level steps, without descending into nested ones; each "step" value is converted to
// std::string.
std::vector<std::string> top_step_names(const json& report) {
    std::vector<std::string> names;
    for (const auto& step : report["steps"]) names.push_back(step["step"]);
    return names;
}

// Each test gets its own Workspace, a report path under its reports directory and a database name
// made unique by the cluster.
class RunReport : public ::testing::Test {
  protected:
    // The run with its report at report_file; the report must be there.
    RunResult run(Ini ini, const std::string& conf = "run.conf") {
        // The Ini is taken by value, so adding the report path leaves the caller's copy unchanged;
        // the settings are written to the named conf file, whose path is the only argument.
        ini.set("installation", "run report", report_file_);
        return qvtest::run_bootstrapper(ws_, {qvtest::conf_arg(ws_, conf, ini)});
    }
    // An empty text means the file is missing or empty; json::parse throws on text that is not
    // JSON.
    json report() const {
        const std::string text = read_file(report_file_);
        if (text.empty()) throw std::runtime_error("no report at " + report_file_);
        return json::parse(text);
    }
    // Only the report itself is left in its directory: no temporary file.
    void expect_report_alone() const {
        // Any leftover entry in the directory, such as a temporary file, makes the listing differ
        // from the single expected name.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(report_file_).parent_path()))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"report.json"});
        struct stat st {};
        // lstat rather than stat, so a symbolic link still standing at the path fails the S_ISREG
        // check instead of being followed to its target.
        ASSERT_EQ(::lstat(report_file_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Masking with 07777 drops the file-type bits, leaving only the permission bits to compare
        // with 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // When not running as root, or when no postgres account exists, the directory keeps the test's
    // own ownership.
    void SetUp() override {
        fs::create_directories(ws_.path("reports"));
        // the run may switch to the service account, which must write there
        passwd* pw = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
        if (pw) {
            ASSERT_EQ(::chown(ws_.path("reports").c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
    }

    // Members are initialised in declaration order, so ws_ must stay first: report_file_ and db_
    // are built from it.
    Workspace ws_;
    std::string report_file_ = ws_.path("reports/report.json");
    std::string db_ = qvtest::cluster().unique_name("qv_report");
};

TEST_F(RunReport, SuccessfulRunsTellEveryStepAndWhatTheServerHolds) {
    auto ini = qvtest::v13_config(ws_, db_);
    ws_.write("sql/three.sql",
              "create table three_a (x int);\ncreate table three_b (x int);\n"
              "insert into three_a values (1);\n");
    ini.set("bundle core", "schema", std::vector<std::string>{"three.sql"})
        .set("user postgres", "password", kSecret);
    auto r = run(ini);
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    ASSERT_TRUE(r.has_line(kSuccess));
    const json rep = report();
    expect_report_alone();
    // Searches the file's raw text instead of the parsed JSON, so the password cannot pass
    // unnoticed inside any field.
    EXPECT_EQ(read_file(report_file_).find(kSecret), std::string::npos);

    EXPECT_EQ(rep["program"], "bootstrap_qv_db_system");
    EXPECT_EQ(rep["version"], bootstrap_qv_db_system::version_text);
    EXPECT_EQ(rep["outcome"], "succeeded");
    EXPECT_EQ(rep["exit_status"], 0);
    EXPECT_TRUE(rep["message"].is_null());
    EXPECT_EQ(rep["log_file"], r.log_file);
    // A plain string comparison, which orders the times only while both use the same fixed-width
    // format.
    EXPECT_LE(rep["started"].get<std::string>(), rep["ended"].get<std::string>());
    EXPECT_EQ(rep["configuration_files"],
              json::parse(R"([{"file": ")" + ws_.path("run.conf") + R"(", "loaded": true}])"));
    EXPECT_EQ(
        top_step_names(rep),
        (std::vector<std::string>{"checks", "bundle", "auditing", "notifications", "data import",
                                  "result hash", "plausibility", "authentication file"}));
    // Every top-level step records the configuration file its settings came from.
    for (const auto& step : rep["steps"])
        EXPECT_EQ(step["configuration_file"], ws_.path("run.conf")) << step.dump();

    const json bundle = only_step(rep, "bundle");
    EXPECT_EQ(bundle["bundle"], "core");
    EXPECT_EQ(bundle["status"], "done");
    EXPECT_EQ(only_step(rep, "create database")["status"], "done");
    EXPECT_EQ(only_step(rep, "transfer users")["status"], "done");
    // With no import scripts and no plausibility checks configured, these steps are skipped with a
    // stated reason.
    EXPECT_EQ(only_step(rep, "data import")["status"], "skipped");
    EXPECT_EQ(only_step(rep, "data import")["reason"], "no scripts to run");
    EXPECT_EQ(only_step(rep, "plausibility")["reason"], "no checks defined");

    // every script list with its scripts, as configured, in order
    const auto lists = steps_named(rep["steps"], "scripts");
    ASSERT_EQ(lists.size(), 5u);  // superuser schema, schema, bundle, audit and notification DDL
    EXPECT_EQ(lists[0]["option"], "superuser schema");
    ASSERT_EQ(lists[1]["scripts"].size(), 8u);
    // The second list is the schema option, whose eight scripts begin with the v13 owner structure
    // script.
    EXPECT_EQ(lists[1]["scripts"][0]["file"], ws_.sql_dir() + "/v13/owner/010-qv-structure.sql");
    // the generated trigger DDL is marked, so that the administrator's own
    // scripts' failed statements can gate a run
    for (std::size_t i = 0; i < lists.size(); ++i)
        for (const auto& script : lists[i]["scripts"]) {
            EXPECT_EQ(script["status"], "done") << script.dump();
            EXPECT_GT(script["statements"].get<int>(), 0) << script.dump();
            // Only the lists at index 3 and 4, the audit and notification DDL, are expected to be
            // marked as generated.
            EXPECT_EQ(script["generated"], i >= 3) << script.dump();
        }
    const json own = lists[2]["scripts"][0];
    EXPECT_EQ(lists[2]["section"], "bundle core");
    // three.sql holds three statements: two creates and one insert; the insert's row is then
    // checked on the server.
    EXPECT_EQ(own["statements"], 3);
    EXPECT_EQ(own["failed_statements"], 0);
    EXPECT_EQ(sql("select count(*) from three_a", db_), "1");
    EXPECT_TRUE(
        lists[3]["scripts"][0]["file"].get<std::string>().ends_with("/audit-trail-schema.sql"));

    // the database and its hash as the server computes it
    ASSERT_EQ(rep["databases"].size(), 1u);
    const json db = rep["databases"][0];
    EXPECT_EQ(db["name"], db_);
    EXPECT_EQ(db["template"], "template1");
    EXPECT_TRUE(db["template_check"].is_null());
    EXPECT_EQ(db["result_check"]["version"], "v13");
    EXPECT_EQ(db["result_check"]["schema_hash"],
              sql("select md5(qv.concat_table_structure(13))", db_));
    EXPECT_EQ(db["result_check"]["expected_hash"], db["result_check"]["schema_hash"]);
    EXPECT_EQ(db["result_check"]["matched"], true);

    const json auth = only_step(rep, "authentication file");
    EXPECT_EQ(auth["hba_file"], sql("show hba_file"));
    if (auth.contains("hba_file_readable")) {  // not for an account without access to it
        EXPECT_FALSE(auth.contains("directive_found"));
    } else {
        EXPECT_EQ(auth["directive_found"],
                  !r.has_line("==> sanity checking PostgreSQL authentication settings ..."));
    }

    // the upgrade: template check, data import and both answers of each check
    sql("set default_transaction_read_only to off; insert into dem.identity (lastnames, "
        "firstnames, phone) values ('Kirk', 'James', '555-1701'), ('Spock', 'S.', null)",
        db_);
    const auto upgraded = db_ + "_v14";
    // The second run writes to the same report path, so the next report() reads the upgrade's
    // report.
    auto r14 = run(qvtest::v14_config(ws_, db_, upgraded), "v14.conf");
    ASSERT_EQ(r14.status, 0) << r14.out << r14.log;
    const json up = report();
    EXPECT_EQ(only_step(up, "data import")["status"], "done");
    const json check = up["databases"][0]["template_check"];
    EXPECT_EQ(check["version"], "v13");
    EXPECT_EQ(check["matched"], true);
    // The template check of the source database must reproduce the hash the first run reported for
    // it.
    EXPECT_EQ(check["schema_hash"], db["result_check"]["schema_hash"]);
    ASSERT_EQ(up["plausibility_checks"].size(), 2u);
    const json persons = up["plausibility_checks"][0];
    EXPECT_EQ(persons["tag"], "persons");
    // Two identities were inserted into the freshly bootstrapped database, so the old count is 2,
    // matching the source's own count.
    EXPECT_EQ(persons["old"], 2);
    EXPECT_EQ(persons["old"], std::stoll(sql("select count(*) from dem.identity", db_)));
    EXPECT_EQ(persons["new"], std::stoll(sql("select count(*) from dem.identity", upgraded)));
    EXPECT_EQ(persons["equal"], true);
    // Only one of the two inserted identities has a phone, so the second check's old count is 1.
    EXPECT_EQ(up["plausibility_checks"][1]["old"], 1);
    EXPECT_EQ(up["plausibility_checks"][1]["new"],
              std::stoll(sql("select count(*) from dem.comm_channel where comm_type = 'phone'",
                             upgraded)));
}

TEST_F(RunReport, AFailedScriptNamesItsStatementAndTheRunStopsThere) {
    // With ON_ERROR_STOP set, psql stops at the failing select: before_failure is created and
    // after_failure never is.
    ws_.write("sql/bad.sql",
              "\\set ON_ERROR_STOP 1\ncreate table before_failure (x int);\n"
              "select * from no_such_table;\ncreate table after_failure (x int);\n");
    auto ini = qvtest::v13_config(ws_, db_);
    // The schema option is replaced by the real structure script followed by bad.sql, so the first
    // script succeeds and the second fails.
    ini.set("database db", "schema",
            std::vector<std::string>{"v13/owner/010-qv-structure.sql", "bad.sql"});
    auto r = run(ini);
    EXPECT_EQ(r.status, 1) << r.out;
    const json rep = report();
    expect_report_alone();

    EXPECT_EQ(rep["outcome"], "failed");
    EXPECT_EQ(rep["exit_status"], 1);
    EXPECT_EQ(rep["message"], "Cannot bootstrap bundles.");
    // The run stops inside the bundle step, so none of the later top-level steps appear.
    EXPECT_EQ(top_step_names(rep), (std::vector<std::string>{"checks", "bundle"}));
    // the statement's place and the server's message, on one line
    const std::string failure =
        ws_.sql_dir() + "/bad.sql:2: ERROR:  relation \"no_such_table\" does not exist";
    const json bundle = only_step(rep, "bundle");
    EXPECT_EQ(bundle["status"], "failed");
    EXPECT_TRUE(bundle["message"].get<std::string>().starts_with(failure)) << bundle.dump(2);
    EXPECT_EQ(only_step(rep, "database")["status"], "failed");

    // Index 1 is the schema list; index 0 is the superuser schema list.
    const json schema = steps_named(rep["steps"], "scripts").at(1);
    EXPECT_EQ(schema["option"], "schema");
    EXPECT_EQ(schema["status"], "failed");
    ASSERT_EQ(schema["scripts"].size(), 2u);
    EXPECT_EQ(schema["scripts"][0]["status"], "done");
    const json bad = schema["scripts"][1];
    EXPECT_EQ(bad["status"], "failed");
    // Two statements counted: the create and the failing select; the statement after the failure
    // never ran.
    EXPECT_EQ(bad["statements"], 2);
    EXPECT_EQ(bad["failed_statements"], 1);
    EXPECT_EQ(bad["message"], bundle["message"]);

    // as the server has it: up to the failing statement, nothing after
    EXPECT_EQ(sql("select to_regclass('before_failure') is not null", db_), "t");
    EXPECT_EQ(sql("select to_regclass('after_failure') is null", db_), "t");
    // No result check is recorded because the run never reached the hash step.
    EXPECT_TRUE(rep["databases"][0]["result_check"].is_null());
}

// An administrator's script whose statements fail without stopping it is told
// on the console; one whose include leaves its transaction open fails the run.
TEST_F(RunReport, AnAdministratorsScriptFailuresAreToldAndNeverPassForSuccess) {
    // Four statements, two of which fail (a missing table and a division by zero); without
    // ON_ERROR_STOP psql goes on, so went_on gets its one row.
    ws_.write("sql/goes_on.sql",
              "create table went_on (x int);\nselect * from no_such_table;\n"
              "insert into went_on values (1);\nselect 1/0;\n");
    // main.sql includes load.sql, which begins a transaction, inserts 1000 rows and never commits;
    // the run must treat this as a failure.
    ws_.write("sql/main.sql", "\\set ON_ERROR_STOP 1\n\\i load.sql\ncreate table never (x int);\n");
    ws_.write("sql/load.sql", "begin;\ninsert into went_on select generate_series(1, 1000);\n");
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("bundle core", "schema", std::vector<std::string>{"goes_on.sql", "main.sql"});
    auto r = run(ini);
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(r.has_line("    ... 2 of 4 statements of [" + ws_.sql_dir() +
                           "/goes_on.sql] failed and the script went on (ON_ERROR_STOP not "
                           "set): see the log"))
        << r.out;
    EXPECT_FALSE(r.has_line(kSuccess));

    const json rep = report();
    EXPECT_EQ(rep["outcome"], "failed");
    // The last scripts list in the report belongs to the bundle's own section.
    const json bundle_scripts = steps_named(rep["steps"], "scripts").back();
    EXPECT_EQ(bundle_scripts["section"], "bundle core");
    ASSERT_EQ(bundle_scripts["scripts"].size(), 2u);
    const json goes_on = bundle_scripts["scripts"][0];
    EXPECT_EQ(goes_on["status"], "done");
    EXPECT_EQ(goes_on["failed_statements"], 2);
    EXPECT_EQ(goes_on["generated"], false);
    const json main = bundle_scripts["scripts"][1];
    EXPECT_EQ(main["status"], "failed");
    EXPECT_EQ(main["message"], ws_.sql_dir() + "/main.sql:1: included script [" + ws_.sql_dir() +
                                   "/load.sql] left a transaction open; its work was rolled back");
    // One row, from goes_on.sql; the 1000 rows of load.sql were rolled back.
    EXPECT_EQ(sql("select count(*) from went_on", db_), "1");
    EXPECT_EQ(sql("select to_regclass('never') is null", db_), "t");
}

TEST_F(RunReport, AHashMismatchShowsBothHashesAndTheReportReplacesALinkNotItsTarget) {
    // The report path is made a symbolic link to another file; the run must replace the link and
    // leave the target's content alone.
    const std::string victim = ws_.write("victim.txt", "keep me\n");
    fs::create_symlink(victim, report_file_);
    auto ini = qvtest::v13_config(ws_, db_);
    // The scripts build a v13 structure while v14 is the target, so the computed hash cannot match
    // the known v14 hash.
    ini.set("database db", "target version", "v14");
    auto r = run(ini);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(read_file(victim), "keep me\n");
    const json rep = report();
    expect_report_alone();

    EXPECT_EQ(rep["message"], "Bootstrapping failed: wrong result hash");
    const json hash = only_step(rep, "result hash");
    EXPECT_EQ(hash["status"], "failed");
    EXPECT_EQ(hash["message"], "hash mismatch");
    // After the hash mismatch the run ends before any plausibility step.
    EXPECT_TRUE(steps_named(rep["steps"], "plausibility").empty());
    const json check = rep["databases"][0]["result_check"];
    EXPECT_EQ(check["version"], "v14");
    EXPECT_EQ(check["matched"], false);
    EXPECT_EQ(check["schema_hash"], sql("select md5(qv.concat_table_structure(14))", db_));
    EXPECT_EQ(check["expected_hash"], qvPG2::known_schema_hashes().at("v14"));
    EXPECT_NE(check["schema_hash"], check["expected_hash"]);
}

TEST_F(RunReport, AnInterruptedRunIsReportedWithTheStepItStoppedIn) {
    ws_.write("sql/slow.sql", "create table before_sleep (x int);\nselect pg_sleep(600);\n");
    auto ini = qvtest::v13_config(ws_, db_);
    // The report path is set here directly because BackgroundRun does not go through the fixture's
    // run().
    ini.set("bundle core", "schema", std::vector<std::string>{"slow.sql"})
        .set("installation", "run report", report_file_);
    qvtest::BackgroundRun run(ws_, {qvtest::conf_arg(ws_, "slow.conf", ini)});
    // The pattern is a regular expression, hence the escaped parentheses; SIGINT is sent only once
    // the server is running the sleep, so the interrupt lands in the middle of the bundle's own
    // script.
    ASSERT_TRUE(qvtest::cluster().statement_running("pg_sleep\\(600\\)")) << run.log();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    auto r = run.finish();
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(r.has_line("Bootstrapping interrupted (SIGINT).")) << r.out;
    const json rep = report();
    expect_report_alone();

    EXPECT_EQ(rep["outcome"], "interrupted");
    EXPECT_EQ(rep["exit_status"], 1);
    EXPECT_EQ(rep["message"], "Bootstrapping interrupted (SIGINT).");
    const json bundle = only_step(rep, "bundle");
    EXPECT_EQ(bundle["status"], "interrupted");
    // The database step had finished before the signal; only the bundle step and its script are
    // marked interrupted.
    EXPECT_EQ(only_step(rep, "database")["status"], "done");
    const json own = steps_named(bundle["steps"], "scripts").back();
    EXPECT_EQ(own["section"], "bundle core");
    EXPECT_EQ(own["status"], "interrupted");
    EXPECT_EQ(own["scripts"][0]["status"], "interrupted");
    // At least one statement counted: the create table that completed before the sleep.
    EXPECT_GE(own["scripts"][0]["statements"].get<int>(), 1);
    EXPECT_EQ(sql("select to_regclass('before_sleep') is not null", db_), "t");
}

TEST_F(RunReport, AReportThatCannotBeWrittenEndsTheRunBeforeItStarts) {
    // The parent directory does not exist; run() writes this path into the configuration.
    report_file_ = ws_.path("no-such-dir/report.json");
    auto r = run(qvtest::v13_config(ws_, db_));
    // The text after the colon is the system's message for a missing directory.
    const std::string message =
        "Cannot write the run report [" + report_file_ + "]: No such file or directory";
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line(message)) << r.out;
    EXPECT_TRUE(r.has_line("Please check the log file for details:")) << r.out;
    // Refused before any bundle starts: no database is created, and the missing directory is not
    // created either.
    EXPECT_FALSE(r.has_line("==> bootstrapping \"core\" ...")) << r.out;
    EXPECT_FALSE(database_exists(db_));
    EXPECT_FALSE(fs::exists(ws_.path("no-such-dir")));
}

// A report that the run could not put in place at its end (another account's
// file that the sticky bit keeps), or that others could replace (a directory
// writable by all without the sticky bit), is refused before the run starts.
TEST_F(RunReport, AReportOthersCouldKeepOrReplaceIsRefusedAtTheStart) {
    // Without root the run cannot switch to the service account, so neither case could be tested.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the service account";
    // Created by the test's account inside the sticky temporary directory, so the service account
    // can neither remove nor replace it.
    const std::string planted = ws_.tmp_dir() + "/report.json";  // sticky, writable by all
    { std::ofstream(planted) << "planted\n"; }
    fs::create_directories(ws_.path("open"));
    ::chmod(ws_.path("open").c_str(), 0777);
    struct Case {
        std::string file, reason;
    } cases[] = {
        {planted,
         "the existing file belongs to another account, and the sticky bit of its directory "
         "keeps it in place"},
        {ws_.path("open/report.json"), "its directory is writable by other accounts"},
    };
    // Each case resets the report path and starts a fresh run; the database must be absent after
    // each one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        report_file_ = c.file;
        auto r = run(qvtest::v13_config(ws_, db_));
        EXPECT_EQ(r.status, 1) << r.out << r.log;
        EXPECT_TRUE(r.has_line("Cannot write the run report [" + c.file + "]: " + c.reason))
            << r.out;
        EXPECT_FALSE(r.has_line("==> bootstrapping \"core\" ...")) << r.out;
        EXPECT_FALSE(database_exists(db_));
    }
    EXPECT_EQ(read_file(planted), "planted\n");
    EXPECT_FALSE(fs::exists(ws_.path("open/report.json")));
}

TEST_F(RunReport, AReportThatCannotBeWrittenAtTheEndMakesTheStatusOne) {
    // the run takes away its own right to write the report's directory
    ws_.write("sql/lock.sql", "\\echo `chmod 0555 " + ws_.path("reports") + "`\n");
    auto ini = qvtest::v13_config(ws_, db_);
    ini.set("bundle core", "schema", std::vector<std::string>{"lock.sql"});
    auto r = run(ini);
    ::chmod(ws_.path("reports").c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    // The run itself succeeded, yet its status is 1 because the report could not be written.
    EXPECT_TRUE(r.has_line(kSuccess)) << r.out;
    EXPECT_TRUE(r.has_line("Cannot write the run report [" + report_file_ + "]: Permission denied"))
        << r.out;
    EXPECT_TRUE(database_exists(db_));
    EXPECT_FALSE(fs::exists(report_file_));
}

TEST_F(RunReport, TheCommandLinesReportWinsAndCoversARunWithoutConfiguration) {
    // --report in both spellings: the configuration's file stays untouched
    const std::string configured = ws_.path("reports/configured.json");
    // The configuration holds only the report path and no bundles, so the run ends with "Bundle
    // list empty".
    Ini ini;
    ini.set("installation", "run report", configured);
    const std::string conf = qvtest::conf_arg(ws_, "empty.conf", ini);
    // Both spellings, --report=FILE and --report FILE, in both argument orders.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{conf, "--report=" + report_file_},
          std::vector<std::string>{"--report", report_file_, conf}}) {
        // Removed before each run so that report() reads this run's file and not the previous
        // one's.
        fs::remove(report_file_);
        auto r = qvtest::run_bootstrapper(ws_, args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here.")) << r.out;
        const json rep = report();
        EXPECT_EQ(rep["message"], "Bundle list empty. Nothing to do here.");
        EXPECT_EQ(rep["exit_status"], 1);
        // The configured report is never created, since the command line's path wins.
        EXPECT_FALSE(fs::exists(configured));
    }
    // no configuration file at all: the report still tells why
    fs::remove(report_file_);
    // With no configuration file at all, the command line's report still records why the run
    // ended.
    auto r = qvtest::run_bootstrapper(ws_, {"--report=" + report_file_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(report()["message"], "Cannot bootstrap without config file. Use --conf-file=<FILE>.");
}

}  // namespace
