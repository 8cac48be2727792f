// Preloaded into a reader program (the installed one too), so that it runs unchanged: once the
// main frame shows, presses Start and, when the cycle has ended, prints
//   rows <count> seconds <cycle time>
// and then each listed title on a line of its own, and quits. Preloaded into another program
// (the settings window), it prints "shown <title>" once its main window is on screen, and quits.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

void PressStartOnceShown()
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* start = window->findChild<QPushButton*>(QStringLiteral("Button1"));
            auto* list = window->findChild<QListWidget*>(QStringLiteral("ListBox1"));
            if (!window->isVisible())
                continue;
            if (!start || !list) {
                if (!qobject_cast<QMainWindow*>(window) || !window->windowHandle() ||
                    !window->windowHandle()->isExposed())
                    continue;
                poll->stop();
                std::printf("shown %s\n", window->windowTitle().toUtf8().constData());
                std::fflush(stdout);
                QCoreApplication::quit();
                return;
            }
            poll->stop();
            QElapsedTimer clock;
            clock.start();
            start->click(); // the cycle runs inside
            std::printf("rows %d seconds %.3f\n", list->count(), clock.nsecsElapsed() / 1e9);
            for (int row = 0; row < list->count(); ++row)
                std::printf("%s\n", list->item(row)->text().toUtf8().constData());
            std::fflush(stdout);
            QCoreApplication::quit();
            return;
        }
    });
    poll->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(PressStartOnceShown)
