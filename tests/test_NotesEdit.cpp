/*
 * Exercises NotesEdit, a Qt text editor for notes, through QtTest data-driven slots: each _data
 * slot builds rows of inputs and expected results, and the slot of the same name fetches them with
 * QFETCH and checks them. The cases cover several behaviours: finding web addresses in a line and
 * marking them as anchors, appending lines through Lines().Add, and reading text back with line
 * feeds. They also cover the press-and-release rule for link clicks and how paragraphs longer than
 * NotesEdit::MaxBlockLength are split into soft blocks yet read, copied, pasted and undone whole.
 * Tests that need a layout or cursor rectangles show the widget and wait until it is exposed.
 * PointOn turns a piece of shown text into a viewport point for mouse events.
 */
#include "NotesEdit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

// Lets Qt::MouseButton be stored in a QTest data column and read back from QSignalSpy arguments
// through QVariant.
Q_DECLARE_METATYPE(Qt::MouseButton)

namespace {

// Viewport point in the middle of the first occurrence of text in the notes.
QPoint PointOn(NotesEdit& notes, const QString& text)
{
    // Only the first occurrence counts, so callers pass text that appears once in the notes; the
    // assertion stops a test whose text is absent.
    const int at = notes.toPlainText().indexOf(text);
    Q_ASSERT(at >= 0);
    QTextCursor cursor(notes.document());
    // Aiming half way into the text keeps the point off its edges and away from neighbouring plain
    // text: for "plain" (5 characters) the cursor sits at at + 2.
    cursor.setPosition(at + text.size() / 2);
    // cursorRect is in viewport coordinates, which is what mouse events sent to notes.viewport()
    // expect.
    return notes.cursorRect(cursor).center();
}

} // namespace

// QTEST_MAIN runs each private slot in turn, and a slot with a _data partner runs once per row
// that partner adds.
class TestNotesEdit : public QObject {
    Q_OBJECT
private slots:
    void findsWebAddresses_data();
    void findsWebAddresses();
    void marksLinksAsTheUserTypes();
    void addStartsALineOfItsOwn_data();
    void addStartsALineOfItsOwn();
    void textReadsLineBreaksAsLineFeeds();
    void clickRule_data();
    void clickRule();
    void linkUrls();
    void longParagraphsKeepTheirText_data();
    void longParagraphsKeepTheirText();
    void longParagraphsReachTheLayoutBroken_data();
    void longParagraphsReachTheLayoutBroken();
    void softBreaksKeepLinksWhole_data();
    void softBreaksKeepLinksWhole();
    void pastingWithNothingToPaste_data();
    void pastingWithNothingToPaste();
};

void TestNotesEdit::findsWebAddresses_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("links");

    QTest::newRow("http") << "http://example.com" << QStringList{"http://example.com"};
    QTest::newRow("https with query, full stop after")
        << "see https://example.com/a?b=1&c=%20." << QStringList{"https://example.com/a?b=1&c=%20"};
    QTest::newRow("http in brackets") << "(http://host/file)" << QStringList{"http://host/file"};
    QTest::newRow("brackets inside") << "http://w.org/A_(b) x" << QStringList{"http://w.org/A_(b)"};
    QTest::newRow("mailto") << "mailto:someone@example.com,"
                            << QStringList{"mailto:someone@example.com"};
    QTest::newRow("www") << "go to www.example.org/path!" << QStringList{"www.example.org/path"};
    QTest::newRow("upper case") << "HTTP://EXAMPLE.COM" << QStringList{"HTTP://EXAMPLE.COM"};
    // The address begins right after a non-ASCII character with no space before it, and ends at
    // the space before the following Japanese text.
    QTest::newRow("after Japanese text, before Japanese text")
        << "・記事http://127.0.0.1:8080/a/b?c です" << QStringList{"http://127.0.0.1:8080/a/b?c"};
    QTest::newRow("two in a line")
        << "a http://a.b and www.c.d" << QStringList{"http://a.b", "www.c.d"};
    QTest::newRow("scheme alone") << "http:// and mailto:" << QStringList{};
    QTest::newRow("www alone") << "www." << QStringList{};
    QTest::newRow("bare host") << "example.com" << QStringList{};
    QTest::newRow("inside a word") << "xhttp://a.b notwww.a.b" << QStringList{};
    // Neither the browser pane nor the mail client opens these.
    QTest::newRow("other schemes")
        << "gopher://a.b news:comp.lang javascript:alert(1) ftp://a.b/c file:///etc/passwd"
        << QStringList{};
    // A feed's title of a megabyte reaches the notes whole; trimming it once took hours.
    QTest::newRow("megabyte of closing brackets")
        << "(http://a.b/" + QString(1 << 20, ')') << QStringList{"http://a.b/"};
    // Of the trailing "])]." nothing is kept: the "]" pairs with the leading "[", the ")" and
    // second "]" pair with nothing, and the full stop is punctuation; "(c)" and "[d]" stay because
    // they open inside the address.
    QTest::newRow("closing brackets, some paired")
        << "[http://a.b/(c)[d]])]." << QStringList{"http://a.b/(c)[d]"};
}

