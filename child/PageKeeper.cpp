#include "PageKeeper.h"

#include "BrowserPane.h"
#include "ChildWin.h"

#include <QFile>
#include <QMdiArea>

#include <algorithm>

namespace {

// The kernel's pressure stall information: tasks waited for memory for a tenth of the last ten
// seconds, which is reclaim or swapping that the user feels.
bool ShortOfMemory()
{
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
}

PageKeeper::PageKeeper(QMdiArea& workspace) : QObject(&workspace)
{
    connect(&workspace, &QMdiArea::subWindowActivated, this, &PageKeeper::LookedAt);
    connect(&pressureCheck_, &QTimer::timeout, this, [this] {
        if (ShortOfMemory())
            RestPages();
    });
    pressureCheck_.start(10000);
}

void PageKeeper::LookedAt(QMdiSubWindow* window)
{
    // None is active while another program is: the window last looked at stays as it is.
    if (!window)
        return;
    const auto looked = std::find(recent_.begin(), recent_.end(), window);
    if (looked == recent_.end())
        return;
    std::rotate(recent_.begin(), looked, looked + 1);
    RestPages();
}

void PageKeeper::RestPages()
{
    recent_.erase(std::remove(recent_.begin(), recent_.end(), nullptr), recent_.end());
    const bool awake = KeepPagesAwakeHook::Current();
    const std::size_t live = ShortOfMemory() ? 1 : LivePages;
    for (std::size_t rank = 0; rank < recent_.size(); ++rank) {
        recent_[rank]->CppWebBrowser1->SetRest(awake || rank == 0 ? PageRest::Awake
                                               : rank < live      ? PageRest::Frozen
                                                                  : PageRest::Discarded);
    }
}
