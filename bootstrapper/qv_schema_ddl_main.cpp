// qv_schema_ddl: prints the audit trail DDL and then the notification DDL that
// the bootstrapper would generate for a database, exactly as it writes them
// into its script files, so an upgrade can be reviewed before it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "qvAuditSchemaGenerator.h"
#include "qvCommandLine.h"
#include "qvExceptions.h"
#include "qvFiles.h"
#include "qvLog2.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPG2.h"

namespace {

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

int fail(const std::string& reason) {
    std::cerr << "qv_schema_ddl: " << qvLog2::printable(reason);
    if (!qvLog2::logfile_name().empty())
        std::cerr << " (log file: " << qvLog2::logfile_name() << ")";
    std::cerr << "\n";
    return 1;
}

// the way the bootstrapper writes a DDL file: each element, ";" and a line feed
void write_ddl(std::ostream& out, const std::vector<std::string>& ddl) {
    for (const auto& element : ddl) out << element << ";\n";
}

// The audit DDL waits in an unnamed private file while the notification DDL
// is generated, so that the two are never held in memory together; nothing
// is printed unless both could be generated. Without such a file it stays
// in memory.
class HeldDdl {
  public:
    // takes ddl's text (ddl is left empty) when it can
    void hold(std::vector<std::string>& ddl) {
        fd_.reset(::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd_) return;
        std::string block;
        for (const auto& element : ddl) {
            block += element;
            block += ";\n";
            if (block.size() < (64u << 10)) continue;
            if (!qvFiles::write_all(fd_.get(), block)) return fd_.reset();
            block.clear();
        }
        if (!qvFiles::write_all(fd_.get(), block)) return fd_.reset();
        std::vector<std::string>().swap(ddl);
    }
    // writes what it holds (or ddl, when it holds nothing) to out
    bool write(std::ostream& out, const std::vector<std::string>& ddl) const {
        if (!fd_) {
            write_ddl(out, ddl);
            return true;
        }
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            out.write(buffer, n);
        }
    }

  private:
    qvFiles::UniqueFd fd_;
};

}  // namespace

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    const auto arguments = qvCommandLine::parse_or_exit(kProgram, argc, argv);
    const std::optional<std::string> dsn = arguments.value("dsn");
    if (!dsn) qvCommandLine::usage_error(kProgram, "--dsn is required");
    if (!arguments.operands().empty())
        qvCommandLine::usage_error(kProgram,
                                   "unknown argument [" + arguments.operands().front() + "]");
    if (auto v = arguments.value("audit-parent"))
        qvAuditSchemaGenerator::audit_trail_parent_table = *v;
    if (auto v = arguments.value("audit-prefix"))
        qvAuditSchemaGenerator::audit_trail_table_prefix = *v;
    if (auto v = arguments.value("audit-fields")) qvAuditSchemaGenerator::audit_fields_table = *v;

    auto& log = qvLog2::get_logger("qv.bootstrapper");
    try {
        auto conn = qvPG2::get_connection({.dsn = *dsn, .readonly = true, .pooled = false});
        conn->cookie = "qv_schema_ddl";
        std::optional<std::vector<std::string>> audit, notification;
        HeldDdl held;
        {
            auto cursor = conn->cursor();
            audit = qvAuditSchemaGenerator::create_audit_ddl(cursor);
            if (audit) {
                held.hold(*audit);
                notification = qvNotificationSchemaGenerator::create_notification_schema(cursor);
                if (notification) {
                    const auto narrative =
                        qvNotificationSchemaGenerator::create_narrative_notification_schema(cursor);
                    notification->insert(notification->end(), narrative.begin(), narrative.end());
                }
            }
            cursor.close();
        }
        conn->rollback();
        conn->close();
        if (!audit)
            return fail(
                "cannot generate the audit trail DDL: no tables to audit, or one of "
                "them cannot have an audit trail");
        if (!notification) return fail("cannot generate the notification DDL: no notifying tables");
        if (!held.write(std::cout, *audit)) return fail("cannot read back the audit trail DDL");
        write_ddl(std::cout, *notification);
        std::cout.flush();
        return std::cout ? 0 : fail("cannot write the DDL to standard output");
    } catch (const std::exception& e) {
        log.exception("cannot generate schema DDL");
        return fail(qvExceptions::text_of(e));
    }
}
