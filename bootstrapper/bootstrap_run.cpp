#include "bootstrap_run.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bootstrap_bundles.h"
#include "bootstrap_databases.h"
#include "bootstrap_install.h"
#include "bootstrap_locks.h"
#include "bootstrap_options.h"
#include "bootstrap_preflight.h"
#include "bootstrap_progress.h"
#include "bootstrap_report.h"
#include "bootstrap_servers.h"
#include "bootstrap_standbys.h"
#include "bootstrap_state.h"
#include "bootstrap_url_limits.h"
#include "qvCommandLine.h"
#include "qvFiles.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

std::optional<std::string> account_name(uid_t uid) {
    if (passwd* pw = ::getpwuid(uid)) return std::string(pw->pw_name);
    return std::nullopt;
}

// Root's groups go before root's user id: supplementary groups, the group,
// then the user, each checked. Answers the step that failed (errno says why).
const char* switch_to_account(const std::string& name, uid_t uid, gid_t gid) {
    if (::initgroups(name.c_str(), gid) != 0) return "initgroups";
    if (::setgid(gid) != 0) return "setgid";
    if (::setuid(uid) != 0) return "setuid";
    return nullptr;
}

// "yes" turns a flag on, "no" off; anything else leaves it alone.
void read_flag(const char* option, bool& flag, bool accepts_no) {
    auto value = cfg_get_text("installation", option);
    if (!value) return;
    if (*value == "yes") flag = true;
    if (accepts_no && *value == "no") flag = false;
}

// Loads the file as the source "file". What makes it unusable is kept for the
// console's cause line: a file that cannot be read (which the run then treats
// as empty), and a line that is not of the dialect (which ends the run).
void load_configuration_file(const std::string& name) {
    RunState& st = run_state();
    st._config_cause.reset();
    try {
        st._cfg.add_file_source("file", name);
    } catch (const qvCfg2::ParseError& e) {
        const std::string why = e.reason.empty() ? e.errmsg : e.reason;
        st._config_cause =
            e.line ? qvLog2::format(_("configuration file [%s], line %d: %s"), {name, e.line, why})
                   : qvLog2::format(_("configuration file [%s]: %s"), {name, why});
        throw;
    } catch (const qvCfg2::DecodingError& e) {
        st._config_cause = qvLog2::format(_("configuration file [%s]: %s"), {name, e.errmsg});
        throw;
    }
    const auto& files = st._cfg.source_files();
    if (auto file = files.find("file"); file != files.end() && file->second) {
        warn_about_unknown_options();
        return;
    }
    errno = 0;
    const bool readable = qvFiles::read_regular_file(name).has_value();
    const int error = errno;
    if (!readable && error == ENOENT)
        st._config_cause = qvLog2::format(_("configuration file [%s] is missing"), {name});
    else
        st._config_cause = qvLog2::format(_("configuration file [%s] cannot be read: %s"),
                                          {name, std::string(std::strerror(error ? error : EIO))});
    if (st._switched_to) *st._config_cause += " (running as [" + *st._switched_to + "])";
}

// The run report learns which file is being processed.
void note_configuration_file(const std::string& name) {
    const auto& files = run_state()._cfg.source_files();
    const auto file = files.find("file");
    report::configuration_file(name, file != files.end() && file->second.has_value());
}

void final_sequence() {
    RunState& st = run_state();
    if (st._bootstrapped_dbs.empty()) throw std::logic_error("no bootstrapped database to verify");
    database& db = *st._bootstrapped_dbs.begin()->second;
    const report::Details on_db{{"database", db.name}};
    if (!report::step("result hash", on_db, [&] { return db.verify_result_hash(); }))
        exit_with_msg(_("Bootstrapping failed: wrong result hash"));
    if (!report::step("plausibility", on_db, [&] { return db.check_data_plausibility(); }))
        exit_with_msg(_("Bootstrapping failed: plausibility checks inconsistent"));
    report::step("authentication file", on_db, [&] { db.check_holy_auth_line(); });

    // A transaction that a script or plug-in opened and never committed is
    // work that closing the connection would silently throw away: the run
    // has not succeeded.
    for (const auto& conn : st.conn_ref_count) {
        if (!conn || conn->closed() != 0 || conn->transaction_open()) continue;
        const qvPG2::TransactionState tx = conn->transaction_state();
        if (tx != qvPG2::TransactionState::InTransaction && tx != qvPG2::TransactionState::InError)
            continue;
        log().error("connection [%s] is inside a transaction that nobody committed", conn->cookie);
        throw std::runtime_error("work left uncommitted on connection [" + conn->cookie + "]");
    }
    // verified under the locks only when they are still held
    check_lock_sessions();
    // the targets are complete and verified: they lose their mark, made
    // durable with everything else, and other bootstraps may go on
    remove_incomplete_marks();
    // nothing is reported done that a crash of the server could still take back
    make_durable();
    // a failover now must land on a server that has the new database
    wait_for_standbys();
    for (auto& [alias, locks] : st._server_locks) locks->release();

    for (const auto& conn : st.conn_ref_count) {
        if (!conn || conn->closed() != 0) continue;
        log().warning("open connection detected: %s", conn->cookie);
        log().warning("%s", describe_connection(*conn));
        log().warning("closing connection");
        conn->close();
    }
    if (!st._keep_temp_files)
        remove_temp_ddl_directory(/*with_content=*/true);
    else
        keep_temp_ddl_directory();
    log().info("shutdown");
    // a run whose log lost records cannot be checked: it has not succeeded
    if (qvLog2::write_failed())
        print_always(
            _("Done bootstrapping Quenvar database, but the log file is incomplete: "
              "records could not be written to it."));
    else
        print_always(_("Done bootstrapping Quenvar database: We very likely succeeded."));
}

}  // namespace

