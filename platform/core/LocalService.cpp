/*
 * Checks that local folders, sockets and TCP listeners belong to the running account before the
 * program uses them. Folder and socket checks use lstat, so a symbolic link is seen as itself
 * rather than followed. TCP ownership is read from the kernel's socket diagnostics over a netlink
 * socket, asking either for every listener of both families or for one exact connection.
 * DiagSocket sends one request and walks the reply messages, while EndpointOf and Takes reduce
 * addresses to a form that can be compared with the kernel's records.
 */
#include "LocalService.h"

#include "Exception.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A netlink socket of the socket diagnostics, closed with its owner.
class DiagSocket {
public:
    // A socket that fails to open leaves fd_ negative, so callers check Open before Ask.
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    bool Open() const { return fd_ >= 0; }

    // Sends request; hands every inet_diag_msg of the answer to take. False when the kernel
    // could not be asked or answered with an error (no such socket, for a single look-up).
    template <class Take> bool Ask(const inet_diag_req_v2& request, bool dump, Take take)
    {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        // The request is one netlink header followed directly by the inet_diag_req_v2, laid out
        // together by the unnamed struct.
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
        // A fresh sequence number per request lets replies left over from an earlier request on
        // this socket be skipped below.
        message.header.nlmsg_seq = ++sequence_;
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return false;
        // Aligned for nlmsghdr because replies are read in place through casts to that header.
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // A receive interrupted by a signal is retried; any other failure, or an empty read,
            // ends the ask as failed.
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            auto length = static_cast<unsigned int>(got);
            // One receive can carry several messages; NLMSG_OK stops at a truncated one, and a
            // dump goes on receiving until NLMSG_DONE.
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != sequence_)
                    continue;
                if (header->nlmsg_type == NLMSG_DONE)
                    return true;
                if (header->nlmsg_type == NLMSG_ERROR)
                    return false;
                // A record shorter than inet_diag_msg is skipped rather than read past its end.
                if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
                // A single look-up ends after the first message of its sequence, so a reply of
                // some other type ends it as success with nothing taken.
                if (!dump)
                    return true;
            }
        }
    }

private:
    int fd_;
    unsigned int sequence_ = 0;
};

// An address as the diagnostics compare it: family, address in network order, port.
struct Endpoint {
    int family = AF_UNSPEC;
    // Four 32-bit words hold an IPv6 address; an IPv4 address uses only the first, in network
    // order, as the kernel's records do.
    std::uint32_t address[4] = {};
    std::uint16_t port = 0; // network order
};

// IPv4 mapped into IPv6 is plain IPv4 to the kernel's tables.
Endpoint EndpointOf(const sockaddr* address)
{
    // An address of any other family is left AF_UNSPEC, which ConnectionOwner refuses.
    Endpoint endpoint;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        endpoint.family = AF_INET;
        endpoint.address[0] = v4->sin_addr.s_addr;
        endpoint.port = v4->sin_port;
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        endpoint.port = v6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.address, v6->sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address, v6->sin6_addr.s6_addr, 16);
        }
    }
    return endpoint;
}

bool IsUnspecified(const std::uint32_t (&address)[4])
{
    return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

// Whether a listener bound at (family, address) takes connections to target.
bool Takes(int family, const std::uint32_t (&address)[4], const Endpoint& target)
{
    if (IsUnspecified(address))
        return true; // a wildcard; an IPv6 one takes IPv4 too unless it is IPv6-only
    // The same family compares only the bytes in use: 4 for IPv4, all 16 for IPv6.
    if (family == target.family)
        return std::memcmp(address, target.address,
                           family == AF_INET ? 4 : sizeof target.address) == 0;
    // A listener on an IPv4-mapped address takes IPv4 connections to that address.
    static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return family == AF_INET6 && target.family == AF_INET &&
           std::memcmp(address, mappedPrefix, 12) == 0 && address[3] == target.address[0];
}

} // namespace

std::string AccountName(uid_t uid)
{
    // getpwuid_r puts the entry's strings in this buffer; a failing or missing entry falls back to
    // the bare number, such as "uid 1000".
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return std::string(found->pw_name) + ", " + number;
    return number;
}

std::filesystem::path AccountTemporaryFolder()
{
    return "/tmp/ombrel-" + std::to_string(::geteuid());
}

std::filesystem::path ServiceSocketPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise the folder under /tmp is
    // named by the effective uid.
    const std::filesystem::path folder = runtime && *runtime == '/'
                                             ? std::filesystem::path(runtime) / "ombrel"
                                             : AccountTemporaryFolder();
    return folder / "aggregator.sock";
}

