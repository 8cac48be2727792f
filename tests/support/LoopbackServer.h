#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An HTTP server on a loopback address (127.0.0.1 unless told) for tests: records each request's
// bytes as received and plays whatever reply the handler scripts, faults included. Each connection
// gets one reply and is then closed (or left stalled).
class LoopbackServer {
public:
    struct Reply {
        std::string bytes;
        // After sending, keep the connection open without sending for this long (or until the
        // server stops), then close.
        std::chrono::milliseconds stallAfter{0};
        // When set, the bytes go out a piece at a time (one byte unless piece says) with this
        // pause before each (a server that is never silent for long, yet never done).
        std::chrono::milliseconds trickle{0};
        // When set, the bytes go out in sends of this many, one straight after another unless
        // trickling.
        std::size_t piece = 0;
    };
    using Handler = std::function<Reply(const std::string& request)>;

    // A host that begins with "/" is the path of a Unix socket to listen at (Port() is 0).
    explicit LoopbackServer(Handler handler, std::string host = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    // "http://<host>:<port>" followed by target.
    std::string Url(const std::string& target = "/") const;
    // Requests received so far, head only (up to and including the empty line).
    std::vector<std::string> Requests() const;
    // Connections whose reply has gone out and that are closed: what they sent is all waiting
    // at the client.
    std::size_t Closed() const;

    // A complete response with Content-Length.
    static Reply Respond(int status, const std::string& reason, const std::string& body,
                         const std::string& contentType = "text/xml");
    // The request target of a recorded request ("/path?query").
    static std::string TargetOf(const std::string& request);
    // A port on 127.0.0.1 that nothing listens on.
    static int ClosedPort();

private:
    void acceptLoop();
    void serve(int fd);
    bool waitStopped(std::chrono::milliseconds period);

    Handler handler_;
    std::string host_;
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::size_t closed_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
