#pragma once

#include "AggregatorConfig.h"

#include <map>
#include <string>

// The configuration's feeds as an OPML 2.0 subscription list: a folder per name, in order, each
// feed with its title from titles (by URL; the URL itself where it has none) and its site's
// address from siteUrls, where known. ReadOpml takes the folders back to the same names.
std::string FormatOpml(const AggregatorConfig& config,
                       const std::map<std::string, std::string>& titles,
                       const std::map<std::string, std::string>& siteUrls = {});
