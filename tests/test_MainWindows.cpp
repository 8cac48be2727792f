/*
 * Drives the reader's main form through the Reader fixture, one Qt Test slot per behaviour. Each
 * test builds a fresh Reader, often calls Start to fill the headline list, then uses clicks, keys,
 * accessibility calls, actions and menus, and checks the TMDIChild windows that appear: their
 * captions, their Memo1 text and where focus lands. Tests that touch files first create a
 * ScratchFolder, so relative names like NONAME1 resolve inside it. The open dialog blocks while it
 * runs, so those tests either answer it in advance with AnswerOpenDialog or act on it from a
 * QTimer that fires while it shows. Errors raised during a test are collected in reader.errors and
 * checked there.
 */
#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "FocusClaims.h"
#include "LoopbackServer.h"
#include "MailRecorder.h"
#include "Main.h"
#include "NotesEdit.h"
#include "ReaderFixture.h"
#include "ScratchFolder.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <fstream>
#include <memory>

class TestMainWindows : public QObject {
    Q_OBJECT

public:
    // QTEST_MAIN calls initMain before the QApplication exists, so any engine setup that must come
    // before the application object belongs here; initTestCase then configures the live qApp.
    static void initMain() { PrepareBrowserEngine(); }

private slots:
    void initTestCase() { PrepareApplication(*qApp); }

    void clickOpensTheHeadlineAndLogsItsPage();
    void everyClickOpensANewWindow();
    void clickedRowLeavesTheFocusToTheWindow();
    void keyboardSelectionOpensToo();
    void everySelectionOpensItsRow();
    void selectedRowOpensAgain_data();
    void selectedRowOpensAgain();
    void f6GoesBetweenListAndWindow();
    void emptyTitleGivesEmptyCaption();
    void noSelectionOpensNothing();
    void newNumbersByOpenWindows();
    void newLoadsAFileOfItsName();
    void openLoadsTheChosenFileAndKeepsTheFolder();
    void unreadableFileLeavesTheWindowOpen();
    void openDialogSpeaksJapaneseAndTakesNewNames();
    void keysReachTheNewWindowAfterOpen();
    void nameThatIsNotUtf8Opens();
    void captionKeepsPlaceholderLiterally();
    void mailSendsTheActiveWindowsNotes();
};

void TestMainWindows::clickOpensTheHeadlineAndLogsItsPage()
{
    Reader reader;
    reader.Start();
    // Start fills the list, and the row indices the tests use (up to 9) assume these 24 rows.
    QCOMPARE(reader.form->ListBox1()->count(), 24);

    // The caption comes from the title behind the clicked row, not from its index: row 3 opens the
    // first Biztech headline.
    reader.ClickRow(3);
    QCOMPARE(reader.Windows().size(), 1);
    TMDIChild* window = reader.Windows().first();
    QCOMPARE(window->windowTitle(), QStringLiteral("Biztech の見出し 0"));
    QCOMPARE(reader.form->MdiArea()->currentSubWindow(), window);
    // At first Memo1 holds only the bullet and the title; the location line is added later, when
    // the page has loaded.
    QCOMPARE(QString::fromStdString(window->Memo1->Text()), QStringLiteral("・Biztech の見出し 0"));

    // The title line, then the page's location once it has loaded.
    const std::string expected = "・Biztech の見出し 0\n" + reader.PageUrl("Biztech", 0) + "\n";
    // QTRY retries for up to 30 seconds because the page loads through the browser engine; PageUrl
    // gives the location the fixture serves for that category and index.
    QTRY_COMPARE_WITH_TIMEOUT(window->Memo1->Text(), expected, 30000);
    QVERIFY(reader.errors.empty());
}

void TestMainWindows::everyClickOpensANewWindow()
{
    Reader reader;
    reader.Start();
    // Row 0 clicked twice gives two windows, so a row that is already open is opened again rather
    // than reused.
    for (int row : {0, 2, 0})
        reader.ClickRow(row);
    QStringList captions;
    for (TMDIChild* window : reader.Windows())
        captions.append(window->windowTitle());
    QCOMPARE(captions, (QStringList{"InternetWatch の見出し 0", "InternetWatch の見出し 2",
                                    "InternetWatch の見出し 0"}));
    QCOMPARE(reader.form->ListBox1()->currentRow(), 0);
}

