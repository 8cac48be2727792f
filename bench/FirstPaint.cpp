/*
 * Times how long a program takes to paint first and how much memory it then holds, against a bare
 * program under the same preloaded probe. Each launch counts from just before the start to the
 * first whole line on the child's stdout, then samples memory and terminates the child. The
 * comparison alternates the two programs and reports the medians.
 */
#include "FirstPaint.h"

#include "Median.h"
#include "ProcessMemory.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>

Launch MeasureFirstPaint(const QString& program, const QStringList& arguments, const QString& probe)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), probe);
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    // Waits up to a minute for each arrival of output until a complete line is buffered.
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(60000))
            qFatal("%s did not paint", qPrintable(program));
    }
    Launch launch;
    launch.milliseconds = clock.nsecsElapsed() / 1e6;
    // Three seconds' pause lets memory settle before it is sampled from the child and its helpers.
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

FirstPaintComparison CompareFirstPaint(const QString& program, const QStringList& arguments,
                                       const QString& bare, const QString& probe)
{
    constexpr int runs = 7;
    std::vector<double> bareTimes, programTimes, bareMemory, programMemory;
    for (int run = 0; run < runs; ++run) {
        // Even runs launch the program first and odd runs the bare one, so neither always goes
        // second; the median of seven is the fourth value.
        for (const bool isProgram : {run % 2 == 0, run % 2 != 0}) {
            const Launch launch = isProgram ? MeasureFirstPaint(program, arguments, probe)
                                            : MeasureFirstPaint(bare, {}, probe);
            (isProgram ? programTimes : bareTimes).push_back(launch.milliseconds);
            (isProgram ? programMemory : bareMemory).push_back(launch.residentMiB);
        }
    }
    std::printf(
        "whole process, medians of %d (platform %s)\n", runs,
        qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("default")).toUtf8().constData());
    return {{Median(bareTimes), Median(bareMemory)}, {Median(programTimes), Median(programMemory)}};
}
