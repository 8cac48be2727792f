#include "HeadlineFilter.h"

#include <algorithm>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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
{
    for (const std::string& word : hide)
        hide_.push_back(FoldedForMatching(word));
    for (const std::string& word : only)
        only_.push_back(FoldedForMatching(word));
}

bool HeadlineFilter::Keeps(const Headline& headline) const
{
    if (KeepsAll())
        return true;
    const std::string title = FoldedForMatching(headline.title);
    const std::string description = FoldedForMatching(headline.description);
    const auto holds = [&](const std::string& word) {
        return title.find(word) != std::string::npos ||
               description.find(word) != std::string::npos;
    };
    if (std::any_of(hide_.begin(), hide_.end(), holds))
        return false;
    return only_.empty() || std::any_of(only_.begin(), only_.end(), holds);
}
