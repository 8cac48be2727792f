#pragma once

#include "Headline.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// What the service remembers of one upstream across restarts.
struct CachedUpstream {
    std::string etag;
    std::string lastModified;
    std::int64_t refreshed = 0; // seconds since 1970 of the last good fetch
    Headlines headlines;        // of that fetch
    std::string title;          // the feed's own, from that fetch
};

using CacheContents = std::map<std::string, CachedUpstream>; // by upstream URL

// $XDG_CACHE_HOME/ombrel/aggregator-cache.toml, else under ~/.cache; without either, in the
// account's own folder in /tmp (AccountTemporaryFolder), made if need be. Raises Exception when
// that folder is not the account's alone.
std::filesystem::path DefaultCachePath();

// Nothing when the file does not exist; Exception naming the file for one that cannot be read
// or is not the service's own (OwnFileProblem).
CacheContents LoadCache(const std::filesystem::path& file);

// Replaces file as a whole or not at all: a crash or a full disk leaves the previous copy.
// Never through a symbolic link, nor into a folder that another account can write.
// Exception naming the file on failure.
void SaveCache(const std::filesystem::path& file, const CacheContents& contents);
