// The sample installation schema in server/sql: v13 installs from template1,
// v14 upgrades a bootstrapped v13 database. Both go in through the script
// runner the way the bootstrapper runs them, get the generated audit trail
// and notification triggers on top, and prove their schema identity digest
// with the database layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "qvAuditSchemaGenerator.h"
#include "qvLog2.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPG2.h"
#include "qvPsql.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSqlDir = fs::path(QV_SOURCE_DIR) / "server" / "sql";
const std::string kOwner = "qv-dbo";

std::string ident(const std::string& name) { return "\"" + name + "\""; }

// The scripts of one version and kind ("superuser", "owner") in the order
// they run, named relative to server/sql as qv.schema_revision records them.
std::vector<std::string> scripts(const std::string& version, const std::string& kind) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kSqlDir / version / kind, ec))
        if (entry.path().extension() == ".sql")
            names.push_back(version + "/" + kind + "/" + entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> all_scripts(const std::string& version) {
    auto names = scripts(version, "superuser");
    auto owner = scripts(version, "owner");
    names.insert(names.end(), owner.begin(), owner.end());
    return names;
}

// The log (the runner reports failing statements there) and the roles that
// the server bootstrap creates before any database.
const qvtest::Cluster& server() {
    static const qvtest::Cluster& c = [&]() -> const qvtest::Cluster& {
        std::string log = (fs::temp_directory_path() /
                           ("schema-sample-test-" + std::to_string(::getpid()) + ".log"))
                              .string();
        std::string arg = "--log-file=" + log;
        const char* argv[] = {"schema_sample_test", arg.c_str()};
        qvLog2::setup(2, argv);
        const auto& cl = qvtest::cluster();
        cl.psql(
            "create role \"qv-logins\" nologin;"
            "create role \"qv-dbo\" login createdb createrole in role \"qv-logins\"");
        return cl;
    }();
    return c;
}

qvPG2::ConnectionPtr connect(const std::string& db, const std::string& user = "postgres") {
    return qvPG2::get_connection(
        {.dsn = server().conninfo(db, user), .readonly = false, .pooled = false});
}

// One runner for a whole list, as the bootstrapper imports a script list.
void run_scripts(qvPG2::Connection& conn, const std::vector<std::string>& names) {
    qvPsql::Psql runner(conn);
    for (const auto& name : names)
        if (runner.run((kSqlDir / name).string()) != 0)
            throw std::runtime_error("cannot import " + name + ", see " + qvLog2::logfile_name());
}

bool transfer_users(qvPG2::Connection& conn, const std::string& function,
                    const std::string& template_db) {
    auto result =
        qvPG2::run_rw_queries(conn, {{"select " + function + "(%s)", qvPG2::PosArgs{template_db}}},
                              {.end_tx = true, .return_data = true});
    return (*result.rows)[0][0].as_bool();
}

// Builds db as the bootstrapper does: clones the template, creates the
// database's authentication group, runs the superuser scripts, carries the
// logins over and runs the owner's scripts in a session of the owner, which
// it hands back.
qvPG2::ConnectionPtr install(const std::string& db, const std::string& template_db,
                             const std::string& version, const std::string& create_options = "") {
    const auto& c = server();
    c.psql("create database " + ident(db) + " owner " + ident(kOwner) + " template " +
           ident(template_db) + " " + create_options);
    c.psql("create role " + ident(db) + " nologin; grant " + ident(db) + " to " + ident(kOwner));
    auto su = connect(db);
    run_scripts(*su, scripts(version, "superuser"));
    if (!transfer_users(*su, "qv.transfer_users", template_db))
        throw std::runtime_error("cannot transfer users into " + db);
    su->close();

    auto owner = connect(db);
    auto cur = owner->cursor();
    cur.execute("set session authorization %s", qvPG2::PosArgs{kOwner});
    cur.close();
    owner->commit();
    run_scripts(*owner, scripts(version, "owner"));
    return owner;
}

void run_ddl(qvPG2::Connection& conn, const std::vector<std::string>& ddl,
             const std::string& name) {
    fs::path file = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
    {
        std::ofstream out(file);
        for (const auto& element : ddl) out << element << ";\n";
    }
    qvPsql::Psql runner(conn);
    int rc = runner.run(file.string());
    if (rc != 0)
        throw std::runtime_error("cannot import generated " + name + " (kept as " + file.string() +
                                 "), see " + qvLog2::logfile_name());
    fs::remove(file);
}

// The audit trail and the notification triggers, generated and installed as
// the bootstrapper does with the settings that server/sql/README.md gives.
void install_generated(qvPG2::Connection& owner) {
    qvAuditSchemaGenerator::audit_trail_parent_table = "audit.audit_trail";
    qvAuditSchemaGenerator::audit_trail_table_prefix = "log_";
    qvAuditSchemaGenerator::audit_fields_table = "audit_fields";

    auto cur = owner.cursor();
    auto audit = qvAuditSchemaGenerator::create_audit_ddl(cur);
    cur.close();
    if (!audit) throw std::runtime_error("no audit trail generated");
    run_ddl(owner, *audit, "audit-trail-schema.sql");

    cur = owner.cursor();
    auto notify = qvNotificationSchemaGenerator::create_notification_schema(cur);
    if (!notify) throw std::runtime_error("no notification schema generated");
    auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cur);
    cur.close();
    notify->insert(notify->end(), narrative.begin(), narrative.end());
    run_ddl(owner, *notify, "notification-schema.sql");
}

