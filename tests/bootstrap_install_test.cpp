// The bootstrap's main paths on the real server: a fresh v13 installation
// from template1 and its upgrade to v14, run through the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::RunResult;
using qvtest::Workspace;

// Each fragment must appear in the output after the one before it.
::testing::AssertionResult in_order(const std::string& out,
                                    const std::vector<std::string>& fragments) {
    // pos moves past each match, so fragments are found one after another without overlapping. For
    // example, "a" then "b" fails on "ba", because "b" is only searched for after the "a".
    size_t pos = 0;
    for (const auto& fragment : fragments) {
        size_t found = out.find(fragment, pos);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): [" << fragment << "]\n"
                                                 << out;
        pos = found + fragment.size();
    }
    return ::testing::AssertionSuccess();
}

// Answers psql's text output for the query, in the postgres database unless another is named.
std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

// Writes into a database whose sessions start read-only.
std::string sql_rw(const std::string& statements, const std::string& db) {
    // The target databases set default_transaction_read_only to on, as a later test checks, so
    // writes need this setting first in the same session.
    return sql("set default_transaction_read_only to off;\n" + statements, db);
}

// The v13 installation runs once in SetUpTestSuite, and all tests share its workspace, result,
// database and owner. Each test first asserts that the run succeeded, so a failed installation
// shows in every test. The members are pointers freed in TearDownTestSuite.
class BootstrapInstall : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ws_ = new Workspace();
        v13_db_ = qvtest::cluster().unique_name("qv_v13");
        owner_ = qvtest::cluster().unique_name("qv-owner");
        auto ini = qvtest::v13_config(*ws_, v13_db_, owner_);
        v13_run_ = new RunResult(
            qvtest::run_bootstrapper(*ws_, {qvtest::conf_arg(*ws_, "v13.conf", ini)}));
    }
    static void TearDownTestSuite() {
        delete v13_run_;
        delete ws_;
    }
    static Workspace* ws_;
    static RunResult* v13_run_;
    static std::string v13_db_;
    static std::string owner_;
};
// Null and empty until SetUpTestSuite fills them for the whole suite.
Workspace* BootstrapInstall::ws_ = nullptr;
RunResult* BootstrapInstall::v13_run_ = nullptr;
std::string BootstrapInstall::v13_db_;
std::string BootstrapInstall::owner_;

// The progress lines must appear in this order. The dashes frame the list of parts to install.
// Splitting the cloning line leaves out what is printed in parentheses after the template name,
// which this test does not pin down.
TEST_F(BootstrapInstall, FreshV13InstallationSucceedsWithItsProgressLines) {
    const RunResult& r = *v13_run_;
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    const std::string dashes(55, '-');
    EXPECT_TRUE(in_order(
        r.out,
        {
            "=======================================\nBootstrapping Quenvar database system...\n",
            "You are about to install the following parts of Quenvar:\n" + dashes + "\n" +
                "bundle \"core\" in <" + v13_db_ + "> (or overridden) on <localhost>\n" + dashes +
                "\n",
            "==> bootstrapping \"core\" ...\n",
            "The database owner [" + owner_ + "] will be created.\n",
            "==> cloning [template1] (",
            ") as target database [" + v13_db_ + "] ...\n",
            "==> transferring users ...\n",
            "==> setting up auditing ...\n",
            "==> setting up notifications ...\n",
            "==> upgrading reference data sets ...\n    ... skipped (no scripts to run)\n",
            "==> verifying target database schema ...\n",
            "==> checking migrated data for plausibility ...\n    ... skipped (no checks "
            "defined)\n",
            "==> sanity checking PostgreSQL authentication settings ...\n",
            "\n  \"local   samegroup   +qv-logins   md5\"\n",
            "Done bootstrapping Quenvar database: We very likely succeeded.\n",
        }));
    // The log records the verified identity hash, the skipped sql_inheritance setting, and the
    // missing standard authentication line whose text the console shows.
    EXPECT_NE(r.log.find("database identity hash properly verified"), std::string::npos);
    EXPECT_NE(r.log.find("skipping per-database [sql_inheritance]"), std::string::npos);
    EXPECT_NE(r.log.find("did not find standard Quenvar authentication directive"),
              std::string::npos);
    // generated DDL files are removed after a successful import
    EXPECT_TRUE(std::filesystem::is_empty(ws_->tmp_dir()));
}

