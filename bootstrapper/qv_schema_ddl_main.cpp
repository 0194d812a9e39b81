// qv_schema_ddl: prints the audit trail DDL and then the notification DDL that
// the bootstrapper would generate for a database, exactly as it writes them
// into its script files, so an upgrade can be reviewed before it runs.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qvAuditSchemaGenerator.h"
#include "qvExceptions.h"
#include "qvLog2.h"
#include "qvNotificationSchemaGenerator.h"
#include "qvPG2.h"

namespace {

constexpr std::string_view kUsage =
    "usage: qv_schema_ddl --dsn=CONNINFO [--audit-parent=TABLE] [--audit-prefix=PREFIX]\n"
    "                     [--audit-fields=TABLE] [--log-file=FILE]\n";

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

std::optional<std::string> option_value(std::string_view arg, std::string_view name) {
    if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=')
        return std::nullopt;
    return std::string(arg.substr(name.size() + 1));
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> dsn;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (auto v = option_value(arg, "--dsn")) {
            dsn = *v;
        } else if (auto v = option_value(arg, "--audit-parent")) {
            qvAuditSchemaGenerator::audit_trail_parent_table = *v;
        } else if (auto v = option_value(arg, "--audit-prefix")) {
            qvAuditSchemaGenerator::audit_trail_table_prefix = *v;
        } else if (auto v = option_value(arg, "--audit-fields")) {
            qvAuditSchemaGenerator::audit_fields_table = *v;
        } else if (!option_value(arg, "--log-file")) {
            std::cerr << "qv_schema_ddl: unknown argument [" << arg << "]\n" << kUsage;
            return 1;
        }
    }
    if (!dsn) {
        std::cerr << "qv_schema_ddl: --dsn is required\n" << kUsage;
        return 1;
    }

    qvLog2::setup(argc, argv);
    auto& log = qvLog2::get_logger("qv.bootstrapper");
    try {
        auto conn = qvPG2::get_connection({.dsn = *dsn, .readonly = true, .pooled = false});
        conn->cookie = "qv_schema_ddl";
        std::optional<std::vector<std::string>> audit, notification;
        {
            auto cursor = conn->cursor();
            audit = qvAuditSchemaGenerator::create_audit_ddl(cursor);
            if (audit) {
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
        write_ddl(std::cout, *audit);
        write_ddl(std::cout, *notification);
        std::cout.flush();
        return std::cout ? 0 : fail("cannot write the DDL to standard output");
    } catch (const std::exception& e) {
        log.exception("cannot generate schema DDL");
        return fail(qvExceptions::text_of(e));
    }
}
