// Cost of generating the audit trail and notification DDL for 100 and for
// 1,000 audited and notifying tables on a private local server. Prints both
// times and their ratio; fails when the cost grows worse than linearly
// (ratio above 12) or when one generation sends a catalogue query twice.
//
// Then qv_schema_ddl on the 1,000-table database against pg_dump --schema-only
// of the same database, both as programs writing to /dev/null: they alternate
// (and swap who goes first) over several rounds, and the median of the
// per-round wall-time ratios is printed last.
//
//   generators_bench [--rounds=N] [--programs=DIR] [--ddl-out=FILE] [benchmark flags]
//
// --programs names the directory of the qv_schema_ddl to run (default: this
// build); --ddl-out writes the DDL generated for the 1,000 tables, the way the
// bootstrapper writes it, to compare two builds' output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvAuditSchemaGenerator.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPG2.h"
// The tests' private cluster: the benchmark must not
// depend on a server the machine happens to run.
#include "pg_cluster.h"
#include "statement_trace.h"

namespace {

constexpr double kMaxRatio = 12.0;
std::map<int, std::string> g_database;  // table count -> database

// n audited tables that also notify; every other one already has a fitting
// log table, every tenth is a child of clin.clin_root_item
std::string schema_for(int n) {
    std::string sql = R"sql(
create schema audit; create schema qv; create schema dem; create schema clin;
create table audit.audited_tables (pk serial primary key, schema name, table_name name);
create table audit.audit_fields (pk_audit serial primary key, row_version int not null default 0,
	modified_when timestamptz not null default now(), modified_by name not null default current_user);
create table audit.audit_trail (pk_audit serial primary key, orig_version int, orig_when timestamptz,
	orig_by name, orig_tableoid oid, audit_action text);
create table qv.notifying_tables (pk serial primary key, schema_name name, table_name name,
	signal name, carries_identity_pk boolean);
create table dem.identity (pk serial primary key);
create table clin.encounter (pk serial primary key, fk_patient int);
create table clin.episode (pk serial primary key, fk_encounter int);
create table clin.clin_root_item (pk_item serial primary key, fk_encounter int, fk_episode int,
	narrative text) inherits (audit.audit_fields);
create table clin.waiting_list (pk serial primary key);
create table dem.message_inbox (pk serial primary key);
)sql";
    static const char* accessor[] = {"fk_identity int", "id_identity int", "fk_patient int",
                                     "fk_encounter int", "fk_staff int"};
    for (int i = 0; i < n; ++i) {
        const std::string t = "t" + std::to_string(i);
        if (i % 10 == 0) {
            sql += "create table clin." + t +
                   " (value text, tags text[]) inherits "
                   "(clin.clin_root_item);\n";
        } else {
            sql += "create table clin." + t + " (pk serial primary key, " + accessor[i % 5] +
                   ", value text, amount numeric, tags text[]) inherits (audit.audit_fields);\n";
        }
        if (i % 2 == 0)
            sql += "create table audit.log_" + t + " (like clin." + t +
                   ") inherits (audit.audit_trail);\n";
        sql +=
            "insert into audit.audited_tables (schema, table_name) values ('clin', '" + t + "');\n";
        sql +=
            "insert into qv.notifying_tables (schema_name, table_name, signal) values "
            "('clin', '" +
            t + "', '" + t + "');\n";
    }
    return sql;
}

// One generation as the bootstrapper runs it: audit, notification, narrative.
// With script, the elements are written into it as the bootstrapper writes them.
std::size_t generate(qvPG2::Cursor& cur, std::string* script = nullptr) {
    const auto audit = qvAuditSchemaGenerator::create_audit_ddl(cur);
    const auto notify = qvNotificationSchemaGenerator::create_notification_schema(cur);
    const auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cur);
    if (!audit || !notify) throw std::runtime_error("a generator answered absent");
    if (script)
        for (const auto* part : {&*audit, &*notify, &narrative})
            for (const auto& element : *part) *script += element + ";\n";
    return audit->size() + notify->size() + narrative.size();
}

void BM_generate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto conn = qvPG2::get_connection(
        {.dsn = qvtest::cluster().conninfo(g_database.at(n)), .readonly = false, .pooled = false});
    std::size_t elements = 0;
    for (auto _ : state) {
        auto cur = conn->cursor();
        elements = generate(cur);
        cur.close();
        conn->rollback();
    }
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["tables"] = n;
}
// one generation per run, the best of three runs counts: the machine is shared
BENCHMARK(BM_generate)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Keeps the console output and remembers the best real time per table count.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) {
                const int n = static_cast<int>(run.counters.at("tables").value);
                const double t = run.GetAdjustedRealTime();
                if (!times.count(n) || t < times[n]) times[n] = t;
            }
    }
    std::map<int, double> times;
};

