#include "BrowserPane.h"
#include "ChildWin.h"
#include "EnvironmentGuard.h"
#include "Exception.h"
#include "LocalService.h"
#include "LoopbackServer.h"
#include "NotesEdit.h"

#include <QFile>
#include <QMdiArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The pages of the built-in host while another account's server listens there (run by
// tests/another_account_listening, which says where that server writes what it is asked).

namespace {

constexpr int LoadTimeout = 60000;
const std::string BuiltInHost = "http://" OMBREL_FEED_HOST;

// The person's own service: the guide as the service serves it, and pages of its own.
LoopbackServer::Reply OwnPage(const std::string& request)
{
    const std::string target = LoopbackServer::TargetOf(request);
    const auto html = [](const std::string& body) {
        return LoopbackServer::Respond(200, "OK", body, "text/html; charset=utf-8");
    };
    if (target == "/guide") {
        QFile guide(QStringLiteral(OMBREL_SOURCE_DIR "/demo/guide.html"));
        return html(guide.open(QIODevice::ReadOnly) ? guide.readAll().toStdString() : "");
    }
    // An article with a style sheet named from its own place, a picture and a frame named at
    // the built-in host.
    if (target == "/articles/InternetWatch/0")
        return html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>自分の記事</title>"
                    "<link rel=\"stylesheet\" href=\"/article.css\"></head><body><h1>自分の記事"
                    "</h1><img src=\"" +
                    BuiltInHost + "/picture.svg\"><iframe src=\"" + BuiltInHost +
                    "/frame\"></iframe></body></html>");
    if (target == "/seen")
        return html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>"
                    "前回表示した見出しとの区切り</title></head><body></body></html>");
    if (target == "/frame")
        return html("<p>枠</p>");
    if (target == "/article.css")
        return LoopbackServer::Respond(200, "OK", "body{background:#2060c0}", "text/css");
    if (target == "/picture.svg")
        return LoopbackServer::Respond(
            200, "OK", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>",
            "image/svg+xml");
    return LoopbackServer::Respond(404, "Not Found", "", "text/plain");
}

// A socket that nothing listens on any more.
bool LeaveStaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

QString Title(TMDIChild& window)
{
    // The pane's page, whose engine the test links none of.
    return window.CppWebBrowser1->focusProxy()->property("title").toString();
}

