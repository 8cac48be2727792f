#pragma once

#include "Aggregator.h"
#include "AggregatorConfig.h"
#include "FeedService.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <sys/types.h>

// The service as its configuration file says, made anew when the file changes: upstreams that
// stay keep their headlines, new ones are fetched at once. A file that cannot be used leaves
// the running service as it was; the error shows on the status page and in the status
// document until a good file replaces it.
class ReloadingService : public FeedService {
public:
    struct Settings {
        std::filesystem::path configFile;
        std::filesystem::path cacheFile;
        // Applies what the command line says over what the file says.
        std::function<void(AggregatorConfig&)> overrides;
        Aggregator::Log log;
        // Where the names the configuration lists in notify announce new headlines.
        Aggregator::Notify notify;
        // Why those announcements are not shown, for the status page; empty while they are.
        std::function<std::string()> notificationProblem;
    };

    // Reads the file: raises ConfigError when it cannot be used. Without a file, the sample
    // feeds are served until one appears.
    explicit ReloadingService(Settings settings);
    ~ReloadingService() override;
    ReloadingService(const ReloadingService&) = delete;
    ReloadingService& operator=(const ReloadingService&) = delete;

    // Where to listen, once and for all: a reload does not move the server.
    const AggregatorConfig& Listening() const { return first_; }
    // The port the server took: channels link to it.
    void ListeningOn(std::uint16_t port);
    // Starts refreshing in the background.
    void Start();
    // Reads the file again and serves what it says, or keeps the service and records why not.
    void Reload();
    // Reloads when the file has changed (or appeared, or gone) since it was last read.
    void ReloadIfChanged();

    Document Feed(const std::string& name, const std::string& base) const override;
    void Shown(const std::string& name, const Document& document) const override;
    // Asks the service being served; a reload ends the waits.
    bool WhenReady(const std::string& name, std::function<void()> ready) const override;
    std::string StatusPage(const std::string& base) const override;
    std::optional<std::string> Page(const std::string& path,
                                    const std::string& base) const override;
    std::optional<std::string> StatusDocument() const override;

private:
    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator!=(const FileStamp& other) const
        {
            return std::tie(exists, device, inode, size, modifiedNanoseconds) !=
                   std::tie(other.exists, other.device, other.inode, other.size,
                            other.modifiedNanoseconds);
        }
    };

    FileStamp Stamp() const;
    std::string NotificationProblem() const;
    // The service for a configuration read, or the samples without one.
    std::shared_ptr<FeedService> Make(const std::optional<AggregatorConfig>& config) const;
    // Replaces the service; the previous one ends on this thread, once no request holds it.
    void Replace(std::shared_ptr<FeedService> next);

    // A request's hold on the service being served, and on what else it shows of it. It lets go
    // under the lock, so that Replace, waiting for the last request, hears of it.
    class Hold {
    public:
        explicit Hold(const ReloadingService& owner);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        const FeedService* operator->() const { return service.get(); }

        std::shared_ptr<const FeedService> service;
        std::string problem;
        std::string exposed;
        std::int64_t loaded = 0;

    private:
        const ReloadingService& owner_;
    };

    const Settings settings_;
    AggregatorConfig first_;
    std::uint16_t port_ = 0;
    FileStamp stamp_;
    std::optional<AggregatorConfig> config_; // the one served; nothing for the samples

    mutable std::mutex mutex_;
    mutable std::condition_variable released_; // a request let go of its service
    std::shared_ptr<FeedService> current_;
    std::string problem_;     // why the file on disk is not what is served
    std::string exposed_;     // why a file with a password stays readable by others
    std::int64_t loaded_ = 0; // seconds since 1970 of the last good read
};
