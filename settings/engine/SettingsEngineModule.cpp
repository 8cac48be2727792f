// The settings window's fetching and reading, as the module that LoadSettingsEngine loads.
#include "SettingsEngine.h"

#include "FeedUrl.h"
#include "OpmlExport.h"

#include <atomic>
#include <stdexcept>

#include <curl/curl.h>

namespace {

// Wraps a FeedFinder, so each search gets its own fetcher and its own cancel flag.
class Search final : public FeedSearch {
public:
    explicit Search(const UpstreamFetcher::Limits& limits) : finder_(limits) {}
    Discovery Find(const std::string& address) override { return finder_.Find(address); }
    void Cancel() override { finder_.Cancel(); }

private:
    FeedFinder finder_;
};

class Request final : public PageRequest {
public:
    explicit Request(const UpstreamFetcher::Limits& limits) : fetcher_(limits) {}

    // Starts its one fetch with id 0 and waits for it.
    FetchResult Get(const std::string& url) override
    {
        fetcher_.Start(0, url, {}, {});
        return Wait();
    }

    FetchResult GetOwn(const std::string& url, const std::string& ownSocket) override
    {
        fetcher_.StartOwn(0, url, ownSocket);
        return Wait();
    }

    void Cancel() override
    {
        cancelled_ = true;
        fetcher_.Wakeup();
    }

private:
    // result starts out as a failure saying "cancelled", so a cancel before any fetch ends returns
    // that. Only one fetch is started, so the last result polled is its result.
    FetchResult Wait()
    {
        FetchResult result;
        result.error = "cancelled";
        while (fetcher_.Running() > 0 && !cancelled_)
            for (auto& [id, ended] : fetcher_.Poll(std::chrono::milliseconds(200)))
                result = std::move(ended);
        return result;
    }

    UpstreamFetcher fetcher_;
    std::atomic<bool> cancelled_{false};
};

// libcurl's global set-up comes first, before any thread fetches.
class Engine final : public SettingsEngine {
public:
    Engine()
    {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl cannot be set up");
    }
    ~Engine() { curl_global_cleanup(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::unique_ptr<FeedSearch> NewSearch(const UpstreamFetcher::Limits& limits) override
    {
        return std::make_unique<Search>(limits);
    }
    std::unique_ptr<PageRequest> NewRequest(const UpstreamFetcher::Limits& limits) override
    {
        return std::make_unique<Request>(limits);
    }
    // The :: is needed because this member's name hides the free function of the same name.
    std::optional<std::string> NormalizedFeedUrl(const std::string& url) override
    {
        return ::NormalizedFeedUrl(url);
    }
    OpmlSubscriptions ReadOpml(const std::filesystem::path& file) override
    {
        return ::ReadOpml(file);
    }
    std::string FormatOpml(const AggregatorConfig& config,
                           const std::map<std::string, std::string>& titles,
                           const std::map<std::string, std::string>& siteUrls) override
    {
        return ::FormatOpml(config, titles, siteUrls);
    }
};

} // namespace

// Declared extern "C" so the exported name is unmangled and matches SettingsEngineEntryName. The
// function-local static is built on the first call, and C++ makes that start-up happen once even
// when the first calls come from several threads.
extern "C" SettingsEngine& ombrel_settings_engine_1()
{
    // Ends with the program, after the window that used it.
    static Engine engine;
    return engine;
}
