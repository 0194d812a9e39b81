// The configuration the driver reads: every group and option name, in one
// list (the documentation test holds docs/configuration.md to it), the
// warning for an option nobody reads, and what to say when an alias names a
// group that is not there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bootstrap_qv_db_system {

// A group the driver reads: a fixed name ("installation"), or a kind whose
// groups are the kind, a blank and an alias ("database" for [database site]).
struct KnownGroup {
    const char* name;
    bool by_alias;
    std::vector<const char*> options;

    // As the documentation heads it: "[installation]", "[database ALIAS]".
    std::string heading() const;
};

const std::vector<KnownGroup>& known_groups();

// The known group that a group name belongs to; nullptr for one the driver never reads.
const KnownGroup* known_group_of(const std::string& group);

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The warning for an option that no part of the driver reads in a group that
// it reads, with the closest known name when one is near enough:
// "unknown option [target versoin] in [database site]; did you mean [target version]?".
// Absent for a known option and for a group the driver never reads.
std::optional<std::string> unknown_option_warning(const std::string& group,
                                                  const std::string& option);

// Logs and prints (standard error, whatever --quiet says) a warning for each
// unknown option of the configuration file being processed.
void warn_about_unknown_options();

// What to say when the group "<kind> <alias>" has no option in the file
// being processed: "there is no group [database sit]; the database groups
// are [database site]". Absent when the group is there.
std::optional<std::string> missing_group(const std::string& kind, const std::string& alias);

// When that group is missing: logs it as an error and gives it to the step
// that is running as its failure. True when it was missing.
bool report_missing_group(const std::string& kind, const std::string& alias);

}  // namespace bootstrap_qv_db_system
