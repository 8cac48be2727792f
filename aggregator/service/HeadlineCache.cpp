/*
 * Finds, reads and writes the TOML file in which the service keeps each upstream's validators,
 * refresh time, title and last good headlines. LoadCache turns the file back into CacheContents
 * keyed by URL, and SaveCache writes the whole map in the same layout, so what one writes the
 * other reads.
 */
#include "HeadlineCache.h"

#include "AtomicFile.h"
#include "Exception.h"
#include "LocalService.h"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <toml++/toml.h>

namespace {

// A missing key, or one that holds no string, reads as empty.
std::string StringAt(const toml::table& table, const char* key)
{
    return table[key].value_or(std::string());
}

} // namespace

std::filesystem::path DefaultCachePath()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Only absolute values count; a relative XDG_CACHE_HOME or HOME is passed over.
    if (cache && *cache == '/')
        return std::filesystem::path(cache) / "ombrel" / "aggregator-cache.toml";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".cache" / "ombrel" / "aggregator-cache.toml";
    // Never a folder that every account shares: one that another account made first could
    // lead the cache, and what it holds, anywhere.
    const std::filesystem::path own = AccountTemporaryFolder();
    MakePrivateFolder(own);
    return own / "aggregator-cache.toml";
}

CacheContents LoadCache(const std::filesystem::path& file)
{
    std::error_code error;
    // symlink_status does not follow a link, so a link at the path, even a dangling one, counts as
    // present and goes on to OwnFileProblem; a status that cannot be read at all counts as no
    // file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return {};
    // Checked before parsing, so nothing is taken from a file that fails it.
    if (const std::string problem = OwnFileProblem(file); !problem.empty())
        throw Exception("the headline cache " + file.string() +
                        " is not the service's own: " + problem);
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << file.string() << ":" << e.source().begin.line << ":" << e.source().begin.column
              << ": " << e.description();
        throw Exception("the headline cache cannot be read: " + where.str());
    }
    CacheContents contents;
    if (const toml::array* upstreams = root["upstream"].as_array())
        for (const toml::node& node : *upstreams) {
            const toml::table* entry = node.as_table();
            // An entry that is not a table or has no url is skipped.
            if (!entry || StringAt(*entry, "url").empty())
                continue;
            // A url listed twice shares one entry: the later fields win and the items of both are
            // kept.
            CachedUpstream& upstream = contents[StringAt(*entry, "url")];
            upstream.etag = StringAt(*entry, "etag");
            upstream.lastModified = StringAt(*entry, "last_modified");
            upstream.refreshed = (*entry)["refreshed"].value_or(std::int64_t{0});
            upstream.title = StringAt(*entry, "title");
            if (const toml::array* items = (*entry)["item"].as_array())
                for (const toml::node& itemNode : *items) {
                    const toml::table* item = itemNode.as_table();
                    if (!item)
                        continue;
                    Headline headline;
                    headline.title = StringAt(*item, "title");
                    headline.link = StringAt(*item, "link");
                    headline.description = StringAt(*item, "description");
                    // A missing or non-integer date leaves the headline undated.
                    headline.date = (*item)["date"].value<std::int64_t>();
                    headline.sharedLink = (*item)["shared_link"].value_or(false);
                    headline.guid = StringAt(*item, "guid");
                    // Items without a title or a link are dropped.
                    if (!headline.title.empty() && !headline.link.empty())
                        upstream.headlines.push_back(std::move(headline));
                }
        }
    return contents;
}

void SaveCache(const std::filesystem::path& file, const CacheContents& contents)
{
    toml::array upstreams;
    for (const auto& [url, upstream] : contents) {
        toml::array items;
        for (const Headline& headline : upstream.headlines) {
            toml::table item{{"title", headline.title},
                             {"link", headline.link},
                             {"description", headline.description}};
            // date, shared_link and guid are written only when set, since LoadCache reads their
            // absence as undated, false and empty.
            if (headline.date)
                item.insert("date", *headline.date);
            if (headline.sharedLink)
                item.insert("shared_link", true);
            if (!headline.guid.empty())
                item.insert("guid", headline.guid);
            items.push_back(std::move(item));
        }
        upstreams.push_back(toml::table{{"url", url},
                                        {"etag", upstream.etag},
                                        {"last_modified", upstream.lastModified},
                                        {"refreshed", upstream.refreshed},
                                        {"title", upstream.title},
                                        {"item", std::move(items)}});
    }
    std::ostringstream text;
    text << "# The last good headlines of ombrel-aggregator's upstreams; rewritten as a whole.\n"
         << toml::table{{"upstream", std::move(upstreams)}} << "\n";
    try {
        WriteOwnFileAtomically(file, text.str());
    } catch (const std::system_error& e) {
        // The system_error text is kept, and the message adds that the file on disk is unchanged.
        throw Exception(std::string(e.what()) + "; the previous copy stays");
    }
}