std::vector<std::string> recorded_scripts(qvPG2::Connection& conn) {
    std::vector<std::string> names;
    for (const auto& row : qvPG2::get_schema_revision_history(conn))
        names.push_back(row[1].as_text() + " " + row[2].as_text());
    return names;
}

std::vector<std::string> with_version(const std::string& version,
                                      const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(version + " " + name);
    return out;
}

TEST(SampleSchema, V13InstallsFromTemplate1AndProvesItsDigest) {
    const auto& c = server();
    const std::string db = c.unique_name("v13");
    auto owner = install(db, "template1", "v13");

    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v13"));
    EXPECT_FALSE(qvPG2::database_schema_compatible(*owner, "v14", false));
    EXPECT_EQ(qvPG2::get_schema_version(*owner), "v13");
    // every script ran to its end: its last statement records it
    EXPECT_EQ(recorded_scripts(*owner), with_version("v13", all_scripts("v13")));

    // the registered tables exercise every way of finding the patient
    // (dem.identity has a trigger of its own and is not counted here)
    EXPECT_EQ(c.psql("select distinct coalesce(("
                     "  select a.col from (values (1, 'fk_identity'), (2, 'id_identity'),"
                     "    (3, 'fk_patient'), (4, 'fk_encounter')) a(ord, col)"
                     "  where exists (select 1 from information_schema.columns ic"
                     "    where ic.table_schema = n.schema_name and ic.table_name = n.table_name"
                     "    and ic.column_name = a.col)"
                     "  order by a.ord limit 1), 'none') as accessor"
                     " from qv.notifying_tables n"
                     " where n.schema_name not in ('any', 'any schema')"
                     " and (n.schema_name, n.table_name) <> ('dem', 'identity')"
                     " order by 1",
                     db),
              "fk_encounter\nfk_identity\nfk_patient\nid_identity\nnone");
    // clinical items: at least two children and a grandchild
    EXPECT_EQ(
        c.psql("select count(*) from pg_inherits where inhparent = 'clin.clin_root_item'::regclass",
               db),
        "2");
    EXPECT_EQ(
        c.psql("select count(*) from pg_inherits i join pg_inherits p on p.inhrelid = i.inhparent"
               " where p.inhparent = 'clin.clin_root_item'::regclass",
               db),
        "1");

    ASSERT_NO_THROW(install_generated(*owner));
    EXPECT_EQ(
        c.psql("select count(*) from pg_inherits where inhparent = 'audit.audit_trail'::regclass",
               db),
        c.psql("select count(*) from audit.audited_tables", db));
    // the generated log tables do not change the schema's identity
    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v13"));
    EXPECT_EQ(qvPG2::get_schema_version(*owner), "v13");
}

