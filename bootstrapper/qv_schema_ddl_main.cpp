// qv_schema_ddl: prints the audit trail DDL and then the notification DDL that
// the bootstrapper would generate for a database, exactly as it writes them
// into its script files, so an upgrade can be reviewed before it runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "generator_text.h"
#include "qvAuditSchemaGenerator.h"
#include "qvCommandLine.h"
#include "qvExceptions.h"
#include "qvFiles.h"
#include "qvLog2.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPG2.h"

namespace {

// --dsn is declared like the other options; main itself enforces that it is given and that no
// operand follows.
const qvCommandLine::Program kProgram{
    "qv_schema_ddl",
    {"--dsn=CONNINFO [--audit-parent=TABLE] [--audit-prefix=PREFIX]",
     " [--audit-fields=TABLE] [--log-file=FILE]", "--help | --version"},
    "Prints the audit trail DDL and then the notification DDL the bootstrapper\n"
    "would generate for the database.",
    {
        {"dsn", 0, "CONNINFO", "the libpq connection string of the database (required)"},
        {"audit-parent", 0, "TABLE", "the table every audit log table inherits from"},
        {"audit-prefix", 0, "PREFIX", "the prefix of the audit log table names"},
        {"audit-fields", 0, "TABLE", "the table whose columns the log tables leave out"},
        {"log-file", 0, "FILE", "the log file of this run"},
    }};

// The reason goes through printable before it reaches the terminal, and the log file is named only
// when logging has one.
int fail(const std::string& reason) {
    std::cerr << "qv_schema_ddl: " << qvLog2::printable(reason);
    if (!qvLog2::logfile_name().empty())
        std::cerr << " (log file: " << qvLog2::logfile_name() << ")";
    std::cerr << "\n";
    return 1;
}

// The script waits in an unnamed private file until both parts could be
// generated, so that nothing is printed otherwise and the DDL of thousands
// of tables is never held in memory; where the temporary directory (TMPDIR,
// else /tmp) cannot have such a file, an anonymous memory file holds it.
qvFiles::UniqueFd held_script_file() {
    const char* dir = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; an unset or relative one falls back to P_tmpdir.
    if (!dir || dir[0] != '/') dir = P_tmpdir;
    // O_TMPFILE makes a file with no name, readable and writable by the owner only, that vanishes
    // when the descriptor closes; O_CLOEXEC keeps it from child processes.
    qvFiles::UniqueFd fd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // If the memory file fails too, the descriptor stays empty and errno holds the last failure,
    // which main reports.
    if (!fd) fd.reset(::memfd_create("qv_schema_ddl", MFD_CLOEXEC));
    return fd;
}

// copies the whole file to out
bool copy_file(int fd, std::ostream& out) {
    // The file is rewound to offset 0 first, whatever offset the writing left; any other lseek
    // result counts as a failure.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 bytes is end of file and the only success; an interrupted read is retried
        // and any other error fails. Errors on out are not checked here but by main after the
        // flush.
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        out.write(buffer, n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    const auto arguments = qvCommandLine::parse_or_exit(kProgram, argc, argv);
    const std::optional<std::string> dsn = arguments.value("dsn");
    if (!dsn) qvCommandLine::usage_error(kProgram, "--dsn is required");
    if (!arguments.operands().empty())
        qvCommandLine::usage_error(kProgram,
                                   "unknown argument [" + arguments.operands().front() + "]");
    // The audit settings are stored in the generator's globals before create_audit_ddl runs below.
    if (auto v = arguments.value("audit-parent"))
        qvAuditSchemaGenerator::audit_trail_parent_table = *v;
    if (auto v = arguments.value("audit-prefix"))
        qvAuditSchemaGenerator::audit_trail_table_prefix = *v;
    if (auto v = arguments.value("audit-fields")) qvAuditSchemaGenerator::audit_fields_table = *v;

    auto& log = qvLog2::get_logger("qv.bootstrapper");
    try {
        // The connection is read-only, and the transaction is rolled back at the end.
        auto conn = qvPG2::get_connection({.dsn = *dsn, .readonly = true, .pooled = false});
        conn->cookie = "qv_schema_ddl";
        const qvFiles::UniqueFd held = held_script_file();
        // strerror(errno) reports the failure of the last open attempt in held_script_file.
        if (!held)
            return fail(std::string("cannot create a file for the DDL: ") + std::strerror(errno));
        qvGeneratorText::ScriptWriter script(held.get());
        const auto add = [&script](std::string_view element) { script.add(element); };
        bool audit = false, notification = false;
        {
            auto cursor = conn->cursor();
            // Each step runs only when the one before it succeeded, and all of them write into the
            // same held file through add, so the audit DDL comes first and the narrative elements
            // come last.
            audit = qvAuditSchemaGenerator::create_audit_ddl(cursor, add);
            if (audit) {
                notification =
                    qvNotificationSchemaGenerator::create_notification_schema(cursor, add);
                if (notification)
                    qvNotificationSchemaGenerator::create_narrative_notification_schema(cursor,
                                                                                        add);
            }
            cursor.close();
        }
        // The cursor is already closed, so the rollback and close end the connection before any
        // outcome is reported.
        conn->rollback();
        conn->close();
        // Nothing has reached standard output at this point, because copying happens only after
        // both parts succeeded and the script was finished.
        if (!audit)
            return fail(
                "cannot generate the audit trail DDL: no tables to audit, or one of "
                "them cannot have an audit trail");
        if (!notification) return fail("cannot generate the notification DDL: no notifying tables");
        if (!script.finish())
            return fail(std::string("cannot write the DDL to its file: ") + std::strerror(errno));
        if (!copy_file(held.get(), std::cout)) return fail("cannot read back the DDL");
        std::cout.flush();
        // The stream state after the flush covers every write made by copy_file.
        return std::cout ? 0 : fail("cannot write the DDL to standard output");
    } catch (const std::exception& e) {
        log.exception("cannot generate schema DDL");
        return fail(qvExceptions::text_of(e));
    }
}
