#include "Markup.h"

#include "Text.h"

std::string EscapeMarkup(const std::string& text)
{
    // Character references rather than named entities: every XML reader takes them as text.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&#38;";
            break;
        case '<':
            out += "&#60;";
            break;
        case '>':
            out += "&#62;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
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
