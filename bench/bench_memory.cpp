// The reader's memory with many article windows open, and what it keeps of pages nobody can
// see. First, each in a reader process of its own started by this one: one window, its memory
// told per process; 20 windows with every page kept awake, as before pages could rest, against
// 20 and 50 with the pages out of sight resting, as the reader cascades them (the newest six
// show a strip or more of their page), and 20 with the newest maximised or the newest four
// tiled over the others; and how long a discarded window takes to show its page again when
// looked at. The windows show articles of a generated news site, each page with a few hundred
// KB of script, styles and pictures, served from a scratch folder over loopback.
//
// Then, in this process, the reader's resident memory: idle after start-up, after one cycle of
// the eight demo feeds (the test feed service runs beside it), and over rounds of opening 20
// article windows, each waited for until its page has loaded, and closing them again. Closing
// must give back what the windows took: the figures after each round's close should stay level.
// glibc keeps freed heap for reuse, so each close is also measured after malloc_trim, which
// shows the heap that is still in use.
#include "BrowserPane.h"
#include "ChildWin.h"
#include "FirstPaint.h"
#include "Main.h"
#include "Median.h"
#include "NotesEdit.h"
#include "PageKeeper.h"
#include "ProcessMemory.h"
#include "ProcessTree.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QMdiArea>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <random>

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

// ---- The generated news site ----

constexpr int Articles = 50;
// The accent down the left edge of every page: where it shows, the page is drawn.
const QColor Accent(0xb2, 0x22, 0x22);

QString Words(std::mt19937& random, int count)
{
    static const char* const words[] = {
        "market",  "report",   "government", "cloud",    "network",  "shares",   "quarter",
        "device",  "security", "launch",     "service",  "analysts", "growth",   "software",
        "release", "policy",   "users",      "platform", "data",     "minister", "research"};
    QString text;
    for (int i = 0; i < count; ++i)
        text += QLatin1String(words[random() % std::size(words)]) + QLatin1Char(' ');
    return text;
}

// A picture that a JPEG encoder cannot make small: shapes over noise.
QByteArray Picture(std::mt19937& random, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x * 255 / width, y * 255 / height, random() % 64);
    }
    QPainter painter(&image);
    for (int i = 0; i < 40; ++i)
        painter.fillRect(random() % width, random() % height, random() % 200, random() % 120,
                         QColor::fromRgb(random() & 0xffffff));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

