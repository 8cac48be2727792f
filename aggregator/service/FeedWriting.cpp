/*
 * Merges the headlines of several upstreams into one list and writes that list as an RSS 1.0
 * document. MergeHeadlines sorts pointers to the items, so a headline is copied only once it is
 * kept, and RdfDocument escapes each text it places in markup.
 */
#include "FeedWriting.h"

#include "Markup.h"

#include <algorithm>
#include <unordered_map>

Headlines MergeHeadlines(const std::vector<const Headlines*>& upstreams, std::size_t maxItems,
                         const std::function<bool(const Headline&)>& keep)
{
    struct Entry {
        const Headline* headline;
        std::size_t upstream;
    };
    std::vector<Entry> order;
    for (std::size_t k = 0; k < upstreams.size(); ++k)
        for (const Headline& headline : *upstreams[k])
            order.push_back({&headline, k});
    // Two dated items: the newer first; a dated item before an undated one. The stable sort keeps
    // upstream and feed order among ties, so undated items of upstream 0 stay ahead of those of
    // upstream 1.
    std::stable_sort(order.begin(), order.end(), [](const Entry& x, const Entry& y) {
        const Headline& a = *x.headline;
        const Headline& b = *y.headline;
        if (a.date && b.date)
            return *a.date > *b.date;
        return a.date.has_value() && !b.date.has_value();
    });

    // A feed may list two items with the same link or id, and means both; two feeds of a name
    // that carry the same story list it once.
    Headlines merged;
    std::unordered_map<std::string, std::size_t> seen; // key of an item kept: its upstream
    for (const auto& [headline, upstream] : order) {
        // maxItems is checked first, so keep never sees an item once the list is full.
        if (merged.size() >= maxItems)
            break;
        // keep runs before the duplicate check, so a refused item records no key and cannot hide
        // another upstream's copy.
        if (keep && !keep(*headline))
            continue;
        if (upstreams.size() > 1) {
            std::vector<std::string> keys;
            // A link shared by several items does not tell them apart, so such items are matched
            // by guid alone.
            if (!headline->sharedLink)
                keys.push_back("L" + headline->link + '\n' + headline->title);
            if (!headline->guid.empty())
                keys.push_back("G" + headline->guid);
            const auto elsewhere = [&, from = upstream](const std::string& key) {
                const auto found = seen.find(key);
                return found != seen.end() && found->second != from;
            };
            // Only a key first kept from another upstream skips an item: if upstream 0 kept guid
            // "x", upstream 1's "x" is left out, while a second "x" from upstream 0 is kept.
            if (std::any_of(keys.begin(), keys.end(), elsewhere))
                continue;
            // emplace keeps the upstream that first recorded each key.
            for (std::string& key : keys)
                seen.emplace(std::move(key), upstream);
        }
        merged.push_back(*headline);
    }
    return merged;
}

std::string RdfDocument(const std::string& name, const std::string& channelLink,
                        const Headlines& headlines)
{
    std::string items, sequence;
    for (const Headline& headline : headlines) {
        // Escaped once, then used for the Seq entry, rdf:about and link, so the three always
        // agree.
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
