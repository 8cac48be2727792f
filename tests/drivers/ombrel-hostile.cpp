// One press of Start against a feed service (a hostile one, for scripts/hostile-run), then a
// check that the reader is still usable: the list repaints, File New and a headline open their
// windows, the About box opens and closes. Prints one line of tab-separated fields:
//   outcome (the error box's first line, or the rows listed), seconds of the cycle,
//   seconds of the checks afterwards, what failed of them ("usable" when nothing did)
// and exits 1 when the reader is not usable afterwards.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "Main.h"
#include "about.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMdiArea>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <iostream>

namespace {

std::string FirstLine(const std::string& text)
{
    const auto end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// The row whose title is longest: the one a hostile feed makes hardest to show.
int LongestRow(const TMainForm& frame)
{
    int longest = 0;
    for (int row = 1; row < frame.TitleListBox().size(); ++row)
        if (frame.TitleListBox()[row].size() > frame.TitleListBox()[longest].size())
            longest = row;
    return longest;
}

} // namespace

int main(int argc, char* argv[])
{
    PrepareBrowserEngine();
    GuardedApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({"host", "host:port of the feed service", "host", OMBREL_FEED_HOST});
    options.process(application);

    std::string errorBox;
    ExceptionReporterOverride report([&errorBox](const std::string& message) {
        if (errorBox.empty())
            errorBox = message;
    });

    TMainForm frame(options.value("host").toStdString());
    TAboutBox about;
    frame.resize(900, 600);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 1;

    QElapsedTimer clock;
    clock.start();
    frame.findChild<QPushButton*>("Button1")->click();
    const double cycleSeconds = clock.nsecsElapsed() / 1e9;
    QListWidget* list = frame.ListBox1();
    const std::string outcome = errorBox.empty() ? std::to_string(list->count()) + " rows"
                                                 : "error box: " + FirstLine(errorBox);
    errorBox.clear();

    std::string failures;
    auto check = [&failures](bool ok, const char* what) {
        if (!ok)
            failures += (failures.empty() ? "" : ", ") + std::string(what);
    };
    clock.restart();
    frame.repaint();

    const auto windows = frame.MdiArea()->subWindowList().size();
    frame.findChild<QAction*>("FileNew1")->trigger();
    check(frame.MdiArea()->subWindowList().size() == windows + 1, "File New opened no window");
    if (list->count() > 0) {
        // Moving the selection by program opens the headline, as a click does.
        list->setCurrentRow(LongestRow(frame));
        check(frame.MdiArea()->subWindowList().size() == windows + 2, "no article window");
        // Whatever the article's page does on loading, failing included, comes before the
        // checks below.
        if (auto* article = qobject_cast<TMDIChild*>(frame.MdiArea()->subWindowList().back()))
            QSignalSpy(article->CppWebBrowser1, &BrowserPane::DownloadComplete).wait(10000);
    }

    bool aboutShown = false;
    QTimer::singleShot(0, &about, [&about, &aboutShown] {
        aboutShown = about.isVisible();
        about.accept();
    });
    frame.findChild<QAction*>("HelpAbout1")->trigger();
    check(aboutShown && !about.isVisible(), "About box did not open and close");
    check(errorBox.empty(), "error box afterwards");
    const double checkSeconds = clock.nsecsElapsed() / 1e9;

    std::cout << outcome << '\t' << cycleSeconds << '\t' << checkSeconds << '\t'
              << (failures.empty() ? "usable" : failures) << std::endl;
    return failures.empty() ? 0 : 1;
}
