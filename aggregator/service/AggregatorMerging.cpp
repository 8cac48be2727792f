/*
 * Turns each name's upstream headlines into the list and RDF document it serves. Merged only reads
 * names_ and upstreams_, so it runs before the lock is taken. Install, which RefreshRound calls
 * with mutex_ held, counts headlines missing from the previous answer for notification, replaces
 * the list and keys, and calls Render, which adds a separator when mark_seen is on.
 */
#include "AggregatorState.h"

#include "FeedWriting.h"

#include <algorithm>

namespace {

// The headline between what is new since a name's last answer and what that answer held.
Headline SeparatorFor(const std::string& base)
{
    Headline separator;
    separator.title = "――― ここから下は前回表示した見出し ―――";
    // Points at base + "seen", which Page answers with a page explaining the separator.
    separator.link = base + "seen";
    separator.description = "この線より上は、前回の取得のあとに届いた見出しです。";
    separator.sharedLink = true;
    return separator;
}

} // namespace

// With all false, only names touching upstreams are rebuilt: for a name on upstreams 2 and 5, a
// change in {5} rebuilds it and a change in {3} skips it.
std::vector<Aggregator::Merging> Aggregator::Merged(const std::set<std::size_t>& upstreams,
                                                    bool all) const
{
    std::vector<Merging> merging;
    for (std::size_t k = 0; k < names_.size(); ++k) {
        const Name& name = names_[k];
        if (!all && std::none_of(name.upstreams.begin(), name.upstreams.end(),
                                 [&](std::size_t index) { return upstreams.count(index) > 0; }))
            continue;
        std::vector<const Headlines*> lists;
        for (std::size_t index : name.upstreams)
            lists.push_back(&upstreams_[index].last.headlines);
        Merging merged{k, {}, {}};
        merged.merged =
            name.filter.KeepsAll()
                ? MergeHeadlines(lists, config_.maxItems)
                : MergeHeadlines(lists, config_.maxItems, [&](const Headline& headline) {
                      return name.filter.Keeps(headline);
                  });
        merged.keys.reserve(merged.merged.size());
        // Keys are kept beside the headlines so Install can compare them with the previous answer.
        for (const Headline& headline : merged.merged)
            merged.keys.push_back(SeenKey(headline));
        merging.push_back(std::move(merged));
    }
    return merging;
}

void Aggregator::Install(std::vector<Merging> merging, const std::set<std::size_t>& upstreams)
{
    for (Merging& merged : merging) {
        Name& name = names_[merged.name];
        const bool touched =
            std::any_of(name.upstreams.begin(), name.upstreams.end(),
                        [&](std::size_t index) { return upstreams.count(index) > 0; });
        // The first fetch after a start or a reload only catches up: nothing to tell.
        const bool caughtUp =
            std::all_of(name.upstreams.begin(), name.upstreams.end(), [&](std::size_t index) {
                return upstreams.count(index) == 0 ||
                       upstreams_[index].known == Upstream::Known::Fetched;
            });
        if (name.notify && touched && caughtUp) {
            const std::unordered_set<std::uint64_t> before(name.keys.begin(), name.keys.end());
            // Each key absent from the previous answer counts once, but only the first three
            // titles are kept.
            for (std::size_t i = 0; i < merged.merged.size(); ++i)
                if (before.count(merged.keys[i]) == 0) {
                    ++name.unannounced;
                    if (name.unannouncedTitles.size() < 3)
                        name.unannouncedTitles.push_back(merged.merged[i].title);
                }
        }
        name.count = merged.merged.size();
        name.merged = std::move(merged.merged);
        name.keys = std::move(merged.keys);
        name.seenIsServed = false;
        Render(name);
    }
}

void Aggregator::Render(Name& name) const
{
    const std::string document =
        config_.markSeen && name.seen
            ? RdfDocument(name.name, base_,
                          WithSeparator(name.merged, name.keys, *name.seen, SeparatorFor(base_)))
            : RdfDocument(name.name, base_, name.merged);
    // Swapping the shared pointer leaves a reader that already holds the old document with all of
    // it.
    name.document = std::make_shared<const std::string>(document);
}
