// Time from starting a process until a notes pane shows a file, for files whose text is one long
// line (no break opportunities, or one rich-text paragraph of many runs), against the same
// amount of text in lines of 80 characters. Each file is shown in a fresh process (this program
// run again with --show), given up after a time limit.
#include "NotesEdit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>

namespace {

constexpr int LimitMs = 60000;

QByteArray PlainText(qsizetype size, bool oneLine)
{
    QByteArray text(size, 'a');
    if (!oneLine)
        for (qsizetype i = 80; i < size; i += 81)
            text[i] = '\n';
    return text;
}

QByteArray RichText(qsizetype size, bool oneParagraph)
{
    QByteArray text = "{\\rtf1\\ansi ";
    for (int run = 0; text.size() < size; ++run)
        text += (run % 2 ? "\\b " : "\\b0 ") + QByteArray(60, 'a') + (oneParagraph ? "" : "\\par ");
    return text + "}";
}

// Milliseconds from the start of a fresh process until it has shown file, or -1 past the limit.
double ShowInFreshProcess(const char* program, const QString& file)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(program, {"--show", file});
    if (!process.waitForFinished(LimitMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return clock.nsecsElapsed() / 1e6;
}

void Print(const QString& what, double ms, const char* baselineName, double baselineMs)
{
    if (ms < 0)
        std::printf("  %-36s  > %d ms (given up)   %s %8.1f ms\n", qPrintable(what), LimitMs,
                    baselineName, baselineMs);
    else
        std::printf("  %-36s %8.1f ms   %s %8.1f ms   ratio %.2f\n", qPrintable(what), ms,
                    baselineName, baselineMs, ms / baselineMs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0) {
        QApplication app(argc, argv);
        NotesEdit notes;
        notes.resize(600, 104);
        notes.Lines().LoadFromFile(argv[2]);
        notes.show();
        if (!QTest::qWaitForWindowExposed(&notes))
            return 1;
        QCoreApplication::processEvents();
        return 0;
    }

    QTemporaryDir folder;
    const auto write = [&folder](const QString& name, const QByteArray& content) {
        QFile file(folder.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return file.fileName();
    };
    std::printf(
        "a notes pane showing a file, from process start (goal: 1 MiB in 2 s, 8 MiB in 10 s):\n");
    for (const qsizetype size : {qsizetype(256) << 10, qsizetype(1) << 20, qsizetype(8) << 20}) {
        const QString label = QString::number(size >> 10) + " KiB";
        const double baseline =
            ShowInFreshProcess(argv[0], write("lines.txt", PlainText(size, false)));
        Print(label + " single-line text",
              ShowInFreshProcess(argv[0], write("line.txt", PlainText(size, true))), "lines of 80",
              baseline);
        const double richBaseline =
            ShowInFreshProcess(argv[0], write("paragraphs.rtf", RichText(size, false)));
        Print(label + " one RTF paragraph of runs",
              ShowInFreshProcess(argv[0], write("paragraph.rtf", RichText(size, true))),
              "a paragraph a run", richBaseline);
    }
    return 0;
}
