/*
 * Drives the HTTP client against a local server whose whole reply to every request is the fuzzer's
 * input, then checks that the body handed back is no longer than those bytes. The server is made
 * once and never destroyed. Each input replaces its reply under a mutex, and the single accept
 * thread copies that reply per connection, so every request the client makes during one run gets
 * the same bytes.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Plays the current input as the whole reply to each request, one connection at a time.
// LoopbackServer keeps a thread per connection until it stops, which a run of a million
// requests cannot afford.
class ReplayServer {
public:
    ReplayServer()
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0 so the kernel picks a free one; getsockname then reads back which
        // port it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listenFd_ < 0 ||
            ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 8) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("replay server: cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        // Lives as long as the process: libFuzzer ends it with exit().
        std::thread([this] { Serve(); }).detach();
    }

    int Port() const { return port_; }

    void SetReply(std::string reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void Serve()
    {
        for (;;) {
            // A failed accept is retried rather than ending the loop, since nothing would restart
            // this thread.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Reads only until the end of the request headers; a request body is not awaited, and
            // a closed or failing connection ends the wait with whatever arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string reply;
            {
                // Copying under the lock lets SetReply replace the reply while a send is under way
                // without the sending loop seeing it change.
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t put =
                    ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::close(fd);
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string reply_;
};

ReplayServer& Server()
{
    // Allocated and never deleted, so the detached thread can never outlive the object it serves
    // from.
    static ReplayServer* server = new ReplayServer;
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The reply is set before the client connects, so this run's requests never get the previous
    // input's reply.
    Server().SetReply(std::string(reinterpret_cast<const char*>(data), size));
    HttpClient client;
    MemoryStream body;
    try {
        client.Get("http://127.0.0.1:" + std::to_string(Server().Port()) + "/feed.rdf", body);
    } catch (const Exception&) {
    }
    if (static_cast<std::size_t>(body.Size()) > size)
        __builtin_trap(); // the body is part of what the server sent, never more
    return 0;
}
