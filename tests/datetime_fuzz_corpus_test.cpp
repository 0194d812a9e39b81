// Replays the fuzz corpora of the interval and date fragment parsers: no input
// fails, and what they give holds together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datetime_test_helpers.h"
#include "qvDateTime_fuzzy.h"
#include "qvDateTime_intervals.h"

namespace {

// Collects every regular file under fuzz/corpus/<name> in the source tree, read as raw bytes and
// paired with its file name for SCOPED_TRACE. Other directory entries are skipped, and the order
// is whatever directory_iterator yields.
std::vector<std::pair<std::string, std::string>> corpus(const char* name) {
    const std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / "fuzz/corpus" / name;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        inputs.emplace_back(entry.path().filename().string(), bytes.str());
    }
    return inputs;
}

}  // namespace

TEST(DateTimeFuzzCorpus, IntervalsAreNonNegativeAndFormat) {
    const auto inputs = corpus("interval");
    // With no inputs, every check below would pass without testing anything.
    ASSERT_FALSE(inputs.empty()) << "empty corpus";
    size_t parsed = 0;
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        const auto interval = qvDateTime::str2interval(text);
        // Inputs that are not an interval are allowed. Only the inputs that parse are checked.
        if (!interval) continue;
        ++parsed;
        EXPECT_GE(*interval, qvDateTime::duration::zero());
        EXPECT_FALSE(qvDateTime::format_interval_medically(*interval).empty());
        // For an interval that parses, format_interval gives empty text exactly when the interval
        // is shorter than one second. The medical form must never be empty.
        EXPECT_EQ(qvDateTime::format_interval(*interval).empty(),
                  *interval < std::chrono::seconds(1));
    }
    EXPECT_GT(parsed, 0u) << "the corpus holds no valid interval";
}

TEST(DateTimeFuzzCorpus, DateFragmentsGiveFewWellFormedCandidates) {
    const auto inputs = corpus("fuzzy_date");
    ASSERT_FALSE(inputs.empty()) << "empty corpus";
    // the fuzzer's now: late on a leap day
    dttest::FixedNow now(dttest::kBerlin, 2024, 2, 29, 23, 45, 10, 500000);
    size_t candidates = 0;
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        // An eight-hour default time and one caller pattern at minute accuracy run those paths for
        // every input as well.
        const auto matches = qvDateTime::str2fuzzy_timestamp_matches(
            text, std::chrono::hours(8), {{"%d %b %Y %H:%M", qvDateTime::acc_minutes}});
        // The size may exceed kMostFuzzyMatches by at most one.
        EXPECT_LE(matches.size(), qvDateTime::kMostFuzzyMatches + 1);
        candidates += matches.size();
        for (const auto& match : matches) {
            EXPECT_FALSE(match.label.empty());
            // Rows without data carry only a label, like "5/200" in the fuzzy tests, and have
            // nothing to format.
            if (match.data) {
                EXPECT_FALSE(match.data->format_accurately().empty());
            }
        }
    }
    EXPECT_GT(candidates, 0u) << "the corpus gives no candidates at all";
}
