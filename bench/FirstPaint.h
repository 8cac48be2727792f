#pragma once

#include <QString>
#include <QStringList>

// One launch of a window program as a whole process: from its start to its first painted
// window, told by the preloaded probe, and its resident memory (with any processes below it)
// 3 s later. Run under xvfb-run on the xcb platform.
struct Launch {
    double milliseconds = 0;
    double residentMiB = 0;
};

Launch MeasureFirstPaint(const QString& program, const QStringList& arguments,
                         const QString& probe);

// Medians of seven launches of program and of its bare twin, alternating who goes first so that
// neither always finds the other's pages cached. Prints the run's first line (the platform).
struct FirstPaintComparison {
    Launch bare;
    Launch program;
};
FirstPaintComparison CompareFirstPaint(const QString& program, const QStringList& arguments,
                                       const QString& bare, const QString& probe);
