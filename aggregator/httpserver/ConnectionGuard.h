#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>

// Who may connect to the service, and the connections that must end, so that no neighbour can
// shut the reader out: room is kept for loopback clients, each remote address has a share, other
// accounts of this machine a small one of their own, and a connection that does not deliver a
// whole request within the deadline is ended. Thread-safe.
class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t connections = 1000; // at once, from everywhere
        std::size_t loopbackRoom = 200; // of those, for loopback clients only
        std::size_t perRemoteAddress = 32;
        std::size_t otherAccounts = 16; // all of them together, on any address
        std::chrono::milliseconds requestDeadline{5000};
    };
    // Who is at the other end of a connection.
    enum class Peer { Own, OtherAccount, OtherMachine };

    explicit ConnectionGuard(Limits limits) : limits_(limits) {}
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Whether a client at that address may open one more connection, before it is known who
    // the client is.
    bool Admit(const sockaddr* address) const;
    // A connection of peer was opened on socket fd; its first request's deadline starts. False
    // when peer has no room left: the connection is shut down at once.
    bool Opened(const void* connection, int fd, const sockaddr* address, Peer peer);
    // The head of a request arrived whole: no deadline until it is answered.
    void RequestArrived(const void* connection);
    // A request was answered: the next one's deadline starts.
    void RequestAnswered(const void* connection);
    void Closed(const void* connection);
    // Ends (shuts down) every connection whose request is overdue at now; returns how many.
    std::size_t EndOverdue(Clock::time_point now);

private:
    struct Connection {
        int fd = -1;        // a duplicate of the server's, so its number is never another socket's
        std::string remote; // another machine's address, else empty
        bool otherAccount = false; // counted among otherAccounts_
        std::optional<Clock::time_point> waitingSince;
    };

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<const void*, Connection> open_;
    std::map<std::string, std::size_t> perRemote_;
    std::size_t remote_ = 0;        // connections of other machines
    std::size_t otherAccounts_ = 0; // connections of other accounts of this machine
};
