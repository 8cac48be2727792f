#include "FeedTool.h"

#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"

#include <cstdio>
#include <exception>
#include <new>

// Appends text as a JSON string literal; runs that need no escape go in whole.
static void AppendJsonString(std::string& json, const std::string& text)
{
    json += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        json.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        }
    }
    json.append(text, run, std::string::npos);
    json += '"';
}

std::string JsonString(const std::string& text)
{
    std::string json;
    AppendJsonString(json, text);
    return json;
}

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
    const bool parse = !arguments.empty() && arguments[0] == "parse";
    const bool fetch = !arguments.empty() && arguments[0] == "fetch";
    if ((!parse && !fetch) || arguments.size() < 2) {
        err << "usage: ombrel-feed parse FILE...\n"
               "       ombrel-feed fetch URL...\n";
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
                MemoryStream body;
                retriever.Retrieve(input, body);
                parser.ParseStream(&body);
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
