// Time from creating an article window and sending it to a loopback page until the page has
// loaded, against a bare web engine view loading the same page; and the memory that ten open
// article windows take. The first window of a run pays for starting the engine, so it is
// measured in fresh processes (this program run again with --first).
#include "BrowserPane.h"
#include "ChildWin.h"
#include "LoopbackServer.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMdiArea>
#include <QProcess>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const char* const Article = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>記事</title>"
                            "</head><body><h1>見出し</h1><p>本文 text</p></body></html>";

int loads = 0;

std::string NextUrl(const LoopbackServer& server)
{
    return server.Url("/article?" + std::to_string(++loads));
}

// Runs start and waits (up to a minute) for the signal it leads to; milliseconds taken.
template <typename Sender, typename Signal>
double TimeUntil(const std::function<Sender*()>& start, Signal signal)
{
    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    Sender* sender = start();
    QObject::connect(sender, signal, &loop, &QEventLoop::quit);
    loop.exec();
    return clock.nsecsElapsed() / 1e6;
}

double OpenArticleWindow(QMdiArea& workspace, const LoopbackServer& server)
{
    return TimeUntil<BrowserPane>(
        [&] {
            auto* window = new TMDIChild(&workspace);
            window->CppWebBrowser1->Navigate(NextUrl(server));
            return window->CppWebBrowser1;
        },
        &BrowserPane::DownloadComplete);
}

double OpenBareView(QMdiArea& workspace, const LoopbackServer& server)
{
    return TimeUntil<QWebEngineView>(
        [&] {
            auto* view = new QWebEngineView;
            workspace.addSubWindow(view)->show();
            view->load(QUrl(QString::fromStdString(NextUrl(server))));
            return view;
        },
        &QWebEngineView::loadFinished);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double FirstInFreshProcess(const char* program, const char* kind)
{
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        QProcess process;
        process.start(program, {"--first", kind});
        process.waitForFinished(120000);
        runs.push_back(process.readAllStandardOutput().trimmed().toDouble());
    }
    return Median(runs);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Article, "text/html; charset=utf-8");
    });
    QMdiArea workspace;
    workspace.resize(1000, 700);
    workspace.show();

    if (argc == 3 && std::strcmp(argv[1], "--first") == 0) {
        const bool bare = std::strcmp(argv[2], "bare") == 0;
        std::printf("%.1f\n",
                    bare ? OpenBareView(workspace, server) : OpenArticleWindow(workspace, server));
        return 0;
    }

    const double firstBare = FirstInFreshProcess(argv[0], "bare");
    const double firstWindow = FirstInFreshProcess(argv[0], "window");
    std::printf("first of a run (median of 3 fresh processes):\n");
    std::printf("  article window %8.1f ms   bare view %8.1f ms   ratio %.2f\n", firstWindow,
                firstBare, firstWindow / firstBare);

    const auto [rssBefore, helpersBefore] = ResidentKiB();
    OpenBareView(workspace, server); // starts the engine in this process
    std::vector<double> windows, bares;
    for (int round = 0; round < 15; ++round) {
        // Alternating who goes first, so that neither always finds the other's leftovers.
        if (round % 2 == 0)
            bares.push_back(OpenBareView(workspace, server));
        windows.push_back(OpenArticleWindow(workspace, server));
        if (round % 2 == 1)
            bares.push_back(OpenBareView(workspace, server));
        workspace.closeAllSubWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const double laterWindow = Median(windows), laterBare = Median(bares);
    std::printf("later windows (median of 15, alternating order):\n");
    std::printf("  article window %8.1f ms   bare view %8.1f ms   ratio %.2f (goal <= 1.30)\n",
                laterWindow, laterBare, laterWindow / laterBare);

    const auto [rssEmpty, helpersEmpty] = ResidentKiB();
    for (int window = 0; window < 10; ++window)
        OpenArticleWindow(workspace, server);
    const auto [rssTen, helpersTen] = ResidentKiB();
    std::printf("memory (RSS, MiB)        this process   engine helpers\n");
    std::printf("  before the engine      %10.1f   %10.1f\n", rssBefore / 1024.0,
                helpersBefore / 1024.0);
    std::printf("  engine, no windows     %10.1f   %10.1f\n", rssEmpty / 1024.0,
                helpersEmpty / 1024.0);
    std::printf("  ten article windows    %10.1f   %10.1f\n", rssTen / 1024.0, helpersTen / 1024.0);
    return 0;
}
