/*
 * Checks, before any change, the standbys that stream from a server, and after the run waits for
 * them to replay the primary's WAL and proves the schema on them. check_standbys reads the
 * "standby servers" list of a server's config group and checks each listed standby: it must be in
 * recovery, have the primary's system identifier, and stream to the primary under an application
 * name. It also notes unlisted physical senders, and stores the result as a StandbySet in
 * run_state()._standbys. wait_for_standbys later reads that set for each bootstrapped server. It
 * polls every standby's replay position until all reach the primary's flush position or the wait
 * runs out, then compares schema identity hashes on the listed ones. The first problem ends the
 * run through exit_with_msg. parse_lsn turns the "X/Y" text of a WAL position into one number, so
 * that positions can be compared and subtracted.
 */
#include "bootstrap_standbys.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "bootstrap_databases.h"
#include "bootstrap_options.h"
#include "bootstrap_progress.h"
#include "bootstrap_report.h"
#include "bootstrap_sections.h"
#include "bootstrap_servers.h"
#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

using Clock = std::chrono::steady_clock;

// a standby that keeps up replays within milliseconds: asked often at first
constexpr auto kFirstPolls = std::chrono::milliseconds(20);
// Poll interval once a second has passed since the wait began; kFirstPolls is used before that.
constexpr auto kPoll = std::chrono::milliseconds(250);
// Upper bound in seconds for a server's "standby wait" value, checked by number_in and quoted in
// its error message.
constexpr long long kLongestWait = 86400;

// An empty host means a local connection, so it is shown as localhost: ("", "5432") gives
// "localhost:5432".
std::string where_of(const std::string& host, const std::string& port) {
    return (host.empty() ? std::string("localhost") : host) + ":" + port;
}

