#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One thing an import did with a feed or folder of the file, or left undone and why, for a
// report in the reader's language (WriteOpmlReport gives it in English).
struct OpmlReportEntry {
    enum class Kind {
        FolderTaken,        // folder title's count feeds went to name
        FolderSpread,       // every name had a folder: folder title's count feeds are spread
        FeedSpread,         // a feed outside folders, or of a spread folder, went to name
        EmptyFolder,        // folder title holds no outline
        FolderWithoutFeeds, // folder title holds outlines but no feed
        FolderAllDropped,   // every feed of folder title was dropped
        NoAddress,          // dropped: no xmlUrl
        NotHttp,            // dropped: not an http or https URL
        Duplicate,          // dropped: the same feed as one already in name (empty: in folder)
    };
    Kind kind;
    std::string title; // of the feed or folder, white space collapsed; empty when it has none
    std::string url;   // of a feed, as the file gives it, white space trimmed
    // The top-level folder it is in (empty: one without a title); none outside folders and for
    // a top-level folder itself.
    std::optional<std::string> folder;
    std::string name; // the built-in name it went to
    std::size_t count = 0;
};

// The feeds of an OPML file, by name, as ImportOpml takes them.
struct OpmlSubscriptions {
    // For each of the eight built-in names, in order: its feed URLs.
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    // For each name: where its feeds came from, one line each.
    std::vector<std::string> notes;
    // By feed URL as in sources, where the file gives them: the outline's title, and the address
    // of the feed's site (htmlUrl).
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> siteUrls;
    std::vector<OpmlReportEntry> report;
    std::size_t kept = 0;
    std::size_t dropped = 0;
};

// Reads the OPML file by the rules of ImportOpml, writing nothing. Raises ConfigError on a file
// that is not OPML or holds no feed.
OpmlSubscriptions ReadOpml(const std::filesystem::path& opmlFile);

// The report as ImportOpml writes it, one line an entry.
void WriteOpmlReport(const std::vector<OpmlReportEntry>& report, std::ostream& out);

// Reads the OPML file and writes the configuration file (atomically, creating its folder when
// needed). Top-level folders map in order to the eight names, nested folders joining their top
// folder; feeds outside folders, and those of folders beyond the eighth, are spread over the
// names in turn. report gets a line for each folder's name, each spread feed and each feed
// dropped (no xmlUrl, not http or https, a duplicate), with why. Raises ConfigError on a file
// that is not OPML or holds no feed, on a write that fails, and when configFile exists and
// force is not set; the existing file then stays as it was. With force, only the existing
// file's feed lists change (its other settings, comments and layout stay, see
// EditAggregatorConfig), the previous file is kept as a backup, and report says so; a file that
// cannot be read is replaced whole, a copy kept beside it. URLs are written as
// NormalizedFeedUrl gives them; a symbolic link is written through, and the file's permissions
// stay.
void ImportOpml(const std::filesystem::path& opmlFile, const std::filesystem::path& configFile,
                bool force, std::ostream& report);
