// Interactive runs on a pseudo-terminal (the confirmation question and a
// password typed without echo) and the handling of passwords: where they
// come from, that they really reach the server, and that no run ever shows
// or logs one.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::Ini;
using qvtest::PtyStep;
using qvtest::RunResult;
using qvtest::Workspace;

using qvtest::kSuccess;

// Runs the query through the shared cluster's psql helper, against "postgres" by default. The
// tests compare the text it returns with expected counts such as "0" or "2".
std::string sql(const std::string& query, const std::string& db = "postgres") {
    return qvtest::cluster().psql(query, db);
}

bool can_log_in(const std::string& db, const std::string& role, const std::string& password) {
    // Opens a fresh libpq connection over TCP as the given role and password. The unique_ptr
    // closes it with PQfinish on every path, including a failed connection. Only CONNECTION_OK
    // counts as a successful login.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdb(qvtest::cluster().tcp_conninfo(db, role, password).c_str()), &PQfinish);
    return PQstatus(conn.get()) == CONNECTION_OK;
}

::testing::AssertionResult never_shown(const RunResult& r, const std::string& secret) {
    // Looks for the secret verbatim in stdout, stderr and the log. The failure message names no
    // password, so the assertion itself never repeats it.
    for (const auto* where : {&r.out, &r.err, &r.log})
        if (where->find(secret) != std::string::npos)
            return ::testing::AssertionFailure() << "a password appears in the run's output or log";
    return ::testing::AssertionSuccess();
}

// The superuser connects over TCP with password authentication.
Ini over_tcp(Ini ini, const std::optional<std::string>& superuser_password) {
    ini.set("server test", "name", "127.0.0.1");
    // With no password given, the key is erased rather than set to an empty string, so the
    // superuser record carries no password entry at all.
    if (superuser_password)
        ini.set("user postgres", "password", *superuser_password);
    else
        ini.erase("user postgres", "password");
    return ini;
}

TEST(BootstrapInteractive, ConfirmedRunAsksForTheOwnerPasswordWithoutEcho) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_tty");
    const auto owner = qvtest::cluster().unique_name("qv-owner");
    const std::string typed = "Typed-" + qvtest::cluster().unique_name("pw");
    auto ini = qvtest::v13_config(ws, db, owner);
    // An empty owner password in interactive mode makes the bootstrapper ask for it on the
    // terminal.
    ini.set("installation", "interactive", "yes").set("user owner", "password", "");
    // Each step pairs an expected prompt with the text typed in reply. The confirmation question
    // comes first, then the password prompt.
    auto r = qvtest::run_bootstrapper_on_pty(
        ws, {qvtest::conf_arg(ws, "tty.conf", ini)},
        {{"Type yes or no: ", "yes"}, {"Please type the password: ", typed}});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    EXPECT_TRUE(r.has_line("Do you really want to install this database setup ?"));
    // The prompt ends in "\r\n" because the pseudo-terminal turns each output newline into a
    // carriage return and newline.
    EXPECT_NE(r.out.find("I need the password for the database user [" + owner + "].\r\n"),
              std::string::npos);
    EXPECT_TRUE(r.has_line(kSuccess));
    // With echo off, the typed text never comes back on the terminal's output.
    EXPECT_TRUE(never_shown(r, typed)) << "echoed or logged";
    // Logging in with the typed text proves it became the owner's password, not merely that it was
    // read.
    EXPECT_TRUE(can_log_in(db, owner, typed)) << "the typed password is the owner's";
}

TEST(BootstrapInteractive, AnyAnswerButYesAborts) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_tty");
    auto ini = qvtest::v13_config(ws, db);
    ini.set("installation", "interactive", "yes");
    auto conf = qvtest::conf_arg(ws, "tty.conf", ini);
    // The match is exact and case-sensitive: "Yes", a leading space and "y" all abort just like
    // "no", each with exit status 1.
    for (const char* answer : {"no", "Yes", " yes", "y"}) {
        SCOPED_TRACE(answer);
        auto r =
            qvtest::run_bootstrapper_on_pty(ws, {"--quiet", conf}, {{"Type yes or no: ", answer}});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has_line("You are about to install the following parts of Quenvar:"))
            << "the interactive listing ignores --quiet\n"
            << r.out;
        EXPECT_TRUE(r.has_line("Bootstrapping aborted by user.")) << r.out;
        EXPECT_FALSE(r.has_line(kSuccess));
    }
    // Checked once after all four runs; "0" shows that none of the aborted runs created the
    // database.
    EXPECT_EQ(sql("select count(*) from pg_database where datname = '" + db + "'"), "0");
}

