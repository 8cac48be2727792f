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

// Keeps what the article windows of one workspace cost down to the pages a person looks at:
// the active window's page runs, the others are frozen, and beyond the LivePages windows most
// recently looked at (beyond the active one while the system is short of memory) discarded,
// each as far as its page allows. A window looked at again gets its page back at once.
class PageKeeper : public QObject {
    Q_OBJECT
public:
    // Enough for the few articles read side by side; a page further back comes again, where
    // it was, in well under a second.
    static constexpr int LivePages = 4;

    // Has the keeper of window's workspace, made on first use, look after window's page.
    static void Keep(TMDIChild& window);

private:
    explicit PageKeeper(QMdiArea& workspace);
    void LookedAt(QMdiSubWindow* window);
    void RestPages();

    std::vector<QPointer<TMDIChild>> recent_; // most recently looked at first; not owned
    QTimer pressureCheck_;
};

// Every page stays awake (benchmarks).
using KeepPagesAwakeHook = TestHook<bool, struct KeepPagesAwakeHookTag>;
using KeepPagesAwake = KeepPagesAwakeHook::Override;
// Whether the system is short of memory (tests); unset, the kernel tells.
using MemoryPressureHook = TestHook<std::function<bool()>, struct MemoryPressureHookTag>;
using MemoryPressureOverride = MemoryPressureHook::Override;
