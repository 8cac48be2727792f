// Pictures of the reader's main states, for a look without a desktop: the empty frame, the
// headlines after one press of Start, an article window with its page, and the About box.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "Main.h"
#include "NotesEdit.h"
#include "about.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QListWidget>
#include <QMdiArea>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <iostream>

namespace {

bool save(const QPixmap& picture, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    if (!picture.save(path)) {
        std::cerr << "cannot write " << path.toStdString() << '\n';
        return false;
    }
    std::cout << path.toStdString() << '\n';
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    PrepareBrowserEngine();
    QApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({"host", "host:port of the feed service", "host", OMBREL_FEED_HOST});
    options.addOption({"out", "folder for the pictures", "folder", "screenshots"});
    options.process(application);

    const QDir folder(options.value("out"));
    if (!QDir().mkpath(folder.path()))
        return 1;
    ExceptionReporterOverride report(
        [](const std::string& message) { std::cerr << "error box: " << message << '\n'; });

    TMainForm frame(options.value("host").toStdString());
    TAboutBox about;
    frame.resize(900, 600);
    frame.move(0, 0);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 1;
    QTest::qWait(200);
    bool ok = save(frame.grab(), folder, "1-empty-frame.png");

    frame.findChild<QPushButton*>("Button1")->click();
    QTest::qWait(200);
    ok = save(frame.grab(), folder, "2-headlines.png") && ok;

    // Moving the selection opens the headline; its page is loaded once the notes log it.
    frame.ListBox1()->setCurrentRow(2);
    auto* article = qobject_cast<TMDIChild*>(frame.MdiArea()->currentSubWindow());
    if (!article)
        return 1;
    article->showMaximized();
    if (!QTest::qWaitFor(
            [article] { return article->Memo1->Text().find('\n') != std::string::npos; }, 20000))
        std::cerr << "the article page did not load\n";
    QTest::qWait(500);
    ok = save(frame.grab(), folder, "3-article.png") && ok;

    about.show();
    if (!QTest::qWaitForWindowExposed(&about))
        return 1;
    QTest::qWait(200);
    ok = save(about.grab(), folder, "4-about.png") && ok;
    ok = save(about.screen()->grabWindow(0), folder, "5-about-over-frame.png") && ok;
    return ok ? 0 : 1;
}
