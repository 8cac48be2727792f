#pragma once

#include "AggregatorConfig.h"
#include "FeedFinder.h"
#include "OpmlImport.h"
#include "UpstreamFetcher.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

// What the settings window fetches, reads and checks with: the service's own code on libcurl,
// expat and libxml2. libcurl alone brings some twenty-five shared libraries with it, a fifth
// of the window's start-up, so the window loads them as a module once it has painted (see
// LoadSettingsEngine).

// A search for the feeds behind an address, as FeedFinder does it: Find runs on one thread,
// Cancel may come from any.
class FeedSearch {
public:
    virtual ~FeedSearch() = default;
    virtual Discovery Find(const std::string& address) = 0;
    virtual void Cancel() = 0;
};

// One GET, run on one thread; Cancel, from any, ends it early with a failed result.
class PageRequest {
public:
    virtual ~PageRequest() = default;
    virtual FetchResult Get(const std::string& url) = 0;
    // A GET of the person's own service, as UpstreamFetcher::StartOwn makes it.
    virtual FetchResult GetOwn(const std::string& url, const std::string& ownSocket) = 0;
    virtual void Cancel() = 0;
};

// The module's one object, set up for fetching for as long as the program runs. Its calls may
// raise like the objects they make.
class SettingsEngine {
public:
    virtual std::unique_ptr<FeedSearch> NewSearch(const UpstreamFetcher::Limits& limits) = 0;
    virtual std::unique_ptr<PageRequest> NewRequest(const UpstreamFetcher::Limits& limits) = 0;
    // The service's own NormalizedFeedUrl, ReadOpml and FormatOpml.
    virtual std::optional<std::string> NormalizedFeedUrl(const std::string& url) = 0;
    virtual OpmlSubscriptions ReadOpml(const std::filesystem::path& file) = 0;
    virtual std::string FormatOpml(const AggregatorConfig& config,
                                   const std::map<std::string, std::string>& titles,
                                   const std::map<std::string, std::string>& siteUrls) = 0;

protected:
    ~SettingsEngine() = default;
};

// What the module exports under SettingsEngineEntryName: the engine, set up by the first call.
using SettingsEngineEntry = SettingsEngine& (*)();
inline constexpr char SettingsEngineEntryName[] = "ombrel_settings_engine_1";
inline constexpr char SettingsEngineModule[] = "ombrel-settingsengine.so";
