#include "AggregatorState.h"

#include <algorithm>
#include <tuple>

void Aggregator::Announce()
{
    if (!notify_)
        return;
    std::vector<std::tuple<std::string, std::size_t, std::vector<std::string>>> told;
    {
        std::lock_guard lock(mutex_);
        // One notification for the fetches of a name that run together: their times drift
        // apart by a few milliseconds, so one may end before the next starts.
        const auto soon = Clock::now() + std::chrono::milliseconds(500);
        for (Name& name : names_) {
            if (name.unannounced == 0 ||
                std::any_of(name.upstreams.begin(), name.upstreams.end(), [&](std::size_t index) {
                    return upstreams_[index].work != Upstream::Work::Idle ||
                           upstreams_[index].due < soon;
                }))
                continue;
            told.emplace_back(name.name, name.unannounced, std::move(name.unannouncedTitles));
            name.unannounced = 0;
            name.unannouncedTitles.clear();
        }
    }
    for (const auto& [name, count, titles] : told)
        notify_(name, count, titles);
}
