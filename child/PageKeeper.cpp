/*
 * Sets each article window's browser page awake, frozen or discarded, depending on whether any of
 * it can be seen in the workspace. Keep makes one keeper per workspace, as its direct child, and
 * records windows in recent_, most recently looked at first. Moves, resizes and stacking changes
 * of windows, browser panes and the viewport, as well as window activation, restart a
 * zero-interval single-shot timer, so that many events in one pass of the event loop lead to one
 * RestPages. Memory pressure is also polled every ten seconds.
 */
#include "PageKeeper.h"

#include "BrowserPane.h"
#include "ChildWin.h"

#include <QEvent>
#include <QFile>
#include <QMdiArea>
#include <QRegion>

#include <algorithm>

namespace {

// The kernel's pressure stall information: tasks waited for memory for a tenth of the last ten
// seconds, which is reclaim or swapping that the user feels.
bool ShortOfMemory()
{
    // When a hook is set, it answers in place of the kernel's file.
    if (MemoryPressureHook::Current())
        return MemoryPressureHook::Current()();
    QFile pressure(QStringLiteral("/proc/pressure/memory"));
    if (!pressure.open(QIODevice::ReadOnly))
        return false;
    // "some avg10=1.23 avg60=0.50 avg300=0.10 total=12345"
    const QByteArray some = pressure.readLine();
    const int at = some.indexOf("avg10=");
    if (!some.startsWith("some ") || at < 0)
        return false;
    // The avg10 value is read up to the next space, e.g. "1.23" gives 1.23, below the threshold of
    // 10 percent.
    return some.mid(at + 6).split(' ').first().toDouble() >= 10.0;
}

} // namespace

void PageKeeper::Keep(TMDIChild& window)
{
    QMdiArea* workspace = window.mdiArea();
    auto* keeper = workspace->findChild<PageKeeper*>(QString(), Qt::FindDirectChildrenOnly);
    if (!keeper)
        keeper = new PageKeeper(*workspace);
    keeper->recent_.emplace_back(&window);
    window.installEventFilter(keeper);
    // The splitter moves the pane's edge.
    window.CppWebBrowser1->installEventFilter(keeper);
    keeper->restSoon_.start();
}

PageKeeper::PageKeeper(QMdiArea& workspace) : QObject(&workspace), workspace_(workspace)
{
    restSoon_.setSingleShot(true);
    restSoon_.setInterval(0);
    connect(&restSoon_, &QTimer::timeout, this, &PageKeeper::RestPages);
    workspace.viewport()->installEventFilter(this);
    connect(&workspace, &QMdiArea::subWindowActivated, this, &PageKeeper::LookedAt);
    connect(&pressureCheck_, &QTimer::timeout, this, [this] {
        if (ShortOfMemory())
            RestPages();
    });
    pressureCheck_.start(10000);
}

bool PageKeeper::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::ZOrderChange:
        restSoon_.start();
        break;
    default:
        break;
    }
    return false;
}

void PageKeeper::LookedAt(QMdiSubWindow* window)
{
    // None is active while another program is: the window last looked at stays as it is.
    if (!window)
        return;
    const auto looked = std::find(recent_.begin(), recent_.end(), window);
    if (looked == recent_.end())
        return;
    // The looked-at window moves to the front and the others keep their order: looking at C in [A,
    // B, C] gives [C, A, B].
    std::rotate(recent_.begin(), looked, looked + 1);
    restSoon_.start();
}

bool PageKeeper::Shows(TMDIChild& window) const
{
    BrowserPane& pane = *window.CppWebBrowser1;
    if (window.isMinimized() || !pane.isVisibleTo(&workspace_))
        return false;
    QWidget* viewport = workspace_.viewport();
    // The pane's area clipped to the viewport, from which each visible window stacked above is
    // then subtracted.
    QRegion shown =
        QRegion(QRect(pane.mapTo(viewport, QPoint(0, 0)), pane.size())) & viewport->rect();
    const QList<QMdiSubWindow*> stack = workspace_.subWindowList(QMdiArea::StackingOrder);
    for (qsizetype above = stack.indexOf(&window) + 1; above < stack.size() && !shown.isEmpty();
         ++above) {
        if (stack[above]->isVisibleTo(&workspace_))
            shown -= stack[above]->geometry();
    }
    return !shown.isEmpty();
}

void PageKeeper::RestPages()
{
    // Null entries are dropped before the walk, so every window visited is dereferenced safely.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), nullptr), recent_.end());
    const bool awake = KeepPagesAwakeHook::Current();
    // Under memory pressure no hidden page stays frozen: every hidden one is discarded, while
    // visible ones stay awake.
    const int live = ShortOfMemory() ? 0 : HiddenLive;
    int hidden = 0;
    for (TMDIChild* window : recent_) {
        if (awake || Shows(*window))
            window->CppWebBrowser1->SetRest(PageRest::Awake);
        else
            window->CppWebBrowser1->SetRest(hidden++ < live ? PageRest::Frozen
                                                            : PageRest::Discarded);
    }
}