// Typing in the notes of the window a click opened, the row is no longer focused; back in the
// list, the keys go on from it.
void TestMainWindows::clickedRowLeavesTheFocusToTheWindow()
{
    Reader reader;
    reader.Start();
    // Focus only moves among the widgets of the active window, so the form is activated and
    // awaited before setFocus is relied on.
    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    reader.ClickRow(2);
    NotesEdit* notes = reader.Windows().first()->Memo1;
    notes->setFocus();
    QVERIFY(notes->hasFocus());
    QAccessibleInterface* form = QAccessible::queryAccessibleInterface(reader.form.get());
    // The form's accessible tree must report exactly one focus claim, the notes; a clicked row
    // that still claimed focus would add a second entry.
    QCOMPARE(FocusClaims(form), QStringList{notes->accessibleName()});

    QListWidget* list = reader.form->ListBox1();
    list->setFocus();
    // Down goes on from row 2 to row 3, whose title is the first Biztech headline, as in the first
    // test.
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("Biztech の見出し 0"));
}

void TestMainWindows::keyboardSelectionOpensToo()
{
    Reader reader;
    reader.Start();
    reader.ClickRow(0);
    // After the click on row 0, each Down selects the next row: rows 1 and 2 give three windows in
    // all, the last showing row 2's title.
    QTest::keyClick(reader.form->ListBox1(), Qt::Key_Down);
    QTest::keyClick(reader.form->ListBox1(), Qt::Key_Down);
    QCOMPARE(reader.Windows().size(), 3);
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("InternetWatch の見出し 2"));
}

void TestMainWindows::everySelectionOpensItsRow()
{
    Reader reader;
    reader.Start();
    QListWidget* list = reader.form->ListBox1();
    // The selected row is always the one the latest window shows.
    const auto opened = [&](int windows) {
        const QList<QListWidgetItem*> selected = list->selectedItems();
        return reader.Windows().size() == windows && selected.size() == 1 &&
               reader.Windows().last()->windowTitle() ==
                   reader.form->TitleListBox().at(list->row(selected.first()));
    };

    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    list->setFocus(); // as Tab does: a current row, nothing selected, nothing opened
    QVERIFY(reader.Windows().isEmpty());
    int windows = 0;
    // Each key must select a row and open exactly one more window; windows is incremented before
    // the check, and the message names the failing key.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Down, Qt::Key_End, Qt::Key_Home,
                              Qt::Key_PageDown, Qt::Key_Up, Qt::Key_PageUp}) {
        QTest::keyClick(list, key);
        QVERIFY2(opened(++windows), qPrintable(QKeySequence(key).toString()));
    }

    // A screen reader selects a row.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    // selectRow through the table interface must succeed and must open a window just as a key
    // does.
    QVERIFY(accessible->tableInterface()->selectRow(5));
    QVERIFY(opened(++windows));

    // A right click and a press-drag leave the selection where it is.
    const auto centre = [list](int row) { return list->visualItemRect(list->item(row)).center(); };
    // A right click on row 9 leaves the count and the selection unchanged.
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, centre(9));
    QVERIFY(opened(windows));
    // The press on row 3 and the drag to row 7 together add exactly one window.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, centre(3));
    QTest::mouseMove(list->viewport(), centre(7));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, centre(7));
    QVERIFY(opened(++windows));
    list->setFocus();
    // After the drag, the current row is still the pressed row 3.
    QCOMPARE(list->currentRow(), 3);
}

void TestMainWindows::selectedRowOpensAgain_data()
{
    // Each data row is the name of a gesture, and the test maps the name to keys or a click.
    QTest::addColumn<QString>("how");
    for (const char* how : {"Space", "Enter", "Return", "Ctrl+click"})
        QTest::newRow(how) << how;
}

void TestMainWindows::selectedRowOpensAgain()
{
    QFETCH(QString, how);
    Reader reader;
    reader.Start();
    QListWidget* list = reader.form->ListBox1();
    reader.ClickRow(2);
    QCOMPARE(reader.Windows().size(), 1);
    list->setFocus();
    // The final check needs row 2 to be the only selected row after the repeat, so a Ctrl+click on
    // it must not clear the selection.
    if (how == "Ctrl+click") {
        const QPoint row = list->visualItemRect(list->item(2)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, row);
    } else {
        // Any name other than Space or Enter falls through to Return.
        QTest::keyClick(list, how == "Space"   ? Qt::Key_Space
                              : how == "Enter" ? Qt::Key_Enter
                                               : Qt::Key_Return);
    }
    QCOMPARE(reader.Windows().size(), 2);
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("InternetWatch の見出し 2"));
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(2)});
}

