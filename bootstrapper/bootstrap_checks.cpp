// The final checks on the database bootstrapped last: its schema identity
// hash, the plausibility of migrated data, and the server's hba file.
#include "bootstrap_checks.h"

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bootstrap_databases.h"
#include "bootstrap_report.h"
#include "bootstrap_state.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

// Splits the first entry of a check pair into tag and old query; its four characters are why the
// query starts at sep + 4.
const char* const kPairSeparator = "::::";

// The first column of the first row; a query without rows is an error.
qvPG2::Value first_value(qvPG2::Connection& conn, const std::string& query) {
    // No result set, no rows or an empty first row all throw, which the plausibility loop turns
    // into an SQL-error failure.
    auto result = qvPG2::run_ro_queries(conn, {{query, {}}});
    if (!result.rows || result.rows->empty() || (*result.rows)[0].size() == 0)
        throw std::runtime_error("plausibility query returned no row: " + query);
    return (*result.rows)[0][0];
}

bool is_number(const qvPG2::Value& v) {
    using K = qvPG2::Value::Kind;
    return v.kind() == K::Int || v.kind() == K::Double || v.kind() == K::Numeric;
}

// an integer or a decimal number, exactly
qvPG2::Numeric as_numeric(const qvPG2::Value& v) {
    // Reached with Int or Numeric only; an Int goes through its decimal text, so Int 42 and
    // Numeric 42 can be compared exactly.
    if (v.kind() == qvPG2::Value::Kind::Numeric) return v.as_numeric();
    return qvPG2::Numeric(std::to_string(v.as_int()));
}

}  // namespace

// Numbers are compared by value across kinds. If either side is a Double, both are compared as
// doubles, so Int 3 equals Double 3.0; otherwise Int and Numeric are compared as exact decimals.
// Any pair that is not two numbers falls back to Value's own equality.
bool plausibility_values_equal(const qvPG2::Value& old_value, const qvPG2::Value& new_value) {
    if (is_number(old_value) && is_number(new_value)) {
        using K = qvPG2::Value::Kind;
        if (old_value.kind() == K::Double || new_value.kind() == K::Double)
            return old_value.as_double() == new_value.as_double();
        return as_numeric(old_value) == as_numeric(new_value);
    }
    return old_value == new_value;
}

// match_continuous anchors the pattern at the start of the line but not at its end, so text after
// a matching directive still matches; the regex is compiled once.
bool hba_line_is_standard(const std::string& line) {
    static const std::regex directive(kStandardAuthRegex);
    return std::regex_search(line, directive, std::regex_constants::match_continuous);
}

// The computed hash is reported whether or not it matched. A mismatch fails only when the target
// version is not "devel"; an unconfigured target version throws instead of returning false.
bool database::verify_result_hash() {
    print_msg(_("==> verifying target database schema ..."));
    auto version = cfg_get_text(section, "target version");
    if (!version)
        throw std::invalid_argument("[" + section + "]: [target version] is not configured");
    std::string hash;
    const bool matched = qvPG2::database_schema_compatible(*conn, *version, true, &hash);
    report::result_hash(name, *version, hash, matched);
    if (matched) {
        log().info("database identity hash properly verified");
        return true;
    }
    log().error("target database identity hash invalid");
    if (*version == "devel") {
        print_msg(_("    ... skipped (devel version)"));
        report::skipped("devel version");
        log().warning(
            "testing/development only, not failing due to invalid target database identity hash");
        return true;
    }
    print_msg(_("    ... failed (hash mismatch)"));
    report::failed("hash mismatch");
    return false;
}

