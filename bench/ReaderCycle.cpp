/*
 * Run zeroes each source's LastRetrieved, then RetrieveAll fetches the feeds, and the callback
 * parses each stream and adds its listed item count to listed_.
 */
#include "ReaderCycle.h"

#include "RSSRetrieverUnit.h"

ReaderCycle::ReaderCycle(const std::string& host, TRSSRetriever& retriever)
{
    AddBuiltInSources(sources_.RSSSourceList(), host);
    sources_.Retriever = &retriever;
    sources_.OnRSSDataRetrieved = [this](TRSSSources&, Stream& stream) {
        parser_.ParseStream(&stream);
        listed_ += static_cast<std::size_t>(parser_.ListedItems().Count());
    };
}

std::size_t ReaderCycle::Run()
{
    // With LastRetrieved at 0, every feed is due again on each Run.
    for (int i = 0; i < sources_.RSSSourceList().Count(); ++i)
        sources_.RSSSourceList().Items(i).LastRetrieved = 0;
    listed_ = 0;
    sources_.RetrieveAll();
    return listed_;
}
