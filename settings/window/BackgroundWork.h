#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

// Work that waits on the network, run off the thread of the object that owns this: each
// piece's result is handed to what comes next on the owner's thread, and never once the owner
// is gone. The threads are its own, so that one long fetch does not hold up another behind a
// pool sized for the processors.
class BackgroundWork {
public:
    // owner, where results are handed back, holds this and outlives it.
    explicit BackgroundWork(QObject* owner);
    // Waits for the work still running: the owner cancels it first, so that closing is quick.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Runs work() on a thread of the pool, then done with what it returned on the owner's.
    template <typename Work, typename Done> void Run(Work work, Done done)
    {
        using Result = std::invoke_result_t<Work&>;
        auto* watcher = new QFutureWatcher<Result>(owner_);
        QObject::connect(watcher, &QFutureWatcherBase::finished, owner_,
                         [watcher, done = std::move(done)] {
                             watcher->deleteLater();
                             done(watcher->future().takeResult());
                         });
        watcher->setFuture(QtConcurrent::run(&pool_, std::move(work)));
    }

private:
    QObject* owner_; // not owned
    QThreadPool pool_;
};