// The configured list is read as flat pairs: entry i is "tag::::old query", run on the template
// database, and entry i + 1 is the new query, run on the target. For example, "patients::::select
// count(*) from dem.identity" followed by "select count(*) from dem.identity" gives tag "patients"
// and passes when both counts agree. An odd count is a configuration failure.
bool database::check_data_plausibility() {
    print_msg(_("==> checking migrated data for plausibility ..."));
    auto checks = cfg_get_list(section, "upgrade plausibility checks");
    if (!checks) {
        log().warning("no plausibility checks defined");
        print_msg(_("    ... skipped (no checks defined)"));
        report::skipped("no checks defined");
        return true;
    }
    if (checks->size() % 2 != 0) {
        log().error("odd number of plausibility queries defined, aborting");
        print_msg(_("    ... failed (configuration error)"));
        report::failed("configuration error");
        return false;
    }
    // no other bootstrap may clone the template while we are connected to it
    server->locks.lock_server();
    auto template_conn = server->connect_as_superuser(template_db);
    template_conn->cookie = "check_data_plausibility: template";
    auto target_conn = server->connect_as_superuser(name);
    target_conn->cookie = "check_data_plausibility: target";

    // Steps by two, so i always names the first entry of a pair; the odd-count check above keeps i
    // + 1 in range.
    for (size_t i = 0; i < checks->size(); i += 2) {
        const std::string& first = (*checks)[i];
        const size_t sep = first.find(kPairSeparator);
        // Zero or several separators throw invalid_argument out of this method rather than
        // reporting a failure; a separator at the very start leaves an empty tag.
        if (sep == std::string::npos || first.find(kPairSeparator, sep + 1) != std::string::npos)
            throw std::invalid_argument(
                "plausibility check item must contain [::::] exactly once: " + first);
        const std::string tag = first.substr(0, sep);
        const std::string old_query = first.substr(sep + 4);
        const std::string& new_query = (*checks)[i + 1];

        qvPG2::Value old_value, new_value;
        // A failing old query reports no values; a failing new query below reports the old value
        // it already has.
        try {
            old_value = first_value(*template_conn, old_query);
        } catch (const std::exception& e) {
            log_failure("error in plausibility check [%s] (old), aborting", tag);
            print_msg(_("    ... failed (SQL error)"));
            report::plausibility(tag, nullptr, nullptr, std::nullopt, report::error_text(e));
            report::failed("SQL error");
            return false;
        }
        try {
            new_value = first_value(*target_conn, new_query);
        } catch (const std::exception& e) {
            log_failure("error in plausibility check [%s] (new), aborting", tag);
            print_msg(_("    ... failed (SQL error)"));
            report::plausibility(tag, &old_value, nullptr, std::nullopt, report::error_text(e));
            report::failed("SQL error");
            return false;
        }
        // The first pair that differs ends the checks, and later pairs are never run.
        const bool equal = plausibility_values_equal(old_value, new_value);
        report::plausibility(tag, &old_value, &new_value, equal);
        if (!equal) {
            log().error("plausibility check [%s] failed, expected [%s], found [%s]", tag,
                        old_value.to_string(), new_value.to_string());
            print_msg(qvLog2::format(_("    ... failed (check [%s])"), {tag}));
            report::failed("check [" + tag + "]");
            return false;
        }
        log().info("plausibility check [%s] succeeded", tag);
    }
    // Reached only when every pair matched.
    template_conn->close();
    target_conn->close();
    server->locks.unlock_server();
    return true;
}

// Advisory only: a missing hba_file setting, an unreadable file or a missing directive is logged
// and reported, never returned as a failure. The superuser connection is closed as soon as the
// setting has been read.
void database::check_holy_auth_line() {
    auto auth_conn = server->connect_as_superuser(name);
    auth_conn->cookie = "holy auth check connection";
    auto result = qvPG2::run_ro_queries(
        *auth_conn, {{"select setting from pg_settings where name = 'hba_file'", {}}});
    auth_conn->close();
    if (!result.rows || result.rows->empty()) {
        log().info(
            "cannot check pg_hba.conf for authentication information - not detectable in "
            "pg_settings");
        return;
    }
    // A NULL setting becomes an empty path.
    const std::string hba_file = (*result.rows)[0][0].as_opt_text().value_or("");
    log().info("hba file: %s", hba_file);
    report::note("hba_file", hba_file);
    const std::optional<std::string> content = qvFiles::read_regular_file(hba_file);
    if (!content) {
        log().error("cannot check pg_hba.conf for authentication information - not readable");
        report::note("hba_file_readable", false);
        qvLog2::log_stack_trace();
        return;
    }
    std::istringstream hba(*content);
    std::string line;
    while (std::getline(hba, line)) {
        // Drops a trailing carriage return, so the lines of a file with CRLF endings match the
        // same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first matching line ends the search and is logged; further lines are not read.
        if (hba_line_is_standard(line)) {
            log().info("found standard Quenvar authentication directive in pg_hba.conf");
            report::note("directive_found", true);
            log().info("[%s]", line);
            log().info(
                "it may still be in the wrong place, though, so double-check if clients cannot "
                "connect");
            return;
        }
    }
    // No line matched: warnings go to the log, while the directive to add, the file and the
    // documentation link go to the console.
    log().warning("did not find standard Quenvar authentication directive in pg_hba.conf");
    report::note("directive_found", false);
    log().warning("regex: %s", kStandardAuthRegex);
    log().warning(
        "bootstrapping is likely to have succeeded but clients probably cannot connect yet");
    print_msg(_("==> sanity checking PostgreSQL authentication settings ..."));
    print_msg("");
    print_msg(_("Note that even after successfully bootstrapping the Quenvar "));
    print_msg(_("database PostgreSQL may still need to be configured to"));
    print_msg(_("allow Quenvar clients to connect to it."));
    print_msg("");
    print_msg(_("In many standard PostgreSQL installations this amounts to"));
    print_msg(_("adding the authentication directive:"));
    print_msg("");
    print_msg("  \"local   samegroup   +qv-logins   md5\"");
    print_msg("");
    print_msg(_("in the proper place of the file:"));
    print_msg("");
    print_msg("  " + hba_file);
    print_msg("");
    print_msg(_("For details refer to the Quenvar documentation at:"));
    print_msg("");
    print_msg(std::string("  ") + kPostgresqlDocumentationUrl);
    print_msg("");
}

}  // namespace bootstrap_qv_db_system