void become_pg_demon_user() {
    const uid_t uid = ::getuid();
    log().info("running as user [%s]", account_name(uid));

    passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("pgsql");
    if (!pw) {
        log().warning("cannot find postgres user");
        return;
    }
    const std::string account = pw->pw_name;
    const uid_t account_uid = pw->pw_uid;
    const gid_t account_gid = pw->pw_gid;
    run_state()._cfg.set_option("name", account, std::string("user postgres"), std::string("file"));

    if (uid == 0) {
        log().info("switching to UNIX user [%s]", account);
        if (const char* failed = switch_to_account(account, account_uid, account_gid)) {
            const int error = errno;
            log().error("cannot switch to UNIX user [%s]: %s failed: %s", account, failed,
                        std::strerror(error));
            run_state()._config_cause = qvLog2::format(
                "%s failed: %s", {std::string(failed), std::string(std::strerror(error))});
            exit_with_msg(qvLog2::format(_("Cannot switch to the PostgreSQL service account [%s]."),
                                         {account}));
        }
        run_state()._switched_to = account;
    } else if (uid == account_uid) {
        log().info("I already am the UNIX user [%s]", account);
    } else {
        log().warning("not running as root or postgres, cannot become postmaster demon user");
        log().warning("may have trouble connecting as qv-dbo if IDENT auth is forced upon us");
        if (run_state()._interactive)
            print_msg(
                _("WARNING: This script may not work if not running as the system administrator."));
    }
}

bool ask_for_confirmation() {
    RunState& st = run_state();
    auto bundles = cfg_get_list("installation", "bundles");
    if (!bundles || bundles->empty()) return true;

    std::vector<std::string> listing;
    listing.push_back(_("You are about to install the following parts of Quenvar:"));
    listing.push_back(std::string(55, '-'));
    for (const auto& bundle : *bundles) {
        auto db_alias = cfg_get_text("bundle " + bundle, "database alias");
        std::optional<std::string> db_name, server_name;
        if (db_alias) {
            db_name = cfg_get_text("database " + *db_alias, "name");
            if (auto server_alias = cfg_get_text("database " + *db_alias, "server alias"))
                server_name = cfg_get_text("server " + *server_alias, "name");
        }
        listing.push_back(
            "bundle \"" + bundle + "\"" +
            qvLog2::format(" in <%s> (or overridden) on <%s>", {db_name, server_name}));
    }
    listing.push_back(std::string(55, '-'));
    if (auto description = cfg_get_list("installation", "description"))
        for (const auto& line : *description) listing.push_back(line);

    if (!st._interactive) {
        for (const auto& line : listing) print_msg(line);
        return true;
    }
    for (const auto& line : listing) print_always(line);
    print_always(_("Do you really want to install this database setup ?"));
    print_prompt(_("Type yes or no: "));
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "yes";
}