TEST_F(BootstrapInstall, FreshV13InstallationLeavesRolesOwnerAndSettings) {
    ASSERT_EQ(v13_run_->status, 0);
    // The owner can log in and create databases and roles, and has no password; psql separates the
    // four fields with bars.
    EXPECT_EQ(
        sql("select pg_get_userbyid(datdba) from pg_database where datname = '" + v13_db_ + "'"),
        owner_);
    EXPECT_EQ(sql("select rolcanlogin, rolcreatedb, rolcreaterole, rolpassword is null "
                  "from pg_authid where rolname = '" +
                  owner_ + "'"),
              "t|t|t|t");
    // the groups whose rights the owner has (it manages more of them from 16 on)
    EXPECT_EQ(sql("select string_agg(rolname, ',' order by rolname) from pg_roles where "
                  "rolname <> '" +
                  owner_ + "' and pg_has_role('" + owner_ + "', oid, 'USAGE')"),
              "qv-logins," + v13_db_);
    // qv-staff and the group named after the database exist, and neither can log in.
    EXPECT_EQ(sql("select count(*) from pg_roles where rolname in ('qv-staff', '" + v13_db_ +
                  "') and not rolcanlogin"),
              "2");
    // setrole = 0 picks the settings that apply to the database for every role, joined here with
    // commas.
    const std::string settings =
        sql("select array_to_string(setconfig, ',') from pg_db_role_setting s join pg_database d "
            "on d.oid = s.setdatabase where d.datname = '" +
            v13_db_ + "' and s.setrole = 0");
    for (const char* expected :
         {"lc_messages=C", "default_transaction_read_only=on", "check_function_bodies=on"})
        EXPECT_NE(settings.find(expected), std::string::npos) << settings;
    EXPECT_EQ(settings.find("sql_inheritance"), std::string::npos);
}

