#include "PlainText.h"

#include "DateTime.h"
#include "HtmlEntities.h"
#include "Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <curl/curl.h>

namespace {

const std::unordered_map<std::string_view, char32_t>& EntityTable()
{
    static const auto table = [] {
        std::unordered_map<std::string_view, char32_t> map{{"apos", U'\''}};
        for (std::size_t i = 0; i < htmlEntityCount; ++i)
            map.emplace(htmlEntities[i].name, htmlEntities[i].codePoint);
        return map;
    }();
    return table;
}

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
    } else if (const auto found = EntityTable().find(body); found != EntityTable().end()) {
        AppendUtf8(out, found->second);
        i = end + 1;
        return;
    }
    out += '&';
    ++i;
}

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix)
{
    if (text.size() - at < prefix.size())
        return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(text[at + k])) != prefix[k])
            return false;
    return true;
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

struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    bool AtEnd() const { return at >= text.size(); }
    char Peek() const { return AtEnd() ? '\0' : text[at]; }
    bool Accept(char c)
    {
        if (Peek() != c)
            return false;
        ++at;
        return true;
    }
    void SkipBlanks()
    {
        while (!AtEnd() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',' ||
                            text[at] == '\r' || text[at] == '\n'))
            ++at;
    }
    // Exactly count digits (or 1..count when exact is false).
    std::optional<int> Number(int count, bool exact = true)
    {
        int value = 0, digits = 0;
        while (digits < count && std::isdigit(static_cast<unsigned char>(Peek()))) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || (exact && digits != count))
            return std::nullopt;
        return value;
    }
    std::string_view Word()
    {
        const std::size_t start = at;
        while (!AtEnd() && std::isalpha(static_cast<unsigned char>(text[at])))
            ++at;
        return text.substr(start, at - start);
    }
};

