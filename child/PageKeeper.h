#pragma once

#include "TestHook.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <vector>

class QMdiArea;
class QMdiSubWindow;
class TMDIChild;

// Keeps what the article windows of one workspace cost down to the pages a person can see: a
// page whose browser pane shows in any part runs, the others (minimised, wholly covered by the
// windows above them, or out of the workspace's view) are frozen, and beyond the HiddenLive of
// them most recently looked at (all of them while the system is short of memory) discarded,
// each as far as its page allows. A window that comes into sight shows its page at once.
class PageKeeper : public QObject {
    Q_OBJECT
public:
    // A page further back comes again, where it was, in well under a second.
    static constexpr int HiddenLive = 2;

    // Has the keeper of window's workspace, made on first use, look after window's page.
    static void Keep(TMDIChild& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PageKeeper(QMdiArea& workspace);
    void LookedAt(QMdiSubWindow* window);
    bool Shows(TMDIChild& window) const;
    void RestPages();

    QMdiArea& workspace_;                     // owns the keeper
    std::vector<QPointer<TMDIChild>> recent_; // most recently looked at first; not owned
    // Once for all that moves in one turn of the event loop.
    QTimer restSoon_;
    QTimer pressureCheck_;
};

// Every page stays awake (benchmarks).
using KeepPagesAwakeHook = TestHook<bool, struct KeepPagesAwakeHookTag>;
using KeepPagesAwake = KeepPagesAwakeHook::Override;
// Whether the system is short of memory (tests); unset, the kernel tells.
using MemoryPressureHook = TestHook<std::function<bool()>, struct MemoryPressureHookTag>;
using MemoryPressureOverride = MemoryPressureHook::Override;
