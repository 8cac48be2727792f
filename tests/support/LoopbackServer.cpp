#include "LoopbackServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A Unix socket at path, for a host that is a path.
int listenAtPath(const std::string& path, int backlog)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot listen at " + path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen at " + path);
    }
    return fd;
}

int listenOn(int port, int backlog, const std::string& host = "127.0.0.1")
{
    if (!host.empty() && host[0] == '/')
        return listenAtPath(host, backlog);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        throw std::runtime_error("bind or listen failed");
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler, std::string host)
    : handler_(std::move(handler)), host_(std::move(host))
{
    listenFd_ = listenOn(0, 64, host_);
    port_ = host_[0] == '/' ? 0 : boundPort(listenFd_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    acceptor_.join();
    for (std::thread& worker : workers_)
        worker.join();
    ::close(listenFd_);
    if (!host_.empty() && host_[0] == '/')
        ::unlink(host_.c_str());
}

std::string LoopbackServer::Url(const std::string& target) const
{
    return "http://" + host_ + ":" + std::to_string(port_) + target;
}

std::vector<std::string> LoopbackServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t LoopbackServer::Closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

LoopbackServer::Reply LoopbackServer::Respond(int status, const std::string& reason,
                                              const std::string& body,
                                              const std::string& contentType)
{
    Reply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                  "Content-Type: " + contentType + "\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                  "Connection: close\r\n\r\n" + body;
    return reply;
}

std::string LoopbackServer::TargetOf(const std::string& request)
{
    const auto start = request.find(' ');
    if (start == std::string::npos)
        return {};
    const auto end = request.find(' ', start + 1);
    return request.substr(start + 1,
                          end == std::string::npos ? std::string::npos : end - start - 1);
}

int LoopbackServer::ClosedPort()
{
    // Bound but never listening: connections to it are refused.
    const int fd = listenOn(0, 0);
    const int port = boundPort(fd);
    ::close(fd);
    return port;
}

bool LoopbackServer::waitStopped(std::chrono::milliseconds period)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_for(lock, period, [this] { return stopping_; });
}

void LoopbackServer::acceptLoop()
{
    while (!waitStopped(std::chrono::milliseconds(0))) {
        pollfd ready{listenFd_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd)
{
    std::string request;
    char buffer[4096];
    // Browsers open speculative connections that never send: wait, but not past a stop.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 20);
        if (polled == 0) {
            if (waitStopped(std::chrono::milliseconds(0))) {
                ::close(fd);
                return;
            }
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n\r\n") + 4));
    }
    const Reply reply = handler_(request);
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
        if (reply.trickle.count() > 0 && waitStopped(reply.trickle))
            break;
        const std::size_t left = reply.bytes.size() - sent;
        const std::size_t piece = reply.piece > 0             ? reply.piece
                                  : reply.trickle.count() > 0 ? 1
                                                              : left;
        const std::size_t chunk = std::min(piece, left);
        const ssize_t put = ::send(fd, reply.bytes.data() + sent, chunk, MSG_NOSIGNAL);
        if (put <= 0)
            break;
        sent += static_cast<std::size_t>(put);
    }
    if (reply.stallAfter.count() > 0)
        waitStopped(reply.stallAfter);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
}
