// The settings window's helper for work off its thread: results come back on the owner's
// thread, pieces run side by side, and an owner that goes first hears nothing.
#include "BackgroundWork.h"

#include <QThread>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

class TestBackgroundWork : public QObject {
    Q_OBJECT
private slots:
    void handsTheResultBackOnTheOwnersThread();
    void runsPiecesSideBySide();
    void anOwnerThatGoesFirstHearsNothing();
};

void TestBackgroundWork::handsTheResultBackOnTheOwnersThread()
{
    QObject owner;
    BackgroundWork work(&owner);
    QThread* ranOn = nullptr;
    QThread* doneOn = nullptr;
    std::optional<int> result;
    work.Run(
        [&ranOn] {
            ranOn = QThread::currentThread();
            return 42;
        },
        [&](int value) {
            doneOn = QThread::currentThread();
            result = value;
        });
    QTRY_VERIFY(result);
    QCOMPARE(*result, 42);
    QCOMPARE(doneOn, QThread::currentThread());
    QVERIFY(ranOn != QThread::currentThread());
}

// The window's status request runs while a preview hangs, also on a one-processor machine.
void TestBackgroundWork::runsPiecesSideBySide()
{
    QObject owner;
    BackgroundWork work(&owner);
    std::promise<void> second;
    std::optional<bool> firstSawSecond;
    work.Run(
        [waited = second.get_future()] {
            return waited.wait_for(10s) == std::future_status::ready;
        },
        [&](bool saw) { firstSawSecond = saw; });
    work.Run(
        [&second] {
            second.set_value();
            return 0;
        },
        [](int) {});
    QTRY_VERIFY(firstSawSecond);
    QVERIFY(*firstSawSecond);
}

// As when the window closes while a fetch hangs: it cancels the fetch, waits for it, and
// nothing arrives at what is gone.
void TestBackgroundWork::anOwnerThatGoesFirstHearsNothing()
{
    bool heard = false;
    std::promise<void> cancel;
    std::promise<void> started;
    {
        auto owner = std::make_unique<QObject>();
        auto work = std::make_unique<BackgroundWork>(owner.get());
        work->Run(
            [&started, cancelled = cancel.get_future()] {
                started.set_value();
                cancelled.wait();
                return 0;
            },
            [&heard](int) { heard = true; });
        started.get_future().wait();
        cancel.set_value();
        work.reset();
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(!heard);
}

QTEST_GUILESS_MAIN(TestBackgroundWork)
#include "test_BackgroundWork.moc"
