// The reader's resident memory: idle after start-up, after one cycle of the eight demo feeds
// (the test feed service runs beside it), and over rounds of opening 20 article windows, each
// waited for until its page has loaded, and closing them again. Closing must give back what
// the windows took: the figures after each round's close should stay level. glibc keeps freed
// heap for reuse, so each close is also measured after malloc_trim, which shows the heap that
// is still in use.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "Main.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QMdiArea>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <malloc.h>

namespace {

constexpr int WindowsPerRound = 20;
constexpr int Rounds = 5;

// Opens the headline in row and waits (up to half a minute) until its page has loaded.
bool OpenArticle(TMainForm& frame, int row)
{
    frame.ListBox1()->setCurrentRow(row);
    auto* window = qobject_cast<TMDIChild*>(frame.MdiArea()->currentSubWindow());
    if (!window)
        return false;
    QEventLoop loop;
    QTimer::singleShot(30000, &loop, [&loop] { loop.exit(1); });
    QObject::connect(window->CppWebBrowser1, &BrowserPane::DownloadComplete, &loop,
                     [&loop] { loop.exit(0); });
    return loop.exec() == 0;
}

// Lets deleteLater and the engine's own clean-up run.
void Settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(1500);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void Print(const char* moment, const ResidentMemory& memory, const char* more = "")
{
    std::printf("  %-34s %10.1f   %10.1f%s\n", moment, memory.self / 1024.0,
                memory.helpers / 1024.0, more);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareBrowserEngine();
    QApplication app(argc, argv);

    QProcess service;
    service.start("python3", {OMBREL_DEMO_SERVICE, "--port", "0"});
    if (!service.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bench_memory: the feed service did not start\n");
        return 1;
    }
    // "hostile-feed-service: http://127.0.0.1:<port>/"
    const QString host = QString::fromUtf8(service.readLine()).trimmed().section('/', 2, 2);
    const std::vector<qint64> notOurs{service.processId()};

    TMainForm frame(host.toStdString());
    frame.resize(1000, 700);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 1;
    Settle();
    std::printf("resident memory (MiB)                this process   engine helpers\n");
    Print("idle after start-up", ResidentKiB(notOurs));

    frame.findChild<QPushButton*>("Button1")->click();
    Settle();
    const int rows = frame.ListBox1()->count();
    Print(qPrintable(QStringLiteral("after one cycle (%1 headlines)").arg(rows)),
          ResidentKiB(notOurs));
    if (rows < WindowsPerRound) {
        std::fprintf(stderr, "bench_memory: only %d headlines listed\n", rows);
        return 1;
    }

    ResidentMemory secondClosed, lastClosed, secondTrimmed, lastTrimmed;
    for (int round = 1; round <= Rounds; ++round) {
        for (int row = 0; row < WindowsPerRound; ++row) {
            if (!OpenArticle(frame, row))
                std::fprintf(stderr, "bench_memory: the page of row %d did not load\n", row);
        }
        Print(
            qPrintable(QStringLiteral("round %1: %2 windows open").arg(round).arg(WindowsPerRound)),
            ResidentKiB(notOurs));
        frame.MdiArea()->closeAllSubWindows();
        Settle();
        lastClosed = ResidentKiB(notOurs);
        malloc_trim(0);
        lastTrimmed = ResidentKiB(notOurs);
        if (round == 2) {
            secondClosed = lastClosed;
            secondTrimmed = lastTrimmed;
        }
        Print(qPrintable(QStringLiteral("round %1: all closed").arg(round)), lastClosed,
              qPrintable(QStringLiteral("   (%1 after malloc_trim)")
                             .arg(lastTrimmed.self / 1024.0, 0, 'f', 1)));
    }
    // The first round also starts the engine and fills its caches; steady state is from the
    // second round on.
    std::printf("all closed, round %d against round 2: %+.1f MiB here (%+.1f MiB in use after "
                "malloc_trim), %+.1f MiB in helpers\n",
                Rounds, (lastClosed.self - secondClosed.self) / 1024.0,
                (lastTrimmed.self - secondTrimmed.self) / 1024.0,
                (lastClosed.helpers - secondClosed.helpers) / 1024.0);

    service.terminate();
    service.waitForFinished(10000);
    return 0;
}
