#pragma once

#include <atomic>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// ombrel-aggregator as a user runs it, on a free loopback port, with a configuration and a
// cache folder of its own that go with it.
class AggregatorProcess {
public:
    // Bound: the service binds its port itself and is waited for. Activated: it is handed a
    // listening socket as its socket unit hands it over, and Host() is reachable at once.
    // OwnSocket: started without a port, as a person starts it, with a runtime folder of its
    // own and a listen address in its configuration: it serves that TCP port (Host()) and the
    // account's socket (SocketPath()). Needs sources.
    enum class Start { Bound, Activated, OwnSocket };

    // Upstream URLs by built-in name; none at all runs the sample feeds (--demo). The service
    // of another build when OMBREL_BENCH_AGGREGATOR names one. settings: more lines of the
    // configuration file, at its top level.
    explicit AggregatorProcess(const std::map<std::string, std::vector<std::string>>& sources,
                               Start start = Start::Bound, int maxItems = 50,
                               const std::string& settings = {});
    ~AggregatorProcess();
    AggregatorProcess(const AggregatorProcess&) = delete;
    AggregatorProcess& operator=(const AggregatorProcess&) = delete;

    // "127.0.0.1:<port>", once the service answers.
    const std::string& Host() const { return host_; }
    // Its runtime folder's socket, for Start::OwnSocket.
    std::string SocketPath() const { return folder_ + "/runtime/ombrel/aggregator.sock"; }
    std::string RuntimeFolder() const { return folder_ + "/runtime"; }
    // Waits until the status page shows every upstream fetched; false after timeoutSeconds.
    bool WaitForRefresh(double timeoutSeconds) const;
    // Resident memory of the process (VmRSS), and the most it has had (VmHWM).
    long ResidentKiB() const;
    long PeakResidentKiB() const;

private:
    long StatusKiB(const char* field) const;

    std::string folder_;
    std::string host_;
    pid_t pid_ = -1; // set by starter_ for an activated service
    std::atomic<bool> stopping_{false};
    std::thread starter_;
};

// The body of GET url, empty on failure.
std::string HttpGet(const std::string& url);
