#pragma once

#include <QSplitter>

// A splitter whose collapsible panes beside a handle snap shut as soon as a drag would make one
// smaller than its minimum size; QSplitter alone shuts it only when dragged almost to nothing.
class SnapSplitter : public QSplitter {
    Q_OBJECT
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override;
};
