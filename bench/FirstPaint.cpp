#include "FirstPaint.h"

#include "ProcessMemory.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>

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
