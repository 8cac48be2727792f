/*
 * Makes the listening sockets the HTTP server accepts on, by binding a TCP address, binding a
 * private Unix socket path, or taking over descriptors a service manager passed in. Every path
 * ends in the private constructor, which reads the bound address back with getsockname, so the
 * port, family and printable host come from the socket itself rather than from what was asked for.
 * Each object owns its descriptor and closes it on destruction unless Release hands it on; the
 * factory functions lean on this so that a throw part-way closes whatever was opened.
 */
#include "ListeningSocket.h"

#include "Exception.h"
#include "LocalService.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct AddressInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The first descriptor a service manager passes.
constexpr int firstPassedDescriptor = 3;

// Accepts only a whole positive decimal number: null, empty, "2x", "0", "-1" and values that
// overflow long (errno set) all give false.
bool ParseCount(const char* text, long& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0;
}

} // namespace

ListeningSocket::ListeningSocket(int fd, std::string host) : fd_(fd), host_(std::move(host))
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // When the address cannot be read, the object keeps its defaults: port 0, neither IPv6 nor
    // Unix, host as given.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    char numeric[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_UNIX) {
        unix_ = true;
        const auto& local = reinterpret_cast<const sockaddr_un&>(address);
        // An unnamed Unix socket reports a length no longer than the path's offset, so its host
        // stays empty; strnlen is bounded by the reported length because the path need not end in
        // a nul.
        if (host_.empty() && length > offsetof(sockaddr_un, sun_path))
            host_.assign(local.sun_path,
                         strnlen(local.sun_path, length - offsetof(sockaddr_un, sun_path)));
        return;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port_ = ntohs(v6.sin6_port);
        ipv6_ = true;
        inet_ntop(AF_INET6, &v6.sin6_addr, numeric, sizeof numeric);
    } else if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port_ = ntohs(v4.sin_port);
        inet_ntop(AF_INET, &v4.sin_addr, numeric, sizeof numeric);
    }
    // Inherited passes an empty host, so its sockets are named by their numeric address; an
    // unknown family leaves numeric empty.
    if (host_.empty())
        host_ = numeric;
    // Any host with a colon is taken as IPv6 and bracketed so it can be followed by ":port", e.g.
    // "::1" becomes "[::1]".
    if (host_.find(':') != std::string::npos)
        host_ = "[" + host_ + "]";
}

ListeningSocket ListeningSocket::Bind(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    // AI_NUMERICSERV makes the port string a number only; only the first address found is used.
    if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found))
        throw Exception("cannot listen on " + where + ": " + gai_strerror(error));
    const std::unique_ptr<addrinfo, AddressInfoDeleter> addresses(found);

    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Exception("cannot listen on " + where + ": " + std::strerror(errno));
    // This object exists only to close fd if a later step throws; it is built before bind, so its
    // port would still be unset.
    ListeningSocket socket(fd, host);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
        throw Exception("cannot listen on " + where + ": " + std::strerror(errno));
    // Rebuilt after listen so the constructor reads the bound address; with port 0 this is where
    // the port the system chose is learnt.
    return ListeningSocket(socket.Release(), host);
}

ListeningSocket ListeningSocket::BindUnix(const std::filesystem::path& path)
{
    const std::string where = path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly shorter than sun_path, so the copied path keeps the terminating nul from the zeroed
    // address.
    if (where.size() >= sizeof address.sun_path)
        throw Exception("cannot listen on " + where + ": the path is too long for a socket");
    where.copy(address.sun_path, sizeof address.sun_path - 1);
    MakePrivateFolder(path.parent_path());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Exception("cannot listen on " + where + ": " + std::strerror(errno));
    ListeningSocket socket(fd, where);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    // A path that already exists is probed by connecting to it: a connection means a live server
    // owns it and binding is refused; otherwise the file is stale and is removed so bind can
    // succeed.
    if (::access(address.sun_path, F_OK) == 0) {
        // A service that answers there keeps its socket; one that ended left a file behind.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers = probe >= 0 && ::connect(probe, generic, sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (answers)
            throw Exception("cannot listen on " + where +
                            ": another ombrel-aggregator serves there");
        ::unlink(address.sun_path);
    }
    // The folder is the account's alone already; the socket's mode says so too.
    if (::bind(fd, generic, sizeof address) != 0 || ::chmod(address.sun_path, 0600) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
        throw Exception("cannot listen on " + where + ": " + std::strerror(errno));
    return ListeningSocket(socket.Release(), where);
}

std::vector<ListeningSocket> ListeningSocket::Inherited()
{
    long pid = 0, count = 0;
    // The variables count only when LISTEN_PID is this process; a child that inherited them from
    // its parent sees another pid and takes no sockets.
    const bool ours = ParseCount(std::getenv("LISTEN_PID"), pid) && pid == ::getpid() &&
                      ParseCount(std::getenv("LISTEN_FDS"), count);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // The variables are removed whether or not they were ours.
    if (!ours)
        return {};
    std::vector<ListeningSocket> sockets;
    // Passed descriptors are consecutive from 3, e.g. LISTEN_FDS=2 gives 3 and 4.
    for (int fd = firstPassedDescriptor; fd < firstPassedDescriptor + count; ++fd) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // All are owned before any is checked, so if the check below throws, destroying the vector
        // closes every passed descriptor.
        sockets.push_back(ListeningSocket(fd, ""));
    }
    for (const ListeningSocket& socket : sockets) {
        int listening = 0, type = 0;
        socklen_t size = sizeof listening;
        const bool usable =
            ::getsockopt(socket.fd_, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening &&
            (size = sizeof type,
             ::getsockopt(socket.fd_, SOL_SOCKET, SO_TYPE, &type, &size) == 0) &&
            type == SOCK_STREAM;
        if (!usable)
            throw Exception("a socket passed by the service manager is no listening stream socket");
    }
    return sockets;
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(other.Release()), host_(std::move(other.host_)), port_(other.port_), ipv6_(other.ipv6_),
      unix_(other.unix_)
{
}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept
{
    // Self-assignment would otherwise close the descriptor and then take -1 from itself.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.Release();
        host_ = std::move(other.host_);
        port_ = other.port_;
        ipv6_ = other.ipv6_;
        unix_ = other.unix_;
    }
    return *this;
}

ListeningSocket::~ListeningSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int ListeningSocket::Release()
{
    // Leaves -1 behind so this object's destructor no longer closes the descriptor.
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