void TestMainWindows::f6GoesBetweenListAndWindow()
{
    ScratchFolder scratch("f6");
    // Without Start the list is empty, which is not needed here: F6 only moves focus.
    Reader reader;
    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    QWindow* frame = reader.form->windowHandle();
    QListWidget* list = reader.form->ListBox1();
    // F6 is sent to the frame's QWindow, the way a real key arrives; with no child window it puts
    // focus on the list.
    QTest::keyClick(frame, Qt::Key_F6); // no window: the list
    QTRY_COMPARE(QApplication::focusWidget(), list);

    reader.form->OpenDocumentWindow("NONAME1");
    TMDIChild* window = reader.Windows().first();
    // A newly opened window takes focus into its Memo1.
    QTRY_COMPARE(QApplication::focusWidget(), window->Memo1);
    QTest::keyClick(frame, Qt::Key_F6);
    QTRY_COMPARE(QApplication::focusWidget(), list);
    // Shift+F6 goes the other way round, and with only two stops it alternates just as F6 does.
    QTest::keyClick(frame, Qt::Key_F6, Qt::ShiftModifier);
    QTRY_COMPARE(QApplication::focusWidget(), window->Memo1);
    QTest::keyClick(frame, Qt::Key_F6, Qt::ShiftModifier);
    QTRY_COMPARE(QApplication::focusWidget(), list);
}

void TestMainWindows::emptyTitleGivesEmptyCaption()
{
    Reader reader;
    reader.Start();
    reader.ClickRow(1);
    QCOMPARE(reader.Windows().size(), 1);
    // An empty title gives an empty caption, and the notes hold only the bullet.
    QCOMPARE(reader.Windows().first()->windowTitle(), QString());
    QCOMPARE(reader.Windows().first()->Memo1->Text(), std::string("・"));
}

void TestMainWindows::noSelectionOpensNothing()
{
    Reader reader;
    // Called on the still empty list, it must open nothing; it is called again below once rows
    // exist but none is selected.
    reader.form->ListBox1Click(); // empty list
    reader.Start();
    reader.form->ListBox1()->clearSelection();
    reader.form->ListBox1Click();
    QVERIFY(reader.Windows().isEmpty());
}

void TestMainWindows::newNumbersByOpenWindows()
{
    ScratchFolder scratch("new");
    Reader reader;
    // The action is found by object name, as the other tests find their actions and buttons.
    QAction* fileNew = reader.form->findChild<QAction*>("FileNew1");
    fileNew->trigger();
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("NONAME1"));
    fileNew->trigger();
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("NONAME2"));

    // The number counts the open windows, not the ones opened before.
    reader.Windows().first()->close();
    QTRY_COMPARE(reader.Windows().size(), 1);
    fileNew->trigger();
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("NONAME2"));

    // Minimised windows count as well.
    reader.Windows().first()->showMinimized();
    fileNew->trigger();
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("NONAME3"));
    fileNew->trigger();
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("NONAME4"));
    QVERIFY(reader.Windows().last()->Memo1->Text().empty());
}

void TestMainWindows::newLoadsAFileOfItsName()
{
    ScratchFolder scratch("new-file");
    // A file in the working folder whose name matches the new caption is loaded into the new
    // window, with the cursor placed at the start.
    std::ofstream("NONAME1") << "前回のメモ\nhttp://example.test/\n";
    Reader reader;
    reader.form->findChild<QAction*>("FileNew1")->trigger();
    TMDIChild* window = reader.Windows().last();
    QCOMPARE(window->windowTitle(), QStringLiteral("NONAME1"));
    QCOMPARE(window->Memo1->Text(), std::string("前回のメモ\nhttp://example.test/\n"));
    QCOMPARE(window->Memo1->textCursor().position(), 0);
}

void TestMainWindows::openLoadsTheChosenFileAndKeepsTheFolder()
{
    ScratchFolder scratch("open");
    std::filesystem::create_directory("elsewhere");
    // The chosen file lies in a subfolder and has an upper-case extension; its content must come
    // back verbatim, markup and all.
    const std::string chosen = (scratch.Path() / "elsewhere" / "a.TXT").string();
    std::ofstream(chosen) << "{\\rtf1 \\b plain\\b0}";
    Reader reader;
    QAction* fileOpen = reader.form->findChild<QAction*>("FileOpen1");

    // An empty answer acts as a cancel and opens nothing.
    reader.AnswerOpenDialog(QString());
    fileOpen->trigger();
    QVERIFY(reader.Windows().isEmpty());

    reader.AnswerOpenDialog(QString::fromStdString(chosen));
    fileOpen->trigger();
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), QString::fromStdString(chosen));
    QCOMPARE(reader.Windows().first()->Memo1->Text(), std::string("{\\rtf1 \\b plain\\b0}"));
    // Opening a file from another folder must not change the process's working directory.
    QCOMPARE(std::filesystem::current_path(), scratch.Path());

    // One dialog for the whole run, which remembers the last file.
    QFileDialog* dialog = reader.form->OpenDialog();
    QCOMPARE(dialog->selectedFiles().value(0), QString::fromStdString(chosen));
    QVERIFY(dialog->nameFilters().value(0).startsWith(QStringLiteral("すべてのファイル(*.*)")));
}

