#include "HttpServer.h"

#include "Exception.h"
#include "FeedService.h"
#include "ListeningSocket.h"
#include "LocalService.h"
#include "Text.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <map>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Reply {
    Reply() = default;
    Reply(unsigned int status, std::string contentType, std::string text)
        : status(status), contentType(std::move(contentType)),
          body(std::make_shared<const std::string>(std::move(text)))
    {
    }
    Reply(unsigned int status, std::string contentType, FeedService::Document document)
        : status(status), contentType(std::move(contentType)), body(std::move(document))
    {
    }

    unsigned int status = 0;
    std::string contentType;
    FeedService::Document body;
};

// Lets go of a reply's document once the library has sent it or given up.
void ReleaseDocument(void* held)
{
    delete static_cast<FeedService::Document*>(held);
}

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

using Peer = ConnectionGuard::Peer;

// A client of this account (on the Unix socket, or on TCP as the kernel's socket diagnostics
// tell), another account of this machine (on loopback or any address of the machine's own), or
// another machine.
Peer PeerOf(int fd, const sockaddr* address)
{
    if (address->sa_family == AF_UNIX)
        return UnixPeerIsThisAccount(fd) ? Peer::Own : Peer::OtherAccount;
    const bool loopback = IsLoopbackAddress(address);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return loopback ? Peer::OtherAccount : Peer::OtherMachine;
    // The client's socket, when it is on this machine: its own end is our peer's address, its
    // other end ours.
    const auto owner = ConnectionOwner(address, reinterpret_cast<const sockaddr*>(&local));
    if (!owner)
        return loopback ? Peer::OtherAccount : Peer::OtherMachine;
    return *owner == ::geteuid() ? Peer::Own : Peer::OtherAccount;
}

// What Notify found out about the connection's peer.
Peer PeerOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info && info->socket_context ? *static_cast<const Peer*>(info->socket_context)
                                        : Peer::OtherAccount;
}

// What a connection's context points to.
const Peer kPeers[] = {Peer::Own, Peer::OtherAccount, Peer::OtherMachine};

// The host part of a Host header, without the port and the brackets of an IPv6 address, in
// lower case; empty when it is malformed.
std::string HostName(const std::string& header)
{
    std::string host;
    if (!header.empty() && header.front() == '[') {
        const auto close = header.find(']');
        if (close == std::string::npos || (close + 1 < header.size() && header[close + 1] != ':'))
            return {};
        host = header.substr(1, close - 1);
    } else {
        const auto colon = header.find(':');
        if (colon != std::string::npos && header.find(':', colon + 1) != std::string::npos)
            return {};
        host = header.substr(0, colon);
        if (!host.empty() && host.back() == '.')
            host.pop_back();
    }
    return LowerAscii(std::move(host));
}

// Whether the Host header names this machine: an address (a page on another site cannot send
// one that a DNS name of its own resolves to), a loopback name, the machine's name, or the
// host the service listens on.
bool NamesThisService(const char* header, const std::string& listenHost)
{
    const std::string host = header ? HostName(header) : std::string();
    if (host.empty())
        return false;
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
        inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    const auto endsWith = [&](const std::string& tail) {
        return host.size() >= tail.size() &&
               host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (host == "localhost" || endsWith(".localhost") || host == HostName(listenHost))
        return true;
    char machine[256] = {};
    if (::gethostname(machine, sizeof machine - 1) != 0 || !*machine)
        return false;
    const std::string name = HostName(machine);
    return host == name || host == name + ".local";
}

} // namespace

// The server library's messages on their way to the log: a crowd (a thousand connections closed
// early) makes one line of each kind, and then one that counts the rest.
class HttpServer::LibraryLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto window = std::chrono::seconds(10);

    explicit LibraryLog(Log log) : log_(std::move(log)) {}

    static void Say(void* self, const char* format, va_list arguments)
    {
        auto& log = *static_cast<LibraryLog*>(self);
        if (!log.log_)
            return;
        va_list copy;
        va_copy(copy, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length <= 0)
            return;
        std::string message(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, arguments);
        message.resize(static_cast<std::size_t>(length));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        try {
            const auto now = Clock::now();
            std::vector<std::string> lines = log.Ended(now);
            {
                std::lock_guard lock(log.mutex_);
                Kind& kind = log.kinds_[format];
                if (kind.count++ == 0) {
                    kind.since = now;
                    kind.first = message;
                    lines.push_back("HTTP server: " + message);
                }
            }
            for (const std::string& line : lines)
                log.log_(line);
        } catch (...) {
            // Never into the server library's C frames.
        }
    }

    // Says how many more of each kind came in a window that has ended.
    void Flush(Clock::time_point now)
    {
        if (!log_)
            return;
        for (const std::string& line : Ended(now))
            log_(line);
    }

