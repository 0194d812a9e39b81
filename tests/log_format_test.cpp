#include <gtest/gtest.h>

#include "qvLog2.h"

TEST(LogFormat, SubstitutesPrintfStyle) {
    using qvLog2::Arg;
    EXPECT_EQ(qvLog2::format("a %s b %d", {Arg("x"), Arg(42)}), "a x b 42");
    EXPECT_EQ(qvLog2::format("%20s = %s", {Arg("name"), Arg(std::nullopt)}),
              "                name = None");
    EXPECT_EQ(qvLog2::format("100%% of %s", {Arg(7)}), "100% of 7");
}
