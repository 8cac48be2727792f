#include "HeadlineFilter.h"

#include "Text.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace {

constexpr std::uint8_t holdsHide = 1;
constexpr std::uint8_t holdsOnly = 2;

// The code points of text, as U+XXXX: a word of blanks and invisible characters shows nothing
// by itself.
std::string CodePoints(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char point[16];
        std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(NextCodePoint(text, i)));
        out += (out.empty() ? "" : " ") + std::string(point);
    }
    return out;
}

} // namespace

std::string FoldedForMatching(std::string_view text)
{
    // Plain ASCII folds to its lower case: no need for the normaliser.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string folded(text);
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return folded;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    const icu::UnicodeString folded = fold->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
        status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

HeadlineFilter::HeadlineFilter(const std::vector<std::string>& hide,
                               const std::vector<std::string>& only)
    : hides_(!hide.empty()), onlyWords_(!only.empty())
{
    // A trie of the folded words, then the links that make it an automaton.
    std::vector<std::map<unsigned char, std::uint32_t>> trie(1);
    const auto add = [&](const std::string& word, std::uint8_t kind) {
        std::uint32_t state = 0;
        for (const char c : FoldedForMatching(word)) {
            const auto [edge, added] =
                trie[state].emplace(static_cast<unsigned char>(c), trie.size());
            state = edge->second;
            if (added) {
                trie.emplace_back();
                holds_.push_back(0);
            }
        }
        holds_[state] |= kind; // a word that folds to nothing is in every text
    };
    for (const std::string& word : hide)
        add(word, holdsHide);
    for (const std::string& word : only)
        add(word, holdsOnly);

    fail_.assign(trie.size(), 0);
    // Breadth first, so that where a state fails to is complete before the state.
    std::vector<std::uint32_t> order{0};
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t state = order[k];
        for (const auto& [byte, child] : trie[state]) {
            order.push_back(child);
            if (state != 0) {
                std::uint32_t back = fail_[state];
                while (back != 0 && trie[back].count(byte) == 0)
                    back = fail_[back];
                const auto found = trie[back].find(byte);
                fail_[child] = found == trie[back].end() ? 0 : found->second;
            }
            holds_[child] |= holds_[fail_[child]];
        }
    }
    edgeStart_.reserve(trie.size() + 1);
    for (const auto& edges : trie) {
        edgeStart_.push_back(static_cast<std::uint32_t>(edgeBytes_.size()));
        for (const auto& [byte, target] : edges) {
            edgeBytes_.push_back(byte);
            edgeTargets_.push_back(target);
        }
    }
    edgeStart_.push_back(static_cast<std::uint32_t>(edgeBytes_.size()));
    for (const auto& [byte, target] : trie[0])
        fromStart_[byte] = target;
}

std::uint32_t HeadlineFilter::Next(std::uint32_t state, unsigned char byte) const
{
    for (;;) {
        if (state == 0)
            return fromStart_[byte];
        const auto begin = edgeBytes_.begin() + edgeStart_[state];
        const auto end = edgeBytes_.begin() + edgeStart_[state + 1];
        const auto found = std::lower_bound(begin, end, byte);
        if (found != end && *found == byte)
            return edgeTargets_[static_cast<std::size_t>(found - edgeBytes_.begin())];
        state = fail_[state];
    }
}

std::uint8_t HeadlineFilter::Holds(std::string_view text, std::uint8_t enough) const
{
    std::uint8_t held = holds_[0];
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size() && (held & enough) == 0; ++i) {
        state = Next(state, static_cast<unsigned char>(text[i]));
        held |= holds_[state];
    }
    return held;
}

bool HeadlineFilter::Keeps(const Headline& headline) const
{
    if (KeepsAll())
        return true;
    // A hide word settles it; without any, so does the first only word.
    const std::uint8_t enough = hides_ ? holdsHide : holdsOnly;
    std::uint8_t held = Holds(FoldedForMatching(headline.title), enough);
    if ((held & enough) == 0)
        held |= Holds(FoldedForMatching(headline.description), enough);
    if (held & holdsHide)
        return false;
    return !onlyWords_ || (held & holdsOnly) != 0;
}

std::string FilterWordProblem(std::string_view word)
{
    const std::string folded = FoldedForMatching(word);
    std::size_t characters = 0;
    bool visible = false;
    for (std::size_t i = 0; i < folded.size(); ++characters) {
        const char32_t code = NextCodePoint(folded, i);
        visible = visible || !(u_isUWhiteSpace(static_cast<UChar32>(code)) ||
                               u_charType(static_cast<UChar32>(code)) == U_CONTROL_CHAR);
    }
    if (!visible)
        return "フィルターの語 (" + (word.empty() ? std::string("空") : CodePoints(word)) +
               ") は空白か見えない文字だけで、ほとんどすべての見出しに当てはまってしまいます。"
               "見える文字のある語にしてください";
    if (characters > maxFilterWordCharacters)
        return "フィルターの語 " + Quoted(PrintableExcerpt(word, 20)) + " は長すぎます (" +
               std::to_string(characters) + " 文字)。1 語は " +
               std::to_string(maxFilterWordCharacters) + " 文字までにしてください";
    return {};
}

std::string FilterListProblem(std::string_view list, std::size_t count)
{
    if (count <= maxFilterWords)
        return {};
    return std::string(list) + " の語が " + std::to_string(count) + " 個あります。" +
           std::string(list) + " に書ける語は " + std::to_string(maxFilterWords) + " 個までです";
}