private:
    struct Kind {
        Clock::time_point since;
        std::string first;
        std::size_t count = 0; // the first among them
    };

    std::vector<std::string> Ended(Clock::time_point now)
    {
        std::vector<std::string> lines;
        std::lock_guard lock(mutex_);
        for (auto kind = kinds_.begin(); kind != kinds_.end();) {
            if (now - kind->second.since < window) {
                ++kind;
                continue;
            }
            if (kind->second.count > 1)
                lines.push_back("HTTP server: " + std::to_string(kind->second.count - 1) +
                                " more within " + std::to_string(window.count()) +
                                " s like: " + kind->second.first);
            kind = kinds_.erase(kind);
        }
        return lines;
    }

    const Log log_;
    std::mutex mutex_;
    std::map<const char*, Kind> kinds_; // by the library's format, a literal
};

// The connections whose requests wait for the service, each under a number of its own, so that a
// late call back never resumes a connection that has moved on.
struct HttpServer::Suspended {
    struct Waiting {
        MHD_Connection* connection = nullptr;
        bool suspended = false; // else Suspend has not got that far yet
    };

    void Ready(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        const auto found = waiting.find(id);
        if (found == waiting.end())
            return;
        if (found->second.suspended)
            MHD_resume_connection(found->second.connection);
        waiting.erase(found);
    }

    // The library stops only with no connection suspended: every one goes on, none waits again.
    void Close()
    {
        std::lock_guard lock(mutex);
        closed = true;
        for (const auto& [id, entry] : waiting)
            if (entry.suspended)
                MHD_resume_connection(entry.connection);
        waiting.clear();
    }

    std::mutex mutex;
    std::map<std::uint64_t, Waiting> waiting;
    std::uint64_t next = 0;
    bool closed = false;
};

bool HttpServer::Suspend(MHD_Connection* connection, const std::string& name) const
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(suspended_->mutex);
        if (suspended_->closed)
            return false;
        id = suspended_->next++;
        suspended_->waiting[id].connection = connection;
    }
    const bool waits =
        service_.WhenReady(name, [suspended = suspended_, id] { suspended->Ready(id); });
    std::lock_guard lock(suspended_->mutex);
    const auto found = suspended_->waiting.find(id);
    if (found == suspended_->waiting.end()) // ready already, or the server stops
        return false;
    if (!waits) {
        suspended_->waiting.erase(found);
        return false;
    }
    MHD_suspend_connection(connection);
    found->second.suspended = true;
    return true;
}

struct Request {
    static MHD_Result Answer(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char*, std::size_t*,
                             void** request)
    {
        auto& self = *static_cast<HttpServer*>(server);
        self.guard_.RequestArrived(connection);
        Reply reply;
        const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        try {
            if (PeerOf(connection) == Peer::OtherAccount) {
                reply = {MHD_HTTP_FORBIDDEN, "text/plain; charset=utf-8",
                         "this service answers only the account that runs it\n"};
            } else if (!host && std::strcmp(version, MHD_HTTP_VERSION_1_0) != 0) {
                reply = {MHD_HTTP_BAD_REQUEST, "text/plain; charset=utf-8",
                         "an HTTP/1.1 request needs a Host header\n"};
            } else if (host && !NamesThisService(host, self.listenHost_)) {
                reply = {MHD_HTTP_MISDIRECTED_REQUEST, "text/plain; charset=utf-8",
                         "this service answers only requests addressed to it\n"};
            } else if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
                reply = {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                         "only GET and HEAD\n"};
            } else if (auto routed = Route(self, connection, url ? url : "", *request)) {
                reply = std::move(*routed);
            } else {
                return MHD_YES; // suspended: the library calls again once the service is ready
            }
        } catch (const std::exception& e) {
            reply = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
                     std::string(e.what()) + "\n"};
        }
        // Sent from the document itself, which stays while any reply needs it.
        auto* held = new FeedService::Document(std::move(reply.body));
        MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
            (*held)->size(), const_cast<char*>((*held)->data()), &ReleaseDocument, held);
        if (!response) {
            ReleaseDocument(held);
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        // Another account holds no place once told no.
        if (reply.status == MHD_HTTP_FORBIDDEN)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static void Notify(void* server, MHD_Connection* connection, void** peer,
                       MHD_ConnectionNotificationCode code)
    {
        auto& self = *static_cast<HttpServer*>(server);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self.guard_.Closed(connection);
            return;
        }
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* address =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (!fd || !address)
            return;
        const Peer found = PeerOf(fd->connect_fd, address->client_addr);
        if (self.guard_.Opened(connection, fd->connect_fd, address->client_addr, found))
            *peer = const_cast<Peer*>(&kPeers[static_cast<int>(found)]);
    }

    static void Completed(void* server, MHD_Connection* connection, void**,
                          MHD_RequestTerminationCode)
    {
        static_cast<HttpServer*>(server)->guard_.RequestAnswered(connection);
    }

    static MHD_Result Admit(void* server, const sockaddr* address, socklen_t)
    {
        return static_cast<HttpServer*>(server)->guard_.Admit(address) ? MHD_YES : MHD_NO;
    }

    // The reply to a request, nothing when it waits suspended; request is its own pointer,
    // which the library keeps for it.
    static std::optional<Reply> Route(const HttpServer& self, MHD_Connection* connection,
                                      const std::string& path, void*& request)
    {
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        const std::string base =
            "http://" + (PlainHost(host) ? std::string(host) : self.Authority()) + "/";
        const Reply notFound{MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not Found\n"};
        if (path == "/rss/rdf.cgi") {
            std::vector<std::pair<std::string, bool>> arguments; // name, has a value
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectArgument,
                                      &arguments);
            if (arguments.size() != 1 || arguments[0].second)
                return notFound;
            // A request waits once; when it is resumed, it takes what there is.
            if (!request) {
                request = connection;
                if (self.Suspend(connection, arguments[0].first))
                    return std::nullopt;
            }
            if (auto feed = self.service_.Feed(arguments[0].first, base)) {
                if (PeerOf(connection) == Peer::Own)
                    self.service_.Shown(arguments[0].first, feed);
                return Reply{MHD_HTTP_OK, "application/rdf+xml; charset=utf-8", std::move(feed)};
            }
            return notFound;
        }
        // The state names every feed address, tokens and all: the owner's alone.
        const bool own = PeerOf(connection) == Peer::Own;
        if (path == "/" && own)
            return Reply{MHD_HTTP_OK, "text/html; charset=utf-8", self.service_.StatusPage(base)};
        if (path == "/status.json" && own)
            if (auto document = self.service_.StatusDocument())
                return Reply{MHD_HTTP_OK, "application/json", std::move(*document)};
        if (auto page = self.service_.Page(path, base))
            return Reply{MHD_HTTP_OK, "text/html; charset=utf-8", std::move(*page)};
        return notFound;
    }
};

