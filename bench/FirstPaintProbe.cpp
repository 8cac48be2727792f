// Preloaded into the programs that bench_frame_startup launches: prints "painted" on standard
// output when the program's first window is first painted, so that the reader runs unchanged.
#include <QApplication>
#include <QWidget>

#include <cstdio>

namespace {

class FirstPaint final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            std::printf("painted\n");
            std::fflush(stdout);
            qApp->removeEventFilter(this);
        }
        return false;
    }
};

void WatchFirstPaint()
{
    qApp->installEventFilter(new FirstPaint(qApp));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchFirstPaint)
