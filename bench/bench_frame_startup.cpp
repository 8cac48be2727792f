// The reader's start-up as a whole process (libraries loaded and relocated included), the
// reader's own executable as users start it, against a bare Qt program of the same shape: a
// main window with a menu, a toolbar, a list and an MDI area, built the same way and in the same
// Japanese words (so both load the same fonts). Alternating
// launches; a preloaded probe says when each program's window is first painted, and its
// resident memory (with any processes below it) is read 3 s later. Run it under xvfb-run on
// the xcb platform.
#include "FirstPaint.h"

#include <QCoreApplication>

#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QString reader = QStringLiteral(OMBREL_READER);
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_bare_frame";

    const FirstPaintComparison launches =
        CompareFirstPaint(reader, {}, bare, QStringLiteral(OMBREL_FIRST_PAINT_PROBE));
    const double bareTime = launches.bare.milliseconds, readerTime = launches.program.milliseconds;
    const double bareRss = launches.bare.residentMiB, readerRss = launches.program.residentMiB;
    std::printf("  launch to first paint: bare %.1f ms, reader %.1f ms, ratio %.2f (goal <= 1.1)\n",
                bareTime, readerTime, readerTime / bareTime);
    std::printf(
        "  resident 3 s after:    bare %.1f MiB, reader %.1f MiB, ratio %.2f (goal <= 1.2)\n",
        bareRss, readerRss, readerRss / bareRss);
    return 0;
}
