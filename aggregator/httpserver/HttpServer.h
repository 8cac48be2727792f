#pragma once

#include "ConnectionGuard.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class FeedService;
class ListeningSocket;
struct MHD_Connection;
struct MHD_Daemon;

// The service's HTTP face over libmicrohttpd, answering on its own threads:
//   GET /rss/rdf.cgi?<name>  the feed of a built-in name (404 Not Found for any other)
//   GET /                    the status page, to the owner only
//   GET /status.json         the status document, to the owner only
//   GET <other path>         a page of the service, else 404
// HEAD as GET without the body; other methods 405. Only requests that name the service in
// their Host header (by an address, a loopback name, the machine's name or the listen host)
// are answered, against DNS rebinding: 421 for another name, 400 for HTTP/1.1 without Host.
// Another account of this machine gets 403 whatever it asks, on whichever address it connects
// to, and its connection is closed: a client of this machine must be of the account that runs
// the service (the owner); other machines are served feeds and pages, and only the owner's
// requests move what the owner was shown last. Other accounts together, and each other machine,
// hold a few connections at once, never the owner's room; each server counts its own, so that a
// crowd on TCP leaves the owner's Unix socket alone. A feed request that the service would rather
// answer a little later (FeedService::WhenReady) is suspended meanwhile, holding none of the
// server's threads.
class HttpServer {
public:
    // The server library's own messages, from its threads; each kind at most once in ten
    // seconds, then how many more came.
    using Log = std::function<void(const std::string&)>;

    // Listens on host (a name or a numeric address) at port; port 0 takes a free one. Raises
    // Exception when it cannot.
    HttpServer(const FeedService& service, const std::string& host, std::uint16_t port,
               Log log = {}, ConnectionGuard::Limits limits = {});
    // Accepts on a socket that listens already (its queued connections are answered now).
    HttpServer(const FeedService& service, ListeningSocket socket, Log log = {},
               ConnectionGuard::Limits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://host:port/", as a client reaches the service; "unix:<path>" for a Unix socket.
    std::string Url() const;

private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const;
    };
    struct Suspended;
    class LibraryLog;

    // Suspends connection until the service has name's answer ready; false when it has now.
    bool Suspend(MHD_Connection* connection, const std::string& name) const;

    // Ends connections that hold a place without sending a request, until the server stops.
    void Watch();
    // "host:port" in links when a request names none fit (the built-in host on a Unix socket).
    std::string Authority() const;
    // The address or socket path, for messages.
    std::string Where() const;

    const FeedService& service_; // not owned; outlives the server
    const std::unique_ptr<LibraryLog> log_;
    std::string host_;
    const std::string listenHost_; // as configured
    std::uint16_t port_ = 0;
    const bool unix_;
    ConnectionGuard guard_;
    std::mutex watchMutex_;
    std::condition_variable watchStop_;
    bool stopping_ = false;
    std::thread watcher_;
    // Shared with the service's calls back, which may come after the server has stopped.
    const std::shared_ptr<Suspended> suspended_;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;

    friend struct Request;
};
