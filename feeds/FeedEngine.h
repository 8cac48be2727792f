#pragma once

class TRSSParser;
class TRSSRetriever;

// The retriever and the parser stand on libcurl and Xerces-C++, which bring some forty shared
// libraries with them (Kerberos, LDAP, SSH, two cryptography libraries...): about a quarter of
// the reader's start-up and ten megabytes of its memory. The reader makes the two from a module
// of their own when it first fetches, so that a run maps those libraries only once it needs
// them. Programs that always fetch link the feed engine as it is.

// What the module exports under FeedEngineEntryName. Each call returns a new object that the
// caller owns; it may raise like the object's constructor.
struct FeedEngineEntry {
    TRSSRetriever* (*CreateRetriever)();
    TRSSParser* (*CreateParser)();
};
inline constexpr char FeedEngineEntryName[] = "ombrel_feed_engine_1";
inline constexpr char FeedEngineModule[] = "ombrel-feedengine.so";

// The module's entry, loaded by the first call (see LoadModuleEntry); a call after a failed
// one tries again.
const FeedEngineEntry& LoadFeedEngine();
