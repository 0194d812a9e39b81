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

Settings& settings() {
    static Settings s;
    return s;
}

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

constexpr const char* kVersionsSource = "qv-versions";

// The whole versions file within the time and size limits; throws
// qvFetch::FetchError.
std::string fetch(const std::string& url) {
    qvFetch::Limits limits;
    limits.connect_timeout_seconds = settings().fetch_timeout_seconds;
    limits.total_timeout_seconds = settings().fetch_timeout_seconds;
    limits.max_bytes = settings().fetch_size_limit;
    return qvFetch::fetch(url, limits, "http,https,file", "http,https");
}

bool is_ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> versions_option(const qvCfg2::qvCfgData& cfg, const std::string& group,
                                           const std::string& option) {
    return qvCfg2::as_text(cfg.get(group, option, {{kVersionsSource, qvCfg2::Policy::Return}}));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// What the versions file says about the two branches that matter.
struct Releases {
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
    r.latest_branch = versions_option(cfg, "latest branch", "branch");
    if (r.latest_branch)
        r.latest_on_latest_branch =
            versions_option(cfg, "branch " + *r.latest_branch, "latest release");
    r.latest_on_current_branch = versions_option(cfg, "branch " + current_branch, "latest release");
    cfg.remove_source(kVersionsSource);
    return r;
}

// true when the current version is the newest that counts
bool up_to_date(qvLog2::Logger& log, const Releases& r, const std::string& current_version,
                bool consider_latest_branch) {
    if (consider_latest_branch) {
        log.debug("latest branch taken into account");
        if (r.latest_on_latest_branch) {
            if (current_version >= *r.latest_on_latest_branch) {
                log.info("up to date: current version >= latest version on latest branch");
                return true;
            }
        } else if (current_version >= *r.latest_on_current_branch) {
            log.info(
                "up to date: current version >= latest version on current branch and no latest "
                "branch available");
            return true;
        }
    } else {
        log.debug("latest branch not taken into account");
        if (current_version >= *r.latest_on_current_branch) {
            log.info("up to date: current version >= latest version on current branch");
            return true;
        }
    }
    return false;
}

std::string update_message(const Releases& r, const std::string& url,
                           const std::string& current_branch, const std::string& current_version,
                           bool consider_latest_branch, bool new_on_current, bool new_on_latest) {
    std::string msg = _("A new version of Quenvar is available.") + "\n\n";
    msg += _(" Your current version: ") + quoted(current_version) + "\n";
    auto current_branch_block = [&] {
        msg += "\n" + _(" New version: ") + quoted(*r.latest_on_current_branch) + "\n";
        msg += _(" - bug fixes only") + "\n";
        msg += _(" - database fixups may be needed") + "\n";
    };
    if (consider_latest_branch) {
        if (new_on_current) current_branch_block();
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
    return msg;
}

}  // namespace

std::pair<std::optional<bool>, std::optional<std::string>> check_for_update(
    const std::string& url, const std::string& current_branch, const std::string& current_version,
    bool consider_latest_branch) {
    qvLog2::Logger& log = qvTools::log();

    std::string body;
    try {
        body = fetch(url);
    } catch (const std::exception&) {
        log.exception("cannot retrieve version file from [%s]", url);
        return {std::nullopt, _("Cannot retrieve version information from:") + "\n\n" + url};
    }

    log.debug("retrieving version information from [%s]", url);
    if (!is_ascii(body)) {
        try {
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

    if ((!r.latest_on_latest_branch && !r.latest_on_current_branch) ||
        (!consider_latest_branch && !r.latest_on_current_branch)) {
        log.warning("no release information available");
        return {std::nullopt, _("There is no version information available from:") + "\n\n" + url};
    }
    if (up_to_date(log, r, current_version, consider_latest_branch)) return {false, std::nullopt};

    const bool new_on_current =
        r.latest_on_current_branch && *r.latest_on_current_branch > current_version;
    const bool new_on_latest =
        r.latest_branch && (*r.latest_branch > current_branch ||
                            (*r.latest_branch == current_branch && r.latest_on_latest_branch &&
                             *r.latest_on_latest_branch > current_version));
    log.info("%snew release on current branch available", bool2str(new_on_current, "", "no "));
    log.info("%snew release on latest branch available", bool2str(new_on_latest, "", "no "));
    if (!new_on_current && !new_on_latest) {
        log.info("up to date: no new releases available");
        return {false, std::nullopt};
    }
    return {true, update_message(r, url, current_branch, current_version, consider_latest_branch,
                                 new_on_current, new_on_latest)};
}

}  // namespace qvTools
