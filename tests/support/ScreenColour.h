#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

// The colour on screen near the left edge of widget, halfway down: what a page shows once the
// engine has drawn it.
inline QColor ShownColour(QWidget& widget)
{
    const QPoint at = widget.mapToGlobal(QPoint(3, widget.height() / 2));
    return widget.screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

// The background of the tests' pages.
inline const QColor PageBlue(0x20, 0x60, 0xc0);
