#include "FeedTool.h"

#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"

#include <exception>
#include <new>

// One write per headline: a stream's formatting machinery per field costs more than the rest.
static void PrintHeadlines(TRSSListedItemCollection& items, std::ostream& out)
{
    std::string line;
    for (int i = 0; i < items.Count(); ++i) {
        const TRSSListedItem& item = items.Items(i);
        line.assign("{\"title\":");
        AppendJsonString(line, item.Title);
        line += ",\"link\":";
        AppendJsonString(line, item.Link);
        line += ",\"description\":";
        AppendJsonString(line, item.Description);
        line += "}\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

int RunFeedTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    const char* const usage = "usage: ombrel-feed parse FILE...\n"
                              "       ombrel-feed fetch URL...\n"
                              "Prints each headline as a JSON line: title, link, description.\n";
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        out << usage;
        return 0;
    }
    const bool parse = !arguments.empty() && arguments[0] == "parse";
    const bool fetch = !arguments.empty() && arguments[0] == "fetch";
    if ((!parse && !fetch) || arguments.size() < 2) {
        err << usage;
        return 2;
    }
    TRSSParser parser;
    TRSSRetriever retriever;
    int status = 0;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& input = arguments[i];
        try {
            if (parse) {
                parser.ParseFile(input);
            } else {
                // Not through the reader's scratch file: runs side by side in one folder
                // would read each other's feeds.
                MemoryStream body;
                retriever.Retrieve(input, body);
                parser.ParseBytes(body.Text(), input);
            }
            PrintHeadlines(parser.ListedItems(), out);
        } catch (const std::exception& e) {
            // Out of memory too is one input's failure; the next input may well succeed.
            const bool exhausted = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
            out.flush();
            err << "ombrel-feed: " << input << ": " << (exhausted ? "out of memory" : e.what())
                << "\n";
            status = 1;
        }
    }
    out.flush();
    return status;
}