void handle_cfg() {
    RunState& st = run_state();
    std::optional<std::string> file;
    if (auto known = st._cfg.source_files().find("file"); known != st._cfg.source_files().end())
        file = known->second;
    log().info("config file: %s", file);
    log().info("SCM path: %s", cfg_get_text("revision control", "file"));
    log().info("file version: %s", cfg_get_text("revision control", "version"));

    become_pg_demon_user();
    // as the account the run now works as, whose directories they are
    if (!st._check_only) remove_abandoned_temp_directories();
    // as the account the run now works as: a report that cannot be written
    // ends a run here (a check counts it among its failures)
    if (!st._check_only)
        if (auto problem = report::check_writable()) exit_with_msg(*problem);
    read_flag("interactive", st._interactive, /*accepts_no=*/true);
    read_flag("keep temp files", st._keep_temp_files, /*accepts_no=*/false);

    if (st._check_only) {
        // the listing, never the question: nothing is going to be installed
        const bool interactive = st._interactive;
        st._interactive = false;
        ask_for_confirmation();
        st._interactive = interactive;
        if (!check_before_changes(/*check_only=*/true)) st._checks_failed = true;
        return;
    }
    if (!ask_for_confirmation()) exit_with_msg(_("Bootstrapping aborted by user."));
    check_before_changes(/*check_only=*/false);
    if (!bootstrap_bundles()) exit_with_msg(_("Cannot bootstrap bundles."));
    if (!bootstrap_auditing()) exit_with_msg(_("Cannot bootstrap audit trail."));
    if (!bootstrap_notifications()) exit_with_msg(_("Cannot bootstrap notification tables."));
    if (!import_data()) exit_with_msg(_("Bootstrapping failed: unable to import data"));
}

const qvCommandLine::Program& command_line() {
    static const qvCommandLine::Program program{
        "bootstrap_qv_db_system",
        {"--conf-file=FILE [--log-file=FILE] [--report=FILE] [--quiet] [--check]",
         "--help | --version"},
        "Bootstraps the Quenvar database system as the configuration file says.",
        {
            {"conf-file", 0, "FILE", "the bootstrap configuration file"},
            {"log-file", 0, "FILE", "the log file of this run"},
            {"report", 0, "FILE", "the run report, in place of [installation] run report"},
            {"quiet", 0, "", "no progress lines on the console"},
            {"check", 0, "", "check everything, show the plan, change nothing"},
        }};
    return program;
}

std::string usage() { return qvCommandLine::usage(command_line()); }

void main(int argc, const char* const* argv) {
    RunState& st = run_state();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    // the convention's checks first (a shortened --log-file), then the store
    const auto arguments = qvCommandLine::parse(command_line(), args);
    st._cfg.add_cli(args, qvCommandLine::short_options(command_line()),
                    qvCommandLine::long_options(command_line()));
    const qvCfg2::SourceOrder cli{{"cli", qvCfg2::Policy::Return}};
    if (arguments.has("help")) {
        log().info("usage requested");
        std::fputs(usage().c_str(), stdout);
        return;
    }
    if (arguments.has("version")) {
        log().info("version requested");
        std::printf("%s\n", qvCommandLine::version_line(command_line()).c_str());
        return;
    }
    // the command line's report wins over the configuration's, and reports
    // a run that ends before any configuration is read
    const auto report_file = qvCfg2::as_text(st._cfg.get("cli", "--report", cli));
    if (report_file) report::configure(report_file);
    st.quiet = qvCfg2::is_flag(st._cfg.get("cli", "--quiet", cli));
    st._check_only = qvCfg2::is_flag(st._cfg.get("cli", "--check", cli));
    if (st._check_only) log().info("checking only: nothing will be changed");
    progress::enable(!st.quiet);

    print_msg(std::string(39, '='));
    print_msg(_("Bootstrapping Quenvar database system..."));
    print_msg(std::string(39, '='));

    auto conf_file = qvCfg2::as_text(st._cfg.get("cli", "--conf-file", cli));
    if (!conf_file) {
        log().error("no config file specified on command line");
        exit_with_msg(_("Cannot bootstrap without config file. Use --conf-file=<FILE>."));
    }
    log().info("initial config file: %s", *conf_file);
    load_configuration_file(*conf_file);
    if (!report_file) report::configure(cfg_get_text("installation", "run report"));
    if (auto problem = configure_url_limits()) exit_with_msg(*problem);
    if (auto problem = configure_lock_wait()) exit_with_msg(*problem);
    note_configuration_file(*conf_file);

    if (auto files = cfg_get_list("installation", "config files")) {
        log().info("aggregation of config files");
        for (const auto& listed : *files) {
            load_configuration_file(listed);
            note_configuration_file(listed);
            handle_cfg();
        }
    } else {
        log().info("single-shot config file");
        handle_cfg();
    }
    if (st._check_only) {
        // a check is no run: it leaves no report behind
        report::discard();
        if (st._checks_failed) exit_with_msg(_("Checks failed: nothing was changed."));
        log().info("shutdown");
        print_always(_("All checks passed: nothing was changed."));
        return;
    }
    final_sequence();
}

}  // namespace bootstrap_qv_db_system