TEST(BootstrapPasswords, ConfiguredPasswordsReachTheServerButNoOutput) {
    Workspace ws;
    const auto& c = qvtest::cluster();
    const auto db = c.unique_name("qv_pw");
    const auto owner = c.unique_name("qv-owner");
    const std::string owner_pw = "Owner-" + c.unique_name("secret");
    const std::string wrong_pw = "Wrong-" + c.unique_name("secret");
    // The superuser uses the cluster's real password, so this run can log in and must set the
    // configured owner password.
    auto ini = over_tcp(qvtest::v13_config(ws, db, owner), c.superuser_password);
    ini.set("user owner", "password", owner_pw);

    auto ok = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "pw.conf", ini)});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.log;
    EXPECT_TRUE(can_log_in(db, owner, owner_pw));

    // failed runs: a hash mismatch after everything was built, and a refused login
    auto late = ini;
    late.set("database db", "target version", "v14");
    auto mismatch = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "late.conf", late)});
    EXPECT_EQ(mismatch.status, 1);
    // Uses the wrong password for the superuser, so the server refuses the login before any bundle
    // is built.
    auto refused_ini = over_tcp(qvtest::v13_config(ws, db, owner), wrong_pw);
    auto refused = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "bad.conf", refused_ini)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.has_line("Cannot bootstrap bundles."));
    EXPECT_NE(refused.log.find("connection failed"), std::string::npos);

    // Every run, whether it succeeded or failed, is checked against all three secrets, nine checks
    // in all.
    for (const RunResult* r : {&ok, &mismatch, &refused})
        for (const auto& secret : {c.superuser_password, owner_pw, wrong_pw})
            EXPECT_TRUE(never_shown(*r, secret));
}

TEST(BootstrapPasswords, EmptyPasswordWithoutTerminalFailsTheBundle) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_pw");
    const auto owner = qvtest::cluster().unique_name("qv-owner");
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("user owner", "password", "");
    // With no terminal there is nobody to ask for the empty password, so the bundle fails before
    // the role exists. The pg_roles count of "0" confirms this.
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "empty.conf", ini)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has_line("Cannot bootstrap bundles."));
    EXPECT_NE(r.log.find("cannot get password for database user [" + owner + "]"),
              std::string::npos);
    EXPECT_EQ(sql("select count(*) from pg_roles where rolname = '" + owner + "'"), "0");
}

// The no-password keyword sends no password: it works only for a role that
// connected with one before in the same run.
TEST(BootstrapPasswords, NoPasswordKeywordReusesTheRolesLastPassword) {
    Workspace ws;
    const auto& c = qvtest::cluster();
    const auto keyword = "NO_PASSWORD";

    const auto alone_db = c.unique_name("qv_kw");
    // The keyword is the only superuser password here, and nothing connected earlier in this run,
    // so there is no password to reuse and the bundle fails.
    auto alone = qvtest::run_bootstrapper(
        ws,
        {qvtest::conf_arg(ws, "alone.conf", over_tcp(qvtest::v13_config(ws, alone_db), keyword))});
    EXPECT_EQ(alone.status, 1);
    EXPECT_TRUE(alone.has_line("Cannot bootstrap bundles."));

    const auto db1 = c.unique_name("qv_kw");
    const auto db2 = c.unique_name("qv_kw");
    auto first =
        ws.write("first.conf", over_tcp(qvtest::v13_config(ws, db1), c.superuser_password).text());
    // a server alias of its own, so that its superuser record is built from this file
    auto second_ini = over_tcp(qvtest::v13_config(ws, db2), keyword);
    second_ini.set("server other", "name", "127.0.0.1")
        .set("server other", "port", "5432")
        .set("server other", "template database", "template1")
        .set("server other", "super user alias", "postgres")
        .set("database db", "server alias", "other");
    auto second = ws.write("second.conf", second_ini.text());
    Ini top;
    // The order matters: the first file is listed before the second, so its connection happens
    // before the keyword is used.
    top.set("installation", "config files", std::vector<std::string>{first, second});
    auto r = qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, "top.conf", top)});
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    // This log line shows that db2 really went through the "other" server record built from the
    // second file.
    EXPECT_NE(r.log.find("bootstrapping server [other]"), std::string::npos);
    EXPECT_EQ(
        sql("select count(*) from pg_database where datname in ('" + db1 + "', '" + db2 + "')"),
        "2");
    // The reused superuser password still never appears, even though the second file's connection
    // depended on it.
    EXPECT_TRUE(never_shown(r, c.superuser_password));
}

}  // namespace