void MakePrivateFolder(const std::filesystem::path& folder)
{
    const std::string name = folder.string();
    // An existing path is accepted here and checked below, since mkdir says nothing about what
    // already stands there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception(name + ": cannot be made: " + std::strerror(errno));
    struct stat status {};
    // lstat reports a symbolic link as a link, so a link pointing at a private folder is still
    // refused.
    if (::lstat(folder.c_str(), &status) != 0)
        throw Exception(name + ": " + std::strerror(errno));
    std::string why;
    if (S_ISLNK(status.st_mode))
        why = "is a symbolic link, which another account may have made to lead elsewhere";
    else if (!S_ISDIR(status.st_mode))
        why = "is not a folder";
    else if (status.st_uid != ::geteuid())
        why = "belongs to another account (" + AccountName(status.st_uid) +
              "), which could read or replace what this one puts there";
    else if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        why = std::string("can be entered by other accounts (mode ") + mode + ")";
    }
    if (!why.empty())
        throw Exception(name + ": not a folder of this account alone: it " + why +
                        "; it is not used. Remove it (its owner or an administrator can), and it "
                        "is made anew for this account alone");
}

bool IsPrivateSocket(const std::filesystem::path& path)
{
    struct stat folder {
    }, socket{};
    // The parent folder must belong to this account with no group or other access, and the path
    // itself must be a socket, all checked without following links.
    return ::lstat(path.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
           folder.st_uid == ::geteuid() && (folder.st_mode & 077) == 0 &&
           ::lstat(path.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
}

bool IsLoopbackAddress(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // On IPv6, ::1 and IPv4-mapped addresses starting with 127 count.
        return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
    }
    return false;
}

std::vector<uid_t> ListeningOwners(const sockaddr* address)
{
    const Endpoint target = EndpointOf(address);
    DiagSocket diag;
    if (!diag.Open())
        throw Exception(std::string("socket diagnostics: ") + std::strerror(errno));
    std::vector<uid_t> owners;
    // Both families are asked because an IPv6 listener can take IPv4 connections too, as Takes
    // allows.
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // idiag_states is a bit mask of TCP states, here only LISTEN.
        request.idiag_states = 1U << TCP_LISTEN;
        const bool asked = diag.Ask(request, true, [&](const inet_diag_msg& listener) {
            // Both ports are in network order, so they compare directly.
            if (listener.id.idiag_sport == target.port &&
                Takes(listener.idiag_family, listener.id.idiag_src, target))
                owners.push_back(listener.idiag_uid);
        });
        // Throws instead of returning an empty list, so a failure to ask is not mistaken for there
        // being no listener.
        if (!asked)
            throw Exception("socket diagnostics: the kernel does not answer");
    }
    return owners;
}

bool ListensAsThisAccount(const sockaddr* address)
{
    const std::vector<uid_t> owners = ListeningOwners(address);
    // No listener gives false, and every matching listener must be this account: one listener of
    // another account on the port makes it false.
    return !owners.empty() &&
           std::all_of(owners.begin(), owners.end(), [](uid_t uid) { return uid == ::geteuid(); });
}

bool UnixPeerIsThisAccount(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials of the process at the other end of a Unix socket.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::optional<uid_t> ConnectionOwner(const sockaddr* local, const sockaddr* remote)
{
    const Endpoint own = EndpointOf(local);
    const Endpoint other = EndpointOf(remote);
    // Both ends must be of one family, since the look-up names one exact connection in one table.
    if (own.family == AF_UNSPEC || own.family != other.family)
        return std::nullopt;
    DiagSocket diag;
    if (!diag.Open())
        return std::nullopt;
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(own.family);
    request.sdiag_protocol = IPPROTO_TCP;
    // Every state is accepted, so the connection is found whatever TCP state it is in.
    request.idiag_states = ~0U;
    request.id.idiag_sport = own.port;
    request.id.idiag_dport = other.port;
    std::memcpy(request.id.idiag_src, own.address, sizeof own.address);
    std::memcpy(request.id.idiag_dst, other.address, sizeof other.address);
    // INET_DIAG_NOCOOKIE has the kernel match by addresses and ports alone.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    // The result of Ask is not needed: owner stays empty when no record comes back.
    diag.Ask(request, false, [&](const inet_diag_msg& found) { owner = found.idiag_uid; });
    return owner;
}

std::string ForeignServiceMessage(const std::string& authority)
{
    return FormatMessage(
        "%s は別のアカウントが使っています。自分のサービスではないので接続しません。", authority);
}