void TestMainWindows::unreadableFileLeavesTheWindowOpen()
{
    ScratchFolder scratch("broken");
    // The length of 12 keeps the two NUL bytes: ten visible characters plus two NULs give a
    // cut-off RTF stream.
    std::ofstream("broken.rtf", std::ios::binary) << std::string("{\\rtf1 cut\0\0", 12);
    Reader reader;
    // The failure must come out as exactly one message in reader.errors, while a window with the
    // file's name and empty notes still opens.
    RunGuarded([&reader] { reader.form->OpenDocumentWindow(QStringLiteral("broken.rtf")); });
    QCOMPARE(reader.errors, std::vector<std::string>{"ストリームからの読み込みに失敗しました"});
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), QStringLiteral("broken.rtf"));
    QVERIFY(reader.Windows().first()->Memo1->Text().empty());
}

void TestMainWindows::openDialogSpeaksJapaneseAndTakesNewNames()
{
    ScratchFolder scratch("open-new");
    Reader reader;
    QFileDialog* dialog = reader.form->OpenDialog();
    QString filter;
    QString openButton;
    // The timer is a child of the form, so it is deleted with it; every 20 ms it looks at the
    // showing dialog once and reads its filter and button text, and the non-empty filter stops any
    // further reads.
    auto* look = new QTimer(reader.form.get());
    QObject::connect(look, &QTimer::timeout, look, [&] {
        if (!dialog->isVisible() || !filter.isEmpty())
            return;
        // The combo and the button box are found by object name inside the widget-based dialog.
        filter = dialog->findChild<QComboBox*>("fileTypeCombo")->currentText();
        openButton = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->text();
    });
    look->start(20);
    // The name does not exist yet, and the window must open under that name with empty notes.
    const QString name = QString::fromStdString((scratch.Path() / "まだない.txt").string());
    reader.AnswerOpenDialog(name);
    reader.form->findChild<QAction*>("FileOpen1")->trigger();
    QCOMPARE(filter, QStringLiteral("すべてのファイル(*.*)"));
    QVERIFY2(openButton.contains(QStringLiteral("開く")), qPrintable(openButton));
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), name);
    QVERIFY(reader.Windows().first()->Memo1->Text().empty());
}

// Enter on a name with the completion list showing: the list goes with the dialog, and the keys
// and clicks after it reach the frame.
void TestMainWindows::keysReachTheNewWindowAfterOpen()
{
    ScratchFolder scratch("open-completion");
    // Both files start with "memo-", so completing that prefix offers more than one candidate.
    for (const char* name : {"memo-a.txt", "memo-b.txt"})
        std::ofstream(name) << name;
    Reader reader;
    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    QFileDialog* dialog = reader.form->OpenDialog();
    dialog->setDirectory(QString::fromStdString(scratch.Path().string()));
    QWidget* popup = nullptr;
    QString failure;
    auto* type = new QTimer(reader.form.get());
    // A small sequence run on each tick: first, with the dialog shown and focused, type "memo-"
    // and keep the completer's popup; then wait until the popup shows; then stop the timer, type
    // the rest into the popup and press Return.
    QObject::connect(type, &QTimer::timeout, type, [&] {
        if (!dialog->isVisible() || !QApplication::focusWidget())
            return;
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!popup) {
            name->clear();
            QTest::keyClicks(QApplication::focusWidget(), "memo-");
            popup = name->completer()->popup();
            return;
        }
        if (!popup->isVisible())
            return;
        type->stop();
        QTest::keyClicks(QApplication::activePopupWidget(), "a.txt");
        // Return goes to the popup if one is still active, otherwise to the focused widget.
        QTest::keyClick(QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                          : QApplication::focusWidget(),
                        Qt::Key_Return);
        // If Return left the dialog open, the failure is recorded and the dialog rejected, so that
        // trigger returns instead of waiting.
        if (dialog->isVisible()) {
            failure = "the dialog stayed open";
            dialog->reject();
        }
    });
    type->start(50);
    reader.form->findChild<QAction*>("FileOpen1")->trigger();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(reader.Windows().size(), 1);
    QVERIFY2(reader.Windows().first()->windowTitle().endsWith("memo-a.txt"),
             qPrintable(reader.Windows().first()->windowTitle()));
    // No popup may remain after the dialog closes, since an active popup would take the keys meant
    // for the frame.
    QVERIFY(!popup->isVisible());
    QCOMPARE(QApplication::activePopupWidget(), nullptr);

    // Typed through the frame's window as the user's keys come: Ctrl+N opens a window.
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    // Keys go through the frame's window handle, along Qt's normal dispatch path, so Ctrl+N must
    // reach the form's shortcut.
    QTest::keyClick(reader.form->windowHandle(), Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(reader.Windows().size(), 2);
    // The range-for covers the five characters of the string, and each one must land in the new
    // window's notes.
    for (const char key : std::string("typed"))
        QTest::keyClick(reader.form->windowHandle(), key);
    QCOMPARE(reader.Windows().last()->Memo1->Text(), std::string("typed"));
    // The kept dialog's name field still holds the file that was chosen.
    QVERIFY(dialog->findChild<QLineEdit*>("fileNameEdit")->text().endsWith("memo-a.txt"));
}

