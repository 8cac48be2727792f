#include "Aggregator.h"

#include "Text.h"

std::string Aggregator::StatusList() const
{
    std::lock_guard lock(mutex_);
    std::string json = "[";
    for (const Name& name : names_) {
        json += std::string(json.size() > 1 ? ",\n" : "\n") + "{\"name\":" + JsonString(name.name) +
                ",\"headlines\":" + std::to_string(name.count) + ",\"feeds\":[";
        for (std::size_t k = 0; k < name.upstreams.size(); ++k) {
            const Upstream& upstream = upstreams_[name.upstreams[k]];
            const char* state = upstream.running          ? "fetching"
                                : !upstream.error.empty() ? "failed"
                                : upstream.attempted != 0 ? "ok"
                                                          : "waiting";
            json += std::string(k ? "," : "") + "{\"url\":" + JsonString(upstream.url) +
                    ",\"title\":" + JsonString(upstream.last.title) +
                    ",\"refreshed\":" + std::to_string(upstream.last.refreshed) +
                    ",\"attempted\":" + std::to_string(upstream.attempted) +
                    ",\"headlines\":" + std::to_string(upstream.last.headlines.size()) +
                    ",\"state\":\"" + state + "\",\"repaired\":" +
                    (upstream.repaired ? "true" : "false") +
                    ",\"error\":" + JsonString(upstream.error) +
                    ",\"problem\":\"" + ProblemName(upstream.problem) + "\"}";
        }
        json += "]}";
    }
    return json + "\n]";
}
