/*
 * Replaces each splitter handle so that a collapsible pane snaps shut when a drag would leave it
 * below its minimum size. On a press, the handle notes how far into itself the press landed. On a
 * left-button release, it works out where its own leading edge would sit. It tests the pane before
 * the handle first and then the pane after, and moves the handle to close whichever pane would
 * come out too small.
 */
#include "SnapSplitter.h"

#include <QMouseEvent>

namespace {

class SnapHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // Keeping the press offset lets the release position be the handle's edge rather than the
        // cursor's.
        grabOffset_ = Along(event->position().toPoint());
        QSplitterHandle::mousePressEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The snap is decided only after QSplitter has finished handling its own drag.
        QSplitterHandle::mouseReleaseEvent(event);
        if (event->button() != Qt::LeftButton)
            return;
        const int index = splitter()->indexOf(this);
        const int at =
            Along(splitter()->mapFromGlobal(event->globalPosition().toPoint())) - grabOffset_;
        QWidget* before = splitter()->widget(index - 1);
        QWidget* after = splitter()->widget(index);
        if (before && splitter()->isCollapsible(index - 1)) {
            const int start = Along(before->geometry().topLeft());
            // For example, a pane that starts at 0 with a minimum of 120, released at 90, snaps to
            // 0 and collapses.
            if (at - start < MinimumOf(*before)) {
                moveSplitter(start);
                return;
            }
        }
        if (after && splitter()->isCollapsible(index)) {
            const int end = Along(after->geometry().bottomRight()) + 1;
            // The handle's own width counts against the space left to the pane after it. For
            // example, with that pane ending at 600, a handle 5 wide released at 520 leaves 75, so
            // a minimum of 100 snaps the handle to 600.
            if (end - at - splitter()->handleWidth() < MinimumOf(*after))
                moveSplitter(end);
        }
    }

private:
    int Along(const QPoint& point) const
    {
        return orientation() == Qt::Vertical ? point.y() : point.x();
    }

    // As the splitter reads it: a set minimum size wins over the hint.
    int MinimumOf(const QWidget& pane) const
    {
        // For a vertical splitter this takes the minimum height, otherwise the minimum width.
        const int set = Along(QPoint(pane.minimumWidth(), pane.minimumHeight()));
        const QSize hint = pane.minimumSizeHint();
        return set > 0 ? set : Along(QPoint(hint.width(), hint.height()));
    }

    int grabOffset_ = 0;
};

} // namespace

QSplitterHandle* SnapSplitter::createHandle()
{
    return new SnapHandle(orientation(), this);
}
