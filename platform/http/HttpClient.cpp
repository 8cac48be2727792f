#include "HttpClient.h"

#include "CurlCheck.h"
#include "CurlEasy.h"
#include "LocalService.h"
#include "Text.h"
#include "Url.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <optional>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state, set up once for the process (thread-safe: a function-local static).
// It is never torn down: other threads may still use libcurl while the process exits.
void InitializeCurl()
{
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    CheckCurl(initialized);
}

// The parts of an http URL that the request is made of; libcurl connects to host and port.
struct Target {
    std::string host;     // as in the URL: name, IPv4 address or [IPv6 address]
    std::string port;     // empty when the URL names none
    std::string resource; // path and query, "/" when the path is empty
};

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// A name or address that libcurl reads as we do: letters, digits, "-", ".", "_", "~" and
// non-ASCII (an international name), or an IPv6 address in brackets.
bool IsPlainHost(const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 ||
               std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c);
    });
}

// A port as a URL may name it: none, or a number from 1 to 65535.
bool IsPortOrNone(const std::string& port)
{
    if (port.empty())
        return true;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int number = std::stoi(port);
    return number >= 1 && number <= 65535;
}

// path and query as the URL has them, with what a request line cannot carry (blanks,
// control characters, non-ASCII) percent-encoded byte by byte.
std::string RequestTarget(std::string_view resource)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target = resource.empty() || resource[0] != '/' ? "/" : "";
    for (const char c : resource) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F) {
            target += c;
        } else {
            target += '%';
            target += kHex[byte >> 4];
            target += kHex[byte & 0xF];
        }
    }
    return target;
}

Target ParseUrl(const std::string& url)
{
    std::string scheme = UrlScheme(url);
    if (url.compare(scheme.size(), 3, "://") != 0)
        scheme.clear();
    if (scheme == "https")
        throw Exception("Intercept value is not valid");
    if (scheme != "http")
        throw Exception("Unknown Protocol");

    const auto authorityStart = scheme.size() + 3;
    const auto authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // Credentials in the URL are dropped: the client does no authentication.
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);

    Target target;
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        target.host = authority.substr(0, colon);
        target.port = authority.substr(colon + 1);
    } else {
        target.host = authority;
    }
    if (!IsPlainHost(target.host) || !IsPortOrNone(target.port))
        throw Exception("Invalid URL: " + PrintableExcerpt(url, 200));

    const auto resourceEnd = std::min(url.find('#', authorityEnd), url.size());
    target.resource =
        RequestTarget(std::string_view(url).substr(authorityEnd, resourceEnd - authorityEnd));
    return target;
}

// RFC 6761, 6.4: names under "invalid." never resolve, and resolvers should say so at once.
bool IsReservedInvalidName(std::string host)
{
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    const std::string tld = ".invalid";
    return EqualsIgnoringCase(host, "invalid") ||
           (host.size() > tld.size() &&
            EqualsIgnoringCase(host.substr(host.size() - tld.size()), tld.c_str()));
}

// Short descriptions of socket errors, in English whatever the locale.
std::string DescribeErrno(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "Connection refused.";
    case ETIMEDOUT:
        return "Connection timed out.";
    case ECONNRESET:
        return "Connection reset by peer.";
    case ENETUNREACH:
        return "Network is unreachable.";
    }
    const char* description = strerrordesc_np(error);
    return description ? std::string(description) + "."
                       : "Unknown error " + std::to_string(error) + ".";
}

std::string TooLargeMessage(std::int64_t limit)
{
    return FormatMessage("応答が大きすぎます (上限 %d バイト)", std::to_string(limit));
}

std::string TooSlowMessage(std::chrono::milliseconds limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return FormatMessage("応答に時間がかかりすぎます (上限 %d 秒)", std::to_string(seconds));
}

