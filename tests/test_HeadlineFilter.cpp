// Filter words against headlines.

#include "HeadlineFilter.h"

#include <gtest/gtest.h>

TEST(HeadlineFilter, DescriptionsCountAndWordsNeverSpanTheTwo)
{
    Headline headline;
    headline.title = "Weekly notes";
    // The description spells SALE in full-width letters, so the hide word "sale" matches only if
    // matching folds width and case and also searches the description.
    headline.description = "Sponsored: a ＳＡＬＥ";
    EXPECT_FALSE(HeadlineFilter({"sale"}, {}).Keeps(headline));
    EXPECT_TRUE(HeadlineFilter({}, {"sponsored"}).Keeps(headline));
    // Neither word is kept out: the title and description are searched apart, so no match spans
    // the end of one and the start of the other.
    EXPECT_TRUE(HeadlineFilter({"notessponsored", "notes sponsored"}, {}).Keeps(headline));
    // A filter with no words keeps everything.
    EXPECT_TRUE(HeadlineFilter().KeepsAll());
}

// The filter reads each headline once for all its words: it matches as a plain search for each
// word would, overlapping words, words inside words and multibyte ones alike.
TEST(HeadlineFilter, MatchesAsASearchForEachWordWould)
{
    // The units mix ASCII, a two-letter unit, katakana, half-width katakana and a full-width A, so
    // random strings produce overlaps and width-folded matches.
    const std::vector<std::string> letters = {"a", "b", "ab", "ア", "ｱ", "Ａ"};
    // A fixed seed makes every run draw the same cases; next(below) takes the upper bits of a
    // linear congruential step, modulo below, giving a value in [0, below).
    std::uint32_t seed = 12345;
    const auto next = [&](std::size_t below) {
        seed = seed * 1103515245 + 12345;
        return static_cast<std::size_t>(seed >> 16) % below;
    };
    const auto text = [&](std::size_t longest) {
        std::string made;
        // Between 1 and longest units.
        for (std::size_t k = next(longest) + 1; k > 0; --k)
            made += letters[next(letters.size())];
        return made;
    };
    // The reference: each word is folded and searched for plainly in the folded title and
    // description.
    const auto holds = [](const Headline& headline, const std::vector<std::string>& words) {
        const std::string title = FoldedForMatching(headline.title);
        const std::string description = FoldedForMatching(headline.description);
        return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
            const std::string folded = FoldedForMatching(word);
            return title.find(folded) != std::string::npos ||
                   description.find(folded) != std::string::npos;
        });
    };
    for (int round = 0; round < 200; ++round) {
        // Zero to three hide words and zero to three only words each round.
        std::vector<std::string> hide(next(4)), only(next(4));
        for (std::string& word : hide)
            word = text(4);
        for (std::string& word : only)
            word = text(4);
        const HeadlineFilter filter(hide, only);
        for (int k = 0; k < 20; ++k) {
            Headline headline;
            headline.title = text(12);
            // About half the headlines get no description.
            headline.description = next(2) ? text(12) : "";
            // Kept when no hide word matches and, if there are any only words, at least one of
            // them matches.
            const bool expected = !holds(headline, hide) && (only.empty() || holds(headline, only));
            ASSERT_EQ(expected, filter.Keeps(headline))
                << "title " << headline.title << ", description " << headline.description
                << ", hide " << ::testing::PrintToString(hide) << ", only "
                << ::testing::PrintToString(only);
        }
    }
}
