#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One headline as the service keeps and serves it: plain text, an absolute link.
struct Headline {
    std::string title;
    std::string link;
    std::string description;
    std::optional<std::int64_t> date; // seconds since 1970-01-01 UTC, when the upstream gave one
    // The item had no link of its own and points at its feed's page: never merged away as a
    // duplicate.
    bool sharedLink = false;
    std::string guid; // the upstream's id of the item (RSS guid, Atom id), when it gave one
};

using Headlines = std::vector<Headline>;
