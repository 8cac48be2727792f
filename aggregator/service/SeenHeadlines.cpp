/*
 * Persists, for each name, the keys of the headlines last served, so that WithSeparator can later
 * split an answer into new and already-shown headlines. SeenKey turns a headline into a 64-bit
 * key. LoadSeenMemory and SaveSeenMemory move a SeenMemory to and from a TOML file. The file holds
 * a "name" array of tables, each with "name", "feeds" and "seen", where every key is written as 16
 * hex digits.
 */
#include "SeenHeadlines.h"

#include "AtomicFile.h"
#include "Exception.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <toml++/toml.h>

namespace {

// Larger than eight names of maxSeenKeys each: anything beyond is not ours.
constexpr std::uintmax_t maxFileSize = 1024 * 1024;

// FNV-1a: the same on every run and machine, unlike std::hash.
std::uint64_t Fnv1a(std::uint64_t hash, const std::string& text)
{
    for (const char c : text) {
        // The cast keeps bytes above 0x7f from being sign-extended, so the same text hashes alike
        // wherever char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::uint64_t SeenKey(const Headline& headline)
{
    std::uint64_t hash = Fnv1a(0xcbf29ce484222325ULL, headline.link);
    if (headline.sharedLink)
        hash = Fnv1a(Fnv1a(hash, "\n"), headline.title);
    return hash;
}

std::filesystem::path SeenMemoryPath(const std::filesystem::path& cacheFile)
{
    // For example, "dir/headlines.toml" gives "dir/headlines-seen.toml".
    return cacheFile.parent_path() / (cacheFile.stem().string() + "-seen.toml");
}

SeenMemory LoadSeenMemory(const std::filesystem::path& file)
{
    // The ownership check comes before any reading, so a foreign file raises rather than quietly
    // yielding an empty memory.
    if (const std::string problem = OwnFileProblem(file); !problem.empty())
        throw Exception("the memory of headlines shown " + file.string() +
                        " is not the service's own: " + problem);
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A missing file fails file_size and so yields an empty memory, as does one over the size cap,
    // which is never parsed.
    if (error || size > maxFileSize)
        return {};
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error&) {
        return {};
    }
    SeenMemory memory;
    const toml::array* names = root["name"].as_array();
    if (!names)
        return {};
    for (const toml::node& node : *names) {
        const toml::table* entry = node.as_table();
        // Entries that are not tables, or that lack a string "name", are skipped.
        const auto name = entry ? (*entry)["name"].value<std::string>() : std::nullopt;
        if (!name)
            continue;
        // A name listed twice merges into one entry: its feeds are appended and its keys are
        // pooled.
        SeenName& seen = memory[*name];
        if (const toml::array* feeds = (*entry)["feeds"].as_array())
            for (const toml::node& feed : *feeds)
                if (const auto url = feed.value<std::string>())
                    seen.feeds.push_back(*url);
        if (const toml::array* keys = (*entry)["seen"].as_array())
            for (const toml::node& key : *keys) {
                const auto text = key.value<std::string>();
                // Only 16-character texts count, matching what SaveSeenMemory writes, and once a
                // name holds maxSeenKeys keys the rest are dropped.
                if (!text || text->size() != 16 || seen.keys.size() >= maxSeenKeys)
                    continue;
                char* end = nullptr;
                const unsigned long long value = std::strtoull(text->c_str(), &end, 16);
                // A text is taken only if strtoull reads it to its end: "00000000000000zz" stops
                // at the first 'z' and is skipped.
                if (*end == '\0')
                    seen.keys.insert(value);
            }
    }
    return memory;
}

void SaveSeenMemory(const std::filesystem::path& file, const SeenMemory& memory)
{
    toml::array names;
    for (const auto& [name, seen] : memory) {
        toml::array feeds;
        for (const std::string& url : seen.feeds)
            feeds.push_back(url);
        std::vector<std::uint64_t> sorted(seen.keys.begin(), seen.keys.end());
        // Sorting makes the file the same for the same set. When over the cap, the numerically
        // smallest keys are the ones kept.
        std::sort(sorted.begin(), sorted.end());
        if (sorted.size() > maxSeenKeys)
            sorted.resize(maxSeenKeys);
        toml::array keys;
        for (const std::uint64_t key : sorted) {
            char hex[17];
            // Zero-padded to 16 digits, which is the length LoadSeenMemory requires; the 17th byte
            // holds the terminator.
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
            keys.push_back(std::string(hex));
        }
        names.push_back(
            toml::table{{"name", name}, {"feeds", std::move(feeds)}, {"seen", std::move(keys)}});
    }
    std::ostringstream text;
    text << "# What ombrel-aggregator served each name last, to mark where new headlines end.\n"
         << toml::table{{"name", std::move(names)}} << "\n";
    try {
        WriteOwnFileAtomically(file, text.str());
    } catch (const std::system_error& e) {
        throw Exception(std::string(e.what()) + "; the previous copy stays");
    }
}

Headlines WithSeparator(const Headlines& headlines, const std::vector<std::uint64_t>& keys,
                        const std::unordered_set<std::uint64_t>& seen, const Headline& separator)
{
    Headlines fresh, before;
    // keys[i] must be the key of headlines[i], so keys needs at least as many entries as
    // headlines. Each group keeps the answer's order.
    for (std::size_t i = 0; i < headlines.size(); ++i)
        (seen.count(keys[i]) ? before : fresh).push_back(headlines[i]);
    // With headlines A, B and C where only B was seen, the result is A, C, separator, B. With none
    // seen, or all seen, no separator is added.
    if (fresh.empty() || before.empty())
        return headlines;
    fresh.push_back(separator);
    fresh.insert(fresh.end(), before.begin(), before.end());
    return fresh;
}
