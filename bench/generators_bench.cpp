// Cost of generating the audit trail and notification DDL for 100 and for
// 1,000 audited and notifying tables on a private local server. Prints both
// times and their ratio; fails when the cost grows worse than linearly
// (ratio above 12) or when one generation sends a catalogue query twice.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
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
std::size_t generate(qvPG2::Cursor& cur) {
    const auto audit = qvAuditSchemaGenerator::create_audit_ddl(cur);
    const auto notify = qvNotificationSchemaGenerator::create_notification_schema(cur);
    const auto narrative = qvNotificationSchemaGenerator::create_narrative_notification_schema(cur);
    if (!audit || !notify) throw std::runtime_error("a generator answered absent");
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto& cl = qvtest::cluster();
    for (int n : {100, 1000}) {
        g_database[n] = cl.create_database("qvbench");
        cl.psql(schema_for(n), g_database[n]);
    }

    bool ok = true;
    for (int n : {100, 1000}) {
        const auto sent = traced_statements(n);
        const std::set<std::string> distinct(sent.begin(), sent.end());
        std::size_t fields_reads = 0;
        for (const auto& s : sent) fields_reads += s.find("'audit_fields'") != std::string::npos;
        std::printf(
            "%d tables: %zu statements (%.2f per table), %zu repeated, audit fields read "
            "%zu time(s)\n",
            n, sent.size(), static_cast<double>(sent.size()) / n, sent.size() - distinct.size(),
            fields_reads);
        ok = ok && distinct.size() == sent.size() && fields_reads == 1;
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
    std::printf("%s\n", ok ? "generators_bench: OK" : "generators_bench: FAILED");
    return ok ? 0 : 1;
}
