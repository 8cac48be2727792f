// The subscription list written for other feed readers, and read back.
#include "AtomicFile.h"
#include "OpmlExport.h"
#include "OpmlImport.h"
#include "RSSSourcesUnit.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>
#include <map>

// Builds a configuration with every built-in name, fills three of them, formats it as OPML, writes
// it atomically and reads it back with ReadOpml. The names, the feed lists, the titles and the
// site addresses must come back equal, with nothing dropped.
TEST(OpmlExport, ReadsBackToTheSameNamesAndFeeds)
{
    ScratchFolder folder("opml-export");
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    // An empty name between two full ones: its folder must not shift the next one.
    config.sources[0].second = {"https://a.example/feed.xml", "https://b.example/rss?x=1&y=2"};
    config.sources[2].second = {"http://c.example/atom"};
    config.sources[7].second = {"https://d.example/index.rdf"};

    // Only the first feed has a title, and it holds characters that must be escaped in XML; every
    // other feed is named by its address.
    const std::map<std::string, std::string> titles = {
        {"https://a.example/feed.xml", "A & \"quotes\" <news>"}};
    const std::map<std::string, std::string> sites = {
        {"https://a.example/feed.xml", "https://a.example/?a=1&b=2"}};
    const std::string opml = FormatOpml(config, titles, sites);
    EXPECT_EQ(opml.find("<news>"), std::string::npos) << "titles are escaped";
    // The search stops at the "&", so it passes whether the ampersand is written raw or as an
    // entity.
    EXPECT_NE(opml.find("xmlUrl=\"https://a.example/feed.xml\" htmlUrl=\"https://a.example/?a=1&"),
              std::string::npos)
        << "the site's address, where known";
    // The search starts at the c.example feed, after which no feed has a site address.
    EXPECT_EQ(opml.find("htmlUrl", opml.find("c.example")), std::string::npos)
        << "none where unknown";
    EXPECT_NE(opml.find("title=\"http://c.example/atom\""), std::string::npos)
        << "a feed without a known title is named by its address";

    WriteFileAtomically(folder.Path() / "list.opml", opml);
    const OpmlSubscriptions back = ReadOpml(folder.Path() / "list.opml");
    EXPECT_EQ(back.sources, config.sources);
    EXPECT_EQ(back.dropped, 0u);
    // The title comes back unescaped, exactly as given.
    EXPECT_EQ(back.titles.at("https://a.example/feed.xml"), titles.begin()->second);
    EXPECT_EQ(back.siteUrls, sites);
}