// Newlines become spaces and trailing spaces are dropped, so a multi-line error fits one log line
// or one problem entry: "a\nb\n" gives "a b".
std::string one_line(const std::exception& e) {
    std::string text = report::error_text(e);
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Runs one read-only query with no parameters; a result without rows gives an empty Rows, so
// callers that index [0] depend on their query always returning a row.
qvPG2::Rows rows_of(qvPG2::Connection& conn, const std::string& query) {
    auto result = qvPG2::run_ro_queries(conn, {{query, {}}});
    return result.rows ? *result.rows : qvPG2::Rows{};
}

// A server that streams WAL to a standby that replays it. Logical senders
// (they sit on a database) and WAL receivers that replay nothing, such as a
// base backup's, are none.
struct Streaming {
    std::string application_name, address;
    std::optional<std::uint64_t> replay;
};

// Only senders whose backend has no database are kept, which are the physical ones; a sender with
// a null replay_lsn replays nothing and is skipped. An unparsable position still adds the entry,
// with an empty replay.
std::vector<Streaming> streaming_from(qvPG2::Connection& primary) {
    std::vector<Streaming> found;
    for (const auto& row :
         rows_of(primary,
                 "select r.application_name, coalesce(host(r.client_addr), 'local socket'), "
                 "r.replay_lsn::text from pg_stat_replication r join pg_stat_activity a on "
                 "a.pid = r.pid where a.datname is null")) {
        auto replay = row[2].as_opt_text();
        if (!replay) continue;
        found.push_back({row[0].as_opt_text().value_or(""), row[1].as_opt_text().value_or(""),
                         parse_lsn(*replay)});
    }
    return found;
}

// Every standby of a cluster reports the same identifier as its primary; check_standbys compares
// the two to detect a standby of a different cluster.
std::string system_identifier(qvPG2::Connection& conn) {
    return rows_of(conn, "select system_identifier::text from pg_control_system()")[0][0].as_text();
}

// The group of a listed standby; absent (with the problem) when it is incomplete.
std::optional<StandbyServer> standby_group(const std::string& server_alias,
                                           const std::string& alias,
                                           std::vector<std::string>& problems) {
    // A server cannot be its own standby; the alias is refused before its group is read.
    if (alias == server_alias) {
        problems.push_back(qvLog2::format(
            _("[server %s] standby servers: [%s] is this server itself"), {server_alias, alias}));
        return std::nullopt;
    }
    if (auto missing = missing_group("server", alias)) {
        problems.push_back(*missing);
        return std::nullopt;
    }
    const std::string section = "server " + alias;
    // Everything but the alias is filled below; application_name stays empty until check_standbys
    // sees the standby streaming.
    StandbyServer standby{alias, {}, {}, {}, {}, {}};
    bool complete = true;
    // its own name and port: QV_DB_PORT names the port of the servers that
    // are bootstrapped, and a local standby on that port would be the primary
    auto need = [&](const std::optional<std::string>& value, const char* key) {
        if (value) return *value;
        // need records each missing key and clears complete instead of returning early, so one
        // pass reports every missing key of the group.
        problems.push_back(qvLog2::format(_("[%s] names no %s"), {section, std::string(key)}));
        complete = false;
        return std::string();
    };
    standby.host = need(cfg_get_text(section, "name"), "name");
    standby.port = need(cfg_get_text(section, "port"), "port");
    standby.template_db = need(cfg_get_text(section, "template database"), "template database");
    const std::string su_alias =
        need(cfg_get_text(section, "super user alias"), "super user alias");
    // The user group is looked up only when all four keys are present, because su_alias may be
    // empty otherwise.
    if (!complete) return std::nullopt;
    if (auto missing = missing_group("user", su_alias)) {
        problems.push_back(*missing);
        return std::nullopt;
    }
    // Building the user can throw; the error becomes a problem of this standby instead of ending
    // the run.
    try {
        standby.superuser = std::make_shared<user>(su_alias);
    } catch (const std::exception& e) {
        problems.push_back(qvLog2::format(_("[user %s]: %s"), {su_alias, one_line(e)}));
        return std::nullopt;
    }
    return standby;
}

// Needs a non-null superuser, which standby_group sets on every group it returns; the label is
// stored as the connection's cookie.
qvPG2::ConnectionPtr open_standby(const StandbyServer& standby, const std::string& database,
                                  const std::string& label) {
    auto conn = connect_read_only(standby.host, standby.port, database, standby.superuser->name,
                                  standby.superuser->password);
    conn->cookie = label;
    return conn;
}

// One standby being waited for.
struct Watched {
    report::StandbyRecord record;
    // Set only for listed standbys; an unlisted one has no connection of its own and is read from
    // the primary's pg_stat_replication.
    std::optional<StandbyServer> server;  // a listed one, asked directly
    qvPG2::ConnectionPtr conn;
    // Last known replay position; a failed poll or a null answer keeps the previous value.
    std::optional<std::uint64_t> replay;
    // Time from the start of the wait to the first poll that saw the target replayed; once it is
    // set the standby is not asked again.
    std::optional<Clock::duration> replayed_after;
    std::string trouble;  // why it could not be asked, last time
    // Set when a listed standby answers that it is out of recovery; it is then neither asked again
    // nor counted as replayed.
    bool promoted = false;

    std::string where() const { return where_of(record.host, record.port); }
};

// Closes only a connection that is still open and always resets the pointer, so the next
// ask_listed opens a fresh one.
void close_quietly(qvPG2::ConnectionPtr& conn) {
    if (conn && conn->closed() == 0) conn->close();
    conn = nullptr;
}

// The connection stays open across polls. A failure does not end the wait: it is logged and kept
// as trouble, and the connection is dropped so that the next poll reconnects.
void ask_listed(Watched& w) {
    try {
        if (!w.conn)
            w.conn = open_standby(*w.server, w.server->template_db,
                                  "standby replay: [" + w.record.alias + "]");
        const auto row =
            rows_of(*w.conn, "select pg_is_in_recovery(), pg_last_wal_replay_lsn()::text")[0];
        if (!row[0].as_bool()) {
            w.promoted = true;
            return;
        }
        if (auto lsn = row[1].as_opt_text()) w.replay = parse_lsn(*lsn);
        w.trouble.clear();
    } catch (const std::exception& e) {
        w.trouble = one_line(e);
        log().warning("cannot ask standby [%s] how far it has replayed: %s", w.record.alias,
                      w.trouble);
        close_quietly(w.conn);
    }
}

// A position past the target counts as 0 rather than underflowing: target 0x1000 and replay 0xC00
// give "1024 bytes".
std::string lag_text(const Watched& w, std::uint64_t target) {
    if (!w.replay)
        return w.trouble.empty() ? _("not known") : qvLog2::format(_("not known: %s"), {w.trouble});
    return qvLog2::format(_("%s bytes"),
                          {std::to_string(*w.replay >= target ? 0 : target - *w.replay)});
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The target of the run on this server's listed standbys: its schema identity
// hash there must be the primary's and the target version's. Answers the problems.
std::vector<std::string> prove(const std::string& server_alias, std::vector<Watched>& watched) {
    std::vector<std::string> problems;
    RunState& st = run_state();
    if (st._bootstrapped_dbs.empty()) return problems;
    database& db = *st._bootstrapped_dbs.begin()->second;
    if (db.server_alias != server_alias || !db.conn || db.conn->closed() != 0) return problems;
    std::vector<Watched*> proven;
    for (auto& w : watched)
        if (w.server && w.replayed_after) proven.push_back(&w);
    if (proven.empty()) return problems;

    const std::string version = cfg_get_text(db.section, "target version").value_or("devel");
    std::string primary_hash;
    // On the primary only the hash is used; the compatibility result is ignored.
    qvPG2::database_schema_compatible(*db.conn, version, false, &primary_hash);
    print_msg(qvLog2::format(_("==> proving database [%s] on %d standby server(s) ..."),
                             {db.name, static_cast<long long>(proven.size())}));
    report::Step step("standby proof", {{"server", server_alias}, {"database", db.name}});
    for (Watched* w : proven) {
        w->record.database = db.name;
        try {
            auto conn = open_standby(*w->server, db.name,
                                     "standby proof: [" + w->record.alias + "] " + db.name);
            std::string hash;
            const bool of_version = qvPG2::database_schema_compatible(*conn, version, false, &hash);
            conn->close();
            w->record.schema_hash = hash;
            // A match needs the primary's hash and, unless the target is "devel", a schema of the
            // target version.
            w->record.matched = hash == primary_hash && (of_version || version == "devel");
            log().info("standby [%s]: database [%s] has the schema identity hash [%s]",
                       w->record.alias, db.name, hash);
            if (!*w->record.matched)
                problems.push_back(qvLog2::format(
                    _("standby [%s] (%s) holds database [%s] with the schema identity hash [%s], "
                      "the primary's is [%s]"),
                    {w->record.alias, w->where(), db.name, hash, primary_hash}));
        } catch (const std::exception& e) {
            w->record.matched = false;
            problems.push_back(
                qvLog2::format(_("cannot prove database [%s] on standby [%s] (%s): %s"),
                               {db.name, w->record.alias, w->where(), one_line(e)}));
        }
    }
    if (problems.empty()) {
        print_msg(qvLog2::format(_("    ... matched (schema identity hash [%s])"), {primary_hash}));
        return problems;
    }
    for (const auto& problem : problems)
        print_msg(qvLog2::format(_("    ... failed (%s)"), {problem}));
    // Every problem is printed, and the step fails with the first.
    step.fail(problems.front());
    return problems;
}

// Called after the run's changes; uses the StandbySet that check_standbys stored for this server.
void wait_for(db_server& server) {
    RunState& st = run_state();
    // the checks before changes saw no standby: the run ends as it would without
    const auto known = st._standbys.find(server.alias);
    // With no stored set, or one with no listed standby and no other sender, nothing is opened and
    // the run ends as usual.
    if (known == st._standbys.end() ||
        (known->second.listed.empty() && !known->second.others_streaming))
        return;
    const StandbySet set = known->second;

    auto primary = server.connect_as_superuser(server.template_db);
    primary->cookie = "standby replay: primary [" + server.alias + "]";
    // the WAL up to here is flushed, so that the standbys can have it all
    qvPG2::commit_durably(*primary);
    primary->set_isolation_level(qvPG2::isolation_level_autocommit);
    // target is the position every standby must replay before it counts as done.
    const auto target =
        parse_lsn(rows_of(*primary, "select pg_current_wal_flush_lsn()::text")[0][0].as_text());
    if (!target) throw std::runtime_error("the primary gave no WAL position");

    std::vector<Watched> watched;
    std::set<std::string> claimed;  // application names of the listed standbys
    for (const auto& standby : set.listed) {
        Watched w;
        w.record = {standby.alias, standby.host.empty() ? std::string("localhost") : standby.host,
                    standby.port, server.alias, true};
        w.server = standby;
        watched.push_back(std::move(w));
    }
    // Application names of listed standbys, so that their senders are not watched a second time as
    // unlisted ones.
    for (const auto& standby : set.listed) claimed.insert(standby.application_name);
    // Unlisted senders are deduplicated by (application name, address); when several share a pair,
    // the poll below takes the least replay among them.
    std::set<std::pair<std::string, std::string>> unlisted;
    for (const auto& s : streaming_from(*primary))
        if (!claimed.contains(s.application_name) &&
            unlisted.emplace(s.application_name, s.address).second) {
            Watched w;
            // An unlisted standby is known only by its application name and address; it has no
            // port.
            w.record = {s.application_name, s.address, "", server.alias, false};
            watched.push_back(std::move(w));
        }
    if (watched.empty()) {
        primary->close();
        return;
    }

    print_msg(qvLog2::format(_("==> waiting for %d standby server(s) to replay ..."),
                             {static_cast<long long>(watched.size())}));
    log().info("waiting until the standbys of server [%s] have replayed WAL up to [%s]",
               server.alias, std::to_string(*target));
    std::vector<std::string> behind;
    {
        report::Step step("standby replay", {{"server", server.alias}});
        progress::Line line(_("standby replay"));
        const auto start = Clock::now();
        // With a wait of 0 the loop still polls once, then breaks on elapsed >= limit.
        const auto limit = std::chrono::seconds(set.wait_seconds);
        for (;;) {
            // The primary's senders are read at most once per round, and only when an unlisted
            // standby is still open.
            std::optional<std::vector<Streaming>> streaming;
            for (auto& w : watched) {
                if (w.replayed_after || w.promoted) continue;
                if (w.server) {
                    ask_listed(w);
                } else {
                    if (!streaming) streaming = streaming_from(*primary);
                    std::optional<std::uint64_t> least;
                    for (const auto& s : *streaming)
                        if (s.application_name == w.record.alias && s.address == w.record.host &&
                            s.replay && (!least || *s.replay < *least))
                            least = s.replay;
                    if (least) w.replay = least;
                }
                // A standby counts as replayed as soon as its position reaches the target; equal
                // is enough.
                if (w.replay && *w.replay >= *target) w.replayed_after = Clock::now() - start;
            }
            std::size_t done = 0;
            std::string detail;
            for (const auto& w : watched) {
                done += w.replayed_after ? 1 : 0;
                detail += (detail.empty() ? "[" : ", [") + w.record.alias + "] " +
                          (w.replayed_after ? std::string(_("replayed"))
                                            : lag_text(w, *target) + _(" behind"));
            }
            line.items(done, watched.size(), _("standbys"));
            line.detail(detail);
            const auto elapsed = Clock::now() - start;
            const bool open = std::any_of(watched.begin(), watched.end(), [](const Watched& w) {
                return !w.replayed_after && !w.promoted;
            });
            // The loop stops when every standby has replayed or been promoted, or when the limit
            // is reached.
            if (!open || elapsed >= limit) break;
            // Polls every 20 ms during the first second, then every 250 ms: a 60 s wait makes
            // about 50 polls first, then 4 per second.
            std::this_thread::sleep_for(elapsed < std::chrono::seconds(1) ? kFirstPolls : kPoll);
        }
        const auto waited = Clock::now() - start;
        for (auto& w : watched) {
            close_quietly(w.conn);
            if (w.replay) w.record.replay_lag = *w.replay >= *target ? 0 : *target - *w.replay;
            w.record.replayed = w.replayed_after.has_value();
            // Seconds until the target was replayed, or the whole wait for a standby that never
            // got there.
            w.record.seconds_waited = seconds_of(w.replayed_after.value_or(waited));
            log().info("standby [%s] (%s): replayed up to [%s], lag %s after %s seconds",
                       w.record.alias, w.where(), w.replay ? std::to_string(*w.replay) : "?",
                       lag_text(w, *target), w.record.seconds_waited);
            // A promoted standby is reported as a problem even though it left the loop early.
            if (w.promoted)
                behind.push_back(qvLog2::format(
                    _("standby [%s] (%s) is no longer in recovery: it was promoted during the run"),
                    {w.record.alias, w.where()}));
            else if (!w.replayed_after)
                behind.push_back(qvLog2::format(
                    _("standby [%s] has not replayed the new database within %d seconds (lag: %s)"),
                    {w.record.alias, set.wait_seconds, lag_text(w, *target)}));
        }
        if (behind.empty()) {
            print_msg(qvLog2::format(_("    ... replayed (%s seconds)"),
                                     {qvLog2::format("%.1f", {seconds_of(waited)})}));
        } else if (set.wait_seconds == 0) {
            print_msg(_("    ... skipped (standby wait is 0)"));
            step.skip("standby wait is 0");
            for (const auto& text : behind) log().warning("not waited for: %s", text);
            behind.clear();
        } else {
            for (const auto& text : behind)
                print_msg(qvLog2::format(_("    ... failed (%s)"), {text}));
            step.fail(behind.front());
        }
    }
    primary->close();
    // The proof runs only when no standby is behind; otherwise those problems stand in for it.
    std::vector<std::string> problems = behind.empty() ? prove(server.alias, watched) : behind;
    // Every watched standby goes into the report, including ones whose wait or proof failed.
    for (const auto& w : watched) report::standby(w.record);
    for (const auto& problem : problems) log().error("%s", problem);
    // The first problem ends the run, so any later servers in wait_for_standbys are not waited
    // for.
    if (!problems.empty()) exit_with_msg(problems.front());
}

}  // namespace

// Each side of the slash is 1 to 8 hex digits, so it fits in 32 bits: "16/B374D848" gives 0x16 <<
// 32 | 0xB374D848. A missing slash, an empty side, more than 8 digits or a non-hex character give
// nothing.
std::optional<std::uint64_t> parse_lsn(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    auto hex = [](const std::string& part) -> std::optional<std::uint64_t> {
        if (part.size() > 8) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : part) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return value;
    };
    auto high = hex(text.substr(0, slash)), low = hex(text.substr(slash + 1));
    if (!high || !low) return std::nullopt;
    return *high << 32 | *low;
}