// What a server wrote, as much of it as a message shows.
std::string ServerText(std::string_view text)
{
    return PrintableExcerpt(text, 200);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr const char* kBlanks = " \t";

// Where the status line's second word starts, or npos when it has none.
std::size_t SecondWordOf(const std::string& line)
{
    const auto firstEnd = line.find_first_of(kBlanks);
    return firstEnd == std::string::npos ? std::string::npos
                                         : line.find_first_not_of(kBlanks, firstEnd);
}

// What a status line starts with: only the versions an HTTP/1.1 request can be answered in.
constexpr std::string_view kVersionPrefix = "HTTP/1.";

// A first word that is "HTTP/1.0" or "HTTP/1.1", and a second word that is the status code:
// three digits, from 100. Returns the code, or 0 for anything else.
int StatusCodeOf(const std::string& line)
{
    const std::size_t minor = kVersionPrefix.size();
    if (line.size() < minor + 2 || line.compare(0, minor, kVersionPrefix) != 0 ||
        (line[minor] != '0' && line[minor] != '1') ||
        (line[minor + 1] != ' ' && line[minor + 1] != '\t'))
        return 0;
    const auto code = SecondWordOf(line);
    if (code == std::string::npos || line.size() - code < 3 || !IsDigit(line[code]) ||
        !IsDigit(line[code + 1]) || !IsDigit(line[code + 2]) ||
        (line.size() - code > 3 && !std::strchr(kBlanks, line[code + 3])))
        return 0;
    const int value = std::stoi(line.substr(code, 3));
    return value >= 100 ? value : 0;
}

// The reply's status after a complete transfer: nothing for 2xx, else the protocol error.
void CheckStatus(int code, const std::string& statusLine)
{
    if (code >= 200 && code <= 299)
        return;
    if (code == 0)
        throw EHTTPProtocolException(-1, "Invalid HTTP status line");
    // The rest of the status line after the protocol version, as the server sent it.
    throw EHTTPProtocolException(code, ServerText(statusLine.substr(SecondWordOf(statusLine))));
}

// The body length that Content-Length announces: a list of one decimal number, repeated
// or not. Anything else (an empty value, two numbers) is none.
std::optional<std::int64_t> ContentLengthOf(std::string_view value)
{
    std::optional<std::int64_t> length;
    for (std::size_t from = 0; from <= value.size();) {
        const auto comma = std::min(value.find(',', from), value.size());
        const std::string_view number = Trimmed(value.substr(from, comma - from));
        from = comma + 1;
        const auto significant = std::min(number.find_first_not_of('0'), number.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
            number.size() - significant > 18)
            return std::nullopt;
        const std::int64_t next =
            significant == number.size() ? 0 : std::stoll(std::string(number.substr(significant)));
        if (length && *length != next)
            return std::nullopt;
        length = next;
    }
    return length;
}

// The size on a chunk's size line: hex digits, then nothing but blanks and extensions after
// ";". -1 for anything else.
std::int64_t ChunkSizeOf(const std::string& line)
{
    const auto digitsEnd = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    const auto rest = line.find_first_not_of(kBlanks, digitsEnd);
    if (digitsEnd == 0 || (rest != std::string::npos && line[rest] != ';'))
        return -1;
    const auto significant = std::min(line.find_first_not_of('0'), digitsEnd);
    if (digitsEnd - significant > 15)
        return -1;
    return significant == digitsEnd
               ? 0
               : std::stoll(line.substr(significant, digitsEnd - significant), nullptr, 16);
}

// The transfer codings that a Transfer-Encoding value lists, in lower case, without the
// no-op "identity".
std::vector<std::string> TransferCodingsOf(const std::string& value)
{
    std::vector<std::string> codings;
    for (std::size_t from = 0; from <= value.size();) {
        const auto comma = std::min(value.find(',', from), value.size());
        std::string coding =
            LowerAscii(std::string(Trimmed(std::string_view(value).substr(from, comma - from))));
        from = comma + 1;
        if (!coding.empty() && coding != "identity")
            codings.push_back(std::move(coding));
    }
    return codings;
}

// One exchange on a connection that libcurl has opened: the request goes out as it is, the
// reply is read as HTTP/1.1 frames it. Every wait ends at the read time-out (no byte for that
// long) or at the fetch's deadline.
class Exchange {
public:
    Exchange(CURL* easy, Clock::duration readTimeout, Clock::time_point deadline,
             std::chrono::milliseconds transferTimeout, std::int64_t limit)
        : easy_(easy), readTimeout_(readTimeout), deadline_(deadline),
          transferTimeout_(transferTimeout), limit_(limit)
    {
        curl_socket_t socket = CURL_SOCKET_BAD;
        CheckCurl(curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket));
        socket_ = socket;
    }

    void Send(const std::string& request)
    {
        std::size_t sent = 0;
        while (sent < request.size()) {
            std::size_t put = 0;
            const CURLcode code =
                curl_easy_send(easy_, request.data() + sent, request.size() - sent, &put);
            if (code == CURLE_AGAIN)
                Wait(POLLOUT);
            else if (code != CURLE_OK)
                RaiseSocketError();
            sent += put;
        }
        lastActivity_ = Clock::now();
    }

    // The status line and headers of the final reply (after any 1xx interim ones), then its
    // body into destination. Returns the status line.
    std::string Receive(Stream& destination)
    {
        // The values of all fields of each name, joined as one list.
        std::optional<std::string> contentLength;
        std::optional<std::string> transferEncoding;
        std::optional<std::string> contentType;
        bool lengthFolded = false;
        do {
            statusLine_ = ReadLine(Line::Status);
            status_ = StatusCodeOf(statusLine_);
            // 101 would hand the connection to another protocol, which we never ask for.
            if (status_ == 0 || status_ == 101)
                CheckStatus(status_, statusLine_);
            contentLength.reset();
            transferEncoding.reset();
            contentType.reset();
            lengthFolded = false;
            std::optional<std::string>* last = nullptr; // the field a fold would continue
            for (std::string line = ReadLine(Line::Head); !line.empty();
                 line = ReadLine(Line::Head)) {
                // An obsolete line fold continues the field before it.
                if (line[0] == ' ' || line[0] == '\t') {
                    if (last)
                        **last += " " + std::string(Trimmed(line));
                    lengthFolded = lengthFolded || last == &contentLength;
                    continue;
                }
                last = nullptr;
                const auto colon = line.find(':');
                if (colon == std::string::npos)
                    Raise(
                        Exception("Invalid HTTP header line without a colon: " + ServerText(line)));
                const std::string name = line.substr(0, colon);
                if (EqualsIgnoringCase(name, "Content-Length"))
                    last = &contentLength;
                else if (EqualsIgnoringCase(name, "Transfer-Encoding"))
                    last = &transferEncoding;
                else if (EqualsIgnoringCase(name, "Content-Type"))
                    (last = &contentType)->reset(); // one value: the last field's
                else
                    continue;
                const std::string value(Trimmed(std::string_view(line).substr(colon + 1)));
                *last = *last ? **last + ", " + value : value;
            }
        } while (status_ < 200);
        contentType_ = contentType.value_or(std::string());

        if (status_ == 204 || status_ == 304)
            return statusLine_;
        // A transfer coding decides the framing, whatever Content-Length says; we decode
        // only chunked. "identity" alone is no coding at all.
        const auto codings =
            transferEncoding ? TransferCodingsOf(*transferEncoding) : std::vector<std::string>{};
        if (codings == std::vector<std::string>{"chunked"}) {
            ReadChunks(destination);
        } else if (!codings.empty()) {
            Raise(Exception("Unsupported transfer coding: " + ServerText(*transferEncoding)));
        } else if (contentLength) {
            const auto length = lengthFolded ? std::nullopt : ContentLengthOf(*contentLength);
            if (!length)
                Raise(Exception("Invalid Content-Length: " + ServerText(*contentLength)));
            if (*length > limit_)
                Raise(Exception(TooLargeMessage(limit_)));
            Copy(*length, destination);
        } else {
            Copy(-1, destination);
        }
        return statusLine_;
    }

    // The final reply's Content-Type, once Receive has read its head.
    const std::string& ContentType() const { return contentType_; }

private:
    // Waits until the socket is ready for events, or fails at a time limit.
    void Wait(short events)
    {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline_)
                Raise(Exception(TooSlowMessage(transferTimeout_)));
            if (now - lastActivity_ >= readTimeout_)
                Raise(ESocketError(ETIMEDOUT, DescribeErrno(ETIMEDOUT)));
            const auto until = std::min(deadline_, lastActivity_ + readTimeout_);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            pollfd ready{static_cast<int>(socket_), events, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()) + 1);
            if (polled > 0)
                return;
            if (polled < 0 && errno != EINTR)
                RaiseSocketError();
        }
    }

    // More bytes into the buffer; false when the server has closed the connection.
    bool Fill()
    {
        char chunk[64 * 1024];
        for (;;) {
            std::size_t got = 0;
            const CURLcode code = curl_easy_recv(easy_, chunk, sizeof chunk, &got);
            if (code == CURLE_AGAIN) {
                Wait(POLLIN);
                continue;
            }
            if (code != CURLE_OK)
                RaiseSocketError();
            lastActivity_ = Clock::now();
            buffer_.append(chunk, got);
            return got > 0;
        }
    }

    enum class Line { Status, Head, Chunked };

    // A line without its line end (LF, or CR LF). Whatever the sizes in which the bytes
    // arrive, no line is longer than kMaxLine and the head with its trailers no longer than
    // kMaxHead; bytes that cannot begin a status line are refused at once. A close before
    // the line's end cuts the reply short.
    std::string ReadLine(Line kind)
    {
        std::size_t scanned = start_; // no LF before this
        std::size_t end;
        for (;;) {
            end = buffer_.find('\n', scanned);
            const std::size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
            // A CR at the end may yet be the line end's.
            const bool cr = length > 0 && buffer_[start_ + length - 1] == '\r';
            if (length - cr > kMaxLine)
                Raise(Exception(FormatMessage("応答の行が長すぎます (上限 %d バイト)",
                                              std::to_string(kMaxLine))));
            if (kind != Line::Chunked && headBytes_ + length + 1 > kMaxHead)
                Raise(Exception(FormatMessage("応答のヘッダーが大きすぎます (上限 %d バイト)",
                                              std::to_string(kMaxHead))));
            if (kind == Line::Status &&
                buffer_.compare(start_, std::min(length, kVersionPrefix.size()), kVersionPrefix, 0,
                                std::min(length, kVersionPrefix.size())) != 0)
                CheckStatus(0, "");
            if (end != std::string::npos)
                break;
            Compact();
            scanned = buffer_.size();
            if (!Fill())
                throw EConnClosedGracefully();
        }
        if (kind != Line::Chunked)
            headBytes_ += end + 1 - start_;
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (kind == Line::Chunked)
            return line;
        if (++headLines_ > kMaxHeadLines)
            Raise(Exception(FormatMessage("応答のヘッダーの行が多すぎます (上限 %d 行)",
                                          std::to_string(kMaxHeadLines))));
        // Either would let another reader on the way split the head otherwise than we do.
        const bool nul = line.find('\0') != std::string::npos;
        if (nul || line.find('\r') != std::string::npos) {
            if (kind == Line::Status)
                CheckStatus(0, "");
            Raise(Exception(nul ? "Invalid HTTP header line: a NUL byte"
                                : "Invalid HTTP header line: a CR without LF"));
        }
        return line;
    }

    // length bytes of body into destination, or all until the close when length is -1.
    void Copy(std::int64_t length, Stream& destination)
    {
        std::int64_t left = length;
        for (;;) {
            const auto available = static_cast<std::int64_t>(buffer_.size() - start_);
            const std::int64_t take = left < 0 ? available : std::min(left, available);
            if (take > 0) {
                if (take > limit_ - received_)
                    Raise(Exception(TooLargeMessage(limit_)));
                destination.Write(buffer_.data() + start_, static_cast<std::size_t>(take));
                received_ += take;
                start_ += static_cast<std::size_t>(take);
                if (left > 0)
                    left -= take;
            }
            if (left == 0)
                return;
            Compact();
            if (!Fill()) {
                if (left < 0)
                    return;
                throw EConnClosedGracefully();
            }
        }
    }

    void ReadChunks(Stream& destination)
    {
        for (;;) {
            const std::int64_t length = ChunkSizeOf(ReadLine(Line::Chunked));
            if (length < 0)
                Raise(Exception("Invalid chunk size"));
            if (length == 0)
                break;
            if (length > limit_ - received_)
                Raise(Exception(TooLargeMessage(limit_)));
            Copy(length, destination);
            if (!ReadLine(Line::Chunked).empty())
                Raise(Exception("Invalid chunk: longer than its size"));
        }
        // Trailer fields, which nothing here uses.
        while (!ReadLine(Line::Head).empty()) {
        }
    }

    void Compact()
    {
        buffer_.erase(0, start_);
        start_ = 0;
    }

    // A failure of the exchange; but once a final status outside 2xx has arrived, that status
    // says what went wrong.
    template <class Failure> [[noreturn]] void Raise(const Failure& failure) const
    {
        if (status_ >= 300)
            CheckStatus(status_, statusLine_);
        throw failure;
    }

    [[noreturn]] void RaiseSocketError() const
    {
        long osErrno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
        const int error = osErrno != 0 ? static_cast<int>(osErrno) : ECONNRESET;
        Raise(ESocketError(error, DescribeErrno(error)));
    }

    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kMaxHead = 256 * 1024;
    // Lines of the heads and trailers: tiny ones would cost far more than their bytes.
    static constexpr std::size_t kMaxHeadLines = 1000;

    CURL* const easy_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    const Clock::duration readTimeout_;
    const Clock::time_point deadline_;
    const std::chrono::milliseconds transferTimeout_;
    const std::int64_t limit_;
    Clock::time_point lastActivity_ = Clock::now();
    std::string buffer_;
    std::size_t start_ = 0; // of what is still to be read in buffer_
    std::int64_t received_ = 0;
    std::size_t headBytes_ = 0; // of the heads and trailers read
    std::size_t headLines_ = 0;
    int status_ = 0;
    std::string statusLine_;
    std::string contentType_;
};

