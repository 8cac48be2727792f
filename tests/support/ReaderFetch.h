#pragma once

#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"
#include "ScratchFolder.h"
#include "Stream.h"

#include <string>
#include <utility>
#include <vector>

// What the reader lists for a feed: its retriever and its parser.
inline std::vector<std::pair<std::string, std::string>> ReaderFetch(const std::string& url)
{
    ScratchFolder folder("aggregator-reader");
    TRSSRetriever retriever;
    MemoryStream stream;
    retriever.Retrieve(url, stream);
    TRSSParser parser;
    parser.ParseStream(&stream);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < parser.ListedItems().Count(); ++i)
        rows.emplace_back(parser.ListedItems().Items(i).Title, parser.ListedItems().Items(i).Link);
    return rows;
}

inline std::vector<std::string> Titles(const std::string& url)
{
    std::vector<std::string> titles;
    for (const auto& [title, link] : ReaderFetch(url))
        titles.push_back(title);
    return titles;
}
