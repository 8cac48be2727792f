#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <memory>

// The child side of bench_frame_startup: shows window, says "painted" on its first paint and
// stays up while the parent measures its memory.

class FirstPaint final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            std::printf("painted\n");
            std::fflush(stdout);
        }
        return false;
    }
    bool painted = false;
};

inline int ShowUntilMeasured(std::unique_ptr<QMainWindow> window)
{
    FirstPaint paint;
    window->installEventFilter(&paint);
    window->show();
    QTimer::singleShot(5000, qApp, &QCoreApplication::quit);
    return QApplication::exec();
}
