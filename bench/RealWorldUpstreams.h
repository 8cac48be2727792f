#pragma once

#include "LoopbackServer.h"

#include <map>
#include <string>
#include <vector>

// Eight loopback upstreams, one for each built-in name, each serving a real-world feed of folder.
class RealWorldUpstreams {
public:
    explicit RealWorldUpstreams(const std::string& folder);

    // Upstream URLs by built-in name, as AggregatorProcess takes them.
    const std::map<std::string, std::vector<std::string>>& Sources() const { return sources_; }

private:
    static LoopbackServer::Handler Serving(const std::string& folder);

    LoopbackServer server_;
    std::map<std::string, std::vector<std::string>> sources_;
};
