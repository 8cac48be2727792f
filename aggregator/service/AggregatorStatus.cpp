/*
 * Builds a snapshot of every name in order while holding mutex_. Each entry has the name's served
 * headline count, then one row per upstream it draws on: the last good copy's title, refresh time
 * and headline count, next to the last attempt's time, error and problem.
 */
#include "AggregatorState.h"

ServiceStatus Aggregator::Status() const
{
    std::lock_guard lock(mutex_);
    ServiceStatus status;
    for (const Name& name : names_) {
        ServiceStatus::Name& listed = status.names.emplace_back();
        listed.name = name.name;
        listed.headlines = name.count;
        for (const std::size_t at : name.upstreams) {
            const Upstream& upstream = upstreams_[at];
            using State = ServiceStatus::State;
            // The state is picked in order: work under way wins, then an error, then any attempt
            // at all. For example, an upstream refetching after a failure shows Fetching, not
            // Failed, and one never attempted shows Waiting.
            listed.feeds.push_back({upstream.url, upstream.last.title, upstream.last.refreshed,
                                    upstream.attempted, upstream.last.headlines.size(),
                                    upstream.work != Upstream::Work::Idle ? State::Fetching
                                    : !upstream.error.empty()             ? State::Failed
                                    : upstream.attempted != 0             ? State::Ok
                                                                          : State::Waiting,
                                    upstream.repaired, upstream.error,
                                    ProblemName(upstream.problem)});
        }
    }
    return status;
}