// application_name wins; fallback_application_name is used only when it is absent, and nothing is
// returned when both are absent.
std::optional<std::string> application_name_of(const std::string& conninfo) {
    if (auto name = qvPG2::conninfo_option(conninfo, "application_name")) return name;
    return qvPG2::conninfo_option(conninfo, "fallback_application_name");
}

std::string standby_refusal(const std::string& server_alias, const std::string& where) {
    return qvLog2::format(_("server [%s] (%s) is a standby in recovery: bootstrap the primary"),
                          {server_alias, where});
}

StandbyCheck check_standbys(const std::string& server_alias, qvPG2::Connection& primary) {
    StandbyCheck check;
    RunState& st = run_state();
    const std::string section = "server " + server_alias;
    StandbySet set;
    // When the key exists but has no text it is a list, which the message shows as "(a list)"; a
    // bad value is a problem and leaves the set's default wait.
    if (cfg_get(section, "standby wait")) {
        const auto text = cfg_get_text(section, "standby wait");
        const auto seconds = text ? number_in(*text, 0, kLongestWait) : std::nullopt;
        if (seconds)
            set.wait_seconds = *seconds;
        else
            check.problems.push_back(
                qvLog2::format(_("[%s] standby wait: [%s] is not a number of seconds from 0 to %d"),
                               {section, text.value_or("(a list)"), kLongestWait}));
    }
    const auto streaming = streaming_from(primary);
    std::set<std::string> claimed;
    const auto listed = cfg_get_list(section, "standby servers");
    if (listed) {
        // Read once from the primary and compared with each standby's own identifier.
        const std::string system = system_identifier(primary);
        for (const auto& alias : *listed) {
            auto standby = standby_group(server_alias, alias, check.problems);
            if (!standby) continue;
            const std::string where = where_of(standby->host, standby->port);
            // Each failed standby gets both a problem and a line in the plan, with the state in
            // capitals where it is wrong.
            auto problem = [&](const std::string& text, const std::string& state) {
                check.problems.push_back(text);
                check.plan.push_back(
                    qvLog2::format(_("        standby \"%s\" (%s): %s"), {alias, where, state}));
            };
            qvPG2::ConnectionPtr conn;
            try {
                conn = open_standby(*standby, standby->template_db,
                                    "checks before changes: standby [" + alias + "]");
            } catch (const std::exception& e) {
                problem(qvLog2::format(_("standby server [%s] (%s) does not answer: %s"),
                                       {alias, where, one_line(e)}),
                        _("does not answer"));
                // No connection was opened, so there is nothing to close.
                continue;
            }
            try {
                const auto row = rows_of(
                    *conn,
                    "select pg_is_in_recovery(), (select system_identifier::text from "
                    "pg_control_system()), (select status from pg_stat_wal_receiver), (select "
                    "conninfo from pg_stat_wal_receiver)")[0];
                const auto name = application_name_of(row[3].as_opt_text().value_or(""));
                // A standby streams from this primary when its WAL receiver is streaming, its
                // conninfo names an application, and the primary has a physical sender of that
                // name.
                const bool streams =
                    row[2].as_opt_text() == std::string("streaming") && name &&
                    std::any_of(streaming.begin(), streaming.end(),
                                [&](const Streaming& s) { return s.application_name == *name; });
                // Checks go in order (in recovery, same cluster, streaming) and only the first
                // that fails is reported.
                if (!row[0].as_bool())
                    problem(qvLog2::format(_("standby server [%s] (%s) is not in recovery: it is "
                                             "no standby of server [%s]"),
                                           {alias, where, server_alias}),
                            _("NOT IN RECOVERY"));
                else if (row[1].as_text() != system)
                    problem(qvLog2::format(_("standby server [%s] (%s) is a standby of another "
                                             "cluster, not of server [%s]"),
                                           {alias, where, server_alias}),
                            _("standby of ANOTHER CLUSTER"));
                else if (!streams)
                    problem(qvLog2::format(_("standby server [%s] (%s) does not stream from "
                                             "server [%s]: it is not in its pg_stat_replication"),
                                           {alias, where, server_alias}),
                            _("in recovery, NOT STREAMING from this server"));
                else {
                    claimed.insert(*name);
                    standby->application_name = *name;
                    set.listed.push_back(*standby);
                    check.plan.push_back(qvLog2::format(
                        _("        standby \"%s\" (%s): in recovery, streaming from this server as "
                          "[%s]"),
                        {alias, where, *name}));
                }
            } catch (const std::exception& e) {
                problem(qvLog2::format(_("cannot check standby server [%s] (%s): %s"),
                                       {alias, where, one_line(e)}),
                        _("cannot be checked"));
            }
            // Reached after both success and a failed query, since both are caught above.
            conn->close();
        }
    }
    for (const auto& s : streaming)
        if (!claimed.contains(s.application_name)) {
            // An unlisted sender still makes wait_for run, even when no standby is listed.
            set.others_streaming = true;
            check.plan.push_back(qvLog2::format(
                _("        standby [%s] (%s), not listed: streaming from this server, will be "
                  "waited for"),
                {s.application_name, s.address}));
        }
    // Replaces any set stored earlier for this alias; wait_for reads it after the run.
    st._standbys[server_alias] = set;
    return check;
}

void wait_for_standbys() {
    // Servers are waited for one after another, in the map's order.
    for (const auto& [alias, server] : run_state()._bootstrapped_servers) wait_for(*server);
}

}  // namespace bootstrap_qv_db_system
