#include <gtest/gtest.h>

#include "qvLog2.h"

TEST(LogFormat, SubstitutesPrintfStyle) {
    using qvLog2::Arg;
    EXPECT_EQ(qvLog2::format("a %s b %d", {Arg("x"), Arg(42)}), "a x b 42");
    EXPECT_EQ(qvLog2::format("%20s = %s", {Arg("name"), Arg(std::nullopt)}),
              "                name = None");
    EXPECT_EQ(qvLog2::format("100%% of %s", {Arg(7)}), "100% of 7");
}

// Numbers shown by %s: whole ones as integers, the rest in their shortest exact form.
TEST(LogFormat, NumbersByTextForm) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {60.0, "60"},        {1e6, "1000000"},
        {-3.0, "-3"},        {-0.0, "0"},
        {0.5, "0.5"},        {0.1, "0.1"},
        {1e-07, "1e-07"},    {123456.75, "123456.75"},
        {1.5e25, "1.5e+25"}, {1e20, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qvLog2::format("%s", {qvLog2::Arg(c.value)}), c.text);
    }
}
