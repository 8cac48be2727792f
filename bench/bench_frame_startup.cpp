// The reader's start-up as a whole process (libraries loaded and relocated included) against a
// bare Qt program of the same shape: a main window with a menu, a toolbar, a list and an MDI
// area, built the same way. Alternating launches; each child says when its window is first
// painted, and its resident memory (with any processes below it) is read 3 s later.
// Run it under xvfb-run on the xcb platform.
#include "Main.h"
#include "ProcessMemory.h"

#include "StartupChild.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Launch {
    double milliseconds = 0;
    double residentMiB = 0;
};

Launch Measure(const QString& program, const QStringList& arguments)
{
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(60000))
            qFatal("%s did not paint", qPrintable(program));
    }
    Launch launch;
    launch.milliseconds = clock.nsecsElapsed() / 1e6;
    QThread::msleep(3000);
    const ResidentMemory memory = ResidentKiBOf(child.processId());
    launch.residentMiB = (memory.self + memory.helpers) / 1024.0;
    child.waitForFinished(60000);
    return launch;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (QCoreApplication::arguments().value(1) == "--frame")
        return ShowUntilMeasured(std::make_unique<TMainForm>());
    const QString self = QCoreApplication::applicationFilePath();
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_bare_frame";

    std::vector<double> bareTimes, frameTimes, bareMemory, frameMemory;
    for (int run = 0; run < 7; ++run) {
        // Alternating who goes first, so that neither always finds the other's pages cached.
        for (const bool frame : {run % 2 == 0, run % 2 != 0}) {
            const Launch launch = frame ? Measure(self, {"--frame"}) : Measure(bare, {});
            (frame ? frameTimes : bareTimes).push_back(launch.milliseconds);
            (frame ? frameMemory : bareMemory).push_back(launch.residentMiB);
        }
    }
    const double bareTime = Median(bareTimes), frameTime = Median(frameTimes);
    const double bareRss = Median(bareMemory), frameRss = Median(frameMemory);
    std::printf("whole process, medians of 7 (platform %s)\n", qPrintable(qApp->platformName()));
    std::printf("  launch to first paint: bare %.1f ms, reader %.1f ms, ratio %.2f (goal <= 1.2)\n",
                bareTime, frameTime, frameTime / bareTime);
    std::printf(
        "  resident 3 s after:    bare %.1f MiB, reader %.1f MiB, ratio %.2f (goal <= 1.4)\n",
        bareRss, frameRss, frameRss / bareRss);
    return 0;
}
