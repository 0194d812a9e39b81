// Passwords on their way to the server and into the log, on a server that
// logs every statement: the server never sees a password in a statement, and
// the log's safety net never points at one by masking ordinary words.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::RunResult;
using qvtest::Workspace;

// a setting whose value would be a secret in real life
constexpr const char* kPassphraseCommand = "/bin/Pp-Secret-In-A-Setting";

// set before the cluster starts, which happens in the first test
const bool kLogAllStatements =
    (qvtest::set_cluster_settings(
         {"log_statement=all", std::string("ssl_passphrase_command=") + kPassphraseCommand}),
     true);

std::string sql(const std::string& query) { return qvtest::cluster().psql(query); }

bool can_log_in(const std::string& db, const std::string& role, const std::string& password) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(qvtest::cluster().tcp_conninfo(db, role, password).c_str()), &PQfinish);
    return PQstatus(conn.get()) == CONNECTION_OK;
}

// The new owner's password reaches the server only as the verifier of the
// server's password_encryption method, like psql's \password sends it: md5
// where that is the server's method (PostgreSQL 13's built-in one), else SCRAM.
TEST(BootstrapSecrets, TheOwnerPasswordReachesTheServerOnlyAsAVerifier) {
    ASSERT_TRUE(kLogAllStatements);
    const auto& c = qvtest::cluster();
    const std::string built_in =
        sql("select boot_val from pg_settings where name = 'password_encryption'");
    EXPECT_EQ(built_in, c.server_major <= 13 ? "md5" : "scram-sha-256")
        << "PostgreSQL " << c.server_major;
    const struct {
        const char* method;
        const char* verifier_start;
    } cases[] = {{"scram-sha-256", "SCRAM-SHA-256$"}, {"md5", "md5"}};
    for (const auto& m : cases) {
        SCOPED_TRACE("PostgreSQL " + std::to_string(c.server_major) + ", " + m.method);
        Workspace ws;
        const auto db = c.unique_name("qv_verifier");
        const auto owner = c.unique_name("qv-owner");
        const std::string password = "Owner-" + c.unique_name("pw");
        auto ini = qvtest::v13_config(ws, db, owner);
        ini.set("user owner", "password", password);
        sql(std::string("alter role postgres set password_encryption = '") + m.method + "'");
        const size_t log_start = c.server_log().size();
        auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "owner.conf", ini)});
        sql("alter role postgres reset password_encryption");
        ASSERT_EQ(r.status, 0) << r.out << r.log;

        const std::string server_log = c.server_log().substr(log_start);
        EXPECT_NE(server_log.find("create user \"" + owner + "\""), std::string::npos)
            << "the statements are logged";
        EXPECT_EQ(server_log.find(password), std::string::npos) << "the server logged the password";
        EXPECT_NE(server_log.find(std::string("password '") + m.verifier_start), std::string::npos);
        EXPECT_EQ(sql("select left(rolpassword, " + std::to_string(strlen(m.verifier_start)) +
                      ") from pg_authid where rolname = '" + owner + "'"),
                  m.verifier_start);
        // PostgreSQL 18 deprecates md5 passwords: the run warns about the owner's
        const size_t md5_warning =
            r.log.find("the password of database owner [" + owner + "] is stored as MD5");
        EXPECT_EQ(md5_warning != std::string::npos,
                  std::string(m.method) == "md5" && c.server_major >= 18)
            << r.log;
        if (md5_warning != std::string::npos) {
            const size_t line = r.log.rfind('\n', md5_warning) + 1;
            EXPECT_NE(r.log.substr(line, md5_warning - line).find(" WARNING "), std::string::npos);
        }
        if (std::string(m.method) == "md5") {
            EXPECT_EQ(sql("select rolpassword = 'md5' || md5('" + password + owner +
                          "') from pg_authid where rolname = '" + owner + "'"),
                      "t");
        } else {
            EXPECT_TRUE(can_log_in(db, owner, password));
        }
        for (const std::string* where : {&r.out, &r.err, &r.log})
            EXPECT_EQ(where->find(password), std::string::npos);
    }
}

// A password that is an ordinary word: the log shows the word where it is
// ordinary text, and never the password where a password stands.
TEST(BootstrapSecrets, APasswordThatIsACommonWordIsNotGivenAway) {
    const auto& c = qvtest::cluster();
    Workspace ws;
    const auto db = c.unique_name("qv_word");
    const auto owner = c.unique_name("qv-owner");
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("user owner", "password", "connection");
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "word.conf", ini)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(can_log_in(db, owner, "connection"));

    EXPECT_NE(r.log.find("trying DB connection to " + db + " on localhost as "), std::string::npos)
        << r.log;
    for (const std::string* where : {&r.out, &r.err, &r.log}) {
        EXPECT_EQ(where->find("********"), std::string::npos) << *where;
        for (const char* shown : {"password=connection", "password 'connection'",
                                  "password=********", "password '********'"})
            EXPECT_EQ(where->find(shown), std::string::npos) << shown;
    }
}

