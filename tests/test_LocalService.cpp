/*
 * Checks two lookups from LocalService.h against real loopback TCP sockets that this process owns:
 * ListeningOwners, given a server address, and ConnectionOwner, given the two ends of a
 * connection. For each row, a listener is bound to a port the kernel picks, that port is read
 * back, and the server address is rebuilt in the family used to connect. The listener is queried
 * before any client exists. A client then connects, and the same connection is queried from the
 * client's view and from the accepted socket's view. Every expected owner is the effective uid.
 */
#include "LocalService.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A descriptor closed with its owner.
struct Descriptor {
    // Takes the value as given; a failed socket() leaves -1, which the destructor skips.
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so that no two objects ever close the same descriptor.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// Builds a zeroed address with the port in network byte order; any family other than AF_INET is
// filled as AF_INET6. Port 0, the default, lets bind pick a free port. The result of inet_pton is
// not checked, so text must be a valid literal.
sockaddr_storage Address(int family, const char* text, std::uint16_t port = 0)
{
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, text, &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &v6.sin6_addr);
    }
    return address;
}

std::uint16_t PortOf(const sockaddr_storage& address)
{
    // Reads the port field of whichever family the address holds and returns it in host byte
    // order.
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                     : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

const sockaddr* Generic(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr*>(&address);
}

} // namespace

// The kernel's socket diagnostics name this account as the owner of its own listener and of its
// own end of a connection, in either family and through a dual-stack listener; a port where
// nothing listens has no owner.
TEST(LocalService, OwnersOfLoopbackSockets)
{
    const struct {
        int listenFamily;
        const char* listenAt;
        int connectFamily;
        const char* connectTo;
    } rows[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::", AF_INET, "127.0.0.1"}, // a wildcard IPv6 listener takes IPv4 too
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.listenAt);
        const Descriptor listener(::socket(row.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(listener.fd, 0);
        const int off = 0;
        // Turning IPV6_V6ONLY off lets the "::" listener also accept IPv4 connections, which the
        // third row relies on; it is set on every IPv6 row.
        if (row.listenFamily == AF_INET6)
            ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_storage bound = Address(row.listenFamily, row.listenAt);
        socklen_t length = sizeof bound;
        ASSERT_EQ(::bind(listener.fd, Generic(bound), length), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        // getsockname overwrites bound with the kernel's choice, so PortOf(bound) now yields the
        // real port; length is reused as its in/out size.
        ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        const sockaddr_storage server = Address(row.connectFamily, row.connectTo, PortOf(bound));

        // Queried before any client connects, so only the listener itself can match, and it must
        // report exactly one owner.
        EXPECT_EQ(ListeningOwners(Generic(server)), std::vector<uid_t>{::geteuid()});

        const Descriptor client(::socket(row.connectFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(client.fd, Generic(server), sizeof server), 0) << std::strerror(errno);
        sockaddr_storage local{}, remote{};
        length = sizeof local;
        ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length);
        length = sizeof remote;
        ::getpeername(client.fd, reinterpret_cast<sockaddr*>(&remote), &length);
        // From the client's side, local is its own end and remote is the listener's.
        EXPECT_EQ(ConnectionOwner(Generic(local), Generic(remote)), ::geteuid());
        // As the server sees the client: its peer's own end, then its own.
        const Descriptor accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        // In the third row, the accepted socket reports IPv4-mapped IPv6 addresses, so
        // ConnectionOwner sees here in AF_INET6 form the connection it saw above in AF_INET form.
        sockaddr_storage peer{}, mine{};
        length = sizeof peer;
        ::getpeername(accepted.fd, reinterpret_cast<sockaddr*>(&peer), &length);
        length = sizeof mine;
        ::getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&mine), &length);
        EXPECT_EQ(ConnectionOwner(Generic(peer), Generic(mine)), ::geteuid());
    }
    // A port that was free a moment ago: nothing listens there now.
    sockaddr_storage closed = Address(AF_INET, "127.0.0.1");
    {
        // The probe binds to port 0 and reads back the assigned port but never listens, and it
        // closes when the block ends, so closed names a port that no socket holds.
        const Descriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t length = sizeof closed;
        ::bind(probe.fd, Generic(closed), sizeof(sockaddr_in));
        ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&closed), &length);
    }
    EXPECT_TRUE(ListeningOwners(Generic(closed)).empty());
}
