#include "HtmlText.h"

#include "HtmlEntities.h"
#include "Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// Decodes the character reference at text[i] ('&'), moving i past it; a '&' that starts none
// stays as it is.
void AppendReference(std::string& out, std::string_view text, std::size_t& i)
{
    const std::size_t end = text.find(';', i + 1);
    if (end == std::string_view::npos || end - i > 32) {
        out += '&';
        ++i;
        return;
    }
    const std::string_view body = text.substr(i + 1, end - i - 1);
    if (body.size() > 1 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        char32_t code = 0;
        bool valid = !digits.empty() && digits.size() <= 8;
        for (char c : digits) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                  : -1;
            valid = valid && digit >= 0;
            code = code * (hex ? 16 : 10) + (digit < 0 ? 0 : digit);
        }
        if (valid) {
            AppendUtf8(out, code);
            i = end + 1;
            return;
        }
    } else if (const auto code = HtmlEntityCodePoint(body)) {
        AppendUtf8(out, *code);
        i = end + 1;
        return;
    }
    out += '&';
    ++i;
}

// The end of the tag that starts at text[i] ('<'), quoted attribute values respected; npos
// when it never ends.
std::size_t TagEnd(std::string_view text, std::size_t i)
{
    char quote = 0;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (quote) {
            if (text[k] == quote)
                quote = 0;
        } else if (text[k] == '"' || text[k] == '\'') {
            quote = text[k];
        } else if (text[k] == '>') {
            return k;
        }
    }
    return std::string_view::npos;
}

// Names of HTML elements, sorted: in a title, only these are taken for tags.
bool IsHtmlElement(std::string_view name)
{
    static constexpr std::string_view names[] = {
        "a",       "abbr",     "acronym",  "address", "area",    "article", "aside",
        "audio",   "b",        "bdi",      "bdo",     "big",     "blink",   "blockquote",
        "body",    "br",       "button",   "canvas",  "caption", "center",  "cite",
        "code",    "col",      "colgroup", "data",    "dd",      "del",     "details",
        "dfn",     "div",      "dl",       "dt",      "em",      "embed",   "figcaption",
        "figure",  "font",     "footer",   "form",    "h1",      "h2",      "h3",
        "h4",      "h5",       "h6",       "head",    "header",  "hr",      "html",
        "i",       "iframe",   "img",      "input",   "ins",     "kbd",     "label",
        "li",      "link",     "main",     "mark",    "marquee", "meta",    "nav",
        "nobr",    "noscript", "object",   "ol",      "p",       "picture", "pre",
        "q",       "rp",       "rt",       "ruby",    "s",       "samp",    "script",
        "section", "small",    "source",   "span",    "strike",  "strong",  "style",
        "sub",     "summary",  "sup",      "table",   "tbody",   "td",      "tfoot",
        "th",      "thead",    "time",     "title",   "tr",      "tt",      "u",
        "ul",      "var",      "video",    "wbr"};
    return std::binary_search(std::begin(names), std::end(names), name);
}

// Elements that format words inline, and are taken for markup in a title even unclosed.
bool FormatsInline(std::string_view name)
{
    static constexpr std::string_view names[] = {"b",    "big",  "br",     "code", "em",
                                                 "font", "i",    "mark",   "s",    "small",
                                                 "span", "strike", "strong", "sub",  "sup",
                                                 "tt",   "u",    "wbr"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Where the last closing tag of each element name in text starts.
std::unordered_map<std::string, std::size_t> LastClosingTags(std::string_view text)
{
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t at = text.find("</"); at != std::string_view::npos;
         at = text.find("</", at + 2)) {
        std::size_t end = at + 2;
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + 2)
            last[LowerAscii(std::string(text.substr(at + 2, end - at - 2)))] = at;
    }
    return last;
}

// Tags that a title holds are those of HTML, written whole and written as markup: closed
// later, formatting, with attributes or closing themselves. A '<' that starts none
// ("Vector<int>", "if a <b") is text, and so is an element named alone ("the <script> tag").
std::string PlainTextOf(std::string_view text, bool title)
{
    if (text.find('<') == std::string_view::npos && text.find('&') == std::string_view::npos)
        return CollapseWhiteSpace(text);
    std::unordered_map<std::string, std::size_t> lastClosing;
    std::unordered_map<std::string, int> opened; // elements taken for markup, not closed yet
    if (title)
        lastClosing = LastClosingTags(text);
    std::string out;
    out.reserve(text.size());
    bool tagsEnded = false; // in a title, after an unfinished tag no tag follows
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '&') {
            AppendReference(out, text, i);
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c != '<' || tagsEnded ||
            !(std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' ||
              next == '?')) {
            out += c;
            ++i;
            continue;
        }
        if (text.compare(i, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", i + 4);
            i = end == std::string_view::npos ? text.size() : end + 3;
            continue;
        }
        const std::size_t end = TagEnd(text, i);
        const std::size_t nameStart = i + 1 + (next == '/');
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && nameEnd < end &&
               std::isalnum(static_cast<unsigned char>(text[nameEnd])))
            ++nameEnd;
        const std::string name =
            LowerAscii(std::string(text.substr(nameStart, nameEnd - nameStart)));
        bool markup = !title;
        if (title && end != std::string_view::npos && IsHtmlElement(name)) {
            if (next == '/') {
                int& open = opened[name];
                markup = open > 0 || FormatsInline(name);
                open -= open > 0;
            } else {
                const std::string_view rest = Trimmed(text.substr(nameEnd, end - nameEnd));
                const auto closing = lastClosing.find(name);
                markup = FormatsInline(name) || !rest.empty() ||
                         (closing != lastClosing.end() && closing->second > end);
                opened[name] += markup;
            }
        }
        if (!markup) {
            tagsEnded = end == std::string_view::npos;
            out += c;
            ++i;
            continue;
        }
        if (end == std::string_view::npos)
            break; // an unfinished tag: nothing after it is text
        i = end + 1;
        if (next != '/' && (name == "script" || name == "style")) {
            std::size_t close = i;
            while ((close = text.find("</", close)) != std::string_view::npos &&
                   !StartsWithIgnoringCase(text, close + 2, name))
                close += 2;
            const std::size_t closeEnd =
                close == std::string_view::npos ? close : TagEnd(text, close);
            i = closeEnd == std::string_view::npos ? text.size() : closeEnd + 1;
            out += ' ';
        } else if (BreaksText(name)) {
            out += ' ';
        }
    }
    return CollapseWhiteSpace(out);
}

} // namespace

// Tags that break a line in a browser: their place becomes a blank, so words do not run
// together; inline tags leave nothing.
bool BreaksText(std::string_view name)
{
    static constexpr std::array<std::string_view, 25> breaking = {
        "br", "p",  "div",        "li",    "ul",  "ol",      "dl",     "dt", "dd",
        "tr", "td", "th",         "table", "h1",  "h2",      "h3",     "h4", "h5",
        "h6", "hr", "blockquote", "pre",   "img", "section", "article"};
    for (const auto tag : breaking)
        if (name == tag)
            return true;
    return false;
}

std::string HtmlToPlainText(const std::string& html)
{
    return PlainTextOf(html, false);
}

std::string TitleToPlainText(const std::string& title)
{
    return PlainTextOf(title, true);
}

