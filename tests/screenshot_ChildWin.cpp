// Shows an article window on a loopback page and saves what it looks like: screenshot_ChildWin
// <file.png>.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "LoopbackServer.h"
#include "NotesEdit.h"

#include <QApplication>
#include <QMdiArea>
#include <QTimer>

#include <cstdio>

namespace {

const char* const Article = R"(<!DOCTYPE html>
<html lang="ja"><head><meta charset="utf-8"><title>記事</title></head>
<body style="font-family: sans-serif">
<h1>今日のニュース見出し</h1>
<p>ここに記事の本文が表示されます。半角ｶﾀｶﾅも表示されます。</p>
<p>English text and <a href="/next">a link</a>.</p>
</body></html>)";

} // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2, so it stays apart from the 1 that a failed load or save gives.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    // Every request, whatever its path, gets the same page, so the path given to Navigate below
    // only has to reach this server.
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Respond(200, "OK", Article, "text/html; charset=utf-8");
    });

    QMdiArea workspace;
    workspace.resize(720, 540);
    workspace.show();
    // The workspace is the window's parent and deletes it, so the window is never deleted here.
    auto* window = new TMDIChild(&workspace);
    const std::string title = "今日のニュース見出し";
    window->setWindowTitle(QString::fromStdString(title));
    window->CppWebBrowser1->Navigate(server.Url("/article"));
    window->Memo1->SetText("・" + title + " www.example.org");

    // Stays 1 unless the picture is written, so a timeout or a failed save both end with 1.
    int result = 1;
    const QString file = QString::fromLocal8Bit(argv[1]);
    // With the workspace as context, the connection and the timers below are dropped when the
    // workspace goes.
    QObject::connect(window->CppWebBrowser1, &BrowserPane::DownloadComplete, &workspace, [&] {
        // Give the engine a moment to paint the page it has just loaded.
        QTimer::singleShot(1000, &workspace, [&] {
            result = workspace.grab().save(file) ? 0 : 1;
            app.quit();
        });
    });
    // Bounds the wait for the page: without a loaded page, exec ends here with result still 1.
    QTimer::singleShot(60000, &workspace, [&] {
        std::fprintf(stderr, "the page did not load\n");
        app.quit();
    });
    app.exec();
    return result;
}