// An owner that exists already keeps its password: a password written for it
// in the configuration is not used, and the run says so (without the password).
TEST(BootstrapSecrets, AnExistingOwnersPasswordIsKeptAndTheRunSaysSo) {
    const auto& c = qvtest::cluster();
    Workspace ws;
    const auto db = c.unique_name("qv_kept");
    const auto owner = c.unique_name("qv-owner");
    const std::string old_password = "Old-" + c.unique_name("pw");
    const std::string new_password = "New-" + c.unique_name("pw");
    sql("create role \"" + owner + "\" login password '" + old_password + "'");
    const std::string verifier =
        sql("select rolpassword from pg_authid where rolname = '" + owner + "'");
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("user owner", "password", new_password);
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "kept.conf", ini)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;

    EXPECT_TRUE(r.has_line("    ... database owner [" + owner +
                           "] exists already: its password was not changed"))
        << r.out;
    EXPECT_NE(r.log.find("database owner [" + owner +
                         "] exists already: its password is left as it is, the password of "
                         "[user owner] is not used"),
              std::string::npos);
    EXPECT_EQ(sql("select rolpassword from pg_authid where rolname = '" + owner + "'"), verifier);
    EXPECT_TRUE(can_log_in(db, owner, old_password));
    for (const std::string* where : {&r.out, &r.err, &r.log})
        EXPECT_EQ(where->find(new_password), std::string::npos);
}

// A script's passwords in every quoting, in statements that fail so that the
// server's message quotes them (its context lines too): neither the log, the
// console nor the run report shows one, and the server's settings are logged
// without the values of secret ones. Messages that reach the console carry
// no control characters.
TEST(BootstrapSecrets, PasswordsInFailingStatementsAreMaskedOnEveryPath) {
    const auto& c = qvtest::cluster();
    Workspace ws;
    const auto db = c.unique_name("qv_masked");
    const auto owner = c.unique_name("qv-owner");
    const std::string role = "alter role \"" + owner + "\" password ";
    ws.write("sql/secrets.sql",
             role + "$$Dq-Secret-1$$ nonsense;\n" +             //
                 role + "U&'Ue-Secret-2' nonsense;\n" +         //
                 role + "$pw$Tg-Secret-3$pw$ nonsense;\n" +     //
                 role + "\n'Nl-Secret-4' nonsense;\n" +         //
                 role + "'x' valid until 'Vu-Secret-5';\n" +    //
                 role + "$$Sp-Secret;Rest6-x$$;\n" +            //
                 role + "'\xc3\x9cm-Secret-7' b\xc3\xa4h;\n" +  // non-ASCII message
                 "do 'begin raise exception ''Gr\xc3\xbc\xc3\x9f"
                 "e \033]0;owned\007\033[2J''; end';\n"
                 "\\set ON_ERROR_STOP 1\n" +
                 role + "\n$$Rp-Secret-8$$ nonsense;\n");
    const std::vector<std::string> secrets = {
        "Dq-Secret-1", "Ue-Secret-2", "Tg-Secret-3", "Nl-Secret-4", "Vu-Secret-5",
        "Sp-Secret",   "Rest6",       "m-Secret-7",  "Rp-Secret-8", kPassphraseCommand};

    std::filesystem::create_directories(ws.path("reports"));
    // the run may switch to the service account, which must write there
    if (const passwd* pw = ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr) {
        ASSERT_EQ(::chown(ws.path("reports").c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("bundle core", "schema", std::vector<std::string>{"secrets.sql"})
        .set("installation", "run report", ws.path("reports/report.json"));
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "secrets.conf", ini)});
    ASSERT_EQ(r.status, 1) << r.out << r.log;
    std::ifstream in(ws.path("reports/report.json"));
    std::stringstream report;
    report << in.rdbuf();

    // the failures were there to be masked
    EXPECT_NE(r.log.find("LINE 3: ********"), std::string::npos) << r.log;
    EXPECT_NE(report.str().find("LINE 3: ********"), std::string::npos) << report.str();
    EXPECT_NE(r.out.find("ERROR: Quenvar bootstrap #"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("PG option [ssl_passphrase_command]: <value not logged>"),
              std::string::npos);
    EXPECT_NE(r.log.find("PG option [log_statement]: all"), std::string::npos);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(r.log.find(secret), std::string::npos) << secret << "\n" << r.log;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
        EXPECT_EQ(report.str().find(secret), std::string::npos) << secret;
    }
    // the server's message arrived, its escape sequences shown harmless
    EXPECT_NE(r.out.find("Gr\xc3\xbc\xc3\x9f"
                         "e ?]0;owned??[2J"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

}  // namespace