// Turns each WebAddress start and length, which are QString positions in line, back into text so
// the expected column can hold plain strings.
void TestNotesEdit::findsWebAddresses()
{
    QFETCH(QString, line);
    QFETCH(QStringList, links);
    QStringList found;
    for (const WebAddress& address : FindWebAddresses(line))
        found << line.mid(address.start, address.length);
    QCOMPARE(found, links);
}

// Types the text key by key, so this checks that anchors are marked while the user edits and not
// only when text is set. The anchors are read from the format ranges on the first block's layout,
// and the words around the address must carry none.
void TestNotesEdit::marksLinksAsTheUserTypes()
{
    NotesEdit notes;
    notes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notes));
    QTest::keyClicks(&notes, "read www.example.org today");

    const QTextBlock block = notes.document()->firstBlock();
    QStringList anchors;
    for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        if (range.format.isAnchor())
            anchors << block.text().mid(range.start, range.length);
    }
    QCOMPARE(anchors, QStringList{"www.example.org"});
}

// Rows give the starting notes, the lines passed one by one to Lines().Add, and the text Text()
// must then return; CR LF and a lone CR in either input read back as LF, and after "T" without a
// break, adding "A" gives "T\nA".
void TestNotesEdit::addStartsALineOfItsOwn_data()
{
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty notes, one location") << "" << QStringList{"A\r\n"} << "A\n\n";
    QTest::newRow("title, three locations")
        << "T" << QStringList{"A\r\n", "B\r\n", "C\r\n"} << "T\nA\nB\n\nC\n\n";
    QTest::newRow("without a break, after a break") << "T\r\n" << QStringList{"A"} << "T\nA\n";
    QTest::newRow("without a break, after text") << "T" << QStringList{"A"} << "T\nA";
    QTest::newRow("empty line") << "T" << QStringList{""} << "T\n";
    QTest::newRow("lone CR") << "" << QStringList{"A\rB"} << "A\nB\n";
}

// Besides the text, checks that the cursor ends up at the document's end: characterCount counts
// the final paragraph separator, so characterCount() - 1 is the last position a cursor can take.
void TestNotesEdit::addStartsALineOfItsOwn()
{
    QFETCH(QString, notes);
    QFETCH(QStringList, added);
    QFETCH(QString, expected);

    NotesEdit edit;
    edit.SetText(notes.toStdString());
    for (const QString& line : added)
        edit.Lines().Add(line.toStdString());
    QCOMPARE(QString::fromStdString(edit.Text()), expected);
    QCOMPARE(edit.textCursor().position(), edit.document()->characterCount() - 1);
}

// Each CR LF counts as one break: two breaks give three blocks, the last of them empty, and Text()
// writes each break back as a single LF.
void TestNotesEdit::textReadsLineBreaksAsLineFeeds()
{
    NotesEdit edit;
    edit.SetText("・見出し\r\nhttp://a.b/\r\n");
    QCOMPARE(edit.Text(), std::string("・見出し\nhttp://a.b/\n"));
    QCOMPARE(edit.document()->blockCount(), 3);
}

