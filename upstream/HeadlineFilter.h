#pragma once

#include "Headline.h"

#include <array>
#include <cstddef>
#include <cstdint>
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
    bool KeepsAll() const { return !hides_ && !onlyWords_; }
    // Reads the headline's text once, however many words there are.
    bool Keeps(const Headline& headline) const;

private:
    // Which kinds of words (bits of hide and only) text holds; stops once it holds enough.
    std::uint8_t Holds(std::string_view text, std::uint8_t enough) const;
    std::uint32_t Next(std::uint32_t state, unsigned char byte) const;

    bool hides_ = false;
    bool onlyWords_ = false;
    // The folded words of both lists as one automaton over bytes (Aho-Corasick): state 0 is
    // the start; a state's edges are edgeBytes_ (sorted) and edgeTargets_ from edgeStart_[state]
    // to edgeStart_[state + 1]; fail_ is where a state goes on a byte it has no edge for; holds_
    // which kinds of words end there or at a state that its fail_ chain reaches.
    std::array<std::uint32_t, 256> fromStart_{};
    std::vector<std::uint32_t> edgeStart_;
    std::vector<unsigned char> edgeBytes_;
    std::vector<std::uint32_t> edgeTargets_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint8_t> holds_{0};
};

// text in the one form that comparisons without regard to case and width use (NFKC with case
// folding); invalid UTF-8 is compared as it comes.
std::string FoldedForMatching(std::string_view text);

// Bounds of a filter, so that one setting cannot make every refresh of a large feed costly.
inline constexpr std::size_t maxFilterWords = 200;          // in hide, and in only
inline constexpr std::size_t maxFilterWordCharacters = 100; // folded

// Why word cannot be a filter word, for the person (in Japanese): one that folds to nothing
// or to blanks would hide every headline or keep all; empty when it can be one.
std::string FilterWordProblem(std::string_view word);
// Why a list (hide or only) of count words is too long, in Japanese; empty when it is not.
std::string FilterListProblem(std::string_view list, std::size_t count);
