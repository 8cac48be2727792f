#include "PlainText.h"

#include "HtmlEntities.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes the UTF-8 sequence at text[i]; an ill-formed one counts as one byte of U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80                   ? 1
                 : lead >= 0xC2 && lead < 0xE0 ? 2
                 : lead >= 0xE0 && lead < 0xF0 ? 3
                 : lead >= 0xF0 && lead < 0xF5 ? 4
                                               : 0;
    if (length == 1) {
        ++i;
        return lead;
    }
    char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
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
        code = (code << 6) | (next & 0x3F);
    }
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

bool IsWhiteSpace(char32_t code)
{
    // Control characters too: they have no place in a headline and are not legal XML.
    return code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0x2028 || code == 0x2029 ||
           code == 0xFFFE || code == 0xFFFF;
}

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

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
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
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return std::nullopt;
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offsetMinutes * 60;
}

// "+09:00", "-0500", "Z", "GMT", "EST" and the like; 0 for none.
std::optional<int> ZoneOffsetMinutes(Scanner& scan)
{
    scan.SkipBlanks();
    if (scan.AtEnd())
        return 0;
    const char sign = scan.Peek();
    if (sign == '+' || sign == '-') {
        ++scan.at;
        const auto hours = scan.Number(2);
        scan.Accept(':');
        const auto minutes = scan.Number(2);
        if (!hours || !minutes)
            return std::nullopt;
        return (sign == '-' ? -1 : 1) * (*hours * 60 + *minutes);
    }
    std::string zone(scan.Word());
    for (auto& c : zone)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::array<std::pair<const char*, int>, 8> american = {{{"EST", -5},
                                                                         {"EDT", -4},
                                                                         {"CST", -6},
                                                                         {"CDT", -5},
                                                                         {"MST", -7},
                                                                         {"MDT", -6},
                                                                         {"PST", -8},
                                                                         {"PDT", -7}}};
    for (const auto& [name, hours] : american)
        if (zone == name)
            return hours * 60;
    return 0; // GMT, UT, UTC, Z and zones nobody agrees on
}

// hh:mm[:ss[.fraction]], the hour of exactly two digits where exactHour says so.
bool ScanTimeOfDay(Scanner& scan, bool exactHour, int& hour, int& minute, int& second)
{
    const auto h = scan.Number(2, exactHour);
    if (!h || !scan.Accept(':'))
        return false;
    const auto m = scan.Number(2);
    if (!m)
        return false;
    hour = *h;
    minute = *m;
    if (scan.Accept(':')) {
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

std::optional<std::int64_t> ParseRfc3339(std::string_view text)
{
    Scanner scan{text};
    const auto year = scan.Number(4);
    if (!year || !scan.Accept('-'))
        return std::nullopt;
    const auto month = scan.Number(2);
    if (!month || !scan.Accept('-'))
        return std::nullopt;
    const auto day = scan.Number(2);
    if (!day)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if ((scan.Accept('T') || scan.Accept('t') || scan.Accept(' ')) &&
        !ScanTimeOfDay(scan, true, hour, minute, second))
        return std::nullopt;
    const auto zone = ZoneOffsetMinutes(scan);
    if (!zone)
        return std::nullopt;
    return Compose(*year, *month, *day, hour, minute, second, *zone);
}

std::optional<std::int64_t> ParseRfc822(std::string_view text)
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
    if (scan.at - yearStart <= 2)
        *year += *year < 50 ? 2000 : 1900;
    scan.SkipBlanks();
    int hour = 0, minute = 0, second = 0;
    if (std::isdigit(static_cast<unsigned char>(scan.Peek())) &&
        !ScanTimeOfDay(scan, false, hour, minute, second))
        return std::nullopt;
    const auto zone = ZoneOffsetMinutes(scan);
    if (!zone)
        return std::nullopt;
    return Compose(*year, month, *day, hour, minute, second, *zone);
}

std::string_view Trimmed(const std::string& text)
{
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string_view(text).substr(start, end - start + 1);
}

} // namespace

std::string HtmlToPlainText(const std::string& html)
{
    const std::string_view text = html;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '&') {
            AppendReference(out, text, i);
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c != '<' || !(std::isalpha(static_cast<unsigned char>(next)) || next == '/' ||
                          next == '!' || next == '?')) {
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
        if (end == std::string_view::npos)
            break; // an unfinished tag: nothing after it is text
        std::size_t nameStart = i + 1 + (next == '/');
        std::size_t nameEnd = nameStart;
        while (nameEnd < end && std::isalnum(static_cast<unsigned char>(text[nameEnd])))
            ++nameEnd;
        std::string name(text.substr(nameStart, nameEnd - nameStart));
        for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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

std::string CollapseWhiteSpace(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t code = NextCodePoint(text, i);
        if (IsWhiteSpace(code)) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        AppendUtf8(out, code);
    }
    return out;
}

std::string Abbreviate(const std::string& text, std::size_t maxCharacters)
{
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
    if (date.size() >= 10 && date[4] == '-')
        return ParseRfc3339(date);
    return ParseRfc822(date);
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
    for (char c : text) {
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
        default:
            out += c;
        }
    }
    return out;
}
