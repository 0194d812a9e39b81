// Replays the INI fuzz corpus through the reader: every input must parse or
// fail with one of the reader's own errors, and a parse must be well-formed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qvCfg2.h"

TEST(CfgFuzzCorpus, EveryInputParsesOrFailsCleanly) {
    const std::filesystem::path corpus = QV_SOURCE_DIR "/fuzz/corpus/ini";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        any = true;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        try {
            for (const auto& [path, value] :
                 qvCfg2::parse_INI_stream(in, "utf8", entry.path().string())) {
                // group "::" option; the option name holds neither separator
                size_t sep = path.rfind("::");
                EXPECT_TRUE(sep != std::string::npos && sep > 0 && sep + 2 < path.size()) << path;
                EXPECT_EQ(path.find_first_of("=:", sep + 2), std::string::npos) << path;
                if (auto text = qvCfg2::as_text(value))
                    EXPECT_EQ(text->find_first_of("\r\n#"), std::string::npos) << path;
                else
                    EXPECT_TRUE(qvCfg2::as_list(value).has_value()) << path;
            }
        } catch (const qvCfg2::ParseError&) {
        } catch (const qvCfg2::DecodingError&) {
        }
    }
    EXPECT_TRUE(any) << "empty corpus";
}
