// The guard on connections: room for loopback, a small share for other accounts.

#include "ConnectionGuard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client's address, IPv4 or IPv6, at port 0.
sockaddr_storage SocketAddress(const char* text)
{
    sockaddr_storage storage{};
    if (std::string(text).find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return storage;
}

} // namespace

// Loopback clients keep their room whatever other addresses hold, and each address its share.
TEST(ConnectionGuard, KeepsRoomForLoopback)
{
    ConnectionGuard::Limits limits;
    limits.connections = 6;
    limits.loopbackRoom = 1;
    limits.perRemoteAddress = 2;
    ConnectionGuard guard(limits);
    const std::pair<const char*, bool> steps[] = {
        {"10.0.0.1", true},  {"10.0.0.1", true},  {"10.0.0.1", false}, // its share
        {"fd00::2", true},   {"fd00::3", true},   {"fd00::4", false},  // a /64's share
        {"10.0.0.3", true},  {"10.0.0.4", false},                      // the loopback room
        {"127.0.0.1", true}, {"::1", false},                           // full
    };
    int connection = 0;
    for (const auto& [text, admitted] : steps) {
        const sockaddr_storage client = SocketAddress(text);
        const auto* client_address = reinterpret_cast<const sockaddr*>(&client);
        EXPECT_EQ(admitted, guard.Admit(client_address)) << text;
        if (admitted)
            guard.Opened(&steps[connection++], -1, client_address,
                         ConnectionGuard::Peer::OtherMachine);
    }
    guard.Closed(&steps[0]);
    const sockaddr_storage again = SocketAddress("10.0.0.1");
    EXPECT_TRUE(guard.Admit(reinterpret_cast<const sockaddr*>(&again)));
}

// Other accounts of this machine, on loopback or on its LAN address alike, share a small quota
// of their own: beyond it their connections are shut at once, and they take no room from the
// owner nor a share from another machine.
TEST(ConnectionGuard, OtherAccountsShareASmallQuota)
{
    ConnectionGuard::Limits limits;
    limits.connections = 10;
    limits.loopbackRoom = 2;
    limits.perRemoteAddress = 1;
    limits.otherAccounts = 2;
    ConnectionGuard guard(limits);
    using Peer = ConnectionGuard::Peer;
    struct Step {
        const char* address;
        Peer peer;
        bool kept;
    };
    const Step steps[] = {
        {"127.0.0.1", Peer::OtherAccount, true},
        {"192.168.1.5", Peer::OtherAccount, true}, // the machine's own LAN address
        {"127.0.0.1", Peer::OtherAccount, false},
        {"192.168.1.5", Peer::OtherAccount, false},
        {"127.0.0.1", Peer::Own, true},
        {"192.168.1.5", Peer::Own, true},
        {"192.168.1.7", Peer::OtherMachine, true},
    };
    std::vector<int> ends;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address);
        const sockaddr_storage client = SocketAddress(step.address);
        const auto* clientAddress = reinterpret_cast<const sockaddr*>(&client);
        ASSERT_TRUE(guard.Admit(clientAddress));
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        EXPECT_EQ(step.kept, guard.Opened(&step, pair[0], clientAddress, step.peer));
        // A connection not kept is shut: its client sees the end at once.
        char byte;
        EXPECT_EQ(step.kept ? -1 : 0, ::recv(pair[1], &byte, 1, MSG_DONTWAIT));
        ends.insert(ends.end(), {pair[0], pair[1]});
    }
    // The LAN address keeps its share for its other machine, if it were one.
    const sockaddr_storage lan = SocketAddress("192.168.1.5");
    EXPECT_TRUE(guard.Admit(reinterpret_cast<const sockaddr*>(&lan)));
    const sockaddr_storage other = SocketAddress("192.168.1.7");
    EXPECT_FALSE(guard.Admit(reinterpret_cast<const sockaddr*>(&other)));
    // A place is given back when one closes.
    guard.Closed(&steps[0]);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_TRUE(
        guard.Opened(&ends, pair[0], reinterpret_cast<const sockaddr*>(&lan), Peer::OtherAccount));
    ends.insert(ends.end(), {pair[0], pair[1]});
    for (int fd : ends)
        ::close(fd);
}
