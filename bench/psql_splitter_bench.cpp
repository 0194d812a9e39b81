// Throughput of the script runner's statement splitter on a large script held
// in memory, alone and together with the line rules that run before it.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "qvPsql.h"

namespace {

// A schema-and-data script of about 8 MB in the style of the system's schema files.
const std::string& script() {
    // Built once, on first use. Whole table blocks are appended until the text reaches 8 MiB, so
    // it ends a little past that size. Each block puts semicolons, doubled quotes and "--" inside
    // quoted literals, and spreads a trigger body over several lines of one quoted string.
    static const std::string text = [] {
        std::string s;
        for (int t = 0; s.size() < 8 * 1024 * 1024; ++t) {
            std::string name = "clin.item_" + std::to_string(t);
            s += "-- table " + name + ": one of many\n";
            s += "create table " + name +
                 " (\n\tpk serial primary key,\n\tnarrative text,\n"
                 "\tmodified_when timestamp with time zone default now()\n);\n";
            s += "comment on table " + name + " is 'holds items (of any kind); it''s audited';\n";
            s += "create function " + name +
                 "_trg() returns trigger as '\nbegin\n"
                 "\tif NEW.narrative is null then\n\t\tNEW.narrative := ''none; yet'';\n"
                 "\tend if;\n\treturn NEW;\nend;' language plpgsql;\n";
            for (int r = 0; r < 20; ++r)
                s += "insert into " + name + " (narrative) values ('row " + std::to_string(r) +
                     ": (a) b; c -- not a comment');\n";
        }
        return s;
    }();
    return text;
}

// Calls per_line with each line, including its trailing newline; a final line without one is
// passed as it stands, and empty text gives no call at all. For "a\nb" the calls get "a\n" and
// then "b".
template <class PerLine>
void for_each_line(std::string_view text, PerLine&& per_line) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string_view::npos ? text.size() : end + 1;
        per_line(text.substr(begin, end - begin));
        begin = end;
    }
}

void BM_Splitter(benchmark::State& state) {
    const std::string& text = script();
    std::size_t statements = 0;
    for (auto _ : state) {
        // A fresh splitter for each pass, so text left open at the end of one pass cannot run into
        // the next; within a pass, its state carries from line to line.
        qvPsql::Splitter splitter;
        for_each_line(text, [&](std::string_view line) {
            std::size_t pos = 0;
            // Each return other than npos is counted as one finished statement and, once the
            // statement is cleared, becomes the start for walking the rest of the same line.
            while ((pos = splitter.walk(line, pos)) != std::string_view::npos) {
                ++statements;
                benchmark::DoNotOptimize(splitter.statement().data());
                splitter.clear_statement();
            }
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // statements sums all passes, so this is the count for a single pass (integer division).
    state.counters["statements"] = static_cast<double>(statements / state.iterations());
}
BENCHMARK(BM_Splitter)->Unit(benchmark::kMillisecond);

void BM_LineRulesAndSplitter(benchmark::State& state) {
    const std::string& text = script();
    for (auto _ : state) {
        qvPsql::Splitter splitter;
        for_each_line(text, [&](std::string_view line) {
            // The rule is told whether the splitter is inside an open string; lines not classed as
            // Sql never reach the splitter.
            qvPsql::LineRule rule = qvPsql::classify_line(line, splitter.in_string());
            if (rule.kind != qvPsql::LineRule::Sql) return;
            std::size_t pos = 0;
            while ((pos = splitter.walk(line, pos)) != std::string_view::npos) {
                benchmark::DoNotOptimize(splitter.statement().data());
                splitter.clear_statement();
            }
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineRulesAndSplitter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
