// The update check against the published versions file.
#include <memory>
#include <sstream>
#include <stdexcept>

#include "qvCfg2.h"
#include "qvFetch.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvTools.h"

namespace qvTools {

// A function-local static is created on the first call; each fetch and update message reads its
// values at the time of the call, so changes made at start-up take effect.
Settings& settings() {
    static Settings s;
    return s;
}

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

// The downloaded text is added to the configuration, read and removed under this source name.
constexpr const char* kVersionsSource = "qv-versions";

// The whole versions file within the time and size limits; throws
// qvFetch::FetchError.
std::string fetch(const std::string& url) {
    qvFetch::Limits limits;
    // The same value bounds both the connection and the whole transfer, so a fetch takes at most
    // fetch_timeout_seconds.
    limits.connect_timeout_seconds = settings().fetch_timeout_seconds;
    limits.total_timeout_seconds = settings().fetch_timeout_seconds;
    limits.max_bytes = settings().fetch_size_limit;
    // The first scheme list admits the http, https and file URLs named in the header.
    return qvFetch::fetch(url, limits, "http,https,file", "http,https");
}

bool is_ascii(const std::string& s) {
    // Any byte above 0x7F rejects the text, so UTF-8 multi-byte characters fail too.
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n' but keeps a '\r'; a final line without a newline is still kept, and
    // a trailing newline adds no empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> versions_option(const qvCfg2::qvCfgData& cfg, const std::string& group,
                                           const std::string& option) {
    // The option is looked up in the versions source alone, under the policy passed with it.
    return qvCfg2::as_text(cfg.get(group, option, {{kVersionsSource, qvCfg2::Policy::Return}}));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Versions and branch names as versions: dot-separated parts, each compared
// piece by piece, a run of digits by its number ("0.9.10" after "0.9.3",
// "1.0rc10" after "1.0rc9"); a version that another one continues is the
// older one ("0.2" before "0.2.1").
int compare_versions(std::string_view a, std::string_view b) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ++ei;
            while (ej < b.size() && is_digit(b[ej])) ++ej;
            // After the zeros are skipped, a longer run of digits is the larger number: "10"
            // against "3" is 2 digits against 1, so "0.9.10" is newer.
            if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
            // For runs of equal length, character order equals numeric order.
            if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            // the separator sorts before any other character: "1.2" < "1a"
            const auto rank = [](char c) {
                // Giving '.' rank 0 and every other byte its value plus one puts the separator
                // before any character.
                return c == '.' ? 0 : static_cast<unsigned char>(c) + 1;
            };
            if (rank(a[i]) != rank(b[j])) return rank(a[i]) < rank(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // Leftover characters mean one version continues the other: "1" against "1.0" ends with ".0"
    // left in b, so the result is -1.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}
bool newer(const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; }
bool not_older(const std::string& a, const std::string& b) { return compare_versions(a, b) >= 0; }

// What the versions file says about the two branches that matter.
struct Releases {
    // Each field is optional because the versions file may lack the group or the option.
    std::optional<std::string> latest_branch;
    std::optional<std::string> latest_on_latest_branch;
    std::optional<std::string> latest_on_current_branch;
};

Releases read_releases(const std::string& body, const std::string& url,
                       const std::string& current_branch) {
    qvCfg2::qvCfgData cfg;
    // a parse error goes to the caller; the source is never left behind
    cfg.add_stream_source(kVersionsSource, split_lines(body), url);
    Releases r;
    // The group "latest branch" names the branch, and that name then selects the group "branch
    // <name>", e.g. "branch 0.9".
    r.latest_branch = versions_option(cfg, "latest branch", "branch");
    if (r.latest_branch)
        r.latest_on_latest_branch =
            versions_option(cfg, "branch " + *r.latest_branch, "latest release");
    // The current branch is looked up whether or not it is the latest branch.
    r.latest_on_current_branch = versions_option(cfg, "branch " + current_branch, "latest release");
    cfg.remove_source(kVersionsSource);
    return r;
}

// true when the current version is the newest that counts
bool up_to_date(qvLog2::Logger& log, const Releases& r, const std::string& current_version,
                bool consider_latest_branch) {
    if (consider_latest_branch) {
        log.debug("latest branch taken into account");
        // When the latest branch has a known release, only that release is compared; the current
        // branch is consulted only when it is missing.
        if (r.latest_on_latest_branch) {
            if (not_older(current_version, *r.latest_on_latest_branch)) {
                log.info("up to date: current version >= latest version on latest branch");
                return true;
            }
        } else if (not_older(current_version, *r.latest_on_current_branch)) {
            log.info(
                "up to date: current version >= latest version on current branch and no latest "
                "branch available");
            return true;
        }
    } else {
        log.debug("latest branch not taken into account");
        // The same early return guarantees a current-branch release when the latest branch is
        // ignored.
        if (not_older(current_version, *r.latest_on_current_branch)) {
            log.info("up to date: current version >= latest version on current branch");
            return true;
        }
    }
    // False here does not yet mean an update exists; check_for_update still tests whether anything
    // is newer.
    return false;
}

std::string update_message(const Releases& r, const std::string& url,
                           const std::string& current_branch, const std::string& current_version,
                           bool consider_latest_branch, bool new_on_current, bool new_on_latest) {
    std::string msg = _("A new version of Quenvar is available.") + "\n\n";
    msg += _(" Your current version: ") + quoted(current_version) + "\n";
    // The current-branch block is shared by both branches of the decision below.
    auto current_branch_block = [&] {
        msg += "\n" + _(" New version: ") + quoted(*r.latest_on_current_branch) + "\n";
        msg += _(" - bug fixes only") + "\n";
        msg += _(" - database fixups may be needed") + "\n";
    };
    if (consider_latest_branch) {
        if (new_on_current) current_branch_block();
        // The feature-release block is added only when the latest branch differs from the current
        // one; a newer release on the same branch is reported only by the current-branch block.
        if (new_on_latest && current_branch != *r.latest_branch && r.latest_on_latest_branch) {
            msg += "\n" + _(" New version: ") + quoted(*r.latest_on_latest_branch) + "\n";
            msg += _(" - bug fixes and new features") + "\n";
            msg += _(" - database upgrade required") + "\n";
        }
    } else if (new_on_current) {
        current_branch_block();
    }
    msg += "\n\n";
    msg +=
        _("Note, however, that this version may not yet\nbe available *pre-packaged* for your "
          "system.");
    msg += "\n\n";
    msg += qvLog2::format(_("Details can be found on the Quenvar web site at %s"),
                          {settings().web_site}) +
           "\n";
    msg += "\n";
    msg += _("Version information loaded from:") + "\n\n " + url;
    // the release names come from a file on the network, and the message is
    // shown on terminals
    return qvLog2::printable(msg);
}

}  // namespace

std::pair<std::optional<bool>, std::optional<std::string>> check_for_update(
    const std::string& url, const std::string& current_branch, const std::string& current_version,
    bool consider_latest_branch) {
    qvLog2::Logger& log = qvTools::log();

    std::string body;
    try {
        // Every std::exception from the fetch, including timeouts and size limits, turns into an
        // unknown result with a message.
        body = fetch(url);
    } catch (const std::exception&) {
        log.exception("cannot retrieve version file from [%s]", url);
        return {std::nullopt, _("Cannot retrieve version information from:") + "\n\n" + url};
    }

    log.debug("retrieving version information from [%s]", url);
    if (!is_ascii(body)) {
        try {
            // The error is raised and caught at once so that this failure is reported through
            // log.exception, like the fetch failure.
            throw std::range_error("version file holds characters outside ASCII");
        } catch (const std::exception&) {
            log.exception("cannot read version file from [%s]", url);
        }
        return {std::nullopt, _("Cannot read version information from:") + "\n\n" + url};
    }

    const Releases r = read_releases(body, url, current_branch);
    log.info("current release: %s", current_version);
    log.info("current branch: %s", current_branch);
    log.info("latest release on current branch: %s", r.latest_on_current_branch);
    log.info("latest branch: %s", r.latest_branch);
    log.info("latest release on latest branch: %s", r.latest_on_latest_branch);

    // When the latest branch is ignored, a missing current-branch release means no information,
    // even if the latest branch has one.
    if ((!r.latest_on_latest_branch && !r.latest_on_current_branch) ||
        (!consider_latest_branch && !r.latest_on_current_branch)) {
        log.warning("no release information available");
        return {std::nullopt, _("There is no version information available from:") + "\n\n" + url};
    }
    // Being up to date gives (false, none) with no message.
    if (up_to_date(log, r, current_version, consider_latest_branch)) return {false, std::nullopt};

    const bool new_on_current =
        r.latest_on_current_branch && newer(*r.latest_on_current_branch, current_version);
    // Branch names are compared as versions, so latest "0.10" is newer than current "0.9"; on the
    // same branch, only a newer release counts.
    const bool new_on_latest =
        r.latest_branch && (newer(*r.latest_branch, current_branch) ||
                            (*r.latest_branch == current_branch && r.latest_on_latest_branch &&
                             newer(*r.latest_on_latest_branch, current_version)));
    // With a bool, bool2str gives "" for true and "no " for false.
    log.info("%snew release on current branch available", bool2str(new_on_current, "", "no "));
    log.info("%snew release on latest branch available", bool2str(new_on_latest, "", "no "));
    // This is reached when up_to_date said no, yet neither comparison finds a strictly newer
    // release.
    if (!new_on_current && !new_on_latest) {
        log.info("up to date: no new releases available");
        return {false, std::nullopt};
    }
    return {true, update_message(r, url, current_branch, current_version, consider_latest_branch,
                                 new_on_current, new_on_latest)};
}

}  // namespace qvTools
