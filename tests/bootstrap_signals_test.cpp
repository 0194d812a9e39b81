// A run that is told to stop, and a run whose console goes away: SIGTERM and
// Ctrl-C end it at once with its statement cancelled, the terminal as it was
// and a line that says so; a closed output pipe does not end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::PtyStep;
using qvtest::Workspace;

std::string sql(const std::string& query) { return qvtest::cluster().psql(query); }

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(BootstrapSignals, SigtermCancelsTheRunningStatementAndEndsTheRun) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_term");
    ws.write("sql/slow.sql", "select pg_sleep(600);\n");
    auto ini = qvtest::v13_config(ws, db);
    ini.set("database db", "superuser schema",
            std::vector<std::string>{"v13/superuser/010-qv-base.sql", "slow.sql"});
    qvtest::BackgroundRun run(ws, {qvtest::conf_arg(ws, "slow.conf", ini)});
    ASSERT_TRUE(qvtest::cluster().statement_running("pg_sleep\\(600\\)")) << run.log();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    auto r = run.finish();

    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(r.has_line("Bootstrapping interrupted (SIGTERM).")) << r.out;
    EXPECT_TRUE(r.has_line("Please check the log file for details:")) << r.out;
    EXPECT_FALSE(r.has_line("Cannot bootstrap bundles.")) << r.out;
    EXPECT_NE(r.log.find("run interrupted by signal [SIGTERM]"), std::string::npos);
    EXPECT_NE(r.log.find("the running statement was cancelled"), std::string::npos);
    EXPECT_EQ(count(r.log, "): shutdown\n"), 1u) << r.log;
    // nothing of the run goes on: the database is free to be dropped at once
    EXPECT_NO_THROW(sql("drop database \"" + db + "\""));
}

TEST(BootstrapSignals, CtrlCAtThePasswordPromptGivesTheTerminalItsEchoBack) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_int");
    const auto owner = qvtest::cluster().unique_name("qv-owner");
    auto ini = qvtest::v13_config(ws, db, owner);
    ini.set("installation", "interactive", "yes").set("user owner", "password", "");
    auto r = qvtest::run_bootstrapper_on_pty(
        ws, {qvtest::conf_arg(ws, "int.conf", ini)},
        {{"Type yes or no: ", "yes"}, {"Please type the password: ", "\x03", true}});
    EXPECT_EQ(r.status, 1) << r.out << r.log;
    EXPECT_TRUE(r.has_line("Bootstrapping interrupted (SIGINT).")) << r.out;
    ASSERT_TRUE(r.echo_at_exit.has_value());
    EXPECT_TRUE(*r.echo_at_exit) << "the terminal was left without echo";
    EXPECT_NE(r.log.find("run interrupted by signal [SIGINT]"), std::string::npos);
}

// "| head": the reader of the output goes away; the run goes on to its end.
TEST(BootstrapSignals, AClosedOutputPipeDoesNotEndTheRun) {
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_pipe");
    qvtest::BackgroundRun run(ws, {qvtest::conf_arg(ws, "pipe.conf", qvtest::v13_config(ws, db))},
                              {}, /*stdout_reader_gone=*/true);
    auto r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(count(r.log, "cannot write to the console, going on without it: Broken pipe"), 1u);
    EXPECT_NE(r.log.find("): shutdown\n"), std::string::npos);
    EXPECT_EQ(sql("select count(*) from pg_database where datname = '" + db + "'"), "1");
}

}  // namespace
