#include "RSSParserUnit.h"
#include "ScratchFolder.h"

#include "Exception.h"
#include "Stream.h"

#include <cstddef>
#include <cstdint>

namespace {

// One parser for the whole run, as the reader keeps one: documents and name memory carry over
// from one input to the next.
TRSSParser& Parser()
{
    static TRSSParser parser;
    return parser;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // "temp.rss" goes into a folder of its own, removed when the run ends.
    static ScratchFolder scratch("fuzz-parser");
    Parser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryStream feed;
    feed.Write(data, size);
    try {
        Parser().ParseStream(&feed);
    } catch (const Exception&) {
        return 0;
    }
    // Reads every field as the headline list would, so that a broken string shows.
    std::size_t length = 0;
    const TRSSListedItemCollection& items = Parser().ListedItems();
    for (int i = 0; i < items.Count(); ++i) {
        const TRSSListedItem& item = items.Items(i);
        length += item.Title.size() + item.Link.size() + item.Description.size();
    }
    return length == SIZE_MAX ? -1 : 0;
}
