/*
 * Each source holds an owned list of feeds. RetrieveAll fetches every due feed through the
 * assigned retriever into a fresh memory stream, hands that stream to the handler, and then stamps
 * the feed as retrieved.
 */
#include "RSSSourcesUnit.h"

#include "RSSRetrieverUnit.h"

bool TRSSSourceItem::IsDue() const
{
    // LastRetrieved counts in days, so the interval in minutes is divided by 1440: 60 minutes
    // becomes 1/24 of a day.
    return LastRetrieved + static_cast<double>(UpdateFrequency) / 1440.0 <= Now();
}

void TRSSSourceItem::MarkRetrieved()
{
    LastRetrieved = Now();
}

TRSSSources::TRSSSources() : sourceList_(std::make_unique<TRSSSourceCollection>(*this)) {}

void TRSSSources::SetRSSSourceList(const TRSSSourceCollection& other)
{
    // Without this guard, clearing the list would empty the very source being copied.
    if (&other == sourceList_.get())
        return;
    sourceList_->Clear();
    for (int i = 0; i < other.Count(); ++i) {
        TRSSSourceItem& copy = sourceList_->Add();
        copy.URL = other.Items(i).URL;
        // LastRetrieved is not copied, so every copy starts as never fetched.
        copy.UpdateFrequency = other.Items(i).UpdateFrequency;
    }
}

void TRSSSources::RetrieveAll()
{
    if (!Retriever)
        throw Exception("No RSS Retriever Assigned");
    const int count = sourceList_->Count();
    for (int i = 0; i < count; ++i) {
        if (!sourceList_->Items(i).IsDue())
            continue;
        MemoryStream stream;
        Retriever->Retrieve(sourceList_->Items(i).URL, stream);
        if (OnRSSDataRetrieved)
            OnRSSDataRetrieved(*this, stream);
        // The stamp comes only after the fetch and the handler have both returned; an exception
        // leaves the feed due for the next cycle.
        sourceList_->Items(i).MarkRetrieved();
    }
}

void AddBuiltInSources(TRSSSourceCollection& list, const std::string& host)
{
    for (const char* feed : BuiltInFeedNames()) {
        TRSSSourceItem& source = list.Add();
        source.URL = "http://" + host + "/rss/rdf.cgi?" + feed;
        // A frequency of 0 makes each built-in feed due on every cycle.
        source.UpdateFrequency = 0;
    }
}
