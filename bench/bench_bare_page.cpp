// A bare program linked with the web engine, for bench_child: it shows the article page in a
// view of its own and prints the milliseconds from creating the view until the page loaded.
#include "LoopbackServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Respond(
            200, "OK",
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>記事</title></head>"
            "<body><h1>見出し</h1><p>本文 text</p></body></html>",
            "text/html; charset=utf-8");
    });
    QMdiArea workspace;
    workspace.resize(1000, 700);
    workspace.show();
    if (!QTest::qWaitForWindowExposed(&workspace))
        return 1;

    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    auto* view = new QWebEngineView;
    QObject::connect(view, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
    workspace.addSubWindow(view)->show();
    view->load(QUrl(QString::fromStdString(server.Url("/article"))));
    loop.exec();
    std::printf("%.1f\n", clock.nsecsElapsed() / 1e6);
    return 0;
}
