#pragma once

#include <optional>
#include <string>

// url in the form libcurl will fetch it (scheme and host in lower case, ".." resolved) when it
// is an http or https URL with a host, else nullopt. Two spellings of one feed compare equal.
std::optional<std::string> NormalizedFeedUrl(const std::string& url);
