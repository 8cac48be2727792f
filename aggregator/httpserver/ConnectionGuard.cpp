/*
 * Tracks the HTTP server's open connections, keyed by the library's connection pointer, with
 * counts per remote address, for other machines in all, and for other accounts of this machine.
 * Admit runs before the peer is known and checks only total and address room. Opened records the
 * connection with a duplicate descriptor, shuts down an other-account peer beyond its share, and
 * starts the request deadline. RequestArrived clears that deadline, RequestAnswered restarts it,
 * EndOverdue shuts down connections past it, and Closed undoes Opened's counts. One mutex guards
 * all state.
 */
#include "ConnectionGuard.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// Empty for a loopback address or a Unix socket, else the address as text.
std::string RemoteKey(const sockaddr* address)
{
    if (address->sa_family == AF_UNIX)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127)
            return {};
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return {};
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127)
            return {};
        // One host picks its addresses freely within its network's /64: that is its share.
        in6_addr network = v6->sin6_addr;
        // For example, 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::, so every address of that /64
        // shares one count.
        if (!IN6_IS_ADDR_V4MAPPED(&network))
            std::memset(network.s6_addr + 8, 0, 8);
        inet_ntop(AF_INET6, &network, text, sizeof text);
        return text;
    }
    // Any other family shares this single key and therefore one per-address share.
    return "other";
}

} // namespace

ConnectionGuard::~ConnectionGuard()
{
    for (const auto& [key, connection] : open_)
        ::close(connection.fd);
}

bool ConnectionGuard::Admit(const sockaddr* address) const
{
    const std::string remote = RemoteKey(address);
    std::lock_guard lock(mutex_);
    if (open_.size() >= limits_.connections)
        return false;
    if (remote.empty())
        return true;
    const auto found = perRemote_.find(remote);
    // With the defaults and 800 remote connections open, 800 + 200 < 1000 fails, so the last 200
    // places stay free for loopback clients.
    return remote_ + limits_.loopbackRoom < limits_.connections &&
           (found == perRemote_.end() || found->second < limits_.perRemoteAddress);
}

bool ConnectionGuard::Opened(const void* connection, int fd, const sockaddr* address, Peer peer)
{
    Connection entry;
    entry.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Another account of this machine on a LAN address is no other machine.
    if (peer == Peer::OtherMachine)
        entry.remote = RemoteKey(address);
    entry.waitingSince = Clock::now();
    std::lock_guard lock(mutex_);
    bool kept = true;
    if (peer == Peer::OtherAccount) {
        kept = otherAccounts_ < limits_.otherAccounts;
        entry.otherAccount = kept;
        otherAccounts_ += kept ? 1 : 0;
    }
    if (!kept) {
        // The server sees the end of the stream and closes the connection itself.
        if (entry.fd >= 0)
            ::shutdown(entry.fd, SHUT_RDWR);
        // A refused connection is already shut down, so it gets no deadline and EndOverdue skips
        // it.
        entry.waitingSince.reset();
    }
    // Counted even when refused, because Closed, which undoes these counts, also runs for refused
    // connections.
    if (!entry.remote.empty()) {
        ++perRemote_[entry.remote];
        ++remote_;
    }
    open_[connection] = std::move(entry);
    return kept;
}

void ConnectionGuard::RequestArrived(const void* connection)
{
    std::lock_guard lock(mutex_);
    if (const auto found = open_.find(connection); found != open_.end())
        found->second.waitingSince.reset();
}

void ConnectionGuard::RequestAnswered(const void* connection)
{
    std::lock_guard lock(mutex_);
    if (const auto found = open_.find(connection); found != open_.end())
        found->second.waitingSince = Clock::now();
}

void ConnectionGuard::Closed(const void* connection)
{
    std::lock_guard lock(mutex_);
    const auto found = open_.find(connection);
    if (found == open_.end())
        return;
    if (const std::string& remote = found->second.remote; !remote.empty()) {
        --remote_;
        // Dropping an address when its count reaches zero keeps perRemote_ from growing with every
        // address ever seen.
        if (--perRemote_[remote] == 0)
            perRemote_.erase(remote);
    }
    if (found->second.otherAccount)
        --otherAccounts_;
    if (found->second.fd >= 0)
        ::close(found->second.fd);
    open_.erase(found);
}

std::size_t ConnectionGuard::EndOverdue(Clock::time_point now)
{
    std::size_t ended = 0;
    std::lock_guard lock(mutex_);
    for (auto& [key, connection] : open_)
        if (connection.waitingSince && now - *connection.waitingSince > limits_.requestDeadline &&
            connection.fd >= 0) {
            // The server sees the end of the stream and closes the connection itself.
            ::shutdown(connection.fd, SHUT_RDWR);
            // Clearing the deadline stops a later pass from shutting the same connection down and
            // counting it again.
            connection.waitingSince.reset();
            ++ended;
        }
    return ended;
}
