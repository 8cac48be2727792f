#include "HttpServer.h"

#include "Exception.h"
#include "FeedService.h"
#include "ListeningSocket.h"

#include <cstring>
#include <microhttpd.h>
#include <vector>

namespace {

struct Reply {
    unsigned int status;
    std::string contentType;
    std::string body;
};

MHD_Result CollectArgument(void* names, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<std::vector<std::pair<std::string, bool>>*>(names)->emplace_back(key ? key : "",
                                                                                 value && *value);
    return MHD_YES;
}

// A Host header fit to be put into links: a name or address and a port, nothing else.
bool PlainHost(const char* host)
{
    if (!host || !*host || std::strlen(host) > 255)
        return false;
    for (const char* c = host; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr(".-:[]", *c))
            return false;
    return true;
}

} // namespace

struct Request {
    static MHD_Result Answer(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, std::size_t*, void**)
    {
        const auto& self = *static_cast<const HttpServer*>(server);
        Reply reply;
        const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        try {
            if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
                reply = {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                         "only GET and HEAD\n"};
            } else {
                reply = Route(self, connection, url ? url : "");
            }
        } catch (const std::exception& e) {
            reply = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
                     std::string(e.what()) + "\n"};
        }
        MHD_Response* response = MHD_create_response_from_buffer(
            reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static Reply Route(const HttpServer& self, MHD_Connection* connection, const std::string& path)
    {
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        const std::string base =
            "http://" +
            (PlainHost(host) ? std::string(host) : self.Url().substr(7, self.Url().size() - 8)) +
            "/";
        const Reply notFound{MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not Found\n"};
        if (path == "/rss/rdf.cgi") {
            std::vector<std::pair<std::string, bool>> arguments; // name, has a value
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectArgument,
                                      &arguments);
            if (arguments.size() != 1 || arguments[0].second)
                return notFound;
            if (auto feed = self.service_.Feed(arguments[0].first, base))
                return {MHD_HTTP_OK, "application/rdf+xml; charset=utf-8", std::move(*feed)};
            return notFound;
        }
        if (path == "/")
            return {MHD_HTTP_OK, "text/html; charset=utf-8", self.service_.StatusPage(base)};
        if (auto page = self.service_.Page(path, base))
            return {MHD_HTTP_OK, "text/html; charset=utf-8", std::move(*page)};
        return notFound;
    }
};

void HttpServer::DaemonDeleter::operator()(MHD_Daemon* daemon) const
{
    MHD_stop_daemon(daemon);
}

HttpServer::HttpServer(const FeedService& service, const std::string& host, std::uint16_t port)
    : HttpServer(service, ListeningSocket::Bind(host, port))
{
}

HttpServer::HttpServer(const FeedService& service, ListeningSocket socket)
    : service_(service), host_(socket.Host()), port_(socket.Port())
{
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (socket.Ipv6())
        flags |= MHD_USE_IPv6;
    daemon_.reset(MHD_start_daemon(flags, 0, nullptr, nullptr, &Request::Answer, this,
                                   MHD_OPTION_LISTEN_SOCKET, socket.Descriptor(),
                                   MHD_OPTION_THREAD_POOL_SIZE, 4u, MHD_OPTION_CONNECTION_LIMIT,
                                   512u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 128u,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_END));
    if (!daemon_)
        throw Exception("cannot serve on " + host_ + ":" + std::to_string(port_) + ": " +
                        std::strerror(errno));
    socket.Release(); // the daemon closes it
}

HttpServer::~HttpServer() = default;

std::string HttpServer::Url() const
{
    return "http://" + host_ + ":" + std::to_string(port_) + "/";
}
