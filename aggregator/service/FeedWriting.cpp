#include "FeedWriting.h"

#include "Markup.h"

#include <algorithm>
#include <unordered_set>

Headlines MergeHeadlines(const std::vector<const Headlines*>& upstreams, std::size_t maxItems)
{
    std::vector<const Headline*> order;
    for (const Headlines* upstream : upstreams)
        for (const Headline& headline : *upstream)
            order.push_back(&headline);
    std::stable_sort(order.begin(), order.end(), [](const Headline* a, const Headline* b) {
        if (a->date && b->date)
            return *a->date > *b->date;
        return a->date.has_value() && !b->date.has_value();
    });

    Headlines merged;
    std::unordered_set<std::string> links;
    for (const Headline* headline : order) {
        if (merged.size() >= maxItems)
            break;
        if (!headline->sharedLink && !links.insert(headline->link).second)
            continue;
        merged.push_back(*headline);
    }
    return merged;
}

std::string RdfDocument(const std::string& name, const std::string& channelLink,
                        const Headlines& headlines)
{
    std::string items, sequence;
    for (const Headline& headline : headlines) {
        const std::string link = EscapeMarkup(headline.link);
        sequence += "\n        <rdf:li rdf:resource=\"" + link + "\"/>";
        items += "\n  <item rdf:about=\"" + link + "\">\n    <title>" +
                 EscapeMarkup(headline.title) + "</title>\n    <link>" + link + "</link>";
        // An empty element would end the reader's reading of the item.
        if (!headline.description.empty())
            items += "\n    <description>" + EscapeMarkup(headline.description) + "</description>";
        items += "\n  </item>";
    }
    const std::string channel = EscapeMarkup(channelLink);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
           "xmlns=\"http://purl.org/rss/1.0/\">\n"
           "  <channel rdf:about=\"" +
           channel + "rss/rdf.cgi?" + EscapeMarkup(name) + "\">\n    <title>" + EscapeMarkup(name) +
           "</title>\n    <link>" + channel + "</link>\n    <description>" + EscapeMarkup(name) +
           " (ombrel-aggregator)</description>\n    <items>\n      <rdf:Seq>" + sequence +
           "\n      </rdf:Seq>\n    </items>\n  </channel>" + items + "\n</rdf:RDF>\n";
}
