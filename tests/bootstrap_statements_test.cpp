// What a bootstrap asks of a server that logs every statement: its sessions
// do not wait for a flush per commit, one commit that waits comes after all
// the work and before success; the clone takes the configured strategy, and a
// strategy that cannot be had is refused before anything is changed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bootstrap_databases.h"
#include "bootstrap_runner.h"
#include "pg_cluster.h"

namespace {

using qvtest::RunResult;
using qvtest::Workspace;

// set before the cluster starts, which happens in the first test; commits
// wait for the flush unless a session says otherwise
const bool kLogAllStatements =
    (qvtest::set_cluster_settings({"log_statement=all", "synchronous_commit=on"}), true);

const char* const kFlushingCommit =
    "select set_config('synchronous_commit', 'on', true), pg_logical_emit_message(true, "
    "'quenvar', 'durable')";
using qvtest::kSuccess;

// The statements in a slice of the server's log, in order (a statement of
// several lines: its first line), pipelined ones ("execute <unnamed>: ") too.
std::vector<std::string> statements_in(const std::string& log) {
    std::vector<std::string> out;
    for (size_t line = 0; line < log.size();) {
        const size_t end = std::min(log.find('\n', line), log.size());
        const std::string_view text(log.data() + line, end - line);
        for (const std::string_view marker : {"statement: ", "execute <unnamed>: "})
            if (const size_t at = text.find(marker); at != std::string_view::npos) {
                out.emplace_back(text.substr(at + marker.size()));
                break;
            }
        line = end + 1;
    }
    return out;
}

struct BootstrapRun {
    RunResult result;
    std::string server_log;  // what the server logged during the run
};

BootstrapRun run(const Workspace& ws, const std::string& name, const qvtest::Ini& ini) {
    const auto& c = qvtest::cluster();
    const size_t start = c.server_log().size();
    BootstrapRun r{qvtest::run_bootstrapper(ws, {qvtest::conf_arg(ws, name, ini)}), ""};
    r.server_log = c.server_log().substr(start);
    return r;
}

TEST(BootstrapCommits, SuccessComesAfterOneFlushingCommitThatFollowsAllTheWork) {
    ASSERT_TRUE(kLogAllStatements);
    Workspace ws;
    const auto db = qvtest::cluster().unique_name("qv_durable");
    auto ini = qvtest::v13_config(ws, db);
    // a bundle script tells the server's log what its session commits with
    ws.write("sql/probe.sql",
             "do 'begin raise log ''commit probe: %'', "
             "current_setting(''synchronous_commit''); end';\n");
    ini.set("bundle core", "schema", std::vector<std::string>{"probe.sql"});
    const BootstrapRun r = run(ws, "durable.conf", ini);
    ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.log;
    EXPECT_TRUE(r.result.has_line(kSuccess)) << r.result.out;

    EXPECT_NE(r.server_log.find("commit probe: off"), std::string::npos) << r.server_log;
    const auto sent = statements_in(r.server_log);
    size_t flushes = 0, last_flush = 0;
    for (size_t i = 0; i < sent.size(); ++i)
        if (sent[i].find(kFlushingCommit) != std::string::npos) ++flushes, last_flush = i;
    ASSERT_EQ(flushes, 1u) << "one server, one flushing commit\n" << r.server_log;
    // nothing of the run's work comes after it: at most the commit of its own transaction
    for (size_t i = last_flush + 1; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i].rfind("commit", 0) == 0 || sent[i].rfind("COMMIT", 0) == 0)
            << "sent after the flushing commit: " << sent[i];
    // the clone without a configured strategy leaves the server's default
    bool cloned = false;
    for (const auto& s : sent)
        if (s.find("create database \"" + db + "\"") != std::string::npos) {
            cloned = true;
            EXPECT_EQ(s.find("strategy"), std::string::npos) << s;
        }
    EXPECT_TRUE(cloned) << r.server_log;
    // the log's dump of the server's settings shows the server's value, not the session's
    EXPECT_NE(r.result.log.find("PG option [synchronous_commit]: on"), std::string::npos);
}

TEST(BootstrapClone, TheConfiguredStrategyClonesAndAnUnknownOneChangesNothing) {
    ASSERT_TRUE(kLogAllStatements);
    Workspace ws;
    const auto& c = qvtest::cluster();
    {
        const auto db = c.unique_name("qv_file_copy");
        auto ini = qvtest::v13_config(ws, db);
        ini.set("database db", "clone strategy", "File_Copy");
        const BootstrapRun r = run(ws, "file_copy.conf", ini);
        if (c.server_major < 15) {
            // the strategy came with PostgreSQL 15: refused before any change
            EXPECT_EQ(r.result.status, 1);
            EXPECT_NE(r.result.out.find("clone strategy [File_Copy] needs PostgreSQL 15 or later"),
                      std::string::npos)
                << r.result.out;
            EXPECT_EQ(c.psql("select count(*) from pg_database where datname = '" + db + "'"), "0");
        } else {
            ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.log;
            EXPECT_NE(
                r.server_log.find("template \"template1\" encoding 'unicode' strategy file_copy"),
                std::string::npos)
                << r.server_log;
        }
    }
    {
        const auto db = c.unique_name("qv_no_strategy");
        const auto owner = c.unique_name("qv-owner");
        auto ini = qvtest::v13_config(ws, db, owner);
        ini.set("database db", "clone strategy", "fast");
        const BootstrapRun r = run(ws, "unknown.conf", ini);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_TRUE(r.result.has_line(
            "    ... failed ([database db] clone strategy [fast] is not known: use wal_log or "
            "file_copy.)"))
            << r.result.out;
        EXPECT_TRUE(r.result.has_line("Cannot bootstrap bundles.")) << r.result.out;
        EXPECT_FALSE(r.result.has_line(kSuccess));
        // the checks look, nothing is changed
        for (const auto& s : statements_in(r.server_log))
            EXPECT_EQ(s.find("create "), std::string::npos) << s;
        EXPECT_EQ(c.psql("select count(*) from pg_database where datname = '" + db + "'"), "0");
        EXPECT_EQ(c.psql("select count(*) from pg_roles where rolname = '" + owner + "'"), "0");
    }
}

TEST(BootstrapClone, StrategyClauseAndRefusals) {
    using bootstrap_qv_db_system::clone_strategy;
    const std::string section = "database db";
    const struct {
        std::optional<std::string> value;
        int server_version;
        std::string clause;
        std::optional<std::string> refusal;
    } cases[] = {
        {std::nullopt, 140010, "", std::nullopt},  // the server's default, any version
        {"wal_log", 150004, " strategy wal_log", std::nullopt},
        {"FILE_COPY", 160001, " strategy file_copy", std::nullopt},
        {"file_copy", 0, " strategy file_copy", std::nullopt},  // version not known yet
        {"file_copy", 140010, "",
         "[database db] clone strategy [file_copy] needs PostgreSQL 15 or later; the server runs "
         "version 14."},
        {"wal_log", 90624, "",
         "[database db] clone strategy [wal_log] needs PostgreSQL 15 or later; the server runs "
         "version 9.6."},
        {"copy", 0, "",
         "[database db] clone strategy [copy] is not known: use wal_log or file_copy."},
        {"", 150000, "", "[database db] clone strategy [] is not known: use wal_log or file_copy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)") + " on " + std::to_string(c.server_version));
        const auto got = clone_strategy(section, c.value, c.server_version);
        EXPECT_EQ(got.clause, c.clause);
        EXPECT_EQ(got.refusal, c.refusal);
    }
}

}  // namespace
