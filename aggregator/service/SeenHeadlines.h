#pragma once

#include "Headline.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

// What the service last served for each name, kept beside the headline cache so that the
// separator between new and already-shown headlines survives a restart.

// One headline's identity in that memory: its link, or its title too when the link is shared.
std::uint64_t SeenKey(const Headline& headline);

struct SeenName {
    std::vector<std::string> feeds; // the name's upstream URLs when it was served
    std::unordered_set<std::uint64_t> keys;
};
using SeenMemory = std::map<std::string, SeenName>; // by name

// Beside the cache file: "<stem>-seen.toml".
std::filesystem::path SeenMemoryPath(const std::filesystem::path& cacheFile);

// At most this many keys are kept for a name: more than any answer holds.
inline constexpr std::size_t maxSeenKeys = 1000;

// Nothing when the file does not exist, is too large or cannot be read: a lost mark costs one
// separator, not the service. Exception naming it when it is not the service's own
// (OwnFileProblem), to be set aside.
SeenMemory LoadSeenMemory(const std::filesystem::path& file);
// Replaces the file as a whole, as SaveCache does; Exception naming it on failure.
void SaveSeenMemory(const std::filesystem::path& file, const SeenMemory& memory);

// The headlines of an answer: those not in seen first, then separator, then the others; the
// headlines as they are when all or none of them are new.
Headlines WithSeparator(const Headlines& headlines, const std::vector<std::uint64_t>& keys,
                        const std::unordered_set<std::uint64_t>& seen, const Headline& separator);
