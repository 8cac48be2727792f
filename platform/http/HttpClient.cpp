#include "HttpClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <new>
#include <string>
#include <strings.h>

namespace {

using Clock = std::chrono::steady_clock;

void Check(CURLcode code)
{
    if (code != CURLE_OK)
        throw Exception(std::string("libcurl: ") + curl_easy_strerror(code));
}

// libcurl's global state, set up once for the process (thread-safe: a function-local static).
// It is never torn down: other threads may still use libcurl while the process exits.
void InitializeCurl()
{
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    Check(initialized);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// The parts of an http URL that the request is made of.
struct Target {
    std::string host;     // as in the URL: name, IPv4 address or [IPv6 address]
    std::string port;     // empty when the URL names none
    std::string resource; // path and query as they stand in the URL, "/" when the path is empty
};

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

Target ParseUrl(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
    if (EqualsIgnoringCase(scheme, "https"))
        throw Exception("Intercept value is not valid");
    if (!EqualsIgnoringCase(scheme, "http"))
        throw Exception("Unknown Protocol");

    const auto authorityStart = schemeEnd + 3;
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

    target.resource = url.substr(authorityEnd, url.find('#', authorityEnd) - authorityEnd);
    if (target.resource.empty() || target.resource[0] != '/')
        target.resource.insert(0, "/");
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

[[noreturn]] void RaiseTooLarge(std::int64_t limit)
{
    throw Exception(FormatMessage("応答が大きすぎます (上限 %d バイト)", std::to_string(limit)));
}

[[noreturn]] void RaiseTooSlow(std::chrono::milliseconds limit)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    throw Exception(
        FormatMessage("応答に時間がかかりすぎます (上限 %d 秒)", std::to_string(seconds)));
}

// What the callbacks of one transfer share.
struct Transfer {
    Transfer(Stream& destination, std::int64_t limit, Clock::duration readTimeout,
             Clock::duration transferTimeout)
        : destination(destination), limit(limit), readTimeout(readTimeout),
          deadline(Clock::now() + transferTimeout)
    {
    }

    Stream& destination;
    const std::int64_t limit;
    const Clock::duration readTimeout;
    const Clock::time_point deadline;

    Clock::time_point lastActivity = Clock::now();
    bool requestSent = false;
    bool stalled = false;
    bool overDeadline = false;
    bool tooLarge = false;
    std::int64_t received = 0;
    std::string statusLine;
    int status = 0;             // of statusLine
    bool expectStatus = true;   // the next header line starts a reply
    bool badStatusLine = false; // a reply began with something else
    bool headComplete = false;  // the empty line after the last status line's headers arrived
    std::exception_ptr writeFailure;
};

int OnConnected(void* user, char*, char*, int, int)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.requestSent = true;
    transfer.lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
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

// A first word that begins with "HTTP/" in any case, and a second word that is the status
// code: three digits, from 100. Returns the code, or 0 for anything else.
int StatusCodeOf(const std::string& line)
{
    if (line.size() < 5 || strncasecmp(line.c_str(), "HTTP/", 5) != 0)
        return 0;
    const auto code = SecondWordOf(line);
    if (code == std::string::npos || line.size() - code < 3 || !IsDigit(line[code]) ||
        !IsDigit(line[code + 1]) || !IsDigit(line[code + 2]) ||
        (line.size() - code > 3 && !std::strchr(kBlanks, line[code + 3])))
        return 0;
    const int value = std::stoi(line.substr(code, 3));
    return value >= 100 ? value : 0;
}

std::size_t OnHeader(char* data, std::size_t, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastActivity = Clock::now();
    std::string line(data, count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (transfer.expectStatus) {
        // libcurl is lenient here (any case, HTTP/2 on this connection): we are not.
        transfer.status = StatusCodeOf(line);
        if (transfer.status == 0) {
            transfer.badStatusLine = true;
            return 0;
        }
        transfer.statusLine = line; // the last one counts (after any 1xx interim reply)
        transfer.expectStatus = false;
        transfer.headComplete = false;
    } else if (line.empty()) {
        transfer.headComplete = true;
        transfer.expectStatus = transfer.status < 200;
    }
    return count;
}

std::size_t OnBody(char* data, std::size_t, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastActivity = Clock::now();
    if (static_cast<std::int64_t>(count) > transfer.limit - transfer.received) {
        transfer.tooLarge = true;
        return 0;
    }
    try {
        transfer.destination.Write(data, count);
    } catch (...) {
        transfer.writeFailure = std::current_exception();
        return 0;
    }
    transfer.received += static_cast<std::int64_t>(count);
    return count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (transfer.requestSent && now - transfer.lastActivity > transfer.readTimeout) {
        transfer.stalled = true;
        return 1;
    }
    if (now > transfer.deadline) {
        transfer.overDeadline = true;
        return 1;
    }
    return 0;
}

// The reply's status after a complete transfer: nothing for 2xx, else the protocol error.
void CheckStatus(int code, const std::string& statusLine)
{
    if (code >= 200 && code <= 299)
        return;
    if (code == 0)
        throw EHTTPProtocolException(-1, "Invalid HTTP status line");
    // The rest of the status line after the protocol version, as the server sent it.
    std::string message = statusLine.substr(SecondWordOf(statusLine));
    throw EHTTPProtocolException(code, std::move(message));
}

} // namespace

ESocketError::ESocketError(int lastError, const std::string& description)
    : Exception("Socket Error # " + std::to_string(lastError) + "\r\n" + description),
      LastError(lastError)
{
}

struct HttpClient::Easy {
    Easy() : handle(curl_easy_init())
    {
        if (!handle)
            throw Exception("libcurl: curl_easy_init failed");
    }
    ~Easy() { curl_easy_cleanup(handle); }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* handle;
};

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

void HttpClient::Disconnect()
{
    easy_.reset();
}

void HttpClient::Get(const std::string& url, Stream& destination)
{
    const Target target = ParseUrl(url);
    if (IsReservedInvalidName(target.host))
        throw ESocketError(NameLookupError, "");

    InitializeCurl();
    if (!easy_)
        easy_ = std::make_unique<Easy>();
    CURL* const easy = easy_->handle;

    // Our own Host, in curl's place for it right after the request line; then Accept and
    // User-Agent, in this order, in place of curl's own (curl sends no User-Agent unless
    // asked). "Host" carries the port exactly when the URL names one.
    Slist headers;
    Append(headers, "Host: " + target.host + (target.port.empty() ? "" : ":" + target.port));
    Append(headers, std::string("Accept: ") + Accept);
    Append(headers, std::string("User-Agent: ") + UserAgent);

    const std::string curlUrl =
        "http://" + target.host + (target.port.empty() ? "" : ":" + target.port) + target.resource;

    Transfer transfer(destination, MaxContentLength, ReadTimeout, TransferTimeout);
    char errorBuffer[CURL_ERROR_SIZE] = "";
    // However Get ends, no pointer to its locals above stays in the handle.
    struct ResetOnExit {
        CURL* easy;
        ~ResetOnExit() { curl_easy_reset(easy); }
    } resetOnExit{easy};

    auto set = [easy](CURLoption option, auto value) {
        Check(curl_easy_setopt(easy, option, value));
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_URL, curlUrl.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
    if (target.port.empty())
        set(CURLOPT_PORT, static_cast<long>(DefaultPort));
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxContentLength));
    set(CURLOPT_PREREQFUNCTION, &OnConnected);
    set(CURLOPT_PREREQDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(easy);
    long osErrno = 0;
    Check(curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno));

    // libcurl refuses some malformed status lines itself, before any header reaches us.
    if (transfer.badStatusLine || (transfer.status == 0 && (result == CURLE_UNSUPPORTED_PROTOCOL ||
                                                            result == CURLE_WEIRD_SERVER_REPLY)))
        CheckStatus(0, "");
    // A reply cut short is that, whatever its status said; libcurl takes a close among the
    // header lines for the end of the head.
    if (result == CURLE_GOT_NOTHING || result == CURLE_PARTIAL_FILE ||
        (result == CURLE_OK && !transfer.headComplete))
        throw EConnClosedGracefully();
    // Else a final status outside 2xx says what went wrong, whatever happened to the rest of
    // the reply (a stall, a body over the limit).
    if (transfer.status >= 300 && !transfer.writeFailure)
        CheckStatus(transfer.status, transfer.statusLine);

    switch (result) {
    case CURLE_OK:
        CheckStatus(transfer.status, transfer.statusLine);
        return;
    case CURLE_COULDNT_RESOLVE_HOST:
        throw ESocketError(NameLookupError, "");
    case CURLE_OPERATION_TIMEDOUT:
        throw ESocketError(ETIMEDOUT, DescribeErrno(ETIMEDOUT));
    case CURLE_FILESIZE_EXCEEDED:
        RaiseTooLarge(MaxContentLength);
    case CURLE_ABORTED_BY_CALLBACK:
        if (transfer.stalled)
            throw ESocketError(ETIMEDOUT, DescribeErrno(ETIMEDOUT));
        if (transfer.overDeadline)
            RaiseTooSlow(TransferTimeout);
        break;
    case CURLE_WRITE_ERROR:
        if (transfer.writeFailure)
            std::rethrow_exception(transfer.writeFailure);
        if (transfer.tooLarge)
            RaiseTooLarge(MaxContentLength);
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (osErrno != 0)
            throw ESocketError(static_cast<int>(osErrno), DescribeErrno(static_cast<int>(osErrno)));
        break;
    default:
        break;
    }
    throw Exception(errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
}
