#pragma once

#include <QSplitter>

// A splitter whose collapsible pane after a handle snaps shut as soon as a drag would make it
// smaller than its minimum size; QSplitter alone shuts it only when dragged almost to nothing.
class SnapSplitter : public QSplitter {
    Q_OBJECT
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override;
};
