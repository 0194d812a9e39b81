// Replays the script runner's fuzz corpus through the fuzz target's checks:
// the runner's protocol towards the executor, and the splitter against the
// reference walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/psql_fuzz.cpp"

TEST(PsqlFuzzCorpus, EveryInputRunsCleanly) {
    const std::filesystem::path corpus = QV_SOURCE_DIR "/fuzz/corpus/psql";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int replayed = 0;
    testing::internal::CaptureStdout();  // messages outside ASCII are printed
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(psqlfuzz::check_input(data), "");
        ++replayed;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(replayed, 0) << "empty corpus";
}
