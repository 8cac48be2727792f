#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

// Where a person's own service is reached, and who owns the other end of a local connection, so
// that on a machine with several accounts nobody reads, or serves, another's headlines.

// The service's socket: $XDG_RUNTIME_DIR/ombrel/aggregator.sock, else (no runtime folder)
// /tmp/ombrel-<uid>/aggregator.sock.
std::filesystem::path ServiceSocketPath();

// /tmp/ombrel-<uid>: where the account keeps what needs a folder of its own when it has no
// runtime folder (or no home), made and checked with MakePrivateFolder.
std::filesystem::path AccountTemporaryFolder();

// Makes folder (and no parent) if it is missing, 0700. Raises Exception naming the folder and
// why when it is not a folder of this account that only this account can enter: a symbolic
// link, another owner, or group or others with any right.
void MakePrivateFolder(const std::filesystem::path& folder);

// "name, uid N", or "uid N" for an account without a name: for messages.
std::string AccountName(uid_t uid);

// Whether path is a socket in a folder that only this account can enter: what a client may
// connect to without asking who listens.
bool IsPrivateSocket(const std::filesystem::path& path);

// Whether address is a loopback address (IPv4 127/8, ::1, or 127/8 mapped into IPv6).
bool IsLoopbackAddress(const sockaddr* address);

// The accounts owning the TCP sockets that listen where a connection to address (a loopback
// address and port) lands: those bound to it or to the wildcard address at its port, in either
// family. Asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG); empty when none listens.
// Raises Exception when the kernel cannot be asked.
std::vector<uid_t> ListeningOwners(const sockaddr* address);

// Whether a connection to address (loopback) lands on listeners of this account alone, at
// least one. Raises like ListeningOwners.
bool ListensAsThisAccount(const sockaddr* address);

// Whether the peer of the Unix socket fd runs as this account.
bool UnixPeerIsThisAccount(int fd);

// The account owning the TCP socket whose own end is local and whose other end is remote;
// nothing when no such socket exists or the kernel cannot be asked.
std::optional<uid_t> ConnectionOwner(const sockaddr* local, const sockaddr* remote);

// "<host>:<port> は別のアカウントが使っています…": what a client says when the built-in host
// belongs to another account.
std::string ForeignServiceMessage(const std::string& authority);
