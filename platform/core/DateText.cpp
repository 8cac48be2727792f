/*
 * Turns the date text of feeds and HTTP headers into seconds since 1970 UTC, and formats such
 * seconds back. ParseFeedDate picks a parser by the text's shape: ISO 8601 when it starts with
 * eight digits or with a four-digit year and a dash, else an RFC 822 style scan, else libcurl's
 * curl_getdate. Both parsers here walk the text with one Scanner, read the time of day through
 * ScanTimeOfDay and the zone through ZoneOffsetMinutes, then hand the fields to Compose, which
 * rejects impossible dates.
 */
#include "DateText.h"

#include "DateTime.h"
#include "Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include <curl/curl.h>

namespace {

// A cursor over the text; Peek yields '\0' past the end, so the reading steps need no bounds test
// of their own.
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
        // Commas count as blanks, so the comma after a weekday needs no step of its own.
        while (!AtEnd() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',' ||
                            text[at] == '\r' || text[at] == '\n'))
            ++at;
    }
    // Exactly count digits (or 1..count when exact is false).
    std::optional<int> Number(int count, bool exact = true)
    {
        // Digits past count are left for the next read. Example with count 2 on "7:": exact fails
        // with one digit, while inexact returns 7.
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
    // Fields come from digit scans and are never negative, so only upper bounds are checked; a
    // second of 60 allows a leap second.
    if (month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(DaysInMonth(year, static_cast<unsigned>(month))) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    // The offset is subtracted: 10:00 at +09:00 is 01:00 UTC, so an offset of 540 minutes takes
    // away 32400 seconds.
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
    // Minutes are read after a colon or when a digit follows; a colon without two digits after it
    // fails. "-0500" gives 5 and 0, so -300; "+9:00" and "+09" both give 540.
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
        // Letters before j count up from +1, k to m go on at +10 to +12 because j is skipped, and
        // n to y count down from -1; for example k gives 10 hours and y gives -12.
        const int hours = letter == 'z'   ? 0
                          : letter < 'j'  ? letter - 'a' + 1
                          : letter <= 'm' ? letter - 'a'
                                          : -(letter - 'n' + 1);
        return hours * 60;
    }
    constexpr std::int64_t noon = 10957 * 86400 + 12 * 3600; // 2000-01-01 12:00 UTC
    const std::string probe = "1 Jan 2000 12:00:00 " + zone;
    // libcurl reads the probe as noon in that zone, so noon UTC minus its answer is the offset: at
    // +09:00 the answer is 03:00 UTC, 32400 seconds earlier, hence 540 minutes.
    const auto local = static_cast<std::int64_t>(curl_getdate(probe.c_str(), nullptr));
    // An unknown name makes curl_getdate return -1; ZoneOffsetMinutes then counts the zone as UTC.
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
        // After GMT or UTC a numeric offset may follow, as in "GMT+0900", and it replaces zero.
        return scan.Peek() == '+' || scan.Peek() == '-' ? NumericOffset(scan) : 0;
    }
    // A zone nobody agrees on counts as UTC: a date a few hours off still sorts well.
    return zone.empty() ? 0 : NamedZoneOffset(zone).value_or(0);
}

// hh:mm[:ss[.fraction]], or hhmm[ss[.fraction]] (the basic form of ISO 8601) where compact
// says so; the hour of exactly two digits where exactHour says so.
bool ScanTimeOfDay(Scanner& scan, bool exactHour, bool compact, int& hour, int& minute, int& second)
{
    // In compact form the fields run together: "100000" reads 10, 00 and 00. A fraction of a
    // second is skipped, so results are whole seconds.
    const auto h = scan.Number(2, exactHour);
    if (!h || (!compact && !scan.Accept(':')))
        return false;
    const auto m = scan.Number(2);
    if (!m)
        return false;
    hour = *h;
    minute = *m;
    // Seconds are optional: in compact form they are read when a digit follows the minutes, in
    // extended form when a colon does.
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
    // The dash after the year sets the form for the whole date: extended needs a dash before the
    // day too, while basic reads the day straight after the month.
    const bool extended = scan.Accept('-');
    const auto month = scan.Number(2);
    if (!month || (extended && !scan.Accept('-')))
        return std::nullopt;
    const auto day = scan.Number(2);
    if (!day)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (scan.Accept('T') || scan.Accept('t') || (extended && scan.Accept(' '))) {
        // The time's form is told by a colon after its first two digits, so an extended date with
        // a basic time, such as "2025-12-01T100000Z", is still read.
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
    // The day may be one or two digits and may be followed by a dash, as in "1-Jan-2000".
    const auto day = scan.Number(2, false);
    scan.SkipBlanks();
    scan.Accept('-');
    const std::string_view monthName = scan.Word();
    int month = 0;
    // A month word of at least three letters is matched against each abbreviation by its start, so
    // longer spellings of a month also count.
    for (std::size_t k = 0; k < months.size(); ++k)
        if (monthName.size() >= 3 && StartsWithIgnoringCase(monthName, 0, months[k]))
            month = static_cast<int>(k) + 1;
    scan.Accept('-');
    scan.SkipBlanks();
    const std::size_t yearStart = scan.at;
    auto year = scan.Number(4, false);
    if (!day || month == 0 || !year)
        return std::nullopt;
    // Set as soon as day, month and year are found, even if the time or zone then fails, so
    // ParseFeedDate reports that failure instead of trying libcurl.
    if (recognised)
        *recognised = true;
    // A year of one or two digits is widened: 49 becomes 2049 and 50 becomes 1950.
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

std::optional<std::int64_t> ParseFeedDate(const std::string& text)
{
    const std::string_view date = Trimmed(text);
    // digits counts the leading digits: "20251201T100000Z" gives 8, "2025-12-01" gives 4 with a
    // dash at index 4, and "Mon, 01 Dec 2025" gives 0.
    const auto digits = std::min(date.find_first_not_of("0123456789"), date.size());
    if (digits == 8 || (digits == 4 && date.size() >= 10 && date[4] == '-'))
        return ParseIso8601(date);
    bool recognised = false;
    // A text shaped like RFC 822 that then fails stays a failure; only text not recognised at all
    // goes on to libcurl.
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
    // At most nine digits keeps stoll far from overflow; a longer number is tried as a date and
    // fails there.
    if (!value.empty() && value.size() <= 9 &&
        value.find_first_not_of("0123456789") == std::string_view::npos)
        return std::stoll(std::string(value));
    if (const auto when = ParseRfc822(value))
        return *when > now ? *when - now : 0;
    return std::nullopt;
}

std::string FormatUtc(std::int64_t seconds)
{
    // Division truncates toward zero, so a negative time moves to the previous day with a positive
    // rest: -1 becomes day -1 at 23:59:59.
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The inverse of DaysFromCivil.
    days += 719468;
    // Eras are 400-year cycles of 146097 days; subtracting 146096 first makes the division round
    // down for negative days.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
    // February, which belong to the following year.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buffer;
}

