#pragma once

#include <array>

// The names of the eight built-in feeds, in list order: the aggregation service answers
// /rss/rdf.cgi?<name> for each, and its configuration and settings window name them so.
inline const std::array<const char*, 8>& BuiltInFeedNames()
{
    static constexpr std::array<const char*, 8> names = {"InternetWatch", "Biztech", "NikkeiIT",
                                                         "HotWired",      "ZDNet",   "InternetCom",
                                                         "Linux24",       "Ascii24"};
    return names;
}
