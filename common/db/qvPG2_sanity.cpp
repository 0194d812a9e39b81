// Server sanity checks: clock skew between client and server, and the
// server settings a Quenvar database needs.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "qvCfg2.h"
#include "qvI18N.h"
#include "qvPG2_internal.h"
#include "qvText.h"

namespace qvPG2 {

// ---------------------------------------------------------------- clock skew

bool sanity_check_time_skew(double tolerance) {
    using std::chrono::duration;
    auto& log = db_log();
    log.debug("maximum skew tolerance (seconds): %s", tolerance);

    ConnectionPtr conn = get_raw_connection({.readonly = true});
    ScopedClose closer{*conn};
    Cursor cur = conn->cursor();
    // The steady clock brackets only the query, so wall-clock adjustments cannot distort the round
    // trip. The wall-clock reading is taken after the reply, so it is later than the server's
    // reading by at most one round trip.
    const auto before = std::chrono::steady_clock::now();
    auto [rows, idx] = run_ro_queries(cur, {{"select now() at time zone 'UTC'"}});
    const auto after = std::chrono::steady_clock::now();
    const auto client_now = std::chrono::system_clock::now();
    cur.close();
    conn->commit();

    // The query yields a zoneless UTC wall time. Zeroing the offset makes epoch_microseconds read
    // it as UTC, so both sides count from the same epoch.
    Timestamp server = (*rows)[0][0].as_timestamp();
    server.utc_offset_seconds = 0;
    // Client time in microseconds since the Unix epoch, the unit the server timestamp is compared
    // in below.
    const std::int64_t client_us =
        std::chrono::duration_cast<std::chrono::microseconds>(client_now.time_since_epoch())
            .count();
    const Timestamp client_ts = to_timestamp(qvDateTime::cZonedTimestamp::from_wall_microseconds(
        client_us, std::make_shared<const FixedOffsetTimezone>(0, "UTC")));
    log.info("server \"now\" (UTC): %s", server.isoformat());
    log.info("client \"now\" (UTC): %s", client_ts.isoformat());

    const double roundtrip = duration<double>(after - before).count();
    log.debug("wire roundtrip (seconds): %s", roundtrip);
    // A round trip longer than the tolerance could by itself account for a skew beyond it, so the
    // comparison is given up and reported as a failure. With tolerance 60 and a round trip of 0.3
    // the check goes on.
    if (roundtrip > tolerance) {
        log.error("useless to check client/server time skew, wire roundtrip > tolerance");
        return false;
    }
    // The difference is taken as an absolute value, so a server ahead and a server behind count
    // alike. A client at 12:00:00.5 and a server at 11:59:58.0 give 2.5, which passes a tolerance
    // of 60.
    const double skew =
        std::fabs(static_cast<double>(client_us - server.epoch_microseconds()) / 1e6);
    log.debug("client/server time skew: %s", skew);
    if (skew > tolerance) {
        log.error("client/server time skew > tolerance");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- settings

namespace {
// Ignored findings are still logged and listed but leave the status at 0. Problem raises the
// status to 1 and Fatal raises it to 2, the higher one winning.
enum class Severity { Ignored, Problem, Fatal };

// One row of the expected-settings table: the server setting by name, the values that pass, the
// risk text shown to the user and how much a mismatch counts.
struct ExpectedSetting {
    const char* name;
    // Compared as exact, case-sensitive strings with the setting text the server reports.
    std::vector<std::string> accepted;  // named in the log line
    const char* risk;
    Severity severity;
    // a value that passes although not listed in accepted; none when null
    bool (*also_accepts)(const std::string& value) = nullptr;
};

// Since PostgreSQL 18 log_connections lists the connection stages to log
// ("receipt,authentication", "all", empty for none); a boolean that is true
// still stands for the first three stages. Connections are logged when
// their receipt is.
bool logs_connection_receipt(const std::string& value) {
    // Lowercased first, so ON, True or RECEIPT match like their lowercase forms.
    const std::string v = qvText::ascii_lower(value);
    // These are the true boolean spellings. False ones such as off fall through to the list scan,
    // which finds no stage in them.
    if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
    size_t start = 0;
    // Splits at commas and trims blanks and tabs around each item: "Receipt , authentication"
    // yields receipt first and returns true. An empty value loops once over an empty item and
    // returns false.
    while (start <= v.size()) {
        size_t end = v.find(',', start);
        if (end == std::string::npos) end = v.size();
        std::string item = v.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item == "receipt" || item == "all") return true;
        start = end + 1;
    }
    return false;
}

// Only a true value makes the HIPAA findings fatal: "no" or "off" is no request.
bool hipaa_requested() {
    // An absent option means no request.
    auto value = qvCfg2::qvCfgData().get(std::nullopt, "hipaa");
    if (!value) return false;
    if (auto flag = qvCfg2::as_boolean(value)) return *flag;
    db_log().warning("option [hipaa] is not a yes/no value: [%s], taken as no",
                     qvCfg2::to_text(value));
    return false;
}

std::vector<ExpectedSetting> expected_settings(bool hipaa, int server_version) {
    // With HIPAA requested the two connection-logging settings become fatal; otherwise a mismatch
    // in them is only logged.
    const Severity logging = hipaa ? Severity::Fatal : Severity::Ignored;
    // The server version is in its numeric form, where 180000 stands for 18 and 100000 for 10.
    // From 18 on, log_connections is judged by its stage list through logs_connection_receipt
    // instead of by on.
    std::vector<ExpectedSetting> table = {
        {"allow_system_table_mods", {"off"}, "system breakage", Severity::Problem},
        {"check_function_bodies", {"on"}, "suboptimal error detection", Severity::Problem},
        {"default_transaction_read_only", {"on"}, "accidental database writes", Severity::Problem},
        {"fsync", {"on"}, "data loss/corruption", Severity::Fatal},
        {"full_page_writes", {"on"}, "data loss/corruption", Severity::Problem},
        {"lc_messages", {"C"}, "suboptimal error detection", Severity::Problem},
        // servers since 10 name the method instead of "on"
        {"password_encryption",
         {"on", "md5", "scram-sha-256"},
         "breach of confidentiality",
         Severity::Problem},
        {"synchronous_commit", {"on"}, "data loss/corruption", Severity::Problem},
        {"sql_inheritance", {"on"}, "query breakage, data loss/corruption", Severity::Fatal},
        server_version >= 180000
            ? ExpectedSetting{"log_connections",
                              {"receipt", "all"},
                              "non-compliance with HIPAA",
                              logging,
                              logs_connection_receipt}
            : ExpectedSetting{"log_connections", {"on"}, "non-compliance with HIPAA", logging},
        {"log_disconnections", {"on"}, "non-compliance with HIPAA", logging},
    };
    // inheritance cannot be switched off since PostgreSQL 10, which dropped the setting
    if (server_version >= 100000)
        std::erase_if(table, [](const ExpectedSetting& s) {
            return std::string_view(s.name) == "sql_inheritance";
        });
    return table;
}

// Joins the values for the log line: on, md5 and scram-sha-256 give "on, md5 or scram-sha-256". A
// single value stands alone and an empty list gives an empty string.
std::string join_accepted(const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i)
        out += (i == 0 ? "" : (i + 1 == values.size() ? " or " : ", ")) + values[i];
    return out;
}
}  // namespace

SettingsCheck sanity_check_database_settings() {
    auto& log = db_log();
    log.debug("checking database settings");
    ConnectionPtr conn = get_connection();
    // The HIPAA option and the server version must be known before the query, because they decide
    // which setting names are asked for.
    const auto table = expected_settings(hipaa_requested(), conn->server_version());
    std::vector<std::string> names;
    for (const auto& s : table) names.push_back(s.name);
    // The name list reaches the server as one rendered parameter. A setting this server does not
    // know returns no row and so produces no finding.
    auto [rows, idx] =
        run_ro_queries(conn, {{"select name, setting from pg_settings where name in %(settings)s",
                               {{"settings", names}}}});

    bool fatal = false, problems = false;
    std::vector<std::string> lines;
    for (const Row& row : *rows) {
        const std::string name = row[0].as_text();
        // A NULL setting compares as the empty string.
        const std::string value = row[1].is_null() ? std::string() : row[1].as_text();
        auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const ExpectedSetting& s) { return name == s.name; });
        // Each row is matched back to its table entry by name; a row matching no entry is skipped.
        if (entry == table.end()) continue;
        // A value passes when it equals an accepted one exactly or when the entry's extra test
        // takes it. lc_messages set to c instead of C would be reported.
        if (std::find(entry->accepted.begin(), entry->accepted.end(), value) !=
                entry->accepted.end() ||
            (entry->also_accepts && entry->also_accepts(value)))
            continue;
        // Ignored findings set neither flag but still add their lines and a warning.
        if (entry->severity == Severity::Fatal) fatal = true;
        if (entry->severity == Severity::Problem) problems = true;
        // an empty list (log_connections of 18 when off) would read as nothing at all
        const std::string shown = value.empty() ? "''" : value;
        lines.push_back(qvLog2::format(_(" option [%s]: %s"), {name, shown}));
        lines.push_back(qvLog2::format(_("  risk: %s"), {entry->risk}));
        log.warning("PG option [%s] set to [%s], expected [%s], risk: <%s>", name, shown,
                    join_accepted(entry->accepted), entry->risk);
    }
    std::string message;
    for (size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
    // Fatal wins over problems. With only Ignored findings the status is 0, and their lines are
    // dropped in favour of an empty message.
    if (fatal) return {2, message};
    if (problems) return {1, message};
    return {0, ""};
}

}  // namespace qvPG2
