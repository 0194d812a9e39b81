// The command-line convention every program follows: -h/--help and
// -V/--version succeed, a command line that does not fit is a usage error
// (status 2, on standard error), an option's value may follow "=" or come as
// the next argument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_version.h"
#include "pg_cluster.h"
#include "qvCommandLine.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a built program with the words as arguments, standard input from
// /dev/null, no display.
Outcome run(const qvtest::TempDir& tmp, const std::string& program,
            const std::vector<std::string>& args) {
    std::string command = "{ cd '" + tmp.path() + "' && env -u DISPLAY HOME='" + tmp.path() +
                          "' '" QV_BINARY_DIR "/" + program + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " </dev/null >'" + tmp.path("out") + "' 2>'" + tmp.path("err") + "'; }";
    Outcome r;
    const int raw = qvtest::run_command(command);
    r.status = raw;
    r.out = slurp(tmp.path("out"));
    r.err = slurp(tmp.path("err"));
    return r;
}

struct Program {
    std::string name;
    bool logs;  // takes --log-file
};

std::vector<Program> programs() {
    std::vector<Program> all = {{"bootstrap_qv_db_system", true},
                                {"qv_run_sql", true},
                                {"qv_schema_ddl", true},
                                {"qv_fuzzy_date", false}};
    // built where the wxWidgets edge is
    if (fs::exists(QV_BINARY_DIR "/qv_login_demo")) all.push_back({"qv_login_demo", true});
    return all;
}

}  // namespace

TEST(ProgramsCommandLine, HelpVersionAndUsageErrorsAlike) {
    const std::string version_line =
        std::string(" (Quenvar) ") + bootstrap_qv_db_system::version_text + "\n";
    for (const auto& program : programs()) {
        SCOPED_TRACE(program.name);
        qvtest::TempDir tmp("qvcli");
        for (const char* help : {"-h", "--help", "--he"}) {
            const Outcome r = run(tmp, program.name, {help});
            EXPECT_EQ(r.status, 0) << help << ": " << r.err;
            EXPECT_EQ(r.out.rfind("usage: " + program.name + " ", 0), 0u) << help << ": " << r.out;
            EXPECT_NE(r.out.find("-V, --version"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
        for (const char* version : {"-V", "--version"}) {
            const Outcome r = run(tmp, program.name, {version});
            EXPECT_EQ(r.status, 0) << version << ": " << r.err;
            EXPECT_EQ(r.out, program.name + version_line) << version;
        }
        struct Bad {
            std::vector<std::string> args;
            std::string named;
        };
        const Bad bad[] = {
            {{"--bogus"}, "--bogus"},
            {{"-x"}, "-x"},
            {{"--help=yes"}, "--help"},
        };
        for (const auto& b : bad) {
            const Outcome r = run(tmp, program.name, b.args);
            EXPECT_EQ(r.status, 2) << b.named << ": " << r.out << r.err;
            EXPECT_EQ(r.out, "") << b.named;
            EXPECT_EQ(r.err.rfind(program.name + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(b.named), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
        if (program.logs) {
            // the value as the next argument moves the log like "=" does; an
            // abbreviation cannot, so it is refused rather than ignored
            const Outcome r = run(tmp, program.name, {"--log-file", tmp.path("next.log"), "-V"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(tmp.path("next.log")));
            const Outcome shortened =
                run(tmp, program.name, {"--log", tmp.path("short.log"), "-V"});
            EXPECT_EQ(shortened.status, 2) << shortened.err;
            EXPECT_NE(shortened.err.find("--log-file"), std::string::npos) << shortened.err;
        }
    }
}

TEST(ProgramsCommandLine, ValuesAfterABlankOrAnEqualsSign) {
    qvtest::TempDir tmp("qvcli");
    // the same question in both spellings gives the same answer; "-3d" is a
    // typed date, not options
    const Outcome joined = run(tmp, "qv_fuzzy_date", {"--now=2024-02-29T10:00:00", "-3d"});
    const Outcome apart = run(tmp, "qv_fuzzy_date", {"--now", "2024-02-29T10:00:00", "-3d"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_NE(joined.out.find("2024-02-26"), std::string::npos) << joined.out;
    EXPECT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(apart.out, joined.out);

    // a value that does not parse, or a missing operand, is a usage error too
    EXPECT_EQ(run(tmp, "qv_fuzzy_date", {"--now", "yesterday", "3d"}).status, 2);
    EXPECT_EQ(run(tmp, "qv_fuzzy_date", {}).status, 2);
    EXPECT_EQ(run(tmp, "qv_run_sql", {"--dsn", "dbname=x"}).status, 2);
    EXPECT_EQ(run(tmp, "qv_schema_ddl", {}).status, 2);

    // the connection string as the next argument reaches the server
    const auto& cluster = qvtest::cluster();
    const std::string script = tmp.write("create.sql", "create table cli_apart (n int);\n");
    const std::string db = cluster.create_database("qvcli");
    const Outcome sql = run(tmp, "qv_run_sql", {"--dsn", cluster.conninfo(db), script});
    EXPECT_EQ(sql.status, 0) << sql.err;
    EXPECT_EQ(cluster.psql("select count(*) from cli_apart", db), "0");
}

TEST(CommandLine, RepeatsOperandsAndTheUsageText) {
    const qvCommandLine::Program program{
        "prog", {"[--pattern=P]... TEXT"}, "", {{"pattern", 'p', "P", "a pattern"}}, true};
    const auto args =
        qvCommandLine::parse(program, {"--pattern", "a", "-3d", "-pb", "--pat=c", "--", "-p"});
    EXPECT_EQ(args.values("pattern"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(args.value("pattern"), "c");
    EXPECT_EQ(args.operands(), (std::vector<std::string>{"-3d", "-p"}));
    EXPECT_FALSE(args.has("help"));

    const std::string usage = qvCommandLine::usage(program);
    EXPECT_EQ(usage.rfind("usage: prog [--pattern=P]... TEXT\n", 0), 0u) << usage;
    for (const char* line : {"  -p, --pattern=P", "  -h, --help", "  -V, --version"})
        EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
}
