#pragma once

#include <string>
#include <vector>

struct RssItem {
    std::string title;
    std::string link;
    std::string date; // RFC 822, or empty
};

// An RSS 2.0 document of the items, in their order.
inline std::string Rss(const std::vector<RssItem>& items, const std::string& channelTitle = "t")
{
    std::string text = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>" +
                       channelTitle + "</title>";
    for (const RssItem& item : items)
        text += "<item><title>" + item.title + "</title><link>" + item.link + "</link>" +
                (item.date.empty() ? "" : "<pubDate>" + item.date + "</pubDate>") + "</item>";
    return text + "</channel></rss>\n";
}