bool Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// article-N.html for every article, with the script, styles and pictures they share; each
// article has a picture of its own. Returns the bytes of one article with all it loads.
qint64 WriteSite(const QString& folder)
{
    std::mt19937 random(29);
    // Script as news sites send it: data for the page's lists, many functions of which few run,
    // and a ticker on a timer.
    QByteArray script = "var stories = [\n";
    for (int i = 0; i < 1200; ++i)
        script += QStringLiteral("{id:%1,title:\"%2\",tags:[\"%3\"],summary:\"%4\"},\n")
                      .arg(i)
                      .arg(Words(random, 8), Words(random, 2), Words(random, 20))
                      .toUtf8();
    script += "];\n";
    for (int i = 0; i < 1500; ++i)
        script += QStringLiteral("function widget%1(list) { var out = []; for (var i = 0; i < "
                                 "list.length; i += %2) out.push(list[i].title.length * %1); "
                                 "return out.length ? out.reduce(function (a, b) { return a + "
                                 "b; }) : %1; }\n")
                      .arg(i)
                      .arg(i % 7 + 1)
                      .toUtf8();
    script += "document.addEventListener('DOMContentLoaded', function () {\n"
              "  var related = document.getElementById('related');\n"
              "  stories.slice(0, 300).forEach(function (story) {\n"
              "    var item = document.createElement('li');\n"
              "    item.textContent = story.title + ' ' + widget3([story]);\n"
              "    related.appendChild(item); });\n"
              "  var ticker = document.getElementById('ticker'), n = 0;\n"
              "  setInterval(function () { ticker.textContent = stories[n++ % stories.length]"
              ".title; }, 1000);\n"
              "});\n";
    QByteArray styles = "html, body { margin: 0; min-height: 100%; }\n"
                        "body { border-left: 12px solid #b22222; background: #f7f4ee; "
                        "font: 15px sans-serif; }\n"
                        "article { max-width: 720px; padding: 8px 20px; }\n"
                        "img { max-width: 100%; }\n";
    for (int i = 0; i < 1500; ++i)
        styles += QStringLiteral(".c%1 > a:hover, .c%1 .label { margin: %2px; color: #%3; }\n")
                      .arg(i)
                      .arg(i % 9)
                      .arg(random() & 0xffffff, 6, 16, QLatin1Char('0'))
                      .toUtf8();
    const QByteArray banner = Picture(random, 728, 90);
    if (!Write(folder + "/site.js", script) || !Write(folder + "/site.css", styles) ||
        !Write(folder + "/banner.jpg", banner))
        return -1;
    qint64 pageBytes = 0;
    for (int n = 0; n < Articles; ++n) {
        const QByteArray picture = Picture(random, 960, 540);
        QString page =
            QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Article "
                           "%1</title><link rel=\"stylesheet\" href=\"site.css\"><script "
                           "src=\"site.js\"></script></head><body><img src=\"banner.jpg\">"
                           "<article><h1>Article %1</h1><p id=\"ticker\"></p><img src=\"p%1"
                           ".jpg\">")
                .arg(n);
        for (int p = 0; p < 40; ++p)
            page += QStringLiteral("<p class=\"c%1\">%2</p>").arg(p).arg(Words(random, 80));
        page += QStringLiteral("<ul id=\"related\"></ul></article></body></html>");
        const QByteArray html = page.toUtf8();
        if (!Write(folder + QStringLiteral("/p%1.jpg").arg(n), picture) ||
            !Write(folder + QStringLiteral("/article-%1.html").arg(n), html))
            return -1;
        pageBytes = html.size() + picture.size();
    }
    return pageBytes + script.size() + styles.size() + banner.size();
}

// ---- One reader process with many article windows ----

// Opens an article window on url as a headline does and waits (up to a minute) for its page.
TMDIChild* OpenArticle(TMainForm& frame, const QString& url, const QString& title)
{
    auto* window = new TMDIChild(frame.MdiArea());
    window->SetCaption(title);
    window->Memo1->SetText("・" + title.toStdString());
    QEventLoop loop;
    QTimer::singleShot(60000, &loop, [&loop] { loop.exit(1); });
    QObject::connect(window->CppWebBrowser1, &BrowserPane::DownloadComplete, &loop,
                     [&loop] { loop.exit(0); });
    window->CppWebBrowser1->Navigate(url.toStdString());
    return loop.exec() == 0 ? window : nullptr;
}

bool ShowsPage(BrowserPane& pane)
{
    return pane.grab().toImage().pixelColor(3, pane.height() / 2) == Accent;
}

// What each of the engine's processes has resident, named by its kind.
void PrintEngineProcesses()
{
    const auto pid = QCoreApplication::applicationPid();
    std::printf("PROCESS reader %ld %ld\n", ResidentKiBOf(pid).self, ProportionalKiB().self);
    static const QRegularExpression kind("--(?:utility-sub-)?type=(\\S+)");
    for (long helper : DescendantsOf(pid)) {
        QString name = QStringLiteral("process");
        auto match = kind.globalMatch(QString::fromStdString(CommandLineOf(helper)));
        while (match.hasNext())
            name = match.next().captured(1);
        // Forked by the zygote, a renderer keeps the zygote's arguments.
        if (name == QLatin1String("zygote") && ParentOf(helper) != pid)
            name = QStringLiteral("renderer");
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(helper));
        long pss = 0;
        if (rollup.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : rollup.readAll().split('\n'))
                if (line.startsWith("Pss:"))
                    pss = line.mid(4).trimmed().split(' ').first().toLong();
        }
        std::printf("PROCESS %s %ld %ld\n", qPrintable(name), ResidentKiBOf(helper).self, pss);
    }
}