TEST_F(BootstrapInstall, GeneratedAuditAndNotificationTriggersFire) {
    ASSERT_EQ(v13_run_->status, 0);
    // pk comes back from returning. The listener connects before the update so that the
    // notification sent then can reach it.
    const std::string pk = sql_rw(
        "insert into dem.identity (lastnames, firstnames) values ('Audit', 'Anna') returning pk;",
        v13_db_);
    ASSERT_FALSE(pk.empty());

    const auto& c = qvtest::cluster();
    std::unique_ptr<PGconn, decltype(&PQfinish)> listener(PQconnectdb(c.conninfo(v13_db_).c_str()),
                                                          &PQfinish);
    ASSERT_EQ(PQstatus(listener.get()), CONNECTION_OK);
    // The channel joins the notification name with the row's primary key. listen quotes it because
    // of the colon.
    const std::string channel = "identity_mod_db:" + pk;
    PQclear(PQexec(listener.get(), ("listen \"" + channel + "\"").c_str()));

    sql_rw("update dem.identity set comment = 'changed' where pk = " + pk + ";", v13_db_);
    // The audit table keeps a row for the change, tagged with its action, UPDATE.
    EXPECT_EQ(sql("select audit_action || ':' || lastnames from audit.log_identity where "
                  "lastnames = 'Audit'",
                  v13_db_),
              "UPDATE:Audit");

    // Polls for up to 50 rounds of 100 ms, about five seconds. PQconsumeInput reads what has
    // arrived, then each queued notification is taken and freed, and the last channel name is
    // kept.
    std::string received;
    for (int i = 0; i < 50 && received.empty(); ++i) {
        PQconsumeInput(listener.get());
        while (PGnotify* n = PQnotifies(listener.get())) {
            received = n->relname;
            PQfreemem(n);
        }
        if (received.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(received, channel);
}

TEST_F(BootstrapInstall, UpgradeToV14TransfersUsersImportsDataAndChecksPlausibility) {
    ASSERT_EQ(v13_run_->status, 0);
    const std::string doc = qvtest::cluster().unique_name("qv-doc");
    // doc logs in and belongs to qv-logins and the database's group. After the transfer it must
    // belong to the new database's group. Of the two rows inserted, only one has a phone number.
    sql("create role \"" + doc + "\" login in role \"qv-logins\", \"" + v13_db_ + "\"");
    sql_rw(
        "insert into dem.identity (lastnames, firstnames, phone) values "
        "('Kirk', 'James', '+1 555 1701'), ('Spock', 'S', null);",
        v13_db_);

    // another account got there first with the names of the DDL files
    for (const char* planted : {"audit-trail-schema.sql", "notification-schema.sql"}) {
        // Files with the DDL files' names, owned by uid 65534, already sit in the shared temp
        // directory. The run must write its own files elsewhere and leave these as they are.
        const auto name = ws_->write("tmp/" + std::string(planted), "-- planted\n");
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    }

    const std::string v14_db = qvtest::cluster().unique_name("qv_v14");
    auto ini = qvtest::v14_config(*ws_, v13_db_, v14_db, owner_);
    // Makes the run keep its DDL files and name their directory on the console.
    ini.set("installation", "keep temp files", "yes");
    auto conf = qvtest::conf_arg(*ws_, "v14.conf", ini);
    auto r = qvtest::run_bootstrapper(*ws_, {conf});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(in_order(
        r.out,
        {
            "==> cloning [" + v13_db_ + "] (",
            "==> transferring users ...\n==> setting up auditing ...\n",
            "==> upgrading reference data sets ...\n==> verifying target database schema ...\n",
            "==> checking migrated data for plausibility ...\n==> sanity checking",
            "Done bootstrapping Quenvar database: We very likely succeeded.\n",
        }));
    // The existing owner is not created again. The log names the detected source version, the user
    // transfer and the phone number check.
    EXPECT_EQ(r.out.find("will be created"), std::string::npos) << "the owner exists already";
    EXPECT_NE(r.log.find("detected schema version [v13]"), std::string::npos);
    EXPECT_NE(r.log.find("users properly transferred from [" + v13_db_ + "] to [" + v14_db + "]"),
              std::string::npos);
    EXPECT_NE(r.log.find("plausibility check [phone numbers] succeeded"), std::string::npos);

    EXPECT_EQ(sql("select pg_has_role('" + doc + "', '" + v14_db + "', 'member')"), "t");
    // After the upgrade the new database holds 20 translations, including this German text, and
    // one comm_channel row, matching the one identity inserted with a phone number.
    EXPECT_EQ(sql("select count(*) from i18n.translations", v14_db), "20");
    EXPECT_EQ(sql("select trans from i18n.translations where lang = 'de' and orig = "
                  "'needs interpreter'",
                  v14_db),
              "Dolmetscher nötig, vorher buchen");
    EXPECT_EQ(sql("select count(*) from dem.comm_channel", v14_db), "1");
    // kept on request in the run's own directory, which the console names;
    // each element closed by ";" and a line feed
    const std::string shown = "    ... temporary files kept in [";
    // The directory is cut from the console line between the prefix and the closing bracket:
    // "[<tmp>/quenvar-bootstrap-abc]" gives "<tmp>/quenvar-bootstrap-abc". The log must name the
    // same directory.
    const auto at = r.out.find(shown + ws_->tmp_dir() + "/quenvar-bootstrap-");
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto from = at + shown.size();
    const std::string kept_dir = r.out.substr(from, r.out.find(']', from) - from);
    EXPECT_NE(r.log.find("temporary DDL files go to [" + kept_dir + "]"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(kept_dir.c_str(), &st), 0);
    // Only the service account may use it: mode 0700 with no special bits, owned by postgres.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, getpwnam("postgres")->pw_uid);
    for (const char* kept : {"audit-trail-schema.sql", "notification-schema.sql"}) {
        // ws_->read takes a path relative to the workspace, so the workspace directory and its
        // slash are cut off the front.
        auto content = ws_->read(kept_dir.substr(ws_->dir().size() + 1) + "/" + kept);
        EXPECT_GT(content.size(), 100u) << kept;
        // Each kept file is more than a stub and ends with a semicolon and a line feed. The
        // planted files keep their content.
        EXPECT_EQ(content.substr(content.size() - 2), ";\n") << kept;
        EXPECT_EQ(ws_->read("tmp/" + std::string(kept)), "-- planted\n");
    }

    // a second run drops the target and builds it again
    auto again = qvtest::run_bootstrapper(*ws_, {conf});
    ASSERT_EQ(again.status, 0) << again.out << again.log;
    EXPECT_TRUE(
        in_order(again.out, {
                                "==> dropping pre-existing target database [" + v14_db + "] ...\n",
                                "==> cloning [" + v13_db_ + "] (",
                                "Done bootstrapping Quenvar database: We very likely succeeded.\n",
                            }));
    EXPECT_EQ(sql("select count(*) from i18n.translations", v14_db), "20");
    // The kept directory would stay in the shared temp directory, so the directory is emptied and
    // made again, world-writable with the sticky bit like /tmp, for the suite's later tests.
    std::filesystem::remove_all(ws_->tmp_dir());
    std::filesystem::create_directory(ws_->tmp_dir());
    ::chmod(ws_->tmp_dir().c_str(), 01777);
}

// The owner, allowed to create roles, adds login roles to the groups on every
// major: PostgreSQL 16 asks for the ADMIN OPTION on each group for that, and
// the owner gets it without the rights of the groups it is no member of.
TEST_F(BootstrapInstall, TheOwnerAddsLoginRolesToTheGroups) {
    ASSERT_EQ(v13_run_->status, 0);
    const std::string login = qvtest::cluster().unique_name("qv-login");
    SCOPED_TRACE("PostgreSQL " + std::to_string(qvtest::cluster().server_major));
    // In the owner's session: create a login role, add it to qv-logins, and grant it qv-staff and
    // the database group. The login then holds all three, while the owner still lacks qv-staff's
    // rights.
    EXPECT_NO_THROW(sql("set session authorization '" + owner_ + "';\ncreate role \"" + login +
                        "\" login;\nalter group \"qv-logins\" add user \"" + login +
                        "\";\ngrant \"qv-staff\", \"" + v13_db_ + "\" to \"" + login + "\";"));
    EXPECT_EQ(sql("select string_agg(rolname, ',' order by rolname) from pg_roles where "
                  "rolname <> '" +
                  login + "' and pg_has_role('" + login + "', oid, 'USAGE')"),
              "qv-logins,qv-staff," + v13_db_);
    EXPECT_EQ(sql("select pg_has_role('" + owner_ + "', 'qv-staff', 'USAGE')"), "f");
}

// Runs killed before their end leave their private directories in TMPDIR; a
// later run of the same account removes those, and only those: not one of
// another account, one whose run still lives (it holds a lock on it), one
// that its run left on purpose, or one younger than the run.
TEST(BootstrapTempFiles, ALaterRunRemovesWhatKilledRunsLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the service account";
    Workspace ws;
    const passwd* pg = ::getpwnam("postgres");
    ASSERT_NE(pg, nullptr);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Makes a directory with the prefix of a run's directory, mode 0700, optionally with one file
    // inside. It gives both to owner and sets their access and modification time to mtime.
    auto make = [&](const std::string& suffix, uid_t owner, std::time_t mtime,
                    const std::string& file) {
        const std::string dir = ws.tmp_dir() + "/quenvar-bootstrap-" + suffix;
        std::filesystem::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        if (!file.empty()) {
            ws.write(dir.substr(ws.dir().size() + 1) + "/" + file, "-- left\n", 0600);
            EXPECT_EQ(::chown((dir + "/" + file).c_str(), owner, owner), 0);
        }
        EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
        return dir;
    };
    // Only this directory meets every condition for removal: owned by postgres, an hour old,
    // unlocked, and without the keep marker.
    const std::string killed = make("Killed", pg->pw_uid, now - 3600, "audit-trail-schema.sql");
    // Each of these fails one condition: it is locked by a live process, owned by root, marked as
    // kept, or dated after the run starts.
    const std::vector<std::string> stay{
        make("LiveRn", pg->pw_uid, now - 3600, ""),
        make("Others", 0, now - 3600, ""),
        make("KeptOn", pg->pw_uid, now - 3600, ".kept-by-bootstrap"),
        make("Future", pg->pw_uid, now + 3600, ""),
    };
    // the live run's lock
    const int live = ::open(stay[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The test process holds an exclusive flock on the directory through the whole run, as a live
    // run would, and releases it only afterwards.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    auto ini = qvtest::v13_config(ws, qvtest::cluster().unique_name("qv_unused"));
    ini.erase("installation", "bundles");  // ends the run right after the start
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "tmp.conf", ini)});
    ::close(live);
    EXPECT_TRUE(r.has_line("Bundle list empty. Nothing to do here.")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(killed)) << r.log;
    EXPECT_NE(r.log.find("removed [" + killed + "], left behind by a bootstrap that did not end"),
              std::string::npos);
    for (const auto& dir : stay) EXPECT_TRUE(std::filesystem::exists(dir)) << dir;
}

// An existing target used as it is, and a second bundle on the same database
// that runs its scripts in the owner's session without building anything again.
TEST(BootstrapExisting, ExistingTargetIsUsedAndASecondBundleSharesTheDatabase) {
    Workspace ws;
    const std::string db = qvtest::cluster().unique_name("qv_existing");
    const std::string owner = qvtest::cluster().unique_name("qv-owner");
    // The owner and database exist before the run, with a marker table. Reuse is on and drop is
    // off, and the extra bundle names the same alias.
    sql("create role \"" + owner + "\" login");
    sql("create database \"" + db + "\" owner \"" + owner + "\" template template1");
    sql("create table marker (x int)", db);
    ws.write("sql/extra.sql", "create table public.extra_bundle_table (x int);\n");
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("database db", "drop target database", "0")
        .set("database db", "use existing target database", "1")
        .set("installation", "bundles", std::vector<std::string>{"core", "extra"})
        .set("bundle extra", "database alias", "db")
        .set("bundle extra", "minimum postgresql version", "10.0")
        .set("bundle extra", "schema base directory", ws.sql_dir())
        .set("bundle extra", "schema", std::vector<std::string>{"extra.sql"});
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "existing.conf", ini)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(
        in_order(r.out, {
                            "==> bootstrapping \"core\" ...\n",
                            "==> using pre-existing *target* database [" + db + "] ...\n",
                            "==> bootstrapping \"extra\" ...\n",
                            "Done bootstrapping Quenvar database: We very likely succeeded.\n",
                        }));
    // Nothing is cloned and no owner is created. The marker survives, and extra.sql's table
    // belongs to the owner.
    EXPECT_EQ(r.out.find("==> cloning"), std::string::npos);
    EXPECT_EQ(r.out.find("will be created"), std::string::npos) << "the owner exists already";
    EXPECT_NE(r.log.find("database [" + db + "] already bootstrapped"), std::string::npos);
    EXPECT_EQ(sql("select count(*) from pg_tables where tablename = 'marker'", db), "1");
    EXPECT_EQ(sql("select tableowner from pg_tables where tablename = 'extra_bundle_table'", db),
              owner)
        << "bundle scripts run as the owner";
    // an existing owner is brought up to date, and the superuser joins qv-logins
    EXPECT_EQ(
        sql("select rolcreatedb and rolcreaterole from pg_roles where rolname = '" + owner + "'"),
        "t");
    EXPECT_EQ(sql("select pg_has_role('" + owner + "', '" + db + "', 'member')"), "t");
    // A pg_auth_members row with qv-logins as the group and postgres as the member.
    EXPECT_EQ(sql("select count(*) from pg_auth_members where roleid = '\"qv-logins\"'::regrole "
                  "and member = 'postgres'::regrole"),
              "1");
}

// A bundle on a second database alias closes the first database's session,
// otherwise the first could not serve as the second's template, and the
// later steps see only the second database.
TEST(BootstrapSecondDatabase, SecondAliasReplacesTheFirstDatabase) {
    Workspace ws;
    const std::string first = qvtest::cluster().unique_name("qv_first");
    const std::string second = qvtest::cluster().unique_name("qv_second");
    auto ini = qvtest::v13_config(ws, first);
    // second names alias db2, whose database is cloned from the first bundle's target, with user
    // transfer, auditing and notifications all skipped.
    ini.set("installation", "bundles", std::vector<std::string>{"core", "second"})
        .set("bundle second", "database alias", "db2")
        .set("bundle second", "minimum postgresql version", "10.0")
        .set("bundle second", "schema", std::vector<std::string>{})
        .set("database db2", "name", second)
        .set("database db2", "server alias", "test")
        .set("database db2", "template database", first)
        .set("database db2", "drop target database", "1")
        .set("database db2", "schema", std::vector<std::string>{})
        .set("database db2", "audit disable", "1")
        .set("database db2", "notification disable", "1")
        .set("database db2", "target version", "v13");
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "two.conf", ini)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(in_order(r.out, {
                                    "==> bootstrapping \"second\" ...\n",
                                    "==> cloning [" + first + "] (",
                                    "==> transferring users ...\n    ... skipped (unconfigured)\n",
                                    "==> setting up auditing ...\n    ... skipped (disabled)\n",
                                    "==> setting up notifications ...\n    ... skipped "
                                    "(disabled)\n",
                                }));
    const std::string auditing = "==> setting up auditing ...";
    // find and rfind agree only if the auditing line appears once. The later steps, which come
    // after both bundles, see only the second database, where auditing is disabled.
    EXPECT_EQ(r.out.find(auditing), r.out.rfind(auditing)) << "one database in the registry";
    // The second database ends up owned by qv-dbo.
    EXPECT_EQ(
        sql("select pg_get_userbyid(datdba) from pg_database where datname = '" + second + "'"),
        "qv-dbo");
}