TEST(SampleSchema, V14UpgradesABootstrappedV13AndProvesItsDigest) {
    const auto& c = server();
    const std::string v13 = c.unique_name("v13"), v14 = c.unique_name("v14");
    {
        auto owner = install(v13, "template1", "v13");
        install_generated(*owner);
        owner->close();  // a template must be idle to be cloned
    }
    c.psql(R"(
        insert into dem.identity (pk, lastnames, firstnames, phone) values
            (1, 'Kirk', 'James', ' +1 555 1701 '), (2, 'Spock', '', '  '), (3, 'Uhura', 'Nyota', null);
        insert into clin.encounter (pk, fk_patient) values (1, 1), (2, 2);
        insert into clin.episode (pk, fk_encounter, description, is_open) values
            (1, 1, 'cough', true), (2, 2, 'ear ache', false);
    )",
           v13);
    const std::string closed_at =
        c.psql("select modified_when::text from clin.episode where pk = 2", v13);
    // logins of the v13 database: only alice is a Quenvar login that may log in
    const std::string alice = c.unique_name("alice"), bob = c.unique_name("bob"),
                      carol = c.unique_name("carol");
    c.psql("create role " + ident(alice) + " login in role \"qv-logins\", " + ident(v13));
    c.psql("create role " + ident(bob) + " login in role " + ident(v13));
    c.psql("create role " + ident(carol) + " nologin in role \"qv-logins\", " + ident(v13));

    auto owner = install(v14, v13, "v14");

    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v14"));
    EXPECT_FALSE(qvPG2::database_schema_compatible(*owner, "v13", false));
    EXPECT_EQ(qvPG2::get_schema_version(*owner), "v14");
    auto history = with_version("v13", all_scripts("v13"));
    auto v14_scripts = with_version("v14", all_scripts("v14"));
    history.insert(history.end(), v14_scripts.begin(), v14_scripts.end());
    EXPECT_EQ(recorded_scripts(*owner), history);

    // the phone numbers moved into dem.comm_channel, blank ones dropped
    EXPECT_EQ(
        c.psql("select fk_identity || '|' || comm_type || '|' || url from dem.comm_channel", v14),
        "1|phone|+1 555 1701");
    EXPECT_EQ(c.psql("select count(*) from information_schema.columns where table_schema = 'dem'"
                     " and table_name = 'identity' and column_name = 'phone'",
                     v14),
              "0");
    EXPECT_EQ(
        c.psql(
            "select pk || '|' || coalesce(closed_when::text, 'open') from clin.episode order by pk",
            v14),
        "1|open\n2|" + closed_at);

    struct Login {
        std::string role;
        const char* member;
    };
    for (const Login& login : {Login{alice, "t"}, Login{bob, "f"}, Login{carol, "f"}}) {
        SCOPED_TRACE(login.role);
        EXPECT_EQ(c.psql("select pg_has_role('" + login.role + "', '" + v14 + "', 'MEMBER')"),
                  login.member);
    }

    // the v13 log tables are reused; the one of clin.episode has to carry closed_when
    ASSERT_NO_THROW(install_generated(*owner));
    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v14"));
    c.psql("update clin.episode set is_open = true, closed_when = null where pk = 2", v14);
    EXPECT_EQ(
        c.psql("select closed_when::text from audit.log_episode order by pk_audit desc limit 1",
               v14),
        closed_at);
}

TEST(SampleSchema, DigestIgnoresCollationButNotTheInstallationTables) {
    const auto& c = server();
    const std::string db = c.unique_name("v13icu");
    // a collation that ignores punctuation sorts the schema's table names
    // differently from the bytewise order (databases with ICU collations
    // need PostgreSQL 15)
    const bool icu = std::stoi(c.psql("show server_version_num")) >= 150000;
    auto owner = icu ? install(db, "template0", "v13",
                               "locale_provider icu icu_locale 'und-u-ka-shifted' encoding 'UTF8'")
                     : install(db, "template1", "v13");
    if (icu) {
        ASSERT_EQ(c.psql("select 'audit_trail' < 'audited_tables'", db), "f");
    }
    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v13"));

    // a table outside the installation's schemas: still v13, but no longer
    // recognisable from the whole database's structure
    c.psql("create table public.scratch (x integer)", db);
    EXPECT_TRUE(qvPG2::database_schema_compatible(*owner, "v13"));
    EXPECT_EQ(qvPG2::get_schema_version(*owner).rfind(
                  "unknown database schema version, MD5 hash is [", 0),
              0u);

    c.psql("alter table clin.episode add column note text", db);
    EXPECT_FALSE(qvPG2::database_schema_compatible(*owner, "v13", false));
}