// The statements one generation sends, from libpq's trace.
std::vector<std::string> traced_statements(int n) {
    auto conn = qvPG2::get_connection(
        {.dsn = qvtest::cluster().conninfo(g_database.at(n)), .readonly = false, .pooled = false});
    qvtest::StatementTrace trace(*conn);
    auto cur = conn->cursor();
    generate(cur);
    cur.close();
    return trace.statements();
}

// Wall seconds of one run of a program, its standard output to /dev/null.
double run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + args[0]);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return wall.count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// qv_schema_ddl against pg_dump --schema-only on the same database; a program
// that fails ends the comparison with an error.
void compare_with_pg_dump(const std::string& programs, const std::string& db, int rounds) {
    const auto& cl = qvtest::cluster();
    const std::string log = cl.base_dir + "/qv_schema_ddl.log";
    const std::vector<std::string> ours{programs + "/qv_schema_ddl", "--dsn=" + cl.conninfo(db),
                                        "--log-file=" + log};
    const std::vector<std::string> peer{cl.client_bin_dir + "/pg_dump",
                                        "--schema-only",
                                        "-h",
                                        cl.host,
                                        "-p",
                                        std::to_string(cl.port),
                                        "-U",
                                        "postgres",
                                        "-d",
                                        db};
    std::vector<double> ratios, our_walls, peer_walls;
    for (int i = 1; i <= rounds; ++i) {
        double q = 0, p = 0;
        if (i % 2) {
            q = run_program(ours);
            p = run_program(peer);
        } else {
            p = run_program(peer);
            q = run_program(ours);
        }
        std::printf("round %d: qv_schema_ddl %.3f s, pg_dump --schema-only %.3f s, ratio %.3f\n", i,
                    q, p, q / p);
        std::fflush(stdout);
        ratios.push_back(q / p);
        our_walls.push_back(q);
        peer_walls.push_back(p);
    }
    std::printf("median wall: qv_schema_ddl %.3f s, pg_dump --schema-only %.3f s\n",
                median(our_walls), median(peer_walls));
    std::printf("median wall-time ratio qv_schema_ddl/pg_dump: %.3f\n", median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::string programs = QV_BINARY_DIR, ddl_out;
    {
        // our own flags; the rest goes to the benchmark library
        int kept = 1;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.starts_with("--rounds="))
                rounds = std::stoi(arg.substr(9));
            else if (arg.starts_with("--programs="))
                programs = arg.substr(11);
            else if (arg.starts_with("--ddl-out="))
                ddl_out = arg.substr(10);
            else
                argv[kept++] = argv[i];
        }
        argc = kept;
    }
    benchmark::Initialize(&argc, argv);
    const auto& cl = qvtest::cluster();
    for (int n : {100, 1000}) {
        g_database[n] = cl.create_database("qvbench");
        cl.psql(schema_for(n), g_database[n]);
    }

    if (!ddl_out.empty()) {
        auto conn = qvPG2::get_connection(
            {.dsn = cl.conninfo(g_database.at(1000)), .readonly = false, .pooled = false});
        auto cur = conn->cursor();
        std::string script;
        generate(cur, &script);
        cur.close();
        conn->rollback();
        std::ofstream(ddl_out, std::ios::binary) << script;
        std::printf("DDL for 1000 tables written to %s (%zu bytes)\n", ddl_out.c_str(),
                    script.size());
    }

    bool ok = true;
    for (int n : {100, 1000}) {
        const auto sent = traced_statements(n);
        // each generator asks the server's identifier length once ("show ..."):
        // a setting, not a catalogue query, so it may come twice
        std::set<std::string> distinct;
        std::size_t settings_asked = 0, catalogue_queries = 0;
        for (const auto& s : sent) {
            if (s.starts_with("show ")) {
                ++settings_asked;
            } else {
                ++catalogue_queries;
                distinct.insert(s);
            }
        }
        std::size_t fields_reads = 0;
        for (const auto& s : sent) fields_reads += s.find("'audit_fields'") != std::string::npos;
        std::printf(
            "%d tables: %zu statements (%.2f per table), %zu repeated, audit fields read "
            "%zu time(s)\n",
            n, sent.size(), static_cast<double>(sent.size()) / n,
            catalogue_queries - distinct.size(), fields_reads);
        ok = ok && distinct.size() == catalogue_queries && settings_asked <= 2 && fields_reads == 1;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.times.count(100) && reporter.times.count(1000)) {
        const double ratio = reporter.times[1000] / reporter.times[100];
        std::printf(
            "best of 3: 100 tables %.1f ms, 1000 tables %.1f ms, ratio %.2f "
            "(at most %.0f)\n",
            reporter.times[100], reporter.times[1000], ratio, kMaxRatio);
        ok = ok && ratio <= kMaxRatio;
    }
    if (rounds > 0) {
        try {
            compare_with_pg_dump(programs, g_database.at(1000), rounds);
        } catch (const std::exception& e) {
            std::printf("comparison with pg_dump failed: %s\n", e.what());
            ok = false;
        }
    }
    std::printf("%s\n", ok ? "generators_bench: OK" : "generators_bench: FAILED");
    return ok ? 0 : 1;
}
