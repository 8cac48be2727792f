/*
 * Checks LoadNotesFile, which reads a file into a QTextDocument and throws Exception with a
 * message when it cannot. Each row writes a file into the QTemporaryDir the test object holds and
 * loads it over a document that already holds text. The result is judged by its plain text, by the
 * bold runs BoldText collects, and by whether undo history is left. Rows show that rich text is
 * chosen by the content rather than the extension, except that a .TXT name shows the markup as
 * text. They also show that plain text is decoded from UTF-8, UTF-16 with a byte-order mark,
 * Shift_JIS or EUC-JP, with every line break read as LF, and that a failed load leaves the earlier
 * text in place.
 */
#include "NotesFile.h"
#include "NotesFixture.h"

#include "Exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// QVERIFY and QCOMPARE return from this helper only, not from the calling test, so a failed write
// is recorded but the caller carries on.
void WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// The text of every bold run, runs joined by "|".
QString BoldText(const QTextDocument& document)
{
    QStringList runs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Each fragment, a run of one character format within a block, counts as one run.
        for (auto run = block.begin(); !run.atEnd(); ++run) {
            if (run.fragment().charFormat().fontWeight() == QFont::Bold)
                runs << run.fragment().text();
        }
    }
    return runs.join('|');
}

// The message LoadNotesFile raised, or an empty string when it loaded the file.
QString LoadError(const QString& path, QTextDocument& document)
{
    try {
        LoadNotesFile(path.toStdString(), document);
        return QString();
    } catch (const Exception& error) {
        return QString::fromStdString(error.Message);
    }
}

// The message expected whenever a file reads as neither format, and also when it is over the size
// limit.
const QString kReadFailed = u"ストリームからの読み込みに失敗しました"_s;

} // namespace

// folder_ lives as long as the test object, so every row writes into the same temporary folder and
// each row uses its own file name.
class TestNotesFile : public QObject {
    Q_OBJECT

private slots:
    void loadsByExtensionAndContent_data();
    void loadsByExtensionAndContent();
    void reportsFilesThatCannotBeOpened_data();
    void reportsFilesThatCannotBeOpened();
    void reportsFilesNeitherFormatReads_data();
    void reportsFilesNeitherFormatReads();
    void refusesFilesOverTheSizeLimit();

private:
    QTemporaryDir folder_;
};

// text is the plain text expected after the load, and bold is the bold runs joined by "|", empty
// for plain text.
void TestNotesFile::loadsByExtensionAndContent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("bold");

    const QByteArray boldRtf = NotesFixture("bold.rtf");
    // An upper-case .TXT name loads the file as plain text even though it holds rich text, so the
    // markup itself becomes the text.
    QTest::newRow("rich text named TXT shows its markup")
        << u"a.TXT"_s << boldRtf << QString::fromLatin1(boldRtf) << QString();
    QTest::newRow("rtf") << u"b.rtf"_s << boldRtf << u"Plain bold end.\n"_s << u"bold"_s;
    QTest::newRow("rich text with another extension")
        << u"c.notes"_s << boldRtf << u"Plain bold end.\n"_s << u"bold"_s;
    QTest::newRow("rich text without extension")
        << u"c"_s << boldRtf << u"Plain bold end.\n"_s << u"bold"_s;
    QTest::newRow("rich text with a mixed-case extension")
        << u"c.Rtf"_s << boldRtf << u"Plain bold end.\n"_s << u"bold"_s;
    QTest::newRow("plain text with another extension")
        << u"d.dat"_s << QByteArray("Just a note,\nnothing rich.\n")
        << u"Just a note,\nnothing rich.\n"_s << QString();
    // A leading "{" is not enough for rich text; the whole file reads as UTF-8.
    QTest::newRow("plain text named rtf")
        << u"e.rtf"_s << QByteArray("{not rich} caf\xC3\xA9") << u"{not rich} café"_s << QString();
    QTest::newRow("rtf in code page 932")
        << u"jp.rtf"_s << NotesFixture("japanese.rtf") << u"日本語のメモ\ncafé\n"_s << u"メモ"_s;
    QTest::newRow("rtf with unicode escapes")
        << u"u.rtf"_s << NotesFixture("unicode.rtf") << u"日本😀 語の\n"_s << u"語"_s;
    QTest::newRow("Shift_JIS") << u"sjis.txt"_s
                               << QByteArray("\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x81\x83\x82\r\n")
                               << u"日本語のメモ\n"_s << QString();
    QTest::newRow("Shift_JIS half-width katakana, which read as EUC-JP kanji too")
        << u"kana.txt"_s << QByteArray("\xb6\xc0\xb6\xc5 \xc3\xb7\xbd\xc4\r\n") << u"ｶﾀｶﾅ ﾃｷｽﾄ\n"_s
        << QString();
    QTest::newRow("EUC-JP") << u"eucjp.dat"_s
                            << QByteArray("\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xe1\xa5\xe2\n")
                            << u"日本語のメモ\n"_s << QString();
    // Bytes that are valid neither as UTF-8 nor as a Japanese encoding still load.
    QTest::newRow("neither UTF-8 nor Japanese")
        << u"latin.txt"_s << QByteArray("caf\xe9 \x80") << u"café €"_s << QString();
    QTest::newRow("UTF-8 with byte-order mark") << u"bom8.txt"_s
                                                << QByteArray("\xEF\xBB\xBF"
                                                              "caf\xC3\xA9")
                                                << u"café"_s << QString();
    // The length is given because the bytes hold NULs that would otherwise end the literal: 2
    // bytes of mark plus 5 UTF-16 units make 12.
    QTest::newRow("UTF-16 little-endian") << u"le.txt"_s
                                          << QByteArray("\xFF\xFE"
                                                        "G\0\xFC\0\r\0\n\0\xE5\x65",
                                                        12)
                                          << u"Gü\n日"_s << QString();
    // A byte-order mark makes the file plain text even under an .rtf name.
    QTest::newRow("UTF-16 big-endian named rtf")
        << u"be.rtf"_s << QByteArray("\xFE\xFF\0G\0\xFC\0\n\x65\xE5", 10) << u"Gü\n日"_s
        << QString();
    QTest::newRow("CR LF") << u"crlf.txt"_s << QByteArray("one\r\ntwo\r\n") << u"one\ntwo\n"_s
                           << QString();
    QTest::newRow("LF") << u"lf.txt"_s << QByteArray("one\ntwo") << u"one\ntwo"_s << QString();
    QTest::newRow("CR") << u"cr.txt"_s << QByteArray("one\rtwo\r") << u"one\ntwo\n"_s << QString();
    // Every break form, CR LF, LF and a lone CR, reads as one LF; "\r\r\n" is a CR followed by a
    // CR LF, so it gives two breaks.
    QTest::newRow("mixed line breaks")
        << u"mixed.txt"_s << QByteArray("a\r\nb\nc\rd\r\r\ne") << u"a\nb\nc\nd\n\ne"_s << QString();
    // An empty file empties the document, dropping its earlier text.
    QTest::newRow("empty") << u"empty.txt"_s << QByteArray() << QString() << QString();
}

