#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A socket the HTTP server accepts on, TCP or Unix: bound here, or handed over by the service
// manager that started the program on the first connection (systemd's LISTEN_FDS and
// LISTEN_PID). Connections wait in the socket's queue until the server starts accepting.
class ListeningSocket {
public:
    // Binds host (a name or a numeric address) at port (0: any free one) and listens. Raises
    // Exception when it cannot.
    static ListeningSocket Bind(const std::string& host, std::uint16_t port);
    // Listens on a Unix socket at path, 0600 in a folder of this account alone (made if
    // missing); a socket left there by a service that ended is replaced, one that answers is
    // not. Raises Exception when it cannot.
    static ListeningSocket BindUnix(const std::filesystem::path& path);
    // The sockets the service manager passed to this very process, none when it passed none.
    // Takes the variables out of the environment, so no child takes the sockets for its own.
    // Raises Exception when a passed descriptor is no listening stream socket.
    static std::vector<ListeningSocket> Inherited();

    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ~ListeningSocket();

    int Descriptor() const { return fd_; }
    // Gives the descriptor up to a new owner.
    int Release();
    // The host as given to Bind, else the numeric address; brackets around an IPv6 address.
    // A Unix socket's path.
    const std::string& Host() const { return host_; }
    std::uint16_t Port() const { return port_; }
    bool Ipv6() const { return ipv6_; }
    bool Unix() const { return unix_; }

private:
    ListeningSocket(int fd, std::string host);

    int fd_ = -1;
    std::string host_;
    std::uint16_t port_ = 0;
    bool ipv6_ = false;
    bool unix_ = false;
};
