#include "OwnServicePages.h"

#include "HttpClient.h"
#include "LocalService.h"
#include "Markup.h"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The engine's name for the own service. Its pages have an origin of their own, their relative
// links and pictures stay in it, and only the handler below answers for it.
constexpr char OwnScheme[] = "ombrel-service";
constexpr char OwnSchemeHost[] = "own";
// Fetches under way at once; more wait their turn (a page may ask for many pictures).
constexpr int MaxFetches = 4;

using Job = QWebEngineUrlRequestJob;

const QUrl& BuiltInHost()
{
    static const QUrl host(QStringLiteral("http://" OMBREL_FEED_HOST "/"));
    return host;
}

bool IsBuiltInHost(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") && url.host() == BuiltInHost().host() &&
           url.port(80) == BuiltInHost().port(80);
}

QUrl InOwnScheme(QUrl url)
{
    url.setScheme(QLatin1String(OwnScheme));
    url.setUserInfo({});
    url.setHost(QLatin1String(OwnSchemeHost));
    url.setPort(-1);
    return url;
}

// url's path and query at the built-in host, spelt as the reader's retriever spells that host,
// so that the client takes it for the own service.
std::string ServiceUrl(const QUrl& url)
{
    return "http://" OMBREL_FEED_HOST +
           url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment)
               .toStdString();
}

struct Answer {
    QByteArray contentType;
    QByteArray body;
    bool failed = false; // the engine shows its own page on a failed load
};

// The reader's page in place of one that the own service did not give; message says why.
Answer NoticePage(const std::string& heading, const std::string& message)
{
    const std::string text = EscapeMarkup(message);
    return {"text/html; charset=utf-8",
            QByteArray::fromStdString(
                "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><title>" + text +
                "</title></head>\n<body><h1>" + heading + "</h1>\n<p>" + text +
                "</p>\n<p>このページは Ombrel の集約サービスのページです。自分のアカウントで集約"
                "サービスが動いていれば表示できます。</p>\n</body></html>\n")};
}

// What the own service answers for url; on a worker thread.
Answer Fetch(const std::string& url, const std::string& socket)
{
    HttpClient client;
    client.OwnHost = OMBREL_FEED_HOST;
    client.OwnSocket = socket;
    MemoryStream body;
    try {
        client.Get(url, body);
    } catch (const EHTTPProtocolException& error) {
        // The service's own page on what went wrong, when it wrote one.
        if (client.ContentType.empty())
            return NoticePage("集約サービスから読み込めません", error.Message);
    } catch (const Exception& error) {
        return NoticePage(error.Message == ForeignServiceMessage(OMBREL_FEED_HOST)
                              ? "このページは表示しません"
                              : "集約サービスから読み込めません",
                          error.Message);
    } catch (const std::exception&) {
        return {{}, {}, true};
    }
    const std::vector<char>& bytes = body.Data();
    return {
        QByteArray::fromStdString(client.ContentType.empty() ? "text/plain" : client.ContentType),
        QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))};
}

// Hands what a worker found to the handler, on the handler's thread, while the handler lives.
class Relay {
public:
    explicit Relay(QObject* target) : target_(target) {}

    void Forget()
    {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }
    void Post(std::function<void()> call)
    {
        std::lock_guard lock(mutex_);
        if (target_)
            QMetaObject::invokeMethod(target_, std::move(call), Qt::QueuedConnection);
    }

private:
    std::mutex mutex_;
    QObject* target_; // not owned: the handler, until it goes
};

// Answers the own scheme with what the own service answers. A fetch may take as long as the
// client's time limits, so it runs on a thread of its own, which the reader does not wait for
// as it ends.
class OwnServiceHandler final : public QWebEngineUrlSchemeHandler {
public:
    explicit OwnServiceHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}
    ~OwnServiceHandler() override { relay_->Forget(); }

    void requestStarted(Job* job) override
    {
        // The client only GETs.
        if (job->requestMethod() != "GET") {
            job->fail(Job::RequestDenied);
            return;
        }
        waiting_.emplace_back(job);
        StartWaiting();
    }

private:
    void StartWaiting()
    {
        while (running_ < MaxFetches && !waiting_.empty()) {
            const QPointer<Job> job = waiting_.front();
            waiting_.pop_front();
            if (!job) // the engine gave up on it
                continue;
            // The environment is read here, on the thread that may change it.
            const std::string url = ServiceUrl(job->requestUrl());
            const std::string socket = ServiceSocketPath().string();
            try {
                std::thread([this, relay = relay_, job, url, socket] {
                    auto answer = std::make_shared<Answer>(Fetch(url, socket));
                    relay->Post([this, job, answer] { Finish(job, *answer); });
                }).detach();
                ++running_;
            } catch (const std::system_error&) {
                job->fail(Job::RequestFailed);
            }
        }
    }

    void Finish(const QPointer<Job>& job, const Answer& answer)
    {
        --running_;
        if (job && answer.failed) {
            job->fail(Job::RequestFailed);
        } else if (job) {
            auto* body = new QBuffer(job);
            body->setData(answer.body);
            body->open(QIODevice::ReadOnly);
            job->reply(answer.contentType, body);
        }
        StartWaiting();
    }

    const std::shared_ptr<Relay> relay_ = std::make_shared<Relay>(this);
    std::deque<QPointer<Job>> waiting_;
    int running_ = 0;
};

// Turns every request for the built-in host to the own scheme, before anything connects: those
// of the reader and of the service's own pages. Other sites' pages get nothing of the service,
// by either name (their asking for a feed, for one, would move where the person's new headlines
// end).
class ToOwnService final : public QWebEngineUrlRequestInterceptor {
public:
    explicit ToOwnService(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl url = info.requestUrl();
        const bool named = url.scheme() == QLatin1String(OwnScheme);
        if (!named && !IsBuiltInHost(url))
            return;
        if (!AskedByReaderOrService(info))
            info.block(true);
        else if (!named)
            info.redirect(InOwnScheme(url));
    }

private:
    // The reader's own loads of a page name no page that asks; nor do frames without an
    // origin, which may be any site's, but they ask for pictures or follow links.
    static bool AskedByReaderOrService(const QWebEngineUrlRequestInfo& info)
    {
        using Info = QWebEngineUrlRequestInfo;
        const QUrl asking = info.initiator();
        if (!asking.isEmpty())
            return asking.scheme() == QLatin1String(OwnScheme);
        const Info::NavigationType how = info.navigationType();
        return info.resourceType() == Info::ResourceTypeMainFrame &&
               (how == Info::NavigationTypeTyped || how == Info::NavigationTypeReload ||
                how == Info::NavigationTypeBackForward);
    }
};

} // namespace

void ServeOwnServicePages()
{
    QWebEngineUrlScheme scheme(OwnScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(scheme);
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    profile->installUrlSchemeHandler(OwnScheme, new OwnServiceHandler(profile));
    profile->setUrlRequestInterceptor(new ToOwnService(profile));
}

QUrl ShownUrl(const QUrl& url)
{
    if (url.scheme() != QLatin1String(OwnScheme))
        return url;
    return QUrl::fromEncoded("http://" OMBREL_FEED_HOST +
                             url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
}
