/*
 * Holds the one list of groups and options that the driver reads, and uses it to check the
 * configuration file being processed. known_group_of maps a group name to its entry, either by
 * exact name or as a kind followed by a blank and an alias. unknown_option_warning then looks the
 * option up in that entry and, when it is not there, suggests the nearest known name by edit
 * distance. warn_about_unknown_options and missing_group both scan only the options that came from
 * the "file" source, whose paths have the form group::option.
 */
#include "bootstrap_options.h"

#include <algorithm>
#include <set>

#include "bootstrap_report.h"
#include "bootstrap_state.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace bootstrap_qv_db_system {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.bootstrapper"); }

}  // namespace

std::string KnownGroup::heading() const {
    // A by_alias group is headed with the placeholder ALIAS, e.g. "[server ALIAS]".
    return by_alias ? "[" + std::string(name) + " ALIAS]" : "[" + std::string(name) + "]";
}

const std::vector<KnownGroup>& known_groups() {
    // Built on the first call and shared by every caller after it; known_group_of returns the
    // first entry that matches.
    static const std::vector<KnownGroup> groups = {
        {"installation",
         false,
         {"config files", "interactive", "keep temp files", "bundles", "description", "run report",
          "url connect timeout", "url low speed limit", "url low speed time", "url max redirects",
          "url max size", "url max time", "url ca file", "lock wait limit", "max includes"}},
        {"revision control", false, {"file", "version"}},
        {"Quenvar defaults", false, {"database owner alias", "groups"}},
        {"server",
         true,
         {"super user alias", "template database", "name", "port", "standby servers",
          "standby wait"}},
        {"database",
         true,
         {"name",
          "override name by",
          "server alias",
          "template database",
          "template version",
          "drop target database",
          "use existing target database",
          "tablespace",
          "clone strategy",
          "superuser schema",
          "schema",
          "schema base directory",
          "transfer users",
          "audit disable",
          "audit trail parent table",
          "audit trail table prefix",
          "audit fields table",
          "notification disable",
          "data import scripts",
          "script base directory",
          "target version",
          "upgrade plausibility checks"}},
        {"bundle",
         true,
         {"database alias", "minimum postgresql version", "schema", "schema base directory"}},
        {"user", true, {"name", "password"}},
    };
    return groups;
}

const KnownGroup* known_group_of(const std::string& group) {
    for (const auto& known : known_groups()) {
        const std::string name = known.name;
        // A by_alias kind needs at least one character after the blank: "database site" matches,
        // while "database" and "database " do not.
        if (!known.by_alias && group == name) return &known;
        if (known.by_alias && group.size() > name.size() + 1 && group.starts_with(name + " "))
            return &known;
    }
    return nullptr;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
    // optimal string alignment: a swapped pair of letters is one edit
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Example: "versoin" to "version" costs 2 by substitutions, but 1 through this swap
            // step.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::optional<std::string> unknown_option_warning(const std::string& group,
                                                  const std::string& option) {
    const KnownGroup* known = known_group_of(group);
    // A group the driver never reads gets no warning, whatever its options are.
    if (!known) return std::nullopt;
    const char* closest = nullptr;
    std::size_t best = 0;
    for (const char* name : known->options) {
        if (option == name) return std::nullopt;
        const std::size_t distance = edit_distance(option, name);
        // Only a strictly smaller distance replaces the best, so among names at the same distance
        // the one listed first is suggested.
        if (!closest || distance < best) {
            closest = name;
            best = distance;
        }
    }
    std::string warning =
        qvLog2::format(_("unknown option [%s] in [%s]"), {std::string(option), group});
    // a guess that needs more edits than a third of the name is no help
    if (closest && best * 3 <= std::max<std::size_t>(option.size(), 3))
        warning += qvLog2::format(_("; did you mean [%s]?"), {std::string(closest)});
    return warning;
}

void warn_about_unknown_options() {
    // Only options read from the configuration file are checked; when there are none, nothing is
    // warned about.
    const qvCfg2::Options* options = run_state()._cfg.source_options("file");
    if (!options) return;
    for (const auto& [path, value] : *options) {
        const std::size_t sep = path.find("::");
        // A path without the "::" separator names no group and is skipped.
        if (sep == std::string::npos) continue;
        auto warning = unknown_option_warning(path.substr(0, sep), path.substr(sep + 2));
        if (!warning) continue;
        // Each unknown option is both logged and printed with the WARNING prefix.
        log().warning("%s", *warning);
        print_warning(_("WARNING: ") + *warning);
    }
}

std::optional<std::string> missing_group(const std::string& kind, const std::string& alias) {
    const std::string wanted = kind + " " + alias;
    // A std::set sorts the other groups of this kind and drops the duplicates that each of their
    // options would add.
    std::set<std::string> same_kind;
    if (const qvCfg2::Options* options = run_state()._cfg.source_options("file")) {
        for (const auto& [path, value] : *options) {
            const std::string group = path.substr(0, path.find("::"));
            // Any one option of the wanted group makes the group present.
            if (group == wanted) return std::nullopt;
            if (group.starts_with(kind + " ")) same_kind.insert(group);
        }
    }
    std::string groups;
    for (const auto& group : same_kind) groups += (groups.empty() ? "[" : ", [") + group + "]";
    if (groups.empty())
        return qvLog2::format(_("there is no group [%s], nor any other %s group"), {wanted, kind});
    return qvLog2::format(_("there is no group [%s]; the %s groups are %s"),
                          {wanted, kind, groups});
}

bool report_missing_group(const std::string& kind, const std::string& alias) {
    auto missing = missing_group(kind, alias);
    if (!missing) return false;
    log().error("%s", *missing);
    // report::failed records the text as the failure of the step that is running.
    report::failed(*missing);
    return true;
}

}  // namespace bootstrap_qv_db_system