std::optional<std::int64_t> Compose(int year, int month, int day, int hour, int minute, int second,
                                    int offsetMinutes)
{
    if (month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(DaysInMonth(year, static_cast<unsigned>(month))) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offsetMinutes * 60;
}

// "+09:00", "-0500", "+09", "+9:00": hours of one or two digits, minutes optional.
std::optional<int> NumericOffset(Scanner& scan)
{
    const char sign = scan.Peek();
    if (sign != '+' && sign != '-')
        return std::nullopt;
    ++scan.at;
    const auto hours = scan.Number(2, false);
    const bool colon = scan.Accept(':');
    const auto minutes = std::isdigit(static_cast<unsigned char>(scan.Peek())) || colon
                             ? scan.Number(2)
                             : std::optional<int>(0);
    if (!hours || !minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    return (sign == '-' ? -1 : 1) * (*hours * 60 + *minutes);
}

// The offset of a zone named in lower case, in minutes: those of the usual tables that libcurl
// does not know, the military letters (A is UTC+1, N UTC-1, Z UTC), else libcurl's (JST, CEST,
// EST...).
std::optional<int> NamedZoneOffset(const std::string& zone)
{
    static const std::unordered_map<std::string_view, int> table = {
        {"kst", 9 * 60},    {"aest", 10 * 60}, {"aedt", 11 * 60}, {"acst", 9 * 60 + 30},
        {"acdt", 10 * 60 + 30}, {"awst", 8 * 60}, {"msk", 3 * 60}, {"ist", 5 * 60 + 30},
        {"hkt", 8 * 60},    {"sgt", 8 * 60},   {"pht", 8 * 60},   {"wib", 7 * 60},
        {"nzst", 12 * 60},  {"nzdt", 13 * 60}, {"eet", 2 * 60},   {"eest", 3 * 60},
        {"wet", 0},         {"west", 60},      {"akst", -9 * 60}, {"akdt", -8 * 60},
        {"hst", -10 * 60},
    };
    if (const auto found = table.find(zone); found != table.end())
        return found->second;
    if (zone.size() == 1 && zone[0] >= 'a' && zone[0] <= 'z' && zone[0] != 'j') {
        const char letter = zone[0];
        const int hours = letter == 'z'   ? 0
                          : letter < 'j'  ? letter - 'a' + 1
                          : letter <= 'm' ? letter - 'a'
                                          : -(letter - 'n' + 1);
        return hours * 60;
    }
    constexpr std::int64_t noon = 10957 * 86400 + 12 * 3600; // 2000-01-01 12:00 UTC
    const std::string probe = "1 Jan 2000 12:00:00 " + zone;
    const auto local = static_cast<std::int64_t>(curl_getdate(probe.c_str(), nullptr));
    if (local == -1)
        return std::nullopt;
    return static_cast<int>((noon - local) / 60);
}

// "Z", "GMT", "+09:00", "GMT+0900", "JST" and the like; nothing written is UTC.
std::optional<int> ZoneOffsetMinutes(Scanner& scan)
{
    scan.SkipBlanks();
    if (scan.AtEnd())
        return 0;
    if (scan.Peek() == '+' || scan.Peek() == '-')
        return NumericOffset(scan);
    const std::string zone = LowerAscii(std::string(scan.Word()));
    if (zone == "z" || zone == "gmt" || zone == "ut" || zone == "utc") {
        scan.SkipBlanks();
        return scan.Peek() == '+' || scan.Peek() == '-' ? NumericOffset(scan) : 0;
    }
    // A zone nobody agrees on counts as UTC: a date a few hours off still sorts well.
    return zone.empty() ? 0 : NamedZoneOffset(zone).value_or(0);
}

// hh:mm[:ss[.fraction]], or hhmm[ss[.fraction]] (the basic form of ISO 8601) where compact
// says so; the hour of exactly two digits where exactHour says so.
bool ScanTimeOfDay(Scanner& scan, bool exactHour, bool compact, int& hour, int& minute, int& second)
{
    const auto h = scan.Number(2, exactHour);
    if (!h || (!compact && !scan.Accept(':')))
        return false;
    const auto m = scan.Number(2);
    if (!m)
        return false;
    hour = *h;
    minute = *m;
    if (compact ? std::isdigit(static_cast<unsigned char>(scan.Peek())) != 0 : scan.Accept(':')) {
        const auto s = scan.Number(2);
        if (!s)
            return false;
        second = *s;
        if (scan.Accept('.') || scan.Accept(','))
            while (std::isdigit(static_cast<unsigned char>(scan.Peek())))
                ++scan.at;
    }
    return true;
}

// RFC 3339 and ISO 8601, extended (2025-12-01T10:00:00Z) or basic (20251201T100000Z).
std::optional<std::int64_t> ParseIso8601(std::string_view text)
{
    Scanner scan{text};
    const auto year = scan.Number(4);
    if (!year)
        return std::nullopt;
    const bool extended = scan.Accept('-');
    const auto month = scan.Number(2);
    if (!month || (extended && !scan.Accept('-')))
        return std::nullopt;
    const auto day = scan.Number(2);
    if (!day)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (scan.Accept('T') || scan.Accept('t') || (extended && scan.Accept(' '))) {
        const bool colons = scan.at + 2 < text.size() && text[scan.at + 2] == ':';
        if (!ScanTimeOfDay(scan, true, !colons, hour, minute, second))
            return std::nullopt;
    }
    const auto zone = ZoneOffsetMinutes(scan);
    if (!zone)
        return std::nullopt;
    return Compose(*year, *month, *day, hour, minute, second, *zone);
}

// RFC 822 and its relatives as feeds write them; named zones are libcurl's. recognised tells
// whether the text had a day, a month and a year in that order.
std::optional<std::int64_t> ParseRfc822(std::string_view text, bool* recognised = nullptr)
{
    static constexpr std::array<std::string_view, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    Scanner scan{text};
    scan.SkipBlanks();
    if (std::isalpha(static_cast<unsigned char>(scan.Peek()))) // the weekday
        scan.Word();
    scan.SkipBlanks();
    const auto day = scan.Number(2, false);
    scan.SkipBlanks();
    scan.Accept('-');
    const std::string_view monthName = scan.Word();
    int month = 0;
    for (std::size_t k = 0; k < months.size(); ++k)
        if (monthName.size() >= 3 && StartsWithIgnoringCase(monthName, 0, months[k]))
            month = static_cast<int>(k) + 1;
    scan.Accept('-');
    scan.SkipBlanks();
    const std::size_t yearStart = scan.at;
    auto year = scan.Number(4, false);
    if (!day || month == 0 || !year)
        return std::nullopt;
    if (recognised)
        *recognised = true;
    if (scan.at - yearStart <= 2)
        *year += *year < 50 ? 2000 : 1900;
    scan.SkipBlanks();
    int hour = 0, minute = 0, second = 0;
    if (std::isdigit(static_cast<unsigned char>(scan.Peek())) &&
        !ScanTimeOfDay(scan, false, false, hour, minute, second))
        return std::nullopt;
    const auto zone = ZoneOffsetMinutes(scan);
    if (!zone)
        return std::nullopt;
    return Compose(*year, month, *day, hour, minute, second, *zone);
}

} // namespace

namespace {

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

std::string Abbreviate(const std::string& text, std::size_t maxCharacters)
{
    if (text.size() <= maxCharacters) // a character takes at least a byte
        return text;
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

std::optional<std::int64_t> ParseFeedDate(const std::string& text)
{
    const std::string_view date = Trimmed(text);
    const auto digits = std::min(date.find_first_not_of("0123456789"), date.size());
    if (digits == 8 || (digits == 4 && date.size() >= 10 && date[4] == '-'))
        return ParseIso8601(date);
    bool recognised = false;
    if (const auto read = ParseRfc822(date, &recognised); read || recognised)
        return read;
    // Shapes of the family this reader does not know, asctime's among them.
    const std::string copy(date);
    const auto other = static_cast<std::int64_t>(curl_getdate(copy.c_str(), nullptr));
    return other == -1 ? std::nullopt : std::optional<std::int64_t>(other);
}

std::optional<std::int64_t> ParseRetryAfter(const std::string& text, std::int64_t now)
{
    const std::string_view value = Trimmed(text);
    if (!value.empty() && value.size() <= 9 &&
        value.find_first_not_of("0123456789") == std::string_view::npos)
        return std::stoll(std::string(value));
    if (const auto when = ParseRfc822(value))
        return *when > now ? *when - now : 0;
    return std::nullopt;
}

std::string FormatUtc(std::int64_t seconds)
{
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The inverse of DaysFromCivil.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buffer;
}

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
