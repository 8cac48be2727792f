#include "UpstreamFetcher.h"

#include "AddressKind.h"
#include "CurlCheck.h"
#include "CurlEasy.h"
#include "CurlMulti.h"
#include "CurlSlist.h"
#include "CurlUrl.h"
#include "DateText.h"
#include "Exception.h"
#include "LocalService.h"
#include "ProxyAddress.h"
#include "Text.h"
#include "Url.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <curl/curl.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <utility>

namespace {

std::string CharsetOf(const std::string& contentType)
{
    const std::string lower = LowerAscii(contentType);
    const auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string charset = contentType.substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    charset = std::string(Trimmed(charset));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    return charset;
}

// Text from an upstream made fit for one line of the log: control characters become blanks,
// and it is cut short.
std::string LogSafe(std::string text)
{
    if (text.size() > 200)
        text.resize(200);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

// Where a refused redirect pointed, cleaned for the log.
std::string RedirectTarget(CURL* easy, const std::string& otherwise)
{
    const char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    return LogSafe(target ? target : otherwise);
}

// What libcurl reads from the environment when no proxy is set (it ignores HTTP_PROXY).
constexpr const char* proxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy", "ALL_PROXY"};

// The first of the variables that is set, as libcurl reads them (empty counts as unset).
std::string FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return {};
}

// The scheme and host of url as libcurl reads them, the host without brackets.
std::pair<std::string, std::string> SchemeAndHost(const std::string& url)
{
    CurlUrl parsed;
    std::pair<std::string, std::string> parts;
    if (!parsed.Set(CURLUPART_URL, url))
        return parts;
    for (auto [part, text] :
         {std::pair{CURLUPART_SCHEME, &parts.first}, std::pair{CURLUPART_HOST, &parts.second}})
        if (const auto value = parsed.Get(part))
            *text = LowerAscii(*value);
    std::string& host = parts.second;
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return parts;
}

// Whether the no-proxy list names host, as libcurl matches it: the name or a domain it lies
// in, or "*" alone for every host. Addresses match only as written: a range then counts as
// proxied, which is checked as the address asked for, the same as when fetched directly.
bool NoProxyNames(std::string host, const std::string& list)
{
    if (list == "*")
        return true;
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    unsigned char address[sizeof(in6_addr)];
    const bool numeric = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), address) == 1;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
        std::string token = LowerAscii(list.substr(at, end - at));
        at = end + 1;
        if (!token.empty() && token.back() == '.')
            token.pop_back();
        if (!token.empty() && token.front() == '.')
            token.erase(0, 1);
        if (token.empty())
            continue;
        const std::size_t tail = host.size() - std::min(host.size(), token.size());
        if (host == token || (!numeric && tail > 0 && host[tail - 1] == '.' &&
                              host.compare(tail, token.size(), token) == 0))
            return true;
    }
    return false;
}

// text with every occurrence of secret replaced.
void Conceal(std::string& text, const std::string& secret)
{
    if (secret.empty())
        return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

} // namespace

struct UpstreamFetcher::Transfer {
    UpstreamFetcher* fetcher = nullptr; // the owner
    std::size_t id = 0;
    CurlEasy easy;
    CurlSlist headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::size_t maxBody = 0;
    bool overCap = false;
    // libcurl's own low-speed check averages over several seconds and so comes late; this one
    // counts from the last byte received.
    std::chrono::seconds stallTimeout{0};
    std::chrono::steady_clock::time_point lastReceived = std::chrono::steady_clock::now();
    curl_off_t received = 0; // of the body as sent, before decoding
    curl_off_t total = 0;    // its announced length, 0 when unknown
    std::chrono::steady_clock::time_point firstReceived;
    bool stalled = false;
    bool paused = false; // waiting for room in the body budget
    // Waiting for a transfer nearer its end, since when, and for how long before.
    bool waiting = false;
    std::chrono::steady_clock::time_point waitingSince;
    std::chrono::steady_clock::duration waitedBefore{};
    // Beyond the budget: the bytes set aside for the whole body, 0 while within it.
    std::size_t reserved = 0;
    std::optional<std::size_t> announced; // Content-Length, when the body is not encoded
    bool encoded = false;
    std::string url;
    std::string reason; // of the last status line
    FetchResult result;
    bool foreign = false; // the own service's address was another account's
    // The kinds of address (bits of AddressKind) the address asked for leads to, where its
    // redirects may lead too.
    unsigned permitted = 1U << static_cast<unsigned>(AddressKind::Public);
    std::string refused; // where a redirect led instead, for the error

