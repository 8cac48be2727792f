// The retriever and the parser, as the module that LoadFeedEngine loads.
#include "FeedEngine.h"
#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"

extern "C" const FeedEngineEntry ombrel_feed_engine_1 = {
    []() -> TRSSRetriever* { return new TRSSRetriever; },
    []() -> TRSSParser* { return new TRSSParser; },
};