QByteArray SquatterLog()
{
    QFile log(qEnvironmentVariable("OMBREL_SQUATTER_LOG"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray("(no log)");
}

} // namespace

class TestServicePages : public QObject {
    Q_OBJECT
public:
    static void initMain() { PrepareBrowserEngine(); }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pagesComeFromTheOwnServiceAlone_data();
    void pagesComeFromTheOwnServiceAlone();
    void otherSitesGetNothingOfTheService();

private:
    QTemporaryDir runtime_;
    EnvironmentGuard environment_;
    std::unique_ptr<QMdiArea> workspace_;
};

void TestServicePages::initTestCase()
{
    if (!qEnvironmentVariableIsSet("OMBREL_SQUATTER_LOG"))
        QSKIP("needs another account on the built-in address: run by "
              "tests/another_account_listening (as root)");
    QVERIFY(runtime_.isValid());
    environment_.Set("XDG_RUNTIME_DIR", runtime_.path().toStdString());
    try {
        MakePrivateFolder(ServiceSocketPath().parent_path());
    } catch (const Exception& error) {
        QFAIL(error.what());
    }
}

void TestServicePages::init()
{
    workspace_ = std::make_unique<QMdiArea>();
    workspace_->resize(800, 600);
    workspace_->show();
    QVERIFY(QTest::qWaitForWindowExposed(workspace_.get()));
}

void TestServicePages::cleanup()
{
    workspace_.reset();
    std::filesystem::remove(ServiceSocketPath()); // what a row left
}

void TestServicePages::pagesComeFromTheOwnServiceAlone_data()
{
    // The account's socket: "serving", "none", or "stale" (left by a service that stopped).
    QTest::addColumn<QString>("socket");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("title");
    // What the own service is asked for, besides what the engine asks of every site.
    QTest::addColumn<QStringList>("asked");

    QTest::newRow("guide") << "serving"
                           << "/guide"
                           << "本物のニュースを読むには: フィードの選び方" << QStringList{"/guide"};
    QTest::newRow("article, its style, picture and frame")
        << "serving"
        << "/articles/InternetWatch/0"
        << "自分の記事"
        << QStringList{"/articles/InternetWatch/0", "/article.css", "/picture.svg", "/frame"};
    QTest::newRow("separator") << "serving"
                               << "/seen"
                               << "前回表示した見出しとの区切り" << QStringList{"/seen"};
    QTest::newRow("no socket: the other account's is refused")
        << "none"
        << "/guide" << QString::fromStdString(ForeignServiceMessage(OMBREL_FEED_HOST))
        << QStringList{};
    QTest::newRow("stale socket: the service is not running")
        << "stale"
        << "/guide"
        << "Socket Error # 111 Connection refused." << QStringList{};
}

void TestServicePages::pagesComeFromTheOwnServiceAlone()
{
    QFETCH(QString, socket);
    QFETCH(QString, target);
    QFETCH(QString, title);
    QFETCH(QStringList, asked);
    const std::string socketPath = ServiceSocketPath().string();
    if (socket == "stale")
        QVERIFY(LeaveStaleSocket(socketPath));
    const auto own =
        socket == "serving" ? std::make_unique<LoopbackServer>(OwnPage, socketPath) : nullptr;

    auto* window = new TMDIChild(workspace_.get());
    const std::string url = BuiltInHost + target.toStdString();
    QSignalSpy loaded(window->CppWebBrowser1, &BrowserPane::DownloadComplete);
    window->CppWebBrowser1->Navigate(url);
    QVERIFY(loaded.wait(LoadTimeout));
    // The notes log where the person is, not where the engine fetched it.
    QCOMPARE(window->Memo1->Text(), url + "\n\n");
    QTRY_COMPARE_WITH_TIMEOUT(Title(*window), title, 10000);
    // Reloaded, as from the page's menu, it comes from the same place.
    QVERIFY(QMetaObject::invokeMethod(window->CppWebBrowser1->focusProxy(), "reload"));
    QVERIFY(loaded.wait(LoadTimeout));
    QTRY_COMPARE_WITH_TIMEOUT(Title(*window), title, 10000);
    if (own) {
        const auto targets = [&own] {
            QStringList targets;
            for (const std::string& request : own->Requests()) {
                targets << QString::fromStdString(LoopbackServer::TargetOf(request));
                // The service answers only requests addressed to it.
                if (request.find("\r\nHost: " OMBREL_FEED_HOST "\r\n") == std::string::npos)
                    targets << QString::fromStdString("misaddressed: " + request);
            }
            return targets;
        };
        for (const QString& page : asked)
            QTRY_VERIFY2_WITH_TIMEOUT(targets().contains(page), qPrintable(targets().join(' ')),
                                      10000);
        QCOMPARE(targets().count(target), 2);
        QVERIFY2(targets().filter("misaddressed").isEmpty(), qPrintable(targets().join(' ')));
    }
    QCOMPARE(SquatterLog(), QByteArray("listening\n"));
}

// Were its requests answered, another site's page would, for one, move where the person's new
// headlines end.
void TestServicePages::otherSitesGetNothingOfTheService()
{
    LoopbackServer own(OwnPage, ServiceSocketPath().string());
    // A picture and a frame of its own, a picture of a frame with no origin at all, and one
    // named by the engine's own name for the service.
    const std::string picture = "<img src=\"" + BuiltInHost + "/rss/rdf.cgi?InternetWatch\">";
    LoopbackServer other([&picture](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>他のサイト</title></head>"
            "<body>" +
                picture + "<iframe src=\"" + BuiltInHost + "/guide\"></iframe>" +
                "<iframe sandbox srcdoc='" + picture + "'></iframe>" +
                "<img src=\"ombrel-service://own/rss/rdf.cgi?Biztech\"></body></html>",
            "text/html; charset=utf-8");
    });
    auto* window = new TMDIChild(workspace_.get());
    QSignalSpy loaded(window->CppWebBrowser1, &BrowserPane::DownloadComplete);
    window->CppWebBrowser1->Navigate(other.Url("/"));
    QVERIFY(loaded.wait(LoadTimeout));
    QTRY_COMPARE_WITH_TIMEOUT(Title(*window), QString("他のサイト"), 10000);
    // The page has loaded with its picture and frame, or without.
    QCOMPARE(own.Requests().size(), std::size_t(0));
    QCOMPARE(SquatterLog(), QByteArray("listening\n"));
}

QTEST_MAIN(TestServicePages)
#include "test_ServicePages.moc"
