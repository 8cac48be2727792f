#pragma once

#include "Exception.h"
#include "Stream.h"

#include <chrono>
#include <cstdint>
#include <string>

// A reply whose status is outside 2xx (redirects and an unasked 101 included). The message is
// the rest of the status line from its second word, the status code, as the server sent it
// ("404 Not Found") but for control characters and beyond 200 characters.
// A status line whose first word is not "HTTP/1.0" or "HTTP/1.1", whose second word is not a
// code of three digits, or that holds a NUL byte or a CR before its end raises it with
// ErrorCode -1 and "Invalid HTTP status line".
class EHTTPProtocolException : public Exception {
public:
    EHTTPProtocolException(int errorCode, std::string message)
        : Exception(std::move(message)), ErrorCode(errorCode)
    {
    }

    int ErrorCode;
};

// A failure of the socket layer: "Socket Error # <n>" CR LF <description>, n being the Linux
// errno (or HttpClient::NameLookupError after a failed name lookup, with an empty description).
class ESocketError : public Exception {
public:
    ESocketError(int lastError, const std::string& description);

    int LastError;
};

// The server closed the connection before the status line or before the end of the body it
// announced (its Content-Length, or the last chunk).
class EConnClosedGracefully : public Exception {
public:
    EConnClosedGracefully() : Exception("Connection Closed Gracefully.") {}
};

// Our thin HTTP/1.1 client: one GET at a time, plain http only, on a connection of its own
// that libcurl looks up and opens and that is closed when the transfer ends (no connection is
// ever reused). The request and the reply are its own work: the status line is read up to LF
// (a CR before it dropped), its second word being the status code; the body is delimited by
// the chunked coding when Transfer-Encoding names it (alone), else by Content-Length, else by
// the close ("identity" is no coding). Other transfer codings are refused, and so are lines
// over 64 KiB, heads over 256 KiB or 1000 lines, a NUL byte or a CR without LF in a head, and
// a header line without a colon. What the server wrote reaches a message without control
// characters, bidirectional controls or zero-width spaces, and cut at 200 characters.
//
// What reaches the server, byte for byte:
//   GET <path and query, "/" when empty, no fragment; blanks, control characters and
//       non-ASCII percent-encoded> HTTP/1.1 CR LF
//   Host: <host, or host:port when the URL names a port> CR LF
//   Accept: text/html, */* CR LF
//   User-Agent: Mozilla/3.0 (compatible; Indy Library) CR LF
//   CR LF
// No proxy whatever the environment says, no redirect followed, no decompression, no
// authentication (credentials in the URL are dropped), no cookies.
class HttpClient {
public:
    // Fixed settings: the client implements nothing else.
    static constexpr const char* ProtocolVersion = "1.1";
    static constexpr const char* Accept = "text/html, */*";
    static constexpr const char* UserAgent = "Mozilla/3.0 (compatible; Indy Library)";

    // Socket error number after a failed name lookup. Linux has no errno for it; this one lies
    // outside errno's range, so it cannot be mistaken for one.
    static constexpr int NameLookupError = 11001;

    HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Port when the URL names none (tests point it at their own server).
    int DefaultPort = 80;

    // Limits users expect. A lookup and connect that take longer than
    // ConnectTimeout, or a server that sends nothing for ReadTimeout once the request is out,
    // fail with the socket error ETIMEDOUT ("Connection timed out."). A whole fetch that takes
    // longer than TransferTimeout, however steadily the server trickles, fails with
    // "応答に時間がかかりすぎます (上限 %d 秒)". A body larger than MaxContentLength bytes fails
    // with "応答が大きすぎます (上限 %d バイト)", as soon as a Content-Length announces it.
    std::chrono::milliseconds ConnectTimeout{15000};
    std::chrono::milliseconds ReadTimeout{20000};
    std::chrono::milliseconds TransferTimeout{60000};
    std::int64_t MaxContentLength = 64 * 1024 * 1024;

    // The person's own service. A URL whose host and port are exactly OwnHost ("127.0.0.1:8315")
    // goes through the Unix socket OwnSocket when that is a socket in a folder of this account
    // alone, the request's bytes unchanged; else over TCP, and only to a listening socket of
    // this account. Another account at the other end fails with ForeignServiceMessage, before
    // the request is sent. Empty OwnHost: no URL is checked.
    std::string OwnHost;
    std::string OwnSocket;

    // Set by Get from the head of a reply that arrived whole, also one outside 2xx: its
    // Content-Type as the server wrote it (the last such field), empty when it wrote none.
    std::string ContentType;

    // GETs url and writes the body into destination from its position, leaving it at the end
    // of the body. Status 2xx succeeds; any other raises EHTTPProtocolException once the body
    // has been read (the body is in destination all the same), unless the server closed the
    // connection before the end of the reply (EConnClosedGracefully, whatever the status).
    // Other failures: ESocketError, the time and size limits, "Intercept value is not valid"
    // for https (without connecting), "Unknown Protocol" for other schemes, "Invalid URL" for
    // a host or port that is none; an exception of destination's Write passes out unchanged.
    void Get(const std::string& url, Stream& destination);
};