// Whether the connection libcurl opened reaches a socket of this account: the peer of a Unix
// socket, or the listener of a TCP port.
bool ReachesOwnAccount(CURL* easy, bool viaUnixSocket)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    CheckCurl(curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket));
    if (viaUnixSocket)
        return UnixPeerIsThisAccount(static_cast<int>(socket));
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    // Only loopback has owners to ask about; a LAN service is another machine's to run.
    return !IsLoopbackAddress(peer) || ListensAsThisAccount(peer);
}

} // namespace

ESocketError::ESocketError(int lastError, const std::string& description)
    : Exception("Socket Error # " + std::to_string(lastError) + "\r\n" + description),
      LastError(lastError)
{
}

void HttpClient::Get(const std::string& url, Stream& destination)
{
    const auto deadline = Clock::now() + TransferTimeout;
    ContentType.clear();
    const Target target = ParseUrl(url);
    if (IsReservedInvalidName(target.host))
        throw ESocketError(NameLookupError, "");

    InitializeCurl();
    // Its connection is closed when the exchange ends, however it ends.
    CurlEasy handle;
    CURL* const easy = handle.Get();

    const std::string authority = target.host + (target.port.empty() ? "" : ":" + target.port);
    // libcurl is told only where to connect, from the parse that writes the request.
    const std::string curlUrl = "http://" + target.host + ":" +
                                (target.port.empty() ? std::to_string(DefaultPort) : target.port) +
                                "/";
    char errorBuffer[CURL_ERROR_SIZE] = "";
    auto set = [&handle](CURLoption option, auto value) { handle.SetOption(option, value); };
    // libcurl looks the name up and connects; the exchange itself is ours, so that the reply
    // is read the way this client promises, whatever libcurl would make of it.
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_URL, curlUrl.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
    set(CURLOPT_CONNECT_ONLY, 1L);
    const bool own = !OwnHost.empty() && authority == OwnHost;
    const bool viaUnixSocket = own && !OwnSocket.empty() && IsPrivateSocket(OwnSocket);
    if (viaUnixSocket)
        set(CURLOPT_UNIX_SOCKET_PATH, OwnSocket.c_str());

    const CURLcode result = curl_easy_perform(easy);
    long osErrno = 0;
    handle.GetInfo(CURLINFO_OS_ERRNO, &osErrno);
    switch (result) {
    case CURLE_OK:
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        throw ESocketError(NameLookupError, "");
    case CURLE_OPERATION_TIMEDOUT:
        throw ESocketError(ETIMEDOUT, DescribeErrno(ETIMEDOUT));
    default:
        if (osErrno != 0)
            throw ESocketError(static_cast<int>(osErrno), DescribeErrno(static_cast<int>(osErrno)));
        throw Exception(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
    }

    if (own && !ReachesOwnAccount(easy, viaUnixSocket))
        throw Exception(ForeignServiceMessage(authority));

    Exchange exchange(easy, ReadTimeout, deadline, TransferTimeout, MaxContentLength);
    exchange.Send("GET " + target.resource + " HTTP/" + ProtocolVersion + "\r\nHost: " + authority +
                  "\r\nAccept: " + Accept + "\r\nUser-Agent: " + UserAgent + "\r\n\r\n");
    const std::string statusLine = exchange.Receive(destination);
    ContentType = exchange.ContentType();
    CheckStatus(StatusCodeOf(statusLine), statusLine);
}
