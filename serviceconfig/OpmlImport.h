#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The feeds of an OPML file, by name, as ImportOpml takes them.
struct OpmlSubscriptions {
    // For each of the eight built-in names, in order: its feed URLs.
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    // For each name: where its feeds came from, one line each.
    std::vector<std::string> notes;
    std::size_t kept = 0;
    std::size_t dropped = 0;
};

// Reads the OPML file by the rules of ImportOpml, writing nothing but the report. Raises
// ConfigError on a file that is not OPML or holds no feed.
OpmlSubscriptions ReadOpml(const std::filesystem::path& opmlFile, std::ostream& report);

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