void TestMainWindows::nameThatIsNotUtf8Opens()
{
    ScratchFolder scratch("not-utf8");
    std::ofstream("memo-\xff.txt") << "中身\n";
    Reader reader;
    // Clearing first means that only errors from this one call are checked.
    reader.errors.clear();
    // decodeName turns the raw on-disk name into a QString that must map back to the same bytes
    // when the file is opened.
    RunGuarded([&reader] { reader.form->OpenDocumentWindow(QFile::decodeName("memo-\xff.txt")); });
    QVERIFY(reader.errors.empty());
    QCOMPARE(reader.Windows().first()->Memo1->Text(), std::string("中身\n"));
}

void TestMainWindows::captionKeepsPlaceholderLiterally()
{
    ScratchFolder scratch("caption");
    Reader reader;
    // In a window title, "[*]" is Qt's modified-state placeholder; opening "active" last leaves
    // the first two windows inactive.
    for (const char* name : {"a[*]b", "ab", "active"})
        reader.form->OpenDocumentWindow(QString::fromLatin1(name));
    const QList<TMDIChild*> windows = reader.Windows();
    // Both inactive and of one size: their title bars differ only by their captions.
    QCOMPARE(windows[0]->size(), windows[1]->size());
    // The top 20 pixels stand for the title bar; if the placeholder were consumed, "a[*]b" would
    // draw as "ab" and the two images would match.
    const QRect titleBar(0, 0, windows[0]->width(), 20);
    QVERIFY(windows[0]->grab(titleBar).toImage() != windows[1]->grab(titleBar).toImage());

    QMenu* windowMenu = reader.form->findChild<QMenu*>("Window1");
    // Emitting aboutToShow makes the menu rebuild its window list, whose first entry must show the
    // caption literally, behind the "&1" accelerator.
    emit windowMenu->aboutToShow();
    QStringList entries;
    for (QAction* action : windowMenu->actions())
        entries.append(action->text());
    QVERIFY2(entries.contains("&1 a[*]b"), qPrintable(entries.join('|')));
}

void TestMainWindows::mailSendsTheActiveWindowsNotes()
{
    // A recorder named xdg-email is put first on PATH, so that each call the form makes is logged
    // with its arguments.
    Recorder recorder("xdg-email");
    PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    Reader reader;
    auto* mail = reader.form->findChild<QToolButton*>("ToolButton13");

    mail->click(); // no window: nothing to send, so the one message is the next click's

    reader.form->OpenDocumentWindow(QStringLiteral("NONAME1"));
    // Quotes, $HOME and backticks must arrive verbatim, and not be expanded or run by a shell.
    reader.Windows().first()->Memo1->SetText("メモ \"$HOME\" `id`");
    mail->click();
    QTRY_COMPARE(recorder.CallCount(), 1);
    // BodyOf takes the mail body out of the first recorded argument, and it must equal the notes
    // exactly.
    QCOMPARE(BodyOf(recorder.Arguments().value(0)), QByteArray("メモ \"$HOME\" `id`"));
}

QTEST_MAIN(TestMainWindows)
#include "test_MainWindows.moc"