// The child's part: opens windows article windows of site, one after the other, arranges them
// (see MeasureArticleWindows), lets the pages that nobody can see rest or keeps them awake,
// and tells its memory, its pages' rest and how long discarded windows took to show their pages
// again.
int RunArticleWindows(int argc, char** argv)
{
    const int windows = QString::fromLatin1(argv[2]).toInt();
    const QLatin1String arrangement(argv[3]);
    const bool rest = arrangement != QLatin1String("awake");
    const QString site = QString::fromLatin1(argv[4]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    KeepPagesAwake awake(!rest);

    TMainForm frame(QUrl(site).authority().toStdString());
    frame.resize(1000, 700);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame))
        return 1;
    std::vector<TMDIChild*> opened;
    for (int n = 0; n < windows; ++n) {
        opened.push_back(OpenArticle(frame, QStringLiteral("%1article-%2.html").arg(site).arg(n),
                                     QStringLiteral("Article %1").arg(n)));
        if (!opened.back()) {
            std::fprintf(stderr, "bench_memory: article %d did not load\n", n);
            return 1;
        }
    }
    if (arrangement == QLatin1String("maximised"))
        opened.back()->showMaximized();
    if (arrangement == QLatin1String("tiled") && windows >= 4) {
        const QSize area = frame.MdiArea()->viewport()->size();
        const QSize quarter(area.width() / 2, area.height() / 2);
        for (int i = 0; i < 4; ++i) {
            TMDIChild* window = opened[windows - 4 + i];
            window->setGeometry(
                QRect(QPoint(i % 2 * quarter.width(), i / 2 * quarter.height()), quarter));
            window->raise();
        }
    }
    // The last pages to load rest once loaded. The engine's renderer gives back what discarded
    // pages held some seconds after they went, as its garbage collector and allocator tidy up.
    Settle();
    QTest::qWait(20000);
    const ResidentMemory resident = ResidentKiB();
    const ResidentMemory proportional = ProportionalKiB();
    std::printf("MEMORY %ld %ld %ld %ld\n", resident.self, resident.helpers, proportional.self,
                proportional.helpers);
    int rests[3] = {};
    for (TMDIChild* window : opened)
        ++rests[static_cast<int>(window->CppWebBrowser1->Rest())];
    std::printf("PAGES %d %d %d\n", rests[0], rests[1], rests[2]);
    if (windows == 1)
        PrintEngineProcesses();

    // The oldest windows, discarded, looked at one after the other.
    std::printf("SWITCH");
    for (int n = 0, looks = 0; n < windows && looks < 5; ++n) {
        BrowserPane& pane = *opened[n]->CppWebBrowser1;
        if (pane.Rest() != PageRest::Discarded)
            continue;
        ++looks;
        QElapsedTimer shown;
        shown.start();
        frame.MdiArea()->setActiveSubWindow(opened[n]);
        while (!ShowsPage(pane) && shown.elapsed() < 10000)
            QTest::qWait(10);
        std::printf(" %lld", static_cast<long long>(shown.elapsed()));
    }
    std::printf("\n");
    return 0;
}

struct Run {
    ResidentMemory resident, proportional;
    std::vector<double> switches;
    QStringList processes;
    QString pages; // how many awake, frozen and discarded
};

// A reader process with windows article windows of site, placed by the reader and arranged:
// "awake", every page kept awake; "rest", as placed; "maximised", the newest maximised; "tiled",
// the newest four tiled over the others. Empty when it failed.
std::optional<Run> MeasureArticleWindows(int windows, const char* arrangement, const QString& site)
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(QCoreApplication::applicationFilePath(),
                 {"--article-windows", QString::number(windows), arrangement, site});
    if (!reader.waitForFinished(15 * 60 * 1000) || reader.exitCode() != 0)
        return std::nullopt;
    Run run;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields[0] == "MEMORY" && fields.size() == 5)
            run = Run{{fields[1].toLong(), fields[2].toLong()},
                      {fields[3].toLong(), fields[4].toLong()},
                      {},
                      run.processes,
                      run.pages};
        else if (fields[0] == "PAGES" && fields.size() == 4)
            run.pages = QStringLiteral("%1 awake, %2 frozen, %3 discarded")
                            .arg(QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2]),
                                 QString::fromLatin1(fields[3]));
        else if (fields[0] == "SWITCH")
            for (qsizetype i = 1; i < fields.size(); ++i)
                run.switches.push_back(fields[i].toDouble());
        else if (fields[0] == "PROCESS" && fields.size() == 4)
            run.processes << QStringLiteral("%1 %2 MiB resident, %3 MiB its share")
                                 .arg(QString::fromLatin1(fields[1]), -14)
                                 .arg(fields[2].toLong() / 1024.0, 6, 'f', 1)
                                 .arg(fields[3].toLong() / 1024.0, 6, 'f', 1);
    }
    return run;
}

