// Preloaded into a reader program (the installed one too), so that it runs unchanged: once the
// main frame shows, presses Start and, when the cycle has ended, prints
//   rows <count> seconds <cycle time>
// and then each listed title on a line of its own, and quits.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

void PressStartOnceShown()
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* start = window->findChild<QPushButton*>(QStringLiteral("Button1"));
            auto* list = window->findChild<QListWidget*>(QStringLiteral("ListBox1"));
            if (!start || !list || !window->isVisible())
                continue;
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
