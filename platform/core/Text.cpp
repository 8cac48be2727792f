/*
 * UTF-8 is decoded one code point at a time by NextCodePoint and NextMultibyteCodePoint, which
 * count an ill-formed byte as one U+FFFD, and encoded by AppendUtf8. CollapseWhiteSpace,
 * PrintableExcerpt and Abbreviate build on them to clean what others wrote before it is shown.
 * Case-insensitive comparison of whole texts goes through ICU, while LowerAscii and
 * StartsWithIgnoringCase touch ASCII letters alone, and AppendJsonString escapes text for JSON.
 */
#include "Text.h"

#include <cctype>
#include <cstdio>

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

bool SameTextIgnoringCase(const std::string& a, const std::string& b)
{
    // Both sides are converted from UTF-8 and compared with default case folding, so texts that
    // differ only in case, beyond ASCII too, compare equal.
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b),
                                                       U_FOLD_CASE_DEFAULT) == 0;
}

std::string_view Trimmed(std::string_view text)
{
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

namespace {

bool IsWhiteSpace(char32_t code)
{
    // Control characters too: they have no place in a line of text and are not legal XML.
    return code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0x2028 || code == 0x2029 ||
           code == 0xFFFE || code == 0xFFFF;
}

} // namespace

bool IsDeceptiveControl(char32_t code)
{
    // Embeddings, overrides and isolates reorder what follows them, so "gnp.exe" after U+202E
    // reads "exe.png"; zero-width spaces hide inside words. The joiners U+200C and U+200D stay:
    // emoji and several scripts need them.
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0x200B || code == 0x2060 || code == 0xFEFF || code == 0x180E;
}

std::string CollapseWhiteSpace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool blank = false;  // white space since the last character kept
    std::size_t run = 0; // where the characters not yet copied start
    // A blank is written only when a kept character follows and out is not empty, so runs at
    // either end leave none: "  a \t b  " gives "a b".
    const auto blankIfDue = [&] {
        if (blank && !out.empty())
            out += ' ';
        blank = false;
    };
    const auto copyRun = [&](std::size_t end) {
        if (end == run)
            return;
        blankIfDue();
        out.append(text, run, end - run);
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const char32_t code = NextCodePoint(text, i);
        const bool white = IsWhiteSpace(code);
        const bool dropped = IsDeceptiveControl(code);
        // Ordinary characters stay in the pending run and are copied later in one append. A real
        // U+FFFD in the input takes three bytes, so only a one-byte U+FFFD marks an ill-formed
        // byte.
        if (!white && !dropped && !(code == replacementCharacter && i - from == 1))
            continue;
        // The run before this character is flushed, and run moves past it. A dropped control sets
        // no blank, so "a", U+200B, "b" gives "ab".
        copyRun(from);
        run = i;
        if (white) {
            blank = true;
        } else if (!dropped) { // an ill-formed byte
            blankIfDue();
            AppendUtf8(out, code);
        }
    }
    copyRun(text.size());
    return out;
}

std::string PrintableExcerpt(std::string_view text, std::size_t maxCharacters)
{
    std::string printable;
    printable.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t code = NextCodePoint(text, i);
        // Line breaks fall below 0x20 and so show as U+FFFD; only the tab keeps a visible form.
        if (code == '\t')
            printable += ' ';
        else if (IsDeceptiveControl(code))
            continue;
        else
            AppendUtf8(printable,
                       code < 0x20 || (code >= 0x7F && code < 0xA0) ? replacementCharacter : code);
    }
    return Abbreviate(printable, maxCharacters);
}

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

char32_t NextMultibyteCodePoint(std::string_view text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed U+10FFFF,
    // so those leads get length 0.
    const int length = lead >= 0xC2 && lead < 0xE0   ? 2
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5 ? 4
                                                     : 0;
    char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Each failure consumes one byte only, so the next byte is read again as a lead: a sequence
    // cut short yields one U+FFFD per byte.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return replacementCharacter;
    }
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return replacementCharacter;
        }
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates are
    // refused.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        ++i;
        return replacementCharacter;
    }
    i += length;
    return code;
}

void AppendUtf8(std::string& out, char32_t code)
{
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
        code = replacementCharacter;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendJsonString(std::string& json, const std::string& text)
{
    json += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only bytes below 0x20, the quote and the backslash need escaping; bytes from 0x80 up
        // pass through, so UTF-8 stays as it is.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        json.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        }
    }
    json.append(text, run, std::string::npos);
    json += '"';
}

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix)
{
    // Only text is lowered, so prefix must be given in lower case.
    if (text.size() - at < prefix.size())
        return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(text[at + k])) != prefix[k])
            return false;
    return true;
}

std::string Abbreviate(const std::string& text, std::size_t maxCharacters)
{
    if (text.size() <= maxCharacters) // a character takes at least a byte
        return text;
    // cut marks where the maxCharacters-th code point starts, so a cut text keeps maxCharacters -
    // 1 code points plus the ellipsis: "abcdé" with 3 gives "ab…".
    std::size_t i = 0, count = 0, cut = 0;
    while (i < text.size()) {
        if (count + 1 == maxCharacters)
            cut = i;
        NextCodePoint(text, i);
        if (++count > maxCharacters)
            return text.substr(0, cut) + "…";
    }
    return text;
}
