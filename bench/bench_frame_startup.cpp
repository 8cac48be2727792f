// Start-up of the main frame to its first painted picture, against a bare QMainWindow started
// the same way: as a new process each (the goal, at most 1.5 times), and warm in this process.
// Prints the medians and their ratios.
#include "Main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        painted = painted || event->type() == QEvent::Paint;
        return false;
    }
    bool painted = false;
};

// Nanoseconds from construction to the window's first paint.
qint64 StartUp(const std::function<std::unique_ptr<QWidget>()>& create)
{
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QWidget> window = create();
    FirstPaint paint;
    window->installEventFilter(&paint);
    window->show();
    while (!paint.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 elapsed = clock.nsecsElapsed();
    window->removeEventFilter(&paint);
    return elapsed;
}

std::unique_ptr<QWidget> Bare()
{
    auto window = std::make_unique<QMainWindow>();
    window->resize(711, 477);
    return window;
}

std::unique_ptr<QWidget> Frame()
{
    return std::make_unique<TMainForm>();
}

double Median(std::vector<qint64> samples)
{
    std::sort(samples.begin(), samples.end());
    return static_cast<double>(samples[samples.size() / 2]);
}

// Nanoseconds from launching this program with mode to its exit after the first paint.
qint64 ProcessStartUp(const QString& program, const QString& mode)
{
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {mode});
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        qFatal("the %s start-up did not finish", qPrintable(mode));
    return clock.nsecsElapsed();
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString program = QString::fromLocal8Bit(argv[0]);
    QApplication application(argc, argv);
    if (mode == "--bare" || mode == "--frame") {
        StartUp(mode == "--bare" ? Bare : Frame);
        return 0;
    }

    std::vector<qint64> bareLaunches, frameLaunches;
    for (int run = 0; run < 7; ++run) {
        bareLaunches.push_back(ProcessStartUp(program, "--bare"));
        frameLaunches.push_back(ProcessStartUp(program, "--frame"));
    }
    std::printf("process start-up to first paint: bare QMainWindow %.1f ms, TMainForm %.1f ms\n",
                Median(bareLaunches) / 1e6, Median(frameLaunches) / 1e6);
    std::printf("ratio TMainForm / bare QMainWindow: %.2f (goal <= 1.5)\n",
                Median(frameLaunches) / Median(bareLaunches));

    const auto bare = Bare;
    const auto frame = Frame;

    // The first of each loads fonts, styles and plugins; measure the warm runs.
    StartUp(bare);
    StartUp(frame);
    std::vector<qint64> bareTimes, frameTimes;
    for (int run = 0; run < 15; ++run) {
        bareTimes.push_back(StartUp(bare));
        frameTimes.push_back(StartUp(frame));
    }
    const double bareMedian = Median(bareTimes), frameMedian = Median(frameTimes);
    std::printf("warm, in one process: bare QMainWindow %.2f ms, TMainForm %.2f ms, ratio %.2f\n",
                bareMedian / 1e6, frameMedian / 1e6, frameMedian / bareMedian);
    return 0;
}
