/*
 * Converts refresh intervals between a count of seconds and the compact text the configuration
 * uses, made of hour, minute and second parts.
 */
#include "IntervalText.h"

std::string FormatInterval(std::chrono::seconds interval)
{
    const auto count = interval.count();
    std::string text;
    // Zero parts are left out, and seconds are written when nonzero or when nothing else was: 5400
    // gives "1h30m", 3600 gives "1h" and 0 gives "0s".
    if (count / 3600)
        text += std::to_string(count / 3600) + "h";
    if (count % 3600 / 60)
        text += std::to_string(count % 3600 / 60) + "m";
    if (count % 60 || text.empty())
        text += std::to_string(count % 60) + "s";
    return text;
}

std::optional<std::chrono::seconds> ParseInterval(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::int64_t number = 0;
        const std::size_t start = i;
        // Seven digits of hours still fit; more cannot be meant.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 7; ++i)
            number = number * 10 + (text[i] - '0');
        // A part needs at least one digit and a unit after them, so "90" and "h" both fail. An
        // eighth digit reaches the switch and fails there. Parts may repeat or come in any order:
        // "30m1h" gives 5400, like "1h30m".
        if (i == start || i == text.size())
            return std::nullopt;
        switch (text[i++]) {
        case 'h':
            total += number * 3600;
            break;
        case 'm':
            total += number * 60;
            break;
        case 's':
            total += number;
            break;
        default:
            return std::nullopt;
        }
    }
    return std::chrono::seconds(total);
}