double MiB(const ResidentMemory& memory)
{
    return (memory.self + memory.helpers) / 1024.0;
}

// The first part: reader processes with many windows. Returns whether the goals were met.
bool CompareArticleWindows()
{
    QTemporaryDir scratch;
    const qint64 pageBytes = scratch.isValid() ? WriteSite(scratch.path()) : -1;
    if (pageBytes < 0) {
        std::fprintf(stderr, "bench_memory: cannot write the news site\n");
        return false;
    }
    QProcess server;
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                             scratch.path()});
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "bench_memory: the site's server did not start\n");
        return false;
    }
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const QString site = QString::fromUtf8(server.readLine()).section('(', 1).section(')', 0, 0);
    std::printf("news site: %d articles, %.0f KB per article with its script, styles and "
                "pictures\n",
                Articles, pageBytes / 1024.0);

    const auto one = MeasureArticleWindows(1, "rest", site);
    const auto awake20 = MeasureArticleWindows(20, "awake", site);
    const auto rest20 = MeasureArticleWindows(20, "rest", site);
    const auto rest50 = MeasureArticleWindows(50, "rest", site);
    const auto maximised20 = MeasureArticleWindows(20, "maximised", site);
    const auto tiled20 = MeasureArticleWindows(20, "tiled", site);
    server.terminate();
    server.waitForFinished(10000);
    if (!one || !awake20 || !rest20 || !rest50 || !maximised20 || !tiled20) {
        std::fprintf(stderr, "bench_memory: a reader process failed\n");
        return false;
    }
    std::printf("one article window, memory per process:\n");
    for (const QString& process : one->processes)
        std::printf("  %s\n", qPrintable(process));
    std::printf("reader and engine processes (MiB)    resident   (reader + engine)   their share   "
                "pages\n");
    const auto row = [](const char* name, const Run& run) {
        std::printf("  %-32s %9.1f   (%6.1f + %6.1f)   %9.1f   %s\n", name, MiB(run.resident),
                    run.resident.self / 1024.0, run.resident.helpers / 1024.0,
                    MiB(run.proportional), qPrintable(run.pages));
    };
    row("1 window", *one);
    row("20 windows, every page awake", *awake20);
    row("20 windows, pages resting", *rest20);
    row("50 windows, pages resting", *rest50);
    row("20 windows, newest maximised", *maximised20);
    row("20 windows, newest 4 tiled", *tiled20);

    std::vector<double> switches = rest20->switches;
    switches.insert(switches.end(), rest50->switches.begin(), rest50->switches.end());
    const double slowest =
        switches.empty() ? 1e9 : *std::max_element(switches.begin(), switches.end());
    const double ratio20 = MiB(rest20->resident) / MiB(awake20->resident);
    std::printf("20 windows resting / awake: %.2f (goal <= 0.55); newest maximised: %.2f\n",
                ratio20, MiB(maximised20->resident) / MiB(awake20->resident));
    std::printf("20 windows resting: %.1f MiB (goal <= 300); newest maximised: %.1f MiB; newest 4 "
                "tiled: %.1f MiB\n",
                MiB(rest20->resident), MiB(maximised20->resident), MiB(tiled20->resident));
    std::printf("50 windows resting: %.1f MiB (goal <= 500)\n", MiB(rest50->resident));
    std::printf("a discarded window shows its page again in %zu looks: slowest %.0f ms, median "
                "%.0f ms (goal <= 1000)\n",
                switches.size(), slowest, switches.empty() ? 0.0 : Median(switches));
    return ratio20 <= 0.55 && MiB(rest20->resident) <= 300 && MiB(rest50->resident) <= 500 &&
           slowest <= 1000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && QLatin1String(argv[1]) == QLatin1String("--article-windows"))
        return RunArticleWindows(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    const bool goalsMet = CompareArticleWindows();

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
    return goalsMet ? 0 : 1;
}
