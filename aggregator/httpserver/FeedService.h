#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the HTTP server asks of the service behind it. Called from the server's threads.
class FeedService {
public:
    virtual ~FeedService() = default;

    // A rendered document, shared by every reply that sends it: a slow reader holds a
    // reference, not a copy.
    using Document = std::shared_ptr<const std::string>;

    // The RSS 1.0 document of a built-in name, at once; null for a name the service does not
    // know. base is "http://<host>/" as the client reached the service.
    virtual Document Feed(const std::string& name, const std::string& base) const = 0;
    // The owner's own reader was given document, Feed's answer for name: what it holds counts
    // as shown. Never called for another machine's reader.
    virtual void Shown(const std::string& /*name*/, const Document& /*document*/) const {}
    // Whether a request for name had better wait before Feed answers it (its first fetch
    // still runs). When it had, ready is called once, on another thread and never within this
    // call, as soon as Feed has more to give or the wait has lasted long enough.
    virtual bool WhenReady(const std::string& /*name*/, std::function<void()> /*ready*/) const
    {
        return false;
    }
    // The HTML status page.
    virtual std::string StatusPage(const std::string& base) const = 0;
    // Any other HTML page, by path; nothing when there is none.
    virtual std::optional<std::string> Page(const std::string& path,
                                            const std::string& base) const = 0;
    // The state of the service as JSON, for programs on this machine; nothing when it has none.
    virtual std::optional<std::string> StatusDocument() const { return std::nullopt; }
};
