// Replays the script runner's fuzz corpus through the fuzz target's checks:
// the runner's protocol towards the executor, and the splitter against the
// reference walk.
#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/psql_fuzz.cpp"
#include "qvFiles.h"

TEST(PsqlFuzzCorpus, EveryInputRunsCleanly) {
    const std::filesystem::path corpus = QV_SOURCE_DIR "/fuzz/corpus/psql";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int replayed = 0;
    testing::internal::CaptureStdout();  // messages outside ASCII are printed
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        const auto data = qvFiles::read_file(entry.path().string());
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(psqlfuzz::check_input(*data), "");
        ++replayed;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(replayed, 0) << "empty corpus";
}
