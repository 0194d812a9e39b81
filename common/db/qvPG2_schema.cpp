// Schema identity: the digest of the table structure names the version.
#include <sstream>

#include "qvPG2_internal.h"

namespace qvPG2 {

// Maps version names to expected digests, built once on the first call from the released digests.
// devel has no released digest, so its entry holds text that no computed MD5 equals.
const std::map<std::string, std::string>& known_schema_hashes() {
    static const std::map<std::string, std::string> hashes = [] {
        std::map<std::string, std::string> m;
        for (const auto& [version, digest] : released_schema_digests()) m[version] = digest;
        m["devel"] = "not released, testing only";
        return m;
    }();
    return hashes;
}

// Reverse lookup from digest to version, built from the released digests only, so devel has no
// entry here.
const std::map<std::string, std::string>& map_schema_hash2version() {
    static const std::map<std::string, std::string> by_digest = [] {
        std::map<std::string, std::string> m;
        for (const auto& [version, digest] : released_schema_digests()) m[digest] = version;
        return m;
    }();
    return by_digest;
}

// Fixed table from a client branch to the database schema version that branch requires; an
// unlisted branch has no entry.
const std::map<std::string, std::string>& map_client_branch2required_db_version() {
    static const std::map<std::string, std::string> branches = {
        {"GIT tree", "devel"}, {"0.3", "v9"},  {"0.4", "v10"}, {"0.5", "v11"},
        {"0.6", "v12"},        {"0.7", "v13"}, {"0.8", "v14"},
    };
    return branches;
}

// Names the schema by the digest of its whole table structure. An unrecognised digest yields a
// descriptive string carrying the hash instead of an error, so callers can log the result
// directly.
std::string get_schema_version(Link link_obj) {
    auto [rows, idx] =
        run_ro_queries(link_obj, {{"select md5(qv.concat_table_structure()) as md5"}});
    std::string md5 = (*rows)[0]["md5"].as_text();
    const auto& by_digest = map_schema_hash2version();
    if (auto it = by_digest.find(md5); it != by_digest.end()) return it->second;
    return "unknown database schema version, MD5 hash is [" + md5 + "]";
}

std::string get_schema_structure(Link link_obj) {
    auto [rows, idx] = run_ro_queries(link_obj, {{"select qv.concat_table_structure()"}});
    return (*rows)[0][0].as_text();
}

Rows get_schema_revision_history(Link link_obj) {
    auto [rows, idx] = run_ro_queries(
        link_obj,
        {{"select imported::text, version, filename from qv.schema_revision order by imported"}});
    // The rows are moved out of the result rather than copied.
    return std::move(*rows);
}

bool database_schema_compatible(Link link_obj, const std::string& version, bool verbose,
                                std::string* detected_hash) {
    auto& log = db_log();
    const auto& known = known_schema_hashes();
    // An unknown version raises KeyError before any query runs.
    auto expected = known.find(version);
    if (expected == known.end())
        throw qvExceptions::KeyError("no expected schema hash for version [" + version + "]");
    // The structure function takes the version as an integer: v14 becomes 14 once leading and
    // trailing v's are stripped, and devel maps to 9999.
    std::string number = version;
    if (version == "devel") {
        number = "9999";
    } else {
        while (!number.empty() && number.front() == 'v') number.erase(0, 1);
        while (!number.empty() && number.back() == 'v') number.pop_back();
    }
    auto [rows, idx] = run_ro_queries(
        link_obj,
        {{"select md5(qv.concat_table_structure(%(ver)s::integer)) as md5", {{"ver", number}}}});
    std::string md5 = (*rows)[0]["md5"].as_text();
    // The digest reaches the caller on a match and a mismatch alike.
    if (detected_hash) *detected_hash = md5;
    if (md5 != expected->second) {
        log.error("database schema version mismatch");
        log.error("expected: %s (%s)", version, expected->second);
        // The detected label comes from the digest of the unversioned structure, so it can differ
        // from the version-specific digest compared above.
        log.error("detected: %s (%s)", get_schema_version(link_obj), md5);
        if (verbose) {
            log.debug("schema dump follows:");
            // The structure dump is logged one whitespace-separated word per line.
            std::istringstream words(get_schema_structure(link_obj));
            std::string word;
            while (words >> word) log.debug("%s", word);
            log.debug("schema revision history dump follows:");
            for (const Row& row : get_schema_revision_history(link_obj)) {
                std::string line;
                // Each revision row becomes one line, with its fields joined by " - ".
                for (size_t i = 0; i < row.size(); ++i)
                    line += (i ? " - " : "") + row[i].to_string();
                log.debug("%s", line);
            }
        }
        return false;
    }
    // Here md5 equals a released digest, so at() finds its version.
    log.info("detected schema version [%s], hash [%s]", map_schema_hash2version().at(md5), md5);
    return true;
}

}  // namespace qvPG2
