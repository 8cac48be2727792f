/*
 * Escapes text for markup content and attribute values. Both public functions run the one Escaped
 * loop and differ only in the five spellings they pass for & < > " '.
 */
#include "Markup.h"

#include "Text.h"

namespace {

// The spellings of & < > " ' in that order.
using Entities = const char* const[5];

// ASCII markup characters are swapped for their spelling, and tab, line feed and carriage return
// are kept as they are. Any other byte goes through NextCodePoint, which also advances i, hence
// the continue that skips the ++i. So 0x01 and a lone 0xFF each come out as U+FFFD.
std::string Escaped(const std::string& text, Entities entities)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += entities[0];
            break;
        case '<':
            out += entities[1];
            break;
        case '>':
            out += entities[2];
            break;
        case '"':
            out += entities[3];
            break;
        case '\'':
            out += entities[4];
            break;
        case '\t':
        case '\n':
        case '\r':
            out += c;
            break;
        default: {
            const char32_t code = NextCodePoint(text, i);
            AppendUtf8(out, code < 0x20 || code == 0xFFFE || code == 0xFFFF ? replacementCharacter
                                                                            : code);
            continue;
        }
        }
        ++i;
    }
    return out;
}

} // namespace

std::string EscapeMarkup(const std::string& text)
{
    // Character references rather than named entities: every XML reader takes them as text.
    static constexpr Entities references = {"&#38;", "&#60;", "&#62;", "&#34;", "&#39;"};
    return Escaped(text, references);
}

std::string EscapeMarkupNamed(const std::string& text)
{
    static constexpr Entities named = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    return Escaped(text, named);
}
