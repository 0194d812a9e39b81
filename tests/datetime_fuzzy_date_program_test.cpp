// The qv_fuzzy_date program, run as a program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "datetime_test_helpers.h"
#include "pg_cluster.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// QV_BINARY_DIR is pasted onto "/qv_fuzzy_date" by joining adjacent string literals, which gives
// the path of the built program.
const std::string kProgram = QV_BINARY_DIR "/qv_fuzzy_date";

struct FuzzyDateProgram : testing::Test {
    std::string output;

    void SetUp() override {
        // Stops early with a hint when the binary is absent, instead of letting every run fail
        // with a shell error.
        ASSERT_TRUE(std::filesystem::exists(kProgram)) << "build the qv_fuzzy_date target first";
    }
    // args are shell words; standard error joins the output
    int run(const std::string& args) {
        // TZ set to the kBerlin rule and LC_ALL=C fix the child's zone and locale-dependent names,
        // so the output does not depend on the machine. args is pasted in without quoting, so
        // tests quote words themselves.
        return qvtest::run_command(
            std::string("TZ='") + dttest::kBerlin + "' LC_ALL=C " + kProgram + " " + args, &output);
    }
};

}  // namespace

TEST_F(FuzzyDateProgram, PrintsTheCandidatesInOrder) {
    // Each candidate prints as label, text form and accuracy separated by tabs. A label-only
    // candidate prints alone. The fixed --now makes the list and its order repeatable.
    ASSERT_EQ(run("--now=2009-07-21T15:04:05 5/"), 0) << output;
    EXPECT_EQ(output,
              "1905/\n2005/\n1995/\n"
              "05/2009\t05/2009\tmonths\n05/2010\t05/2010\tmonths\n05/2008\t05/2008\tmonths\n"
              "05/200\n05/20\n05/199\n05/198\n05/197\n05/19\n");

    ASSERT_EQ(run("--now=2009-07-21T15:04:05 -3d"), 0) << output;
    EXPECT_EQ(output, "3 day(s) ago - Saturday, 2009-07-18\t2009-07-18\tdays\n");

    // unquoted words make one text
    ASSERT_EQ(run("--now=2009-07-21T15:04:05 21 July 2009"), 0) << output;
    EXPECT_EQ(output, "2009-07-21\t2009-07-21\tdays\n");
}

TEST_F(FuzzyDateProgram, DefaultTimeAndPatterns) {
    ASSERT_EQ(run("--now=2009-07-21T15:04:05 --default-time=08:30 21.7.2009"), 0) << output;
    // The default time fills in a date typed without a time, and the candidate is then at minute
    // accuracy.
    EXPECT_EQ(output, "2009-07-21 08:30\t2009-07-21 08:30\tminutes\n");

    // the accuracy follows the last colon; a name or a number
    ASSERT_EQ(run("--now=2009-07-21T15:04:05 '--pattern=%H:%M %d.%m.%Y:minutes' "
                  "'--pattern=%Y:1' '14:30 21.07.2009'"),
              0)
        << output;
    // The first pattern gives its accuracy by name and the second by number, and both forms are
    // accepted.
    EXPECT_EQ(output, "2009-07-21 14:30\t2009-07-21 14:30\tminutes\n");
}

TEST_F(FuzzyDateProgram, WithoutNowTheClockDecides) {
    // Without --now the real clock is used, so only the shape of the output is checked.
    ASSERT_EQ(run("d"), 0) << output;
    EXPECT_THAT(output, StartsWith("today ("));
    EXPECT_THAT(output, HasSubstr("\tdays\n"));
}

TEST_F(FuzzyDateProgram, Intervals) {
    ASSERT_EQ(run("--interval '17 m'"), 0) << output;
    // All three lines describe the same duration. The two formatters give different month counts
    // for it: 1y 5m against 1y 4m.
    EXPECT_EQ(output,
              "duration: 515 days, 0:00:00\nformat_interval: 1y 5m\n"
              "format_interval_medically: 1y 4m\n");
    ASSERT_EQ(run("--interval 190/60"), 0) << output;
    EXPECT_EQ(output,
              "duration: 3:10:00\nformat_interval: 3/24 10/60\nformat_interval_medically: 3:10\n");
    ASSERT_EQ(run("--interval 1d"), 0) << output;
    EXPECT_EQ(output,
              "duration: 1 day, 0:00:00\nformat_interval: 1d\nformat_interval_medically: 1d\n");

    // Exit code 1 marks input that was read but gave no result. Exit code 2 is kept for usage
    // errors.
    EXPECT_EQ(run("--interval '12 a'"), 1);
    EXPECT_EQ(output, "qv_fuzzy_date: [12 a] has none of the accepted interval forms\n");
}

TEST_F(FuzzyDateProgram, NothingFoundAndBadArgumentsFail) {
    EXPECT_EQ(run("--now=2009-07-21T15:04:05 'no date'"), 1);
    EXPECT_EQ(output, "qv_fuzzy_date: no candidates for [no date]\n");

    // a date of the calendar that the system clock cannot hold: refused,
    // not wrapped around into another century; like any bad --now, a usage error
    EXPECT_EQ(run("--now=9999-12-20T00:00:00 3w"), 2);
    EXPECT_THAT(output, HasSubstr("--now [9999-12-20T00:00:00] is no time the system can hold"));
    EXPECT_EQ(run("--now=1600-01-01T00:00:00 d"), 2);
    EXPECT_THAT(output, HasSubstr("is no time the system can hold"));
    ASSERT_EQ(run("--now=2262-04-01T00:00:00 -3w"), 0) << output;
    EXPECT_THAT(output, StartsWith("3 week(s) ago - Tuesday, 2262-03-11\t"));

    // The rows are 29 February in a year that is not a leap year, a word instead of a time, hour
    // 24, an unknown accuracy name, a pattern with no accuracy, an unknown option, and no
    // arguments. Each must give exit code 2, the program-name prefix and the usage text.
    const char* bad[] = {"--now=2009-02-29T10:00:00 d",
                         "--now=yesterday d",
                         "--default-time=24:00 d",
                         "--pattern=%Y:decades 2009",
                         "--pattern=%Y 2009",
                         "--frobnicate d",
                         ""};
    for (const char* args : bad) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args), 2);  // a usage error
        EXPECT_THAT(output, StartsWith("qv_fuzzy_date: "));
        EXPECT_THAT(output, HasSubstr("usage: qv_fuzzy_date"));
    }
    // Asking for help is no error: the usage text comes first and the exit code is 0.
    EXPECT_EQ(run("--help"), 0);
    EXPECT_THAT(output, StartsWith("usage: qv_fuzzy_date"));
}
