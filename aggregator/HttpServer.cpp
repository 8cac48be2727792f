#include "HttpServer.h"

#include "Exception.h"
#include "FeedService.h"

#include <cstring>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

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

bool FromLoopback(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return false;
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
    }
    return false;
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
        if (path == "/status.json" && FromLoopback(connection))
            if (auto document = self.service_.StatusDocument())
                return {MHD_HTTP_OK, "application/json", std::move(*document)};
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
    : service_(service), host_(host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found))
        throw Exception("cannot listen on " + where + ": " + gai_strerror(error));
    const std::unique_ptr<addrinfo, AddressInfoDeleter> addresses(found);

    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (found->ai_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    daemon_.reset(MHD_start_daemon(flags, port, nullptr, nullptr, &Request::Answer, this,
                                   MHD_OPTION_SOCK_ADDR, found->ai_addr,
                                   MHD_OPTION_THREAD_POOL_SIZE, 4u, MHD_OPTION_CONNECTION_LIMIT,
                                   512u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 128u,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_END));
    if (!daemon_)
        throw Exception("cannot listen on " + where + ": " + std::strerror(errno));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : port;
    if (host_.find(':') != std::string::npos)
        host_ = "[" + host_ + "]";
}

HttpServer::~HttpServer() = default;

std::string HttpServer::Url() const
{
    return "http://" + host_ + ":" + std::to_string(port_) + "/";
}
