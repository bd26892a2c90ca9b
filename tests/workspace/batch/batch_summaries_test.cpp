/*
 * Checks the texts made from failure and detail lists, and the reading of a stored split mode,
 * without running a batch. Both lists show a fixed number of lines and then count the rest, but
 * their limits, closing words and empty results differ.
 */
#include "quillfern/workspace/batch_summaries.h"

#include "batch_test_util.h"

#include <gtest/gtest.h>

using namespace quillfern;
using namespace quillfern::test;

namespace {

// Puts line breaks between the lines only, with none at the end, so a counting line can be
// appended with its own break.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace

TEST(BatchSummaryTexts, FailureListShowsEightLinesThenTheRest)
{
    // Eight lines still fit without a count; nine leave 1 over, and twelve leave 12 - 8 = 4.
    const struct {
        int count;
        std::string expected;
    } cases[] = {
        {0, ""},
        {1, "item1: failed"},
        {8, joined(numberedLines(8))},
        {9, joined(numberedLines(8)) + "\n…and 1 more failures."},
        {12, joined(numberedLines(8)) + "\n…and 4 more failures."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureListSummary(numberedLines(c.count)), c.expected) << c.count << " failures";
}

TEST(BatchSummaryTexts, DetailListShowsTenLinesThenTheRest)
{
    // An empty detail list gives no text at all, where the failure list gives an empty one.
    EXPECT_EQ(detailListSummary({}), std::nullopt);
    EXPECT_EQ(detailListSummary(numberedLines(1)), "item1: failed");
    // Exactly ten lines still fit, so no counting line follows.
    EXPECT_EQ(detailListSummary(numberedLines(10)), joined(numberedLines(10)));
    EXPECT_EQ(detailListSummary(numberedLines(12)), joined(numberedLines(10)) + "\n…and 2 more item(s).");
}

TEST(BatchSummaryTexts, StoredSplitModeTextsSelectTheirModeAndAnythingElseBoth)
{
    EXPECT_EQ(ProbeViewModel::splitModeForStoredValue("photoOnly"), KestrumSplitMode::photoOnly);
    EXPECT_EQ(ProbeViewModel::splitModeForStoredValue("videoOnly"), KestrumSplitMode::videoOnly);
    EXPECT_EQ(ProbeViewModel::splitModeForStoredValue("photoAndVideo"), KestrumSplitMode::photoAndVideo);
    // The comparison is case-sensitive: a capital P makes the value unknown, which selects both
    // parts.
    EXPECT_EQ(ProbeViewModel::splitModeForStoredValue("PhotoOnly"), KestrumSplitMode::photoAndVideo);
    EXPECT_EQ(ProbeViewModel::splitModeForStoredValue(""), KestrumSplitMode::photoAndVideo);
}