    // Once connected, before each request: a redirect may lead only where the address asked for
    // does (the kind of the connection's peer, or through a proxy the kind of the host named).
    static int CheckTarget(void* self, char* peer, char*, int, int)
    {
        auto* transfer = static_cast<Transfer*>(self);
        CURL* easy = transfer->easy.Get();
        long hops = 0;
        const char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &hops);
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        const std::string url = current ? current : transfer->url;
        const AddressKind kind = transfer->fetcher->ThroughProxy(url)
                                     ? KindOfHost(SchemeAndHost(url).second)
                                     : KindOfHost(peer);
        const unsigned bit = 1U << static_cast<unsigned>(kind);
        if (hops == 0) {
            transfer->permitted |= bit;
        } else if (!(transfer->permitted & bit)) {
            transfer->refused = LogSafe(url) + " (" + peer + ")";
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Once connected, before the request: a loopback peer of the own service must be a
    // listener of this account.
    static int CheckOwner(void* self, char* peer, char*, int port, int)
    {
        auto* transfer = static_cast<Transfer*>(self);
        sockaddr_storage address{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, peer, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
        } else if (inet_pton(AF_INET6, peer, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        } else {
            return CURL_PREREQFUNC_OK; // the Unix socket, private already
        }
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        if (!IsLoopbackAddress(generic))
            return CURL_PREREQFUNC_OK;
        try {
            transfer->foreign = !ListensAsThisAccount(generic);
        } catch (const std::exception&) {
            transfer->foreign = true;
        }
        return transfer->foreign ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
    }

    // Room for the body the reply announces, so that it is not copied as it grows; only
    // what arrives is ever touched.
    void ReserveBody(const std::string& contentLength)
    {
        char* end = nullptr;
        const unsigned long long announced = std::strtoull(contentLength.c_str(), &end, 10);
        if (!contentLength.empty() && contentLength[0] >= '0' && contentLength[0] <= '9' &&
            *end == '\0') {
            this->announced =
                static_cast<std::size_t>(std::min<unsigned long long>(announced, maxBody));
            result.body.reserve(*this->announced);
        }
    }

    // The most this body can grow to once it has bytes more.
    std::size_t Ceiling(std::size_t bytes) const
    {
        const std::size_t after = result.body.size() + bytes;
        return !encoded && announced && *announced >= after ? *announced : maxBody;
    }

    static std::size_t Body(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t bytes = size * count;
        if (transfer->result.body.size() + bytes > transfer->maxBody) {
            transfer->overCap = true;
            return 0; // ends the transfer
        }
        UpstreamFetcher& fetcher = *transfer->fetcher;
        if (fetcher.MustWait(*transfer)) {
            transfer->waiting = true;
            transfer->waitingSince = std::chrono::steady_clock::now();
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!fetcher.Admit(*transfer, bytes)) {
            transfer->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::string& body = transfer->result.body;
        // A large body of unknown length gets room for the largest at once: doubling would copy
        // megabytes at a time, holding up every transfer. Pages are touched only as bytes come.
        if (body.size() + bytes > body.capacity() && body.size() >= 1024 * 1024)
            body.reserve(transfer->maxBody);
        body.append(data, bytes);
        if (!transfer->reserved)
            fetcher.held_ += bytes;
        return bytes;
    }

    // Bytes of the body still to come, when its length was announced: from the first byte
    // when the body is sent as it is, else as libcurl last counted them.
    std::optional<curl_off_t> Left() const
    {
        if (announced && !encoded)
            return static_cast<curl_off_t>(*announced - std::min(*announced, result.body.size()));
        if (total <= 0 || received > total)
            return std::nullopt;
        return total - received;
    }

    // How long it has waited for transfers nearer their end, in all.
    std::chrono::steady_clock::duration Waited(std::chrono::steady_clock::time_point now) const
    {
        return waiting ? waitedBefore + (now - waitingSince) : waitedBefore;
    }

    static int Progress(void* self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t)
    {
        auto* transfer = static_cast<Transfer*>(self);
        const auto now = std::chrono::steady_clock::now();
        transfer->total = total;
        if (received != transfer->received || transfer->paused || transfer->waiting) {
            if (transfer->received == 0 && received > 0)
                transfer->firstReceived = now;
            transfer->received = received;
            transfer->lastReceived = now;
        } else if (now - transfer->lastReceived > transfer->stallTimeout) {
            transfer->stalled = true;
            return 1; // ends the transfer
        }
        return 0;
    }

    static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t bytes = size * count;
        transfer->lastReceived = std::chrono::steady_clock::now();
        const std::string line(data, bytes);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new reply (after a redirect or an interim one): forget the previous headers.
            FetchResult& result = transfer->result;
            result.etag.clear();
            result.lastModified.clear();
            result.charset.clear();
            result.retryAfterSeconds.reset();
            transfer->announced.reset();
            transfer->encoded = false;
            const auto code = line.find(' ');
            const auto reason = code == std::string::npos ? code : line.find(' ', code + 1);
            transfer->reason = reason == std::string::npos
                                   ? ""
                                   : LogSafe(std::string(Trimmed(line.substr(reason + 1))));
            return bytes;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            return bytes;
        const std::string name = LowerAscii(line.substr(0, colon));
        const std::string value = std::string(Trimmed(line.substr(colon + 1)));
        if (name == "etag")
            transfer->result.etag = value;
        else if (name == "last-modified")
            transfer->result.lastModified = value;
        else if (name == "content-type")
            transfer->result.charset = CharsetOf(value);
        else if (name == "retry-after")
            transfer->result.retryAfterSeconds = ParseRetryAfter(value, std::time(nullptr));
        else if (name == "content-length")
            transfer->ReserveBody(value);
        else if (name == "content-encoding" || name == "transfer-encoding")
            transfer->encoded = transfer->encoded || LowerAscii(value) != "identity";
        return bytes;
    }
};

UpstreamFetcher::UpstreamFetcher(Limits limits) : limits_(limits)
{
    // A proxy cannot reach this machine's loopback: those hosts are never sent to one.
    std::string hosts;
    if (!limits_.proxy.empty()) {
        for (const std::string& host : limits_.noProxy)
            hosts += host + ",";
        passwords_.push_back(ProxyPassword(limits_.proxy));
    } else {
        for (const char* name : {"no_proxy", "NO_PROXY"})
            if (const char* value = std::getenv(name); value && *value) {
                hosts += std::string(value) + ",";
                break;
            }
        for (const char* name : proxyVariables)
            if (const char* value = std::getenv(name))
                passwords_.push_back(ProxyPassword(value));
        httpProxy_ = FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
        httpsProxy_ = FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    }
    noProxy_ = hosts + "localhost,127.0.0.0/8,::1";
    multi_ = std::make_unique<CurlMulti>();
    multi_->SetOption(CURLMOPT_MAX_TOTAL_CONNECTIONS, limits_.maxConnections);
}

UpstreamFetcher::~UpstreamFetcher()
{
    for (auto& [easy, transfer] : transfers_)
        curl_multi_remove_handle(multi_->Get(), easy);
}

void UpstreamFetcher::Start(std::size_t id, const std::string& url, const std::string& etag,
                            const std::string& lastModified)
{
    Begin(id, url, etag, lastModified, nullptr);
}

void UpstreamFetcher::Begin(std::size_t id, const std::string& url, const std::string& etag,
                            const std::string& lastModified, const std::string* ownSocket)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->fetcher = this;
    transfer->id = id;
    transfer->url = url;
    transfer->maxBody = limits_.maxBodyBytes;
    transfer->stallTimeout = limits_.stallTimeout;
    CurlEasy& easy = transfer->easy;
    // A redirect may change host and upgrade http to https, never go back or elsewhere.
    const char* protocols = UrlScheme(url) == "https" ? "https" : "http,https";
    for (const std::string& header :
         {etag.empty() ? std::string() : "If-None-Match: " + etag,
          lastModified.empty() ? std::string() : "If-Modified-Since: " + lastModified}) {
        if (header.empty())
            continue;
        transfer->headers.Append(header);
    }
    easy.SetOption(CURLOPT_URL, url.c_str());
    if (!limits_.proxy.empty())
        easy.SetOption(CURLOPT_PROXY, limits_.proxy.c_str());
    easy.SetOption(CURLOPT_NOPROXY, noProxy_.c_str());
    easy.SetOption(CURLOPT_PROTOCOLS_STR, protocols);
    easy.SetOption(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    easy.SetOption(CURLOPT_FOLLOWLOCATION, 1L);
    easy.SetOption(CURLOPT_MAXREDIRS, limits_.maxRedirects);
    easy.SetOption(CURLOPT_ACCEPT_ENCODING, ""); // every coding libcurl decodes
    easy.SetOption(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.SetOption(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.SetOption(CURLOPT_NOSIGNAL, 1L);
    easy.SetOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
    easy.SetOption(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.transferTimeout.count()));
    easy.SetOption(CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
    easy.SetOption(CURLOPT_XFERINFODATA, transfer.get());
    easy.SetOption(CURLOPT_NOPROGRESS, 0L);
    easy.SetOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
    easy.SetOption(CURLOPT_USERAGENT, "ombrel-aggregator/1.0");
    easy.SetOption(CURLOPT_HTTPHEADER, transfer->headers.Get());
    easy.SetOption(CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    easy.SetOption(CURLOPT_WRITEFUNCTION, &Transfer::Body);
    easy.SetOption(CURLOPT_WRITEDATA, transfer.get());
    easy.SetOption(CURLOPT_HEADERFUNCTION, &Transfer::Header);
    easy.SetOption(CURLOPT_HEADERDATA, transfer.get());
    if (ownSocket) {
        easy.SetOption(CURLOPT_FOLLOWLOCATION, 0L);
        if (IsPrivateSocket(*ownSocket))
            easy.SetOption(CURLOPT_UNIX_SOCKET_PATH, ownSocket->c_str());
        easy.SetOption(CURLOPT_PREREQFUNCTION, &Transfer::CheckOwner);
    } else {
        // Before each request, on a new connection or one kept from another transfer alike.
        easy.SetOption(CURLOPT_PREREQFUNCTION, &Transfer::CheckTarget);
    }
    easy.SetOption(CURLOPT_PREREQDATA, transfer.get());
    // Owned before the multi handle knows it, so that no failure leaves it a freed handle.
    const auto entry = transfers_.emplace(easy.Get(), std::move(transfer)).first;
    try {
        CheckCurl(curl_multi_add_handle(multi_->Get(), easy.Get()));
    } catch (...) {
        transfers_.erase(entry);
        throw;
    }
}

void UpstreamFetcher::StartOwn(std::size_t id, const std::string& url, const std::string& ownSocket)
{
    Begin(id, url, {}, {}, &ownSocket);
}

std::vector<std::pair<std::size_t, FetchResult>>
UpstreamFetcher::Poll(std::chrono::milliseconds wait)
{
    // A transfer just let go is not always among those polled: look again soon.
    const bool resumed = Resume();
    if (ChooseLeader() || resumed)
        wait = std::min(wait, std::chrono::milliseconds(5));
    else if (leader_) // it may stop receiving, and then those it holds go on
        wait = std::min(wait, std::chrono::milliseconds(250));
    int running = 0;
    CheckCurl(curl_multi_perform(multi_->Get(), &running));
    // What that step ended goes back now: the wait would sit on it until another socket stirs.
    if (static_cast<std::size_t>(running) == transfers_.size()) {
        CheckCurl(
            curl_multi_poll(multi_->Get(), nullptr, 0, static_cast<int>(wait.count()), nullptr));
        CheckCurl(curl_multi_perform(multi_->Get(), &running));
    }

    std::vector<std::pair<std::size_t, FetchResult>> finished;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_->Get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_->Get(), easy);
        auto node = transfers_.extract(easy);
        Transfer& transfer = *node.mapped();
        if (leader_ == &transfer)
            leader_ = nullptr;
        FetchResult& result = transfer.result;
        if (transfer.reserved)
            reserved_ -= transfer.reserved;
        else
            held_ -= result.body.size();
        roomFreed_ = true;

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // A proxy's refusal of a tunnel (https) is its answer to CONNECT.
        long tunnel = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
        if (tunnel == 407)
            status = tunnel;
        const char* finalUrl = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl);
        result.finalUrl = finalUrl ? finalUrl : transfer.url;
        result.status = status;
        // A stall is ended from the progress callback, an abort to libcurl; it is a time-out all
        // the same.
        result.transferCode = transfer.stalled ? CURLE_OPERATION_TIMEDOUT : code;
        const long limitSeconds = static_cast<long>(limits_.transferTimeout.count() / 1000);

        if (!transfer.refused.empty()) {
            result.outcome = FetchResult::Outcome::Failed;
            result.body.clear();
            result.localTarget = true;
            result.error =
                "転送先 " + transfer.refused +
                " はこの機械か内部ネットワークのアドレスなので、取得しません。"
                "そこからは、設定したアドレス自体がそういうアドレスのときだけ取得します。";
        } else if (transfer.foreign) {
            result.outcome = FetchResult::Outcome::Failed;
            result.body.clear();
            const std::string host = result.finalUrl.substr(result.finalUrl.find("//") + 2);
            result.error = ForeignServiceMessage(host.substr(0, host.find('/')));
        } else if (code == CURLE_OK && status == 304) {
            result.outcome = FetchResult::Outcome::NotModified;
        } else if (code == CURLE_OK && status >= 200 && status < 300) {
            result.outcome = FetchResult::Outcome::Fresh;
        } else {
            result.outcome = FetchResult::Outcome::Failed;
            result.body.clear();
            if (status == 407)
                result.error = ProxyCredentialsWanted();
            else if (code == CURLE_OK)
                result.error = "HTTP " + std::to_string(status) +
                               (transfer.reason.empty() ? "" : " " + transfer.reason);
            else if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED)
                result.error = "the feed is larger than " +
                               std::to_string(limits_.maxBodyBytes / (1024 * 1024)) + " MiB";
            else if (code == CURLE_TOO_MANY_REDIRECTS)
                result.error = "more than " + std::to_string(limits_.maxRedirects) + " redirects";
            else if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400)
                result.error = "a redirect to another scheme is not followed (" +
                               RedirectTarget(easy, result.finalUrl) + ")";
            else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)
                result.error = "the reply is not HTTP (no status line)";
            else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
                result.error =
                    std::string("cannot connect: ") +
                    (transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code));
            else if (transfer.stalled)
                result.error =
                    "nothing received for " + std::to_string(limits_.stallTimeout.count()) + " s";
            else if (code == CURLE_OPERATION_TIMEDOUT)
                result.error = "no complete answer within " + std::to_string(limitSeconds) + " s";
            else
                result.error =
                    transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code);
        }
        if (result.outcome != FetchResult::Outcome::Failed)
            result.retryAfterSeconds.reset();
        for (const std::string& password : passwords_)
            Conceal(result.error, password);
        finished.emplace_back(transfer.id, std::move(result));
    }
    return finished;
}

