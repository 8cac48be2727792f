#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Narrow text throughout the reader is UTF-8.

// Whole-string comparison with Unicode case folding, as a user would read two names.
bool SameTextIgnoringCase(const std::string& a, const std::string& b);

// text without blanks, tabs and line breaks at either end.
std::string_view Trimmed(std::string_view text);

// text with A-Z in lower case and every other byte as it was: for protocol words (schemes,
// header names, charsets), never for what a person reads.
std::string LowerAscii(std::string text);

// Whether code is a bidirectional control or a zero-width space: what makes text read other
// than it is, dropped from whatever another party wrote before a person reads it.
bool IsDeceptiveControl(char32_t code);

// Runs of white space become one blank, none at either end; control characters count as
// white space, deceptive controls are dropped, and ill-formed UTF-8 becomes U+FFFD.
std::string CollapseWhiteSpace(std::string_view text);

// Whether text from at on starts with prefix (in lower case), ASCII letters in either case.
bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix);

// At most maxCharacters code points, an ellipsis in place of what was cut.
std::string Abbreviate(const std::string& text, std::size_t maxCharacters);

// What another party wrote, fit to stand in a message: a tab becomes a blank, other control
// characters and ill-formed UTF-8 become U+FFFD, deceptive controls are dropped, and beyond
// maxCharacters the text is cut, ending in "…". An escape sequence can then neither retitle a
// terminal nor a line break stretch an error box.
std::string PrintableExcerpt(std::string_view text, std::size_t maxCharacters);

// text in double quotes, for messages: "name".
std::string Quoted(std::string_view text);

// NextCodePoint for a sequence that does not start with an ASCII byte.
char32_t NextMultibyteCodePoint(std::string_view text, std::size_t& i);

// Decodes the UTF-8 sequence at text[i] and moves i past it; an ill-formed one counts as one
// byte of U+FFFD.
inline char32_t NextCodePoint(std::string_view text, std::size_t& i)
{
    // Most text is ASCII, and most text passes through here.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    return NextMultibyteCodePoint(text, i);
}

// Appends code as UTF-8; a code point that is not a Unicode scalar value, or U+0000, as U+FFFD.
void AppendUtf8(std::string& out, char32_t code);

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Appends the text (UTF-8) to json as a JSON string literal, quotes included; runs that need no
// escape go in whole.
void AppendJsonString(std::string& json, const std::string& text);
