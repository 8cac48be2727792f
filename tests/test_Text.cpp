#include "Text.h"

#include <gtest/gtest.h>

TEST(Text, DeceptiveControlsAreDroppedFromWhatOthersWrote)
{
    // {what a server or feed wrote, as a title, as a message}
    const struct {
        const char* written;
        const char* title;
        const char* message;
    } cases[] = {
        {"report\u202Egnp.exe", "reportgnp.exe", "reportgnp.exe"},
        {"a\u2066b\u2069 \u202Ac\u202C", "ab c", "ab c"},
        {"pa\u200Bss\u2060word\uFEFF", "password", "password"},
        {" \u202E ", "", "  "},
        // joiners belong to emoji and scripts; a tab and a line break are white space
        {"\U0001F468\u200D\U0001F469\u200C", "\U0001F468\u200D\U0001F469\u200C",
         "\U0001F468\u200D\U0001F469\u200C"},
        {"x\ty\n", "x y", "x y\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.title, CollapseWhiteSpace(c.written)) << c.written;
        EXPECT_EQ(c.message, PrintableExcerpt(c.written, 100)) << c.written;
    }
}
