// Time from starting a process until the reader's frame shows a file in a document window, laid
// out to its end, for files whose text is one long line, against the same characters in lines of
// 80. Each file is shown in a fresh process (this program run again with --show), given up after
// a time limit.
#include "ChildWin.h"
#include "Main.h"
#include "NotesEdit.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMdiArea>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr int LimitMs = 120000;

// size bytes of UTF-8 text, character after character from next.
QByteArray Text(qsizetype size, const std::function<QString(qsizetype)>& next)
{
    QString text;
    qsizetype bytes = 0;
    for (qsizetype i = 0; bytes < size; ++i) {
        const QString character = next(i);
        bytes += character.toUtf8().size();
        text += character;
    }
    return text.toUtf8();
}

QByteArray InLines(const QByteArray& line)
{
    const QString text = QString::fromUtf8(line);
    QString lines;
    for (qsizetype at = 0; at < text.size(); at += 80)
        lines += text.mid(at, 80) + QLatin1Char('\n');
    return lines.toUtf8();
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
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, {"--show", file});
    if (!process.waitForFinished(LimitMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode() == 0 ? clock.nsecsElapsed() / 1e6 : -1;
}

void Print(const QString& what, double ms, const char* baselineName, double baselineMs)
{
    if (ms < 0)
        std::printf("  %-40s  > %d ms (given up or failed)   %s %8.1f ms\n", qPrintable(what),
                    LimitMs, baselineName, baselineMs);
    else
        std::printf("  %-40s %8.1f ms   %s %8.1f ms   ratio %.2f\n", qPrintable(what), ms,
                    baselineName, baselineMs, ms / baselineMs);
    std::fflush(stdout);
}

// The reader's frame opening file as File > Open does, until the window is idle: the notes laid
// out to their end and painted.
int Show(int argc, char** argv)
{
    QApplication application(argc, argv);
    PrepareApplication(application);
    TMainForm form(OMBREL_FEED_HOST);
    form.show();
    form.OpenDocumentWindow(QString::fromLocal8Bit(argv[2]));
    auto* window = qobject_cast<TMDIChild*>(form.MdiArea()->currentSubWindow());
    if (!window || !QTest::qWaitForWindowExposed(&form))
        return 1;
    window->Memo1->document()->documentLayout()->documentSize();
    QCoreApplication::processEvents();
    return window->Memo1->Text().empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0)
        return Show(argc, argv);

    QTemporaryDir folder;
    const auto write = [&folder](const QString& name, const QByteArray& content) {
        QFile file(folder.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return file.fileName();
    };
    const auto showAgainstLines = [&](const QString& label, const QByteArray& line) {
        const double baseline = ShowInFreshProcess(argv[0], write("lines.txt", InLines(line)));
        Print(label, ShowInFreshProcess(argv[0], write("line.txt", line)), "lines of 80", baseline);
    };

    const QString base64Alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                       "0123456789+/");
    const QString kanaKanji =
        QStringLiteral("日本語の文章は単語の間に空白を置かずに書かれるのでこの"
                       "行も一続きになる。");
    const QString words = QStringLiteral("the quick brown fox jumps over a lazy dog ");
    QRandomGenerator random(17);
    std::printf("the frame showing a file of one line, from process start until idle (goal: at "
                "most 2x the same text in lines of 80; 1 MiB in 2 s, 8 MiB in 10 s):\n");
    for (const qsizetype size : {qsizetype(1) << 20, qsizetype(8) << 20}) {
        const QString mib = QString::number(size >> 20) + " MiB ";
        showAgainstLines(mib + "without spaces", QByteArray(size, 'x'));
        if (size > (qsizetype(1) << 20))
            continue;
        showAgainstLines(mib + "base64", Text(size, [&](qsizetype) {
                             return QString(base64Alphabet.at(random.bounded(64)));
                         }));
        showAgainstLines(mib + "Japanese without spaces", Text(size, [&](qsizetype i) {
                             return QString(kanaKanji.at(i % kanaKanji.size()));
                         }));
        showAgainstLines(mib + "text with spaces", Text(size, [&](qsizetype i) {
                             return QString(words.at(i % words.size()));
                         }));
        const double richBaseline =
            ShowInFreshProcess(argv[0], write("paragraphs.rtf", RichText(size, false)));
        Print(mib + "one RTF paragraph of runs",
              ShowInFreshProcess(argv[0], write("paragraph.rtf", RichText(size, true))),
              "a paragraph a run", richBaseline);
    }
    return 0;
}
