/*
 * Builds an OPML 2.0 document by concatenating strings: one outline per source name in
 * configuration order, each holding one rss outline per URL. Every attribute value passes through
 * EscapeMarkup. A feed's title falls back to its URL when titles lacks the URL or maps it to an
 * empty string, and htmlUrl appears only for a non-empty site address.
 */
#include "OpmlExport.h"

#include "Markup.h"

std::string FormatOpml(const AggregatorConfig& config,
                       const std::map<std::string, std::string>& titles,
                       const std::map<std::string, std::string>& siteUrls)
{
    std::string opml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n"
                       "<head><title>Ombrel</title></head>\n<body>\n";
    for (const auto& [name, urls] : config.sources) {
        opml +=
            "<outline text=\"" + EscapeMarkup(name) + "\" title=\"" + EscapeMarkup(name) + "\">\n";
        for (const std::string& url : urls) {
            const auto found = titles.find(url);
            const std::string title =
                found != titles.end() && !found->second.empty() ? found->second : url;
            const auto site = siteUrls.find(url);
            opml += "  <outline type=\"rss\" text=\"" + EscapeMarkup(title) + "\" title=\"" +
                    EscapeMarkup(title) + "\" xmlUrl=\"" + EscapeMarkup(url) + "\"" +
                    (site != siteUrls.end() && !site->second.empty()
                         ? " htmlUrl=\"" + EscapeMarkup(site->second) + "\""
                         : std::string()) +
                    "/>\n";
        }
        opml += "</outline>\n";
    }
    return opml + "</body>\n</opml>\n";
}