bool UpstreamFetcher::Admit(Transfer& transfer, std::size_t bytes)
{
    if (!transfer.reserved && held_ + bytes <= limits_.bodyBudgetBytes)
        return true;
    // The bodies within the budget stay within it, and one beyond it goes on only with its whole
    // size set aside (its Content-Length, else the largest body): all held stays within
    // 2 x bodyBudgetBytes + maxBodyBytes (32 MiB by default). Whoever fits goes on, so a large or
    // slow transfer beyond the budget holds no smaller one back.
    const std::size_t ceiling = transfer.Ceiling(bytes);
    if (transfer.reserved >= ceiling)
        return true;
    const std::size_t others = transfer.reserved ? held_ : held_ - transfer.result.body.size();
    if (others + reserved_ - transfer.reserved + ceiling >
        2 * limits_.bodyBudgetBytes + limits_.maxBodyBytes)
        return false;
    if (!transfer.reserved)
        held_ = others;
    reserved_ += ceiling - transfer.reserved;
    transfer.reserved = ceiling;
    return true;
}

bool UpstreamFetcher::Resume()
{
    if (!roomFreed_)
        return false;
    roomFreed_ = false;
    bool resumed = false;
    for (auto& [easy, transfer] : transfers_)
        if (transfer->paused) {
            transfer->paused = false; // the write callback pauses it again if need be
            curl_easy_pause(easy, CURLPAUSE_CONT);
            resumed = true;
        }
    return resumed;
}