// A link click is reported only when the press and the release fall on the same link with the same
// button, and only for the left or the right button. The middle button, a release on another link
// and a press or release on plain text report nothing.
void TestNotesEdit::clickRule_data()
{
    QTest::addColumn<QString>("pressOn");
    QTest::addColumn<Qt::MouseButton>("pressButton");
    QTest::addColumn<QString>("releaseOn");
    QTest::addColumn<Qt::MouseButton>("releaseButton");
    QTest::addColumn<bool>("clicked");

    const QString first = "http://first.example/a";
    const QString second = "www.second.example";
    QTest::newRow("left on a link") << first << Qt::LeftButton << first << Qt::LeftButton << true;
    QTest::newRow("right on a link")
        << second << Qt::RightButton << second << Qt::RightButton << true;
    QTest::newRow("middle on a link")
        << first << Qt::MiddleButton << first << Qt::MiddleButton << false;
    QTest::newRow("pressed on one link, released on another")
        << first << Qt::LeftButton << second << Qt::LeftButton << false;
    QTest::newRow("released on plain text")
        << first << Qt::LeftButton << "plain" << Qt::LeftButton << false;
    QTest::newRow("pressed on plain text")
        << "plain" << Qt::LeftButton << first << Qt::LeftButton << false;
}

void TestNotesEdit::clickRule()
{
    QFETCH(QString, pressOn);
    QFETCH(Qt::MouseButton, pressButton);
    QFETCH(QString, releaseOn);
    QFETCH(Qt::MouseButton, releaseButton);
    QFETCH(bool, clicked);

    NotesEdit notes;
    notes.resize(500, 200);
    notes.SetText("plain words http://first.example/a\nmore www.second.example");
    notes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notes));
    // The spy is attached after SetText and show, so only the mouse events below are counted.
    QSignalSpy clicks(&notes, &NotesEdit::URLClick);

    QTest::mousePress(notes.viewport(), pressButton, {}, PointOn(notes, pressOn));
    QTest::mouseRelease(notes.viewport(), releaseButton, {}, PointOn(notes, releaseOn));
    QCOMPARE(clicks.size(), clicked ? 1 : 0);
    if (clicked) {
        QCOMPARE(clicks.at(0).at(0).toString(), releaseOn);
        QCOMPARE(clicks.at(0).at(1).value<Qt::MouseButton>(), releaseButton);
    }

    // The release cleared the noted link: a release alone clicks nothing.
    QTest::mouseRelease(notes.viewport(), pressButton, {}, PointOn(notes, pressOn));
    QCOMPARE(clicks.size(), clicked ? 1 : 0);
}

void TestNotesEdit::linkUrls()
{
    QCOMPARE(LinkUrl("www.example.org/a"), QString("http://www.example.org/a"));
    QCOMPARE(LinkUrl("WWW.example.org"), QString("http://WWW.example.org"));
    QCOMPARE(LinkUrl("https://a.b/"), QString("https://a.b/"));
    QCOMPARE(LinkUrl("mailto:a@b.c"), QString("mailto:a@b.c"));
}

void TestNotesEdit::longParagraphsKeepTheirText_data()
{
    // The user selects the "#" and types over it ("\n" is Return).
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("typed");

    // For a limit L, run holds 3L + 100 letters with no white space, so SetText has to split it
    // into at least four soft blocks.
    const int limit = NotesEdit::MaxBlockLength;
    const QString run(limit * 3 + 100, 'a');
    // words is L copies of "word ", 5L characters with a space every five, so there are places
    // where a block may end.
    const QString words = QString("word ").repeated(limit);
    QTest::newRow("unbroken run") << run + "\n#end"
                                  << "x";
    QTest::newRow("words") << "#" + words + "\n"
                           << "x";
    // The "#" sits right after the first L letters; Return typed over it must add a real break
    // there without losing or doubling a character.
    QTest::newRow("line break where a soft one is")
        << run.left(limit) + "#" + run.mid(limit) << "\n";
    // Here the "#" sits 10 letters past the limit, inside the second soft block, so the real break
    // splits a soft block.
    QTest::newRow("line break inside a soft block")
        << run.left(limit + 10) + "#" + run.mid(limit + 10) << "\n";
    QTest::newRow("text at the end") << run + "#"
                                     << "xyz";
}

