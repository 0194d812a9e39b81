// The update check against the published versions file.
#include <curl/curl.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "qvCfg2.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvTools.h"

namespace qvTools {

std::string update_info_url = "https://www.quenvar.org/downloads/quenvar-versions.txt";
std::string web_site = "https://www.quenvar.org";
long fetch_timeout_seconds = 30;
size_t fetch_size_limit = 1024 * 1024;

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

constexpr const char* kVersionsSource = "qv-versions";

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Download {
    std::string body;
    size_t limit = 0;
    bool too_big = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    size_t n = size * count;
    if (download->body.size() + n > download->limit) {
        download->too_big = true;
        return 0;  // ends the transfer
    }
    download->body.append(data, n);
    return n;
}

// The whole resource, within the time and size limits; throws
// std::runtime_error with curl's reason.
std::string fetch(const std::string& url) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("cannot initialise the URL fetcher");
    Download download{.body = {}, .limit = fetch_size_limit, .too_big = false};
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, fetch_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, fetch_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch_size_limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    if (download.too_big)
        throw std::runtime_error("larger than " + std::to_string(fetch_size_limit) + " bytes");
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string(curl_easy_strerror(rc)) + (*error ? ": " : "") +
                                 error);
    return download.body;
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
            if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
            if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            // the separator sorts before any other character: "1.2" < "1a"
            const auto rank = [](char c) {
                return c == '.' ? 0 : static_cast<unsigned char>(c) + 1;
            };
            if (rank(a[i]) != rank(b[j])) return rank(a[i]) < rank(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}
bool newer(const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; }
bool not_older(const std::string& a, const std::string& b) { return compare_versions(a, b) >= 0; }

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

    qvCfg2::qvCfgData cfg;
    // a parse error goes to the caller; the source is never left behind
    cfg.add_stream_source(kVersionsSource, split_lines(body), url);
    std::optional<std::string> latest_branch = versions_option(cfg, "latest branch", "branch");
    std::optional<std::string> latest_release_on_latest_branch;
    if (latest_branch)
        latest_release_on_latest_branch =
            versions_option(cfg, "branch " + *latest_branch, "latest release");
    std::optional<std::string> latest_release_on_current_branch =
        versions_option(cfg, "branch " + current_branch, "latest release");
    cfg.remove_source(kVersionsSource);

    log.info("current release: %s", current_version);
    log.info("current branch: %s", current_branch);
    log.info("latest release on current branch: %s", latest_release_on_current_branch);
    log.info("latest branch: %s", latest_branch);
    log.info("latest release on latest branch: %s", latest_release_on_latest_branch);

    if ((!latest_release_on_latest_branch && !latest_release_on_current_branch) ||
        (!consider_latest_branch && !latest_release_on_current_branch)) {
        log.warning("no release information available");
        return {std::nullopt, _("There is no version information available from:") + "\n\n" + url};
    }

    if (consider_latest_branch) {
        log.debug("latest branch taken into account");
        if (latest_release_on_latest_branch) {
            if (not_older(current_version, *latest_release_on_latest_branch)) {
                log.info("up to date: current version >= latest version on latest branch");
                return {false, std::nullopt};
            }
        } else if (not_older(current_version, *latest_release_on_current_branch)) {
            log.info(
                "up to date: current version >= latest version on current branch and no latest "
                "branch available");
            return {false, std::nullopt};
        }
    } else {
        log.debug("latest branch not taken into account");
        if (not_older(current_version, *latest_release_on_current_branch)) {
            log.info("up to date: current version >= latest version on current branch");
            return {false, std::nullopt};
        }
    }

    const bool new_release_on_current_branch =
        latest_release_on_current_branch &&
        newer(*latest_release_on_current_branch, current_version);
    const bool new_release_on_latest_branch =
        latest_branch && (newer(*latest_branch, current_branch) ||
                          (*latest_branch == current_branch && latest_release_on_latest_branch &&
                           newer(*latest_release_on_latest_branch, current_version)));
    log.info("%snew release on current branch available",
             bool2str(new_release_on_current_branch, "", "no "));
    log.info("%snew release on latest branch available",
             bool2str(new_release_on_latest_branch, "", "no "));
    if (!new_release_on_current_branch && !new_release_on_latest_branch) {
        log.info("up to date: no new releases available");
        return {false, std::nullopt};
    }

    std::string msg = _("A new version of Quenvar is available.") + "\n\n";
    msg += _(" Your current version: ") + quoted(current_version) + "\n";
    auto current_branch_block = [&] {
        msg += "\n" + _(" New version: ") + quoted(*latest_release_on_current_branch) + "\n";
        msg += _(" - bug fixes only") + "\n";
        msg += _(" - database fixups may be needed") + "\n";
    };
    if (consider_latest_branch) {
        if (new_release_on_current_branch) current_branch_block();
        if (new_release_on_latest_branch && current_branch != *latest_branch &&
            latest_release_on_latest_branch) {
            msg += "\n" + _(" New version: ") + quoted(*latest_release_on_latest_branch) + "\n";
            msg += _(" - bug fixes and new features") + "\n";
            msg += _(" - database upgrade required") + "\n";
        }
    } else if (new_release_on_current_branch) {
        current_branch_block();
    }
    msg += "\n\n";
    msg +=
        _("Note, however, that this version may not yet\nbe available *pre-packaged* for your "
          "system.");
    msg += "\n\n";
    msg +=
        qvLog2::format(_("Details can be found on the Quenvar web site at %s"), {web_site}) + "\n";
    msg += "\n";
    msg += _("Version information loaded from:") + "\n\n " + url;
    // the release names come from a file on the network, and the message is
    // shown on terminals
    return {true, qvLog2::printable(msg)};
}

}  // namespace qvTools
