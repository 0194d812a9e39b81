// Reading one 256 MB bytea value into a file: bytea2file with 4 MB chunks
// against psql writing the same value to a file ("\copy (select data ...) to
// ... with (format binary)"), on a private local server. Reports each one's
// throughput and peak resident memory (the reader's own growth over what the
// process held before, and psql's whole peak), and checks that the file holds
// the value.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvPG2.h"
// The tests' private cluster: the benchmark must not
// depend on a server the machine happens to run.
#include "pg_cluster.h"
#include "temp_dir.h"

namespace {

constexpr std::int64_t kValueSize = 256LL * 1024 * 1024;
constexpr std::int64_t kChunkSize = 4LL * 1024 * 1024;

struct Fixture {
    std::string db;
    std::string md5;  // of the stored value
    qvtest::TempDir dir{"qv-bytea-bench"};
};

// The value is made on the server (8 Mi SHA-256 digests: nothing for TOAST to
// compress), so this process never held it before the reads.
const Fixture& fixture() {
    static Fixture* f = [] {
        auto* fx = new Fixture;
        const auto& c = qvtest::cluster();
        fx->db = c.create_database("bytea_bench");
        c.psql(
            "create table blob (pk integer primary key, data bytea);"
            "insert into blob select 1, string_agg(sha256(int4send(i)), '' order by i)"
            " from generate_series(1, " +
                std::to_string(kValueSize / 32) + ") i;",
            fx->db);
        fx->md5 = c.psql("select md5(data) || ' ' || octet_length(data) from blob", fx->db);
        qvLoginInfo::LoginInfo login;
        login.host = c.host;
        login.port = c.port;
        login.user = "postgres";
        login.database = fx->db;
        qvPG2::auto_request_login_params = false;
        qvPG2::set_default_login(login);
        return fx;
    }();
    return *f;
}

void check_file(const std::string& file) {
    std::string out;
    qvtest::run_command("md5sum " + file + " | cut -d' ' -f1; stat -c %s " + file, &out);
    std::string expected = fixture().md5;
    expected.replace(expected.find(' '), 1, "\n");
    if (out != expected + "\n") throw std::runtime_error("file differs from the value: " + out);
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

void BM_Bytea2File_4MB_Chunks(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string file = f.dir.path("qv.bin");
    long peak_growth_kb = 0, baseline_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS := current RSS
        baseline_kb = status_kb("VmRSS:");
        state.ResumeTiming();

        qvPG2::Query data{
            "select substring(data from %(start)s for %(size)s) from blob where pk = 1",
            qvPG2::NamedArgs{}};
        qvPG2::bytea2file(data, file, kChunkSize, kValueSize);

        state.PauseTiming();
        peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - baseline_kb);
        check_file(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kValueSize);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024;
    state.counters["rss_before_MB"] = static_cast<double>(baseline_kb) / 1024;
}
BENCHMARK(BM_Bytea2File_4MB_Chunks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct ChildUsage {
    long peak_kb;
    double cpu_seconds;  // user and system
};

// Runs psql to its end.
ChildUsage run_psql(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("psql failed");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void BM_Psql_Copy_Binary(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto& c = qvtest::cluster();
    const std::string file = f.dir.path("psql.bin");
    long peak_kb = 0;
    double cpu = 0;
    for (auto _ : state) {
        ChildUsage used = run_psql(
            {c.client_bin_dir + "/psql", "-X", "-q", "-h", c.host, "-p", std::to_string(c.port),
             "-U", "postgres", "-d", f.db, "-c",
             "\\copy (select data from blob where pk = 1) to '" + file + "' with (format binary)"});
        peak_kb = std::max(peak_kb, used.peak_kb);
        cpu += used.cpu_seconds;
    }
    state.SetBytesProcessed(state.iterations() * kValueSize);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024;
    state.counters["psql_cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Psql_Copy_Binary)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Remembers each benchmark's time per iteration for the closing comparison.
class ComparingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                ms[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto qv = reporter.ms.find("BM_Bytea2File_4MB_Chunks/iterations:3/real_time");
    auto psql = reporter.ms.find("BM_Psql_Copy_Binary/iterations:3/real_time");
    if (qv != reporter.ms.end() && psql != reporter.ms.end()) {
        const double mb = static_cast<double>(kValueSize) / (1024 * 1024);
        std::printf("256 MB value: bytea2file %.0f MB/s, psql %.0f MB/s, throughput ratio %.2f\n",
                    mb / (qv->second / 1000), mb / (psql->second / 1000),
                    psql->second / qv->second);
    }
    return 0;
}
