#pragma once

#include <cstdint>
#include <memory>
#include <string>

class FeedService;
struct MHD_Daemon;

// The service's HTTP face over libmicrohttpd, answering on its own threads:
//   GET /rss/rdf.cgi?<name>  the feed of a built-in name (404 Not Found for any other)
//   GET /                    the status page
//   GET /status.json         the status document, to loopback clients only
//   GET <other path>         a page of the service, else 404
// HEAD as GET without the body; other methods 405.
class HttpServer {
public:
    // Listens on host (a name or a numeric address) at port; port 0 takes a free one. Raises
    // Exception when it cannot.
    HttpServer(const FeedService& service, const std::string& host, std::uint16_t port);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://host:port/", as a client reaches the service.
    std::string Url() const;

private:
    struct DaemonDeleter {
        void operator()(MHD_Daemon* daemon) const;
    };

    const FeedService& service_; // not owned; outlives the server
    std::string host_;
    std::uint16_t port_ = 0;
    std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon_;

    friend struct Request;
};