TEST(SampleSchema, TransferUsersCarriesQuenvarLoginsOnly) {
    const auto& c = server();
    const std::string first = c.unique_name("v13"), second = c.unique_name("v13");
    install(first, "template1", "v13")->close();
    install(second, "template1", "v13")->close();
    const std::string login = c.unique_name("login");
    c.psql("create role " + ident(login) + " login in role \"qv-logins\", " + ident(first));

    auto su = connect(second);
    struct Case {
        const char* function;
        std::string template_db;
        bool answer;
        const char* member;
    };
    const Case cases[] = {
        {"qv.transfer_users", "template1", true, "f"},  // no authentication group, nobody to carry
        {"qv_transfer_users", first, true, "t"},        // the old name does the same
        {"qv.transfer_users", first, true, "t"},        // carried already
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.function) + " " + k.template_db);
        EXPECT_EQ(transfer_users(*su, k.function, k.template_db), k.answer);
        EXPECT_EQ(c.psql("select pg_has_role('" + login + "', '" + second + "', 'MEMBER')"),
                  k.member);
    }

    // without its own authentication group the database cannot take anybody in
    c.psql("alter role " + ident(second) + " rename to " + ident(second + "_away"));
    EXPECT_FALSE(transfer_users(*su, "qv.transfer_users", first));
    c.psql("alter role " + ident(second + "_away") + " rename to " + ident(second));
}

// What the login roles of a database do with the language and text expansion
// objects, as ordinary members of its authentication group.
TEST(SampleSchema, LoginsUseLanguagesAndTextExpansions) {
    const auto& c = server();
    const std::string db = c.unique_name("v13");
    install(db, "template1", "v13")->close();
    const std::string x = c.unique_name("dr_x"), y = c.unique_name("dr_y");
    c.psql("create role " + ident(x) + " login in role " + ident(db));
    c.psql("create role " + ident(y) + " login in role " + ident(db));
    c.psql("insert into dem.identity (lastnames, firstnames) values ('X', 'Doc'), ('Y', 'Doc')",
           db);
    c.psql("insert into dem.staff (fk_identity, db_user, short_alias) values (1, '" + x +
               "', 'DX'), (2, '" + y + "', 'DY')",
           db);
    const std::string add_public =
        "insert into clin.keyword_expansion (keyword, expansion) values ('ra', 'rheumatoid "
        "arthritis')";
    c.psql(add_public, db);

    auto as_x = connect(db, x), as_y = connect(db, y);
    auto value = [](qvPG2::Connection& conn, const std::string& sql) {
        auto result = qvPG2::run_rw_queries(conn, {{sql}}, {.end_tx = true, .return_data = true});
        return (*result.rows)[0][0].to_string();
    };
    const std::string add_private =
        "insert into clin.keyword_expansion (keyword, expansion, fk_staff) values"
        " ('ra', 'right atrium', (select pk from dem.staff where db_user = current_user))";
    qvPG2::run_rw_queries(*as_x, {{add_private}}, {.end_tx = true});
    EXPECT_THROW(qvPG2::run_rw_queries(*as_x, {{add_private}}, {.end_tx = true}),
                 qvPG2::IntegrityError);

    const std::string expand =
        "select expansion from clin.v_your_keyword_expansions where keyword = 'ra'";
    EXPECT_EQ(value(*as_x, expand), "right atrium");  // the own private one wins
    EXPECT_EQ(value(*as_y, expand), "rheumatoid arthritis");
    EXPECT_EQ(value(*as_y, "select count(*) from clin.v_keyword_expansions where keyword = 'ra'"),
              "2");

    EXPECT_EQ(value(*as_x, "select i18n.set_curr_lang('de')"), "False");  // nothing translated yet
    c.psql("insert into i18n.translations (lang, orig, trans) values ('de', 'phone', 'Telefon')",
           db);
    EXPECT_EQ(value(*as_x, "select i18n.set_curr_lang('de')"), "True");
    EXPECT_EQ(value(*as_x, "select i18n.get_curr_lang()"), "de");
    EXPECT_EQ(value(*as_x, "select i18n._('phone') || ' ' || i18n._('fax')"), "Telefon fax");
    EXPECT_EQ(value(*as_y, "select i18n._('phone')"), "phone");  // dr_y has no language set
    value(*as_x, "select i18n.unset_curr_lang()");
    EXPECT_EQ(value(*as_x, "select i18n.get_curr_lang()"), "None");
    EXPECT_EQ(value(*as_y, "select i18n.set_curr_lang('de', '" + x + "')"), "True");  // for another
    EXPECT_EQ(value(*as_x, "select i18n.get_curr_lang()"), "de");
    value(*as_x, "select i18n.force_curr_lang('tlh')");
    EXPECT_EQ(value(*as_x, "select i18n.get_curr_lang()"), "tlh");
    as_x->close();
    as_y->close();
}

}  // namespace
