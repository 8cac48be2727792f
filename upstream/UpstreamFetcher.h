#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CurlMulti;

// What one upstream fetch brought.
struct FetchResult {
    enum class Outcome { Fresh, NotModified, Failed };
    Outcome outcome = Outcome::Failed;
    std::string body; // Fresh: the decoded body
    std::string etag; // validators of the reply, for the next conditional request
    std::string lastModified;
    std::string charset;  // from Content-Type, when it names one
    std::string finalUrl; // after redirects
    std::string error;    // Failed: in words
    long status = 0;      // the HTTP status of the reply, 0 without one
    int transferCode = 0; // libcurl's CURLcode of the transfer
    // A redirect led to an address of this machine or its networks, where the address asked
    // for does not point: refused before the request.
    bool localTarget = false;
    std::optional<std::int64_t> retryAfterSeconds;
};

// Fetches upstream feeds side by side over one libcurl multi handle: http and https only,
// certificates verified, a few redirects (from http to https, never from https to http or to
// another scheme), never to loopback, link-local, private or unspecified addresses unless the
// address asked for points to that kind itself (checked at each connection, so that a name
// resolving there counts too), compressed bodies decoded, conditional requests. A large
// transfer waits a little while one nearer its end receives, so that one large upstream delays
// no smaller one. Not thread-safe except for Wakeup. libcurl's global set-up
// (curl_global_init) is the program's, before the first one.
class UpstreamFetcher {
public:
    struct Limits {
        std::chrono::milliseconds connectTimeout{15000};
        std::chrono::milliseconds transferTimeout{60000};
        // A transfer that receives nothing for this long fails early.
        std::chrono::seconds stallTimeout{20};
        std::size_t maxBodyBytes = 16 * 1024 * 1024;
        // Bodies received at once: beyond it, a transfer goes on when its whole body fits in
        // twice this and maxBodyBytes beside the others; the rest wait, their bytes left with
        // the system until there is room.
        std::size_t bodyBudgetBytes = 8 * 1024 * 1024;
        long maxRedirects = 5;
        long maxConnections = 256;
        // Where fetches go through ("http://host:port", "socks5://..."), and the hosts fetched
        // directly all the same; without a proxy, libcurl's http_proxy, https_proxy and
        // no_proxy from the environment. Loopback hosts are always fetched directly.
        std::string proxy;
        std::vector<std::string> noProxy;
    };

    explicit UpstreamFetcher(Limits limits);
    ~UpstreamFetcher();
    UpstreamFetcher(const UpstreamFetcher&) = delete;
    UpstreamFetcher& operator=(const UpstreamFetcher&) = delete;

    // Starts a GET of url; etag and lastModified, when not empty, make it conditional. id comes
    // back with the result.
    void Start(std::size_t id, const std::string& url, const std::string& etag,
               const std::string& lastModified);
    // Starts a GET of url from the person's own service: through the Unix socket ownSocket when
    // it is a socket in a folder of this account alone, else over TCP, where a loopback peer
    // must listen as this account (else the result's error is ForeignServiceMessage). No
    // redirect is followed.
    void StartOwn(std::size_t id, const std::string& url, const std::string& ownSocket);
    // Runs the transfers for at most wait, or until Wakeup; returns those that ended.
    std::vector<std::pair<std::size_t, FetchResult>> Poll(std::chrono::milliseconds wait);
    // Ends a Poll early; may be called from any thread.
    void Wakeup();
    std::size_t Running() const { return transfers_.size(); }
    // Whether the fetch started with id is still running.
    bool Fetching(std::size_t id) const;

private:
    struct Transfer;

    void Begin(std::size_t id, const std::string& url, const std::string& etag,
               const std::string& lastModified, const std::string* ownSocket);
    // Whether transfer may take bytes more, setting room aside for it beyond the budget.
    bool Admit(Transfer& transfer, std::size_t bytes);
    // Lets paused transfers try again once room was freed; true when it did.
    bool Resume();
    // Picks the transfer that receives first, the one nearest its end, and lets those held back
    // that need not wait any more go on; true when it let any go.
    bool ChooseLeader();
    // Whether transfer waits for the leader (received first; the others with more left wait).
    bool MustWait(const Transfer& transfer) const;
    // Whether libcurl sends a request for url through a proxy.
    bool ThroughProxy(const std::string& url) const;

    Limits limits_;
    // Without a configured proxy, those of the environment for http and https, as libcurl
    // picks them.
    std::string httpProxy_, httpsProxy_;
    std::string noProxy_;                 // as libcurl takes it
    std::vector<std::string> passwords_;  // of the proxies in use, never put in an error
    std::size_t held_ = 0;     // bytes of the bodies within the budget
    std::size_t reserved_ = 0; // set aside for the bodies beyond it
    bool roomFreed_ = false;
    const Transfer* leader_ = nullptr;
    std::unique_ptr<CurlMulti> multi_;
    std::map<void*, std::unique_ptr<Transfer>> transfers_; // by easy handle
};
