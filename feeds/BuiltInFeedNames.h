#pragma once

#include <array>

// The names of the eight built-in feeds, in list order: the aggregation service answers
// /rss/rdf.cgi?<name> for each. The reader and the service share this header and nothing else.
inline const std::array<const char*, 8>& BuiltInFeedNames()
{
    static constexpr std::array<const char*, 8> names = {"InternetWatch", "Biztech", "NikkeiIT",
                                                         "HotWired",      "ZDNet",   "InternetCom",
                                                         "Linux24",       "Ascii24"};
    return names;
}
