// The article window. The first of a run, from its creation (the click) until its page has
// loaded, in fresh processes that load the engine module then, against bench_bare_page, a bare
// program linked with the engine that shows the same page; then the resident memory of this
// process and its engine processes with twenty article windows open on pages of one site, and
// on pages of ten sites (loopback addresses of their own). Run it under xvfb-run on xcb.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "LoopbackServer.h"
#include "Median.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMdiArea>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char* const Article = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>記事</title>"
                            "</head><body><h1>見出し</h1><p>本文 text</p></body></html>";

std::unique_ptr<LoopbackServer> ArticleServer(const std::string& host = "127.0.0.1")
{
    return std::make_unique<LoopbackServer>(
        [](const std::string&) {
            return LoopbackServer::Respond(200, "OK", Article, "text/html; charset=utf-8");
        },
        host);
}

// Opens an article window on url and waits (up to a minute) for the page; milliseconds taken.
double OpenArticleWindow(QMdiArea& workspace, const std::string& url)
{
    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    auto* window = new TMDIChild(&workspace);
    QObject::connect(window->CppWebBrowser1, &BrowserPane::DownloadComplete, &loop,
                     &QEventLoop::quit);
    window->CppWebBrowser1->Navigate(url);
    loop.exec();
    return clock.nsecsElapsed() / 1e6;
}

double FirstInFreshProcess(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.waitForFinished(120000);
    return process.readAllStandardOutput().trimmed().toDouble();
}

double TotalMiB()
{
    const ResidentMemory memory = ResidentKiB();
    return (memory.self + memory.helpers) / 1024.0;
}

void Settle(QMdiArea& workspace)
{
    workspace.closeAllSubWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(3000);
}

} // namespace

int main(int argc, char** argv)
{
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    QMdiArea workspace;
    workspace.resize(1000, 700);
    workspace.show();
    if (!QTest::qWaitForWindowExposed(&workspace))
        return 1;

    const std::unique_ptr<LoopbackServer> server = ArticleServer();
    if (QCoreApplication::arguments().value(1) == "--first") {
        std::printf("%.1f\n", OpenArticleWindow(workspace, server->Url("/article")));
        return 0;
    }

    const QString self = QCoreApplication::applicationFilePath();
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_bare_page";
    std::vector<double> windows, bares;
    for (int run = 0; run < 5; ++run) {
        for (const bool window : {run % 2 == 0, run % 2 != 0}) {
            if (window)
                windows.push_back(FirstInFreshProcess(self, {"--first"}));
            else
                bares.push_back(FirstInFreshProcess(bare, {}));
        }
    }
    std::printf("first page of a run, creation to loaded (medians of 5 fresh processes):\n");
    std::printf("  article window %8.1f ms   bare engine program %8.1f ms   ratio %.2f (goal <= "
                "1.3)\n",
                Median(windows), Median(bares), Median(windows) / Median(bares));

    const double before = TotalMiB();
    for (int window = 0; window < 20; ++window)
        OpenArticleWindow(workspace, server->Url("/article?" + std::to_string(window)));
    QTest::qWait(3000);
    const double oneSite = TotalMiB();
    Settle(workspace);

    std::vector<std::unique_ptr<LoopbackServer>> sites;
    for (int site = 1; site <= 10; ++site)
        sites.push_back(ArticleServer("127.0.0." + std::to_string(site)));
    for (int window = 0; window < 20; ++window)
        OpenArticleWindow(workspace, sites[window % 10]->Url("/article?" + std::to_string(window)));
    QTest::qWait(3000);
    const double tenSites = TotalMiB();

    std::printf("resident memory of this process and its engine processes:\n");
    std::printf("  before any page                %8.1f MiB\n", before);
    std::printf("  20 windows, one site           %8.1f MiB (goal <= 500)\n", oneSite);
    std::printf("  20 windows across ten sites    %8.1f MiB (goal <= 800)\n", tenSites);
    return 0;
}
