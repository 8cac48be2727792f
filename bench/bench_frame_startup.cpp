// The reader's start-up as a whole process (libraries loaded and relocated included), the
// reader's own executable as users start it, against a bare Qt program of the same shape: a
// main window with a menu, a toolbar, a list and an MDI area, built the same way. Alternating
// launches; a preloaded probe says when each program's window is first painted, and its
// resident memory (with any processes below it) is read 3 s later. Run it under xvfb-run on
// the xcb platform.
#include "ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Launch {
    double milliseconds = 0;
    double residentMiB = 0;
};

Launch Measure(const QString& program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OMBREL_FIRST_PAINT_PROBE));
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {});
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(60000))
            qFatal("%s did not paint", qPrintable(program));
    }
    Launch launch;
    launch.milliseconds = clock.nsecsElapsed() / 1e6;
    QThread::msleep(3000);
    const ResidentMemory memory = ResidentKiBOf(child.processId());
    launch.residentMiB = (memory.self + memory.helpers) / 1024.0;
    child.terminate();
    child.waitForFinished(60000);
    // The X server takes a while over a client that went without closing its connection: a
    // launch right after would wait for it.
    QThread::msleep(1000);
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
    QCoreApplication application(argc, argv);
    const QString reader = QStringLiteral(OMBREL_READER);
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_bare_frame";

    std::vector<double> bareTimes, readerTimes, bareMemory, readerMemory;
    for (int run = 0; run < 7; ++run) {
        // Alternating who goes first, so that neither always finds the other's pages cached.
        for (const bool isReader : {run % 2 == 0, run % 2 != 0}) {
            const Launch launch = Measure(isReader ? reader : bare);
            (isReader ? readerTimes : bareTimes).push_back(launch.milliseconds);
            (isReader ? readerMemory : bareMemory).push_back(launch.residentMiB);
        }
    }
    const double bareTime = Median(bareTimes), readerTime = Median(readerTimes);
    const double bareRss = Median(bareMemory), readerRss = Median(readerMemory);
    std::printf(
        "whole process, medians of 7 (platform %s)\n",
        qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("default")).toUtf8().constData());
    std::printf("  launch to first paint: bare %.1f ms, reader %.1f ms, ratio %.2f (goal <= 1.2)\n",
                bareTime, readerTime, readerTime / bareTime);
    std::printf(
        "  resident 3 s after:    bare %.1f MiB, reader %.1f MiB, ratio %.2f (goal <= 1.4)\n",
        bareRss, readerRss, readerRss / bareRss);
    return 0;
}
