#include "Main.h"
#include "BrowserPane.h"
#include "ErrorReporter.h"
#include "about.h"

#include <QApplication>

int main(int, char* argv[])
{
    // The reader takes nothing from its command line, Qt's own options included.
    int qtArgc = 1;
    PrepareBrowserEngine();
    GuardedApplication application(qtArgc, argv);
    PrepareApplication(application);

    TMainForm mainForm(OMBREL_FEED_HOST);
    QApplication::setWindowIcon(mainForm.windowIcon());
    TAboutBox aboutBox;
    mainForm.show();
    QApplication::exec();
    return 0;
}
