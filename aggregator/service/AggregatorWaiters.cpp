/*
 * Holds requests back while their name has no first fetch, and lets them go once it has one or the
 * wait no longer applies. WhenReady queues a callback. Waits decides, from shared flags and each
 * upstream's Known state, whether a name still waits. ReleaseWaiters runs the callbacks of queued
 * waiters that Waits no longer holds.
 */
#include "AggregatorState.h"

#include <algorithm>

bool Aggregator::WhenReady(const std::string& name, std::function<void()> ready) const
{
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(names_.begin(), names_.end(),
                                    [&](const Name& known) { return known.name == name; });
    // False for an unknown name or one that need not wait, so the caller answers at once and ready
    // is not kept.
    if (entry == names_.end() || !Waits(*entry, Clock::now()))
        return false;
    // The name is kept as its index into names_, which Waits looks up again on release.
    waiters_.push_back({static_cast<std::size_t>(entry - names_.begin()), std::move(ready)});
    return true;
}

// On a cold start the reader asks once per run: an empty answer would stay on its list.
bool Aggregator::Waits(const Name& name, Clock::time_point now) const
{
    // A name with no upstreams never waits, since any_of over an empty list is false.
    return !stopping_ && !replaced_ && now < started_ + timing_.firstFetchWait &&
           std::any_of(name.upstreams.begin(), name.upstreams.end(), [&](std::size_t index) {
               return upstreams_[index].known == Upstream::Known::Nothing;
           });
}

void Aggregator::ReleaseWaiters() const
{
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // stable_partition keeps the waiters that still wait first, in their order; those from
        // done on are released.
        const auto done =
            std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) {
                return Waits(names_[waiter.name], now);
            });
        for (auto waiter = done; waiter != waiters_.end(); ++waiter)
            released.push_back(std::move(waiter->ready));
        waiters_.erase(done, waiters_.end());
    }
    // The callbacks run after the lock is gone, so none of them runs while mutex_ is held.
    for (const auto& ready : released)
        ready();
}
