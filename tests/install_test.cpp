// The installation: "cmake --install" into a staging directory and the Debian
// package from cpack put the programs, the plug-ins, the man pages, the sample
// configurations and the sample schema in the standard places, and the
// installed program bootstraps the samples against a private cluster, away
// from the source and build trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_version.h"
#include "pg_cluster.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path &file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. Example: replacing "a" with "aa" in "aa" gives "aaaa".
void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// What an installation under prefix /usr holds, below the root given.
void expect_installed(const fs::path &root) {
    // The sample covers each program, the plug-in and its data, the man pages, the sample
    // configurations and files from both schema versions.
    const char *const files[] = {
        "usr/bin/bootstrap_qv_db_system",
        "usr/bin/qv_run_sql",
        "usr/bin/qv_schema_ddl",
        "usr/bin/qv_fuzzy_date",
        "usr/lib/quenvar/plugins/import_i18n_translations.so",
        "usr/lib/quenvar/plugins/data/i18n-translations.csv",
        "usr/share/man/man1/bootstrap_qv_db_system.1",
        "usr/share/man/man1/qv_run_sql.1",
        "usr/share/man/man5/bootstrap_qv_db_system.conf.5",
        "usr/share/quenvar/etc/bootstrap-v13.conf",
        "usr/share/quenvar/etc/bootstrap-v14-upgrade.conf",
        "usr/share/quenvar/server/sql/v13/owner/040-dem.sql",
        "usr/share/quenvar/server/sql/v14/owner/090-access.sql",
    };
    for (const char *file : files) {
        SCOPED_TRACE(file);
        struct stat st {};
        // A failed ASSERT ends this helper at the first missing file, so the files after it go
        // unchecked.
        ASSERT_EQ(::stat((root / file).c_str(), &st), 0) << "missing";
        // readable by the service account the program switches to
        EXPECT_EQ(st.st_mode & 0444, 0444u);
        if (std::string(file).starts_with("usr/bin/")) {
            // Programs must be executable for all.
            EXPECT_EQ(st.st_mode & 0111, 0111u);
        }
    }
    // the sample configurations name the installed schema and plug-ins
    const std::string upgrade = slurp(root / "usr/share/quenvar/etc/bootstrap-v14-upgrade.conf");
    EXPECT_NE(upgrade.find("\nschema base directory = /usr/share/quenvar/server/sql\n"),
              std::string::npos)
        << upgrade;
    EXPECT_NE(upgrade.find("\nscript base directory = /usr/lib/quenvar/plugins\n"),
              std::string::npos);
    // The installed configuration must not keep any path into the build tree.
    EXPECT_EQ(upgrade.find("build/plugins\n"), std::string::npos);
}

// Runs the program installed below root with a sample configuration whose
// directories are moved below root too; the working directory is empty.
int run_installed(const fs::path &root, const std::string &sample, const qvtest::TempDir &tmp,
                  std::string *output) {
    std::string conf = slurp(root / "usr/share/quenvar/etc" / sample);
    // Every "directory = /usr/" becomes "directory = <root>/usr/", so the configuration reaches
    // the schema and plug-ins below the root. Example: "schema base directory =
    // /usr/share/quenvar/server/sql" becomes "schema base directory =
    // <root>/usr/share/quenvar/server/sql".
    replace_all(conf, "directory = /usr/", "directory = " + root.string() + "/usr/");
    const std::string conf_file = tmp.write("conf/" + sample, conf);
    // The working directory is empty, so the program cannot pick up any file through a relative
    // path.
    fs::create_directories(tmp.path("empty"));
    fs::create_directories(tmp.path("ddl"));
    // The TMPDIR directory is writable by all and has the sticky bit, like /tmp, so a process
    // running under another account can write there too.
    fs::permissions(tmp.path("ddl"), fs::perms::all | fs::perms::sticky_bit);
    const auto &cluster = qvtest::cluster();
    // PGHOST and QV_DB_PORT direct the program to the private test cluster.
    return qvtest::run_command("cd '" + tmp.path("empty") + "' && PGHOST='" + cluster.host +
                                   "' QV_DB_PORT=" + std::to_string(cluster.port) + " TMPDIR='" +
                                   tmp.path("ddl") + "' '" + (root / "usr/bin").string() +
                                   "/bootstrap_qv_db_system' --quiet --conf-file='" + conf_file +
                                   "' --log-file='" + tmp.path(sample + ".log") + "'",
                               output);
}

}  // namespace

