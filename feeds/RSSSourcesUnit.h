#pragma once

#include "BuiltInFeedNames.h"
#include "Collection.h"
#include "DateTime.h"
#include "Stream.h"

#include <cstdint>
#include <functional>
#include <string>

class TRSSRetriever;
class TRSSSources;

// Hands one fetched feed to the source list's user. The stream belongs to the raiser:
// read it, do not keep it.
using TRSSDataRetrieved = std::function<void(TRSSSources& Sender, Stream& Stream)>;

// One feed source: a URL and the minimum interval between two fetches, in minutes.
class TRSSSourceItem {
public:
    virtual ~TRSSSourceItem() = default;

    // Due when LastRetrieved + UpdateFrequency minutes is not after now.
    virtual bool IsDue() const;
    void MarkRetrieved();

    std::string URL;
    std::int32_t UpdateFrequency = 0;
    TDateTime LastRetrieved = 0; // 0: never fetched
};

class TRSSSourceCollection : public Collection<TRSSSourceItem> {
public:
    explicit TRSSSourceCollection(TRSSSources& owner) : owner_(owner) {}
    TRSSSources& Owner() const { return owner_; }

private:
    TRSSSources& owner_;
};

class TRSSSources {
public:
    TRSSSources();
    virtual ~TRSSSources() = default;

    // One retrieval cycle: fetches every due source in list order and hands each feed to
    // OnRSSDataRetrieved. Exceptions of the retriever and the handler pass out unchanged.
    virtual void RetrieveAll();

    TRSSSourceCollection& RSSSourceList() { return *sourceList_; }
    // Replaces the owned list's items with copies of those of other.
    void SetRSSSourceList(const TRSSSourceCollection& other);

    TRSSRetriever* Retriever = nullptr; // not owned
    TRSSDataRetrieved OnRSSDataRetrieved;

private:
    std::unique_ptr<TRSSSourceCollection> sourceList_;
};

// The eight built-in feeds of the aggregation service at host ("name" or "name:port").
void AddBuiltInSources(TRSSSourceCollection& list, const std::string& host);