// The document starts with bold text, so a load that kept old content or formatting shows in the
// text or bold column. isUndoAvailable being false means the load leaves no undo history behind.
void TestNotesFile::loadsByExtensionAndContent()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QFETCH(QString, bold);

    const QString path = folder_.filePath(name);
    WriteFile(path, content);
    QTextDocument document;
    document.setHtml("<b>earlier</b> notes");
    QCOMPARE(LoadError(path, document), QString());
    QCOMPARE(document.toPlainText(), text);
    QCOMPARE(BoldText(document), bold);
    QVERIFY(!document.isUndoAvailable());
}

void TestNotesFile::reportsFilesThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << u"missing"_s;
    QTest::newRow("folder") << u"folder"_s;
    QTest::newRow("named pipe") << u"pipe"_s;
    QTest::newRow("no read permission") << u"unreadable"_s;
}

// Each kind of path cannot be opened; the expected message embeds the path, and the document keeps
// its text.
void TestNotesFile::reportsFilesThatCannotBeOpened()
{
    QFETCH(QString, kind);
    const QString path = folder_.filePath(kind + ".txt");
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "pipe") {
        // Opening a named pipe for reading waits for a writer, so this row also checks that the
        // load returns at all.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "unreadable") {
        if (::geteuid() == 0)
            QSKIP("permissions do not stop root from reading");
        WriteFile(path, "secret");
        // Only the owner's write bit is left, so the owner cannot read the file.
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    }
    QTextDocument document;
    document.setPlainText("kept");
    QCOMPARE(LoadError(path, document), u"ファイル "_s + path + u" は開けません"_s);
    QCOMPARE(document.toPlainText(), u"kept"_s);
}

// Each row holds bytes that load neither as rich text nor as plain text.
void TestNotesFile::reportsFilesNeitherFormatReads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");

    // The length 18 is given so that the NUL bytes are written too.
    QTest::newRow("rich text cut short and padded with NULs")
        << u"cut.rtf"_s << QByteArray("{\\rtf1 {\\b cut\0\0\0\0", 18);
    QTest::newRow("binary named txt")
        << u"image.txt"_s << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Without a byte-order mark these bytes are not taken as UTF-16, and the load fails.
    QTest::newRow("UTF-16 without byte-order mark") << u"wide"_s << QByteArray("h\0i\0", 4);
}

void TestNotesFile::reportsFilesNeitherFormatReads()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString path = folder_.filePath(name);
    WriteFile(path, content);
    QTextDocument document;
    document.setPlainText("kept");
    QCOMPARE(LoadError(path, document), kReadFailed);
    QCOMPARE(document.toPlainText(), u"kept"_s);
}

// 64 MiB plus one byte is just over the size limit. It is refused with the same message as an
// unreadable file and leaves the new document empty. The file is removed at once rather than left
// in the shared temporary folder.
void TestNotesFile::refusesFilesOverTheSizeLimit()
{
    const QString path = folder_.filePath("huge.txt");
    WriteFile(path, QByteArray(64 * 1024 * 1024 + 1, 'a'));
    QTextDocument document;
    QCOMPARE(LoadError(path, document), kReadFailed);
    QVERIFY(document.isEmpty());
    QFile::remove(path);
}

// QTEST_MAIN creates the application object and runs every private slot.
QTEST_MAIN(TestNotesFile)
#include "test_NotesFile.moc"