void HttpServer::DaemonDeleter::operator()(MHD_Daemon* daemon) const
{
    // Stopping shuts a pool's listening socket down, which would end it for the service manager
    // too, whose copy must go on listening for the next start: let go of it first, then close
    // only this process's descriptor.
    const MHD_socket listening = MHD_quiesce_daemon(daemon);
    MHD_stop_daemon(daemon);
    if (listening != MHD_INVALID_SOCKET)
        ::close(listening);
}

HttpServer::HttpServer(const FeedService& service, const std::string& host, std::uint16_t port,
                       Log log, ConnectionGuard::Limits limits)
    : HttpServer(service, ListeningSocket::Bind(host, port), std::move(log), limits)
{
}

HttpServer::HttpServer(const FeedService& service, ListeningSocket socket, Log log,
                       ConnectionGuard::Limits limits)
    : service_(service), log_(std::make_unique<LibraryLog>(std::move(log))), host_(socket.Host()),
      listenHost_(socket.Unix() ? std::string() : socket.Host()), port_(socket.Port()),
      unix_(socket.Unix()), guard_(limits), suspended_(std::make_shared<Suspended>())
{
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG |
                         MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    if (socket.Ipv6())
        flags |= MHD_USE_IPv6;
    // The guard decides who connects; the library's own limit only backs it up (it splits its
    // limit among the pool's threads).
    const auto libraryLimit = static_cast<unsigned int>(2 * limits.connections);
    // The logger comes first, so that it hears about the other options too.
    daemon_.reset(MHD_start_daemon(
        flags, 0, &Request::Admit, this, &Request::Answer, this, MHD_OPTION_EXTERNAL_LOGGER,
        &LibraryLog::Say, log_.get(), MHD_OPTION_LISTEN_SOCKET, socket.Descriptor(),
        MHD_OPTION_THREAD_POOL_SIZE, 4u, MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_NOTIFY_CONNECTION, &Request::Notify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Request::Completed, this, MHD_OPTION_END));
    if (!daemon_)
        throw Exception("cannot serve on " + Where() + ": " + std::strerror(errno));
    socket.Release(); // the daemon closes it
    watcher_ = std::thread(&HttpServer::Watch, this);
}

HttpServer::~HttpServer()
{
    suspended_->Close();
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = true;
    }
    watchStop_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
}

void HttpServer::Watch()
{
    std::unique_lock lock(watchMutex_);
    while (!watchStop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
        guard_.EndOverdue(ConnectionGuard::Clock::now());
        log_->Flush(LibraryLog::Clock::now());
    }
}

std::string HttpServer::Url() const
{
    return unix_ ? "unix:" + host_ : "http://" + Authority() + "/";
}

std::string HttpServer::Authority() const
{
    return unix_ ? std::string(OMBREL_FEED_HOST) : host_ + ":" + std::to_string(port_);
}

std::string HttpServer::Where() const
{
    return unix_ ? host_ : Authority();
}
