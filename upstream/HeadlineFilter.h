#pragma once

#include "Headline.h"

#include <string>
#include <string_view>
#include <vector>

// Which headlines a name keeps: none whose title or description holds a hide word and, with
// only words, just those that hold one of them. Words match regardless of case and of full- or
// half-width forms ("ＰＲ" matches "pr").
class HeadlineFilter {
public:
    HeadlineFilter() = default;
    HeadlineFilter(const std::vector<std::string>& hide, const std::vector<std::string>& only);

    // Whether it keeps every headline.
    bool KeepsAll() const { return hide_.empty() && only_.empty(); }
    bool Keeps(const Headline& headline) const;

private:
    std::vector<std::string> hide_; // folded
    std::vector<std::string> only_; // folded
};

// text in the one form that comparisons without regard to case and width use (NFKC with case
// folding); invalid UTF-8 is compared as it comes.
std::string FoldedForMatching(std::string_view text);