// A template from before qv.transfer_users existed: the users go over through
// the old qv_transfer_users(), and a "devel" target passes the hash check.
TEST(BootstrapLegacyTemplate, OldTransferFunctionAndDevelTargetVersionPass) {
    Workspace ws;
    const std::string old_db = qvtest::cluster().unique_name("qv_legacy");
    const std::string db = qvtest::cluster().unique_name("qv_devel");
    // concat_table_structure answers a fixed text, so the identity hash cannot match.
    // qv_transfer_users answers true for any non-null name.
    sql("create database \"" + old_db + "\" template template1");
    // just enough of the qv schema for the identity hash and its mismatch report
    sql("create schema qv;\ngrant usage on schema qv to public;\n"
        "create table qv.schema_revision (imported timestamptz, version text, filename text);\n"
        "grant select on qv.schema_revision to public;\n"
        "create function qv.concat_table_structure(integer) returns text language sql "
        "as 'select ''legacy''::text';\n"
        "create function qv.concat_table_structure() returns text language sql "
        "as 'select ''legacy''::text';\n"
        "create function public.qv_transfer_users(text) returns boolean language sql "
        "as 'select $1 is not null';",
        old_db);
    auto ini = qvtest::v13_config(ws, db);
    // With no superuser schema, no schema, and no auditing or notifications, the devel target
    // version turns the invalid hash into a logged note instead of a failure, and schema
    // verification is skipped.
    ini.set("database db", "template database", old_db)
        .erase("database db", "superuser schema")
        .set("database db", "schema", std::vector<std::string>{})
        .set("database db", "audit disable", "1")
        .set("database db", "notification disable", "1")
        .set("database db", "target version", "devel");
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "legacy.conf", ini)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    // In the log, the template hash check is skipped for lack of a version, and the old transfer
    // function stands in for the new one. Then the hash mismatch is tolerated for devel.
    EXPECT_TRUE(
        in_order(r.log, {
                            "cannot check template database identity hash, no version "
                            "specified",
                            "problem running qv.transfer_users(), trying "
                            "qv_transfer_users()",
                            "users properly transferred from [" + old_db + "] to [" + db + "]",
                            "target database identity hash invalid",
                            "testing/development only, not failing due to invalid target "
                            "database identity hash",
                        }));
    EXPECT_TRUE(in_order(r.out, {
                                    "==> transferring users ...\n",
                                    "==> setting up auditing ...\n    ... skipped (disabled)\n",
                                    "==> setting up notifications ...\n    ... skipped "
                                    "(disabled)\n",
                                    "==> verifying target database schema ...\n    ... skipped "
                                    "(devel version)\n",
                                    "Done bootstrapping Quenvar database: We very likely "
                                    "succeeded.\n",
                                }));
}

}  // namespace
