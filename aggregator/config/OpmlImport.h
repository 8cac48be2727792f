#pragma once

#include <filesystem>
#include <ostream>

// Reads the OPML file and writes the configuration file (atomically, creating its folder when
// needed). Top-level folders map in order to the eight names, nested folders joining their top
// folder; feeds outside folders, and those of folders beyond the eighth, are spread over the
// names in turn. report gets a line for each folder's name, each spread feed and each feed
// dropped (no xmlUrl, not http or https, a duplicate), with why. Raises ConfigError on a file
// that is not OPML or holds no feed, on a write that fails, and when configFile exists and
// force is not set; the existing file then stays as it was. With force, the existing file's
// settings other than its feeds stay, and report says so. URLs are written as
// NormalizedFeedUrl gives them; a symbolic link is written through.
void ImportOpml(const std::filesystem::path& opmlFile, const std::filesystem::path& configFile,
                bool force, std::ostream& report);