TEST(Install, AStagedInstallationBootstrapsTheSamples) {
    qvtest::TempDir tmp("qvinstall");
    const fs::path stage = tmp.path("stage");
    std::string output;
    // DESTDIR places the /usr prefix below the staging directory.
    ASSERT_EQ(qvtest::run_command("DESTDIR='" + stage.string() + "' cmake --install '" +
                                      QV_BINARY_DIR + "' --prefix /usr",
                                  &output),
              0)
        << output;
    expect_installed(stage);

    // The v13 sample runs first, then the upgrade.
    for (const char *sample : {"bootstrap-v13.conf", "bootstrap-v14-upgrade.conf"}) {
        SCOPED_TRACE(sample);
        const int status = run_installed(stage, sample, tmp, &output);
        EXPECT_EQ(status, 0) << output << slurp(tmp.path(std::string(sample) + ".log"));
        EXPECT_NE(output.find("Done bootstrapping Quenvar database: We very likely succeeded."),
                  std::string::npos)
            << output;
    }
    // the upgrade ran the installed plug-in
    EXPECT_NE(slurp(tmp.path("bootstrap-v14-upgrade.conf.log"))
                  .find(stage.string() + "/usr/lib/quenvar/plugins"),
              std::string::npos);
    // A non-empty table in quenvar_v14 shows the plug-in's data was imported; psql prints t for
    // true.
    EXPECT_EQ(qvtest::cluster().psql("select count(*) > 0 from i18n.translations", "quenvar_v14"),
              "t");
}

TEST(Install, TheDebianPackageHoldsTheInstallationAndItsDependenciesAreKnown) {
    qvtest::TempDir tmp("qvdeb");
    std::string output;
    ASSERT_EQ(
        qvtest::run_command("cd '" + tmp.path() + "' && cpack -G DEB --config '" + QV_BINARY_DIR +
                                "/CPackConfig.cmake' -B '" + tmp.path() + "/out'",
                            &output),
        0)
        << output;
    fs::path deb;
    // If there are several .deb files, the last one iterated is used.
    for (const auto &entry : fs::directory_iterator(tmp.path("out")))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << output;

    std::string fields;
    ASSERT_EQ(
        qvtest::run_command("dpkg-deb -f '" + deb.string() + "' Package Version Depends", &fields),
        0);
    EXPECT_NE(fields.find(std::string("Version: ") + bootstrap_qv_db_system::version_text + "\n"),
              std::string::npos)
        << fields;
    EXPECT_NE(fields.find("libpq5"), std::string::npos) << fields;
    // every package it depends on is one this system has: it installs here
    const size_t depends = fields.find("Depends: ");
    ASSERT_NE(depends, std::string::npos);
    // 9 is the length of "Depends: "; the text after it is split at commas.
    std::string list = fields.substr(depends + 9);
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        // The name runs from the first non-space character to the next space, '(' or newline.
        // Example: " libpq5 (>= 13)" gives "libpq5".
        const std::string name = item.substr(
            item.find_first_not_of(' '),
            item.find_first_of(" (\n", item.find_first_not_of(' ')) - item.find_first_not_of(' '));
        std::string status;
        // The exit status is ignored; a package the system lacks shows up as status text without
        // "install ok installed".
        qvtest::run_command("dpkg-query -W -f='${Status}' '" + name + "'", &status);
        EXPECT_NE(status.find("install ok installed"), std::string::npos) << name;
    }

    const fs::path root = tmp.path("root");
    ASSERT_EQ(
        qvtest::run_command("dpkg-deb -x '" + deb.string() + "' '" + root.string() + "'", &output),
        0)
        << output;
    expect_installed(root);
    // The extracted program must run and report the package version.
    ASSERT_EQ(
        qvtest::run_command("'" + (root / "usr/bin/qv_fuzzy_date").string() + "' -V", &output), 0);
    EXPECT_EQ(output, std::string("qv_fuzzy_date (Quenvar) ") +
                          bootstrap_qv_db_system::version_text + "\n");
}