// Checks three things in order. First, SetText splits long paragraphs into blocks of at most
// MaxBlockLength characters, yet Text() reads them back joined. Second, typing over the "#" edits
// across that split without changing the rest. Third, copy, paste, undo and Lines().Add all work
// on the joined text.
void TestNotesEdit::longParagraphsKeepTheirText()
{
    QFETCH(QString, notes);
    QFETCH(QString, typed);

    NotesEdit edit;
    edit.SetText(notes.toStdString());
    QCOMPARE(QString::fromStdString(edit.Text()), notes);
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next())
        QVERIFY(block.length() - 1 <= NotesEdit::MaxBlockLength);
    // Text with n line feeds has n + 1 real lines; more than n + 3 blocks proves the long lines
    // were split softly.
    QVERIFY(edit.document()->blockCount() > notes.count('\n') + 3);

    // find returns a cursor that selects the first "#", so the keys typed next replace it.
    edit.setTextCursor(edit.document()->find("#"));
    // Return goes through the editor's own key handling as Qt::Key_Return, while every other
    // character is typed as text.
    for (const QChar key : typed) {
        if (key == '\n')
            QTest::keyClick(&edit, Qt::Key_Return);
        else
            QTest::keyClicks(&edit, QString(key));
    }
    // Each row holds a single "#", so replacing it with the typed keys gives the expected text.
    QString expected = notes;
    expected.replace('#', typed);
    QCOMPARE(QString::fromStdString(edit.Text()), expected);

    // Copying gives the text, pasting it back gives it again; undo takes the paste back whole.
    edit.selectAll();
    edit.copy();
    // The clipboard holds the joined text, with no line feed where a soft break lies.
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    edit.moveCursor(QTextCursor::End);
    edit.paste();
    QCOMPARE(QString::fromStdString(edit.Text()), expected + expected);
    edit.undo();
    // A single undo takes back the whole paste, although it spans several soft blocks.
    QCOMPARE(QString::fromStdString(edit.Text()), expected);

    // Added lines are broken softly too, and read back whole.
    edit.Lines().Add(notes.toStdString());
    // When expected ends with a line feed, the notes follow it directly and one more line feed
    // comes after them; otherwise one line feed is put between the two.
    QCOMPARE(QString::fromStdString(edit.Text()), expected + (expected.endsWith('\n') ? "" : "\n") +
                                                      notes +
                                                      (expected.endsWith('\n') ? "\n" : ""));
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next())
        QVERIFY(block.length() - 1 <= NotesEdit::MaxBlockLength);
}

// One row for each way text comes into the notes: SetText, LoadFromFile through Lines(), a Ctrl+V
// paste, and Lines().Add.
void TestNotesEdit::longParagraphsReachTheLayoutBroken_data()
{
    QTest::addColumn<QString>("how");
    for (const char* how : {"SetText", "LoadFromFile", "paste", "Add"})
        QTest::newRow(how) << how;
}

// Laid out whole, a paragraph without break opportunities holds the window for minutes: every
// way text comes in hands the layout only blocks already broken.
void TestNotesEdit::longParagraphsReachTheLayoutBroken()
{
    QFETCH(QString, how);
    // 1 << 17 is 131072 'x' characters with no break opportunity anywhere.
    const QString line(1 << 17, 'x');
    NotesEdit notes;
    notes.SetText("notes\n");
    notes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notes));

    int longest = 0;
    // contentsChange fires after every edit. The handler measures each block from the one holding
    // from through the block at from + added, so longest records the longest block any single
    // change left, not only the final state.
    connect(notes.document(), &QTextDocument::contentsChange, &notes,
            [&notes, &longest](int from, int, int added) {
                const QTextDocument* document = notes.document();
                for (QTextBlock block = document->findBlock(from);
                     block.isValid() && block.position() <= from + added; block = block.next())
                    longest = std::max(longest, block.length() - 1);
            });
    if (how == "SetText") {
        notes.SetText(line.toStdString());
    } else if (how == "LoadFromFile") {
        // The temporary folder is deleted at the end of this branch, after LoadFromFile has
        // already read the file.
        QTemporaryDir folder;
        QFile file(folder.filePath("line.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // toLatin1 writes one byte per character, which is exact for this ASCII line.
        file.write(line.toLatin1());
        file.close();
        notes.Lines().LoadFromFile(file.fileName().toStdString());
    } else if (how == "paste") {
        QGuiApplication::clipboard()->setText(line);
        notes.moveCursor(QTextCursor::End);
        QTest::keyClick(&notes, Qt::Key_V, Qt::ControlModifier);
        // Clearing afterwards keeps the long line off the clipboard once the test is done.
        QGuiApplication::clipboard()->clear();
    } else {
        notes.Lines().Add(line.toStdString());
    }
    // contains rather than equality, as the paste and Add rows keep "notes" in front of the line.
    QVERIFY(QString::fromStdString(notes.Text()).contains(line));
    // On failure the message gives the longest block length seen.
    QVERIFY2(longest <= NotesEdit::MaxBlockLength, qPrintable(QString::number(longest)));
}

void TestNotesEdit::softBreaksKeepLinksWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("link");

    const int limit = NotesEdit::MaxBlockLength;
    // The address is 19 + 30 = 49 characters; it starts 10 characters before the limit, so a split
    // made at MaxBlockLength would cut through it.
    const QString address = "http://example.com/" + QString(30, 'a');
    // No white space near the break: the block ends before the address instead.
    QTest::newRow("across the break, after Japanese text")
        << QString(limit - 10, QChar(0x3042)) + address + "です" << address;
    QTest::newRow("across the break, in brackets")
        << QString(limit - 10, 'x') + "(" + address + ")" << address;
    // An address longer than a block stays whole while it is no longer than LongestWholeLink.
    const QString longAddress = "https://example.com/?q=" + QString(2 * limit, 'b');
    // longAddress is 23 + 2L characters, longer than two blocks, and the L Japanese characters
    // after it have no white space, so they must still be split.
    QTest::newRow("longer than a block")
        << longAddress + QString(limit, QChar(0x3044)) << longAddress;
}

