// The settings window's start-up as a whole process, ombrel-settings as users start it (on a
// configuration of sixteen feeds), against a bare Qt program of the same shape. Alternating
// launches; a preloaded probe says when each program's window is first painted. Run it under
// xvfb-run on the xcb platform. Each launch of ombrel-settings makes its check for a window
// already open on the file.
#include "FirstPaint.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    // A runtime folder of its own, so that each launch makes its one-window check there.
    qputenv("XDG_RUNTIME_DIR", folder.path().toLocal8Bit());
    const QString config = folder.filePath(QStringLiteral("aggregator.toml"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(config));
    // A port nothing answers on: the window asks the service in the background either way.
    file.write("listen = \"127.0.0.1:9\"\n[sources]\n");
    for (const char* name : {"InternetWatch", "Biztech", "NikkeiIT", "HotWired", "ZDNet",
                             "InternetCom", "Linux24", "Ascii24"})
        file.write(QByteArray(name) + " = [\"https://" + name + ".example/a.rss\", \"https://" +
                   name + ".example/b.atom\"]\n");
    file.close();

    const QString probe = QStringLiteral(OMBREL_FIRST_PAINT_PROBE);
    const QString settings = QStringLiteral(OMBREL_SETTINGS);
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_bare_settings";
    const FirstPaintComparison launches =
        CompareFirstPaint(settings, {QStringLiteral("--config"), config}, bare, probe);
    const double bareTime = launches.bare.milliseconds,
                 settingsTime = launches.program.milliseconds;
    const double bareRss = launches.bare.residentMiB, settingsRss = launches.program.residentMiB;
    std::printf(
        "  launch to first paint: bare %.1f ms, settings %.1f ms, ratio %.2f (goal <= 1.2)\n",
        bareTime, settingsTime, settingsTime / bareTime);
    std::printf("  resident 3 s after:    bare %.1f MiB, settings %.1f MiB, ratio %.2f\n", bareRss,
                settingsRss, settingsRss / bareRss);
    return 0;
}