bool UpstreamFetcher::ChooseLeader()
{
    // Only a transfer that receives, and at its pace ends soon, goes first: one that trickles,
    // announcing little, holds nobody back.
    constexpr auto receiving = std::chrono::milliseconds(250);
    constexpr double endsWithinSeconds = 2;
    const auto now = std::chrono::steady_clock::now();
    leader_ = nullptr;
    curl_off_t least = 0;
    for (const auto& [easy, transfer] : transfers_) {
        const auto left = transfer->Left();
        if (!left || *left == 0 || transfer->received == 0 || transfer->paused ||
            transfer->waiting || now - transfer->lastReceived > receiving)
            continue;
        const double seconds =
            std::max(1e-3, std::chrono::duration<double>(now - transfer->firstReceived).count());
        if (*left / (transfer->received / seconds) > endsWithinSeconds)
            continue;
        if (!leader_ || *left < least) {
            leader_ = transfer.get();
            least = *left;
        }
    }
    bool resumed = false;
    for (auto& [easy, transfer] : transfers_)
        if (transfer->waiting && !MustWait(*transfer)) {
            transfer->waitedBefore = transfer->Waited(now);
            transfer->waiting = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
            resumed = true;
        }
    return resumed;
}

bool UpstreamFetcher::MustWait(const Transfer& transfer) const
{
    // Holding back a transfer with little left gains nothing; nor is one held for long in all.
    constexpr curl_off_t worthHolding = 1024 * 1024;
    constexpr auto longest = std::chrono::seconds(5);
    if (!leader_ || leader_ == &transfer)
        return false;
    const auto leaderLeft = leader_->Left();
    if (!leaderLeft)
        return false;
    // Of unknown length, one that has brought as much as is worth holding counts as large, so
    // that leaving out Content-Length wins nothing.
    const auto left = transfer.Left();
    const bool larger = left ? *left >= worthHolding && *left > *leaderLeft
                             : static_cast<curl_off_t>(transfer.result.body.size()) >= worthHolding;
    return larger && transfer.Waited(std::chrono::steady_clock::now()) < longest;
}

bool UpstreamFetcher::ThroughProxy(const std::string& url) const
{
    const auto [scheme, host] = SchemeAndHost(url);
    const std::string& proxy = !limits_.proxy.empty() ? limits_.proxy
                               : scheme == "https"    ? httpsProxy_
                                                      : httpProxy_;
    return !proxy.empty() && !NoProxyNames(host, noProxy_);
}

bool UpstreamFetcher::Fetching(std::size_t id) const
{
    return std::any_of(transfers_.begin(), transfers_.end(),
                       [id](const auto& entry) { return entry.second->id == id; });
}

void UpstreamFetcher::Wakeup()
{
    curl_multi_wakeup(multi_->Get());
}
