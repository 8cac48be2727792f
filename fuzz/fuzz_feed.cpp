// An upstream document through the service to the reader: whatever it holds, the document
// served from it is one the reader's parser reads, item for item. Most inputs are not
// well-formed, so the recovering reading is run as much as the strict one.
#include "Exception.h"
#include "FeedReading.h"
#include "FeedWriting.h"
#include "RSSParserUnit.h"
#include "ScratchFolder.h"
#include "Stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "fuzz_feed: %s\n", why.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader's "temp.rss" goes into a folder of its own, removed when the run ends.
    static ScratchFolder scratch("fuzz-feed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TRSSParser reader;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Headlines read;
    try {
        read = ReadFeed(bytes, "http://example.org/news/feed.xml", "ISO-8859-1");
    } catch (const Exception&) {
        return 0;
    }
    const Headlines served = MergeHeadlines({&read}, 50);
    const std::string document = RdfDocument("InternetWatch", "http://127.0.0.1:8315/", served);

    MemoryStream stream;
    stream.Write(document.data(), document.size());
    try {
        reader.ParseStream(&stream);
    } catch (const Exception& e) {
        Fail("the reader refuses the served document: " + e.Message + "\n" + document);
    }
    const TRSSListedItemCollection& items = reader.ListedItems();
    if (items.Count() != static_cast<int>(served.size()))
        Fail("the reader lists " + std::to_string(items.Count()) + " of " +
             std::to_string(served.size()) + " headlines\n" + document);
    for (int i = 0; i < items.Count(); ++i) {
        const Headline& headline = served[static_cast<std::size_t>(i)];
        const TRSSListedItem& item = items.Items(i);
        if (item.Title != headline.title || item.Link != headline.link ||
            item.Description != headline.description)
            Fail("headline " + std::to_string(i) + " reads differently\n" + document);
        if (headline.title.empty() || headline.link.rfind("http", 0) != 0)
            Fail("headline " + std::to_string(i) + " has no title or no web link\n" + document);
    }
    return 0;
}