// Expects more than one block, the text read back unchanged, and one anchor range across all
// blocks whose text is the whole address, so the address lies whole in a single block.
void TestNotesEdit::softBreaksKeepLinksWhole()
{
    QFETCH(QString, text);
    QFETCH(QString, link);

    NotesEdit notes;
    notes.SetText(text.toStdString());
    notes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notes));
    QVERIFY(notes.document()->blockCount() > 1);
    QCOMPARE(QString::fromStdString(notes.Text()), text);
    QStringList anchors;
    for (QTextBlock block = notes.document()->begin(); block.isValid(); block = block.next()) {
        for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
            if (range.format.isAnchor())
                anchors << block.text().mid(range.start, range.length);
        }
    }
    QCOMPARE(anchors, QStringList{link});
}

// With an empty clipboard and selection, each way of pasting must leave the notes as they were.
// The last row puts text on the clipboard to check that Ctrl+V still pastes at the end.
void TestNotesEdit::pastingWithNothingToPaste_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("expected");

    for (const char* how : {"Ctrl+V", "Shift+Insert", "middle click", "paste()", "drop"})
        QTest::newRow(how) << how << QString() << "notes";
    QTest::newRow("Ctrl+V, text on the clipboard") << "Ctrl+V"
                                                   << "貼る"
                                                   << "notes貼る";
}

void TestNotesEdit::pastingWithNothingToPaste()
{
    QFETCH(QString, how);
    QFETCH(QString, clipboard);
    QFETCH(QString, expected);

    // Nothing owns the clipboard or the selection, as after login.
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    QGuiApplication::clipboard()->clear(QClipboard::Selection);
    // An empty column leaves both clipboards cleared; otherwise the text goes on the main
    // clipboard only.
    if (!clipboard.isEmpty())
        QGuiApplication::clipboard()->setText(clipboard);
    NotesEdit notes;
    notes.SetText("notes");
    notes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&notes));
    notes.moveCursor(QTextCursor::End);
    // The end of the text in viewport coordinates, where the middle click and the drop land.
    const QPoint end = notes.cursorRect().center();

    if (how == "Ctrl+V") {
        QTest::keyClick(&notes, Qt::Key_V, Qt::ControlModifier);
    } else if (how == "Shift+Insert") {
        QTest::keyClick(&notes, Qt::Key_Insert, Qt::ShiftModifier);
    } else if (how == "middle click") {
        QTest::mouseClick(notes.viewport(), Qt::MiddleButton, {}, end);
    } else if (how == "paste()") {
        notes.paste();
    } else {
        // A drag enter and then a drop, both carrying empty mime data, are sent straight to the
        // viewport; the drop must insert nothing.
        QMimeData nothing;
        QDragEnterEvent enter(end, Qt::CopyAction, &nothing, Qt::LeftButton, {});
        QCoreApplication::sendEvent(notes.viewport(), &enter);
        QDropEvent drop(QPointF(end), Qt::CopyAction, &nothing, Qt::LeftButton, {});
        QCoreApplication::sendEvent(notes.viewport(), &drop);
    }
    QCOMPARE(QString::fromStdString(notes.Text()), expected);
    // Leaves the clipboard empty for the slots that follow.
    QGuiApplication::clipboard()->clear();
}

// QTEST_MAIN creates the application object that the widgets and the clipboard need, then runs
// every private slot.
QTEST_MAIN(TestNotesEdit)
#include "test_NotesEdit.moc"
