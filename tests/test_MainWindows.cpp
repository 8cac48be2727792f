#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "LoopbackServer.h"
#include "MailRecorder.h"
#include "Main.h"
#include "NotesEdit.h"
#include "ReaderFixture.h"
#include "ScratchFolder.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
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
    static void initMain() { PrepareBrowserEngine(); }

private slots:

    void clickOpensTheHeadlineAndLogsItsPage();
    void everyClickOpensANewWindow();
    void keyboardSelectionOpensToo();
    void emptyTitleGivesEmptyCaption();
    void noSelectionOpensNothing();
    void newNumbersByOpenWindows();
    void newLoadsAFileOfItsName();
    void openLoadsTheChosenFileAndKeepsTheFolder();
    void unreadableFileLeavesTheWindowOpen();
    void mailSendsTheActiveWindowsNotes();
};

void TestMainWindows::clickOpensTheHeadlineAndLogsItsPage()
{
    Reader reader;
    reader.Start();
    QCOMPARE(reader.form->ListBox1()->count(), 24);

    reader.ClickRow(3);
    QCOMPARE(reader.Windows().size(), 1);
    TMDIChild* window = reader.Windows().first();
    QCOMPARE(window->windowTitle(), QStringLiteral("Biztech の見出し 0"));
    QCOMPARE(reader.form->MdiArea()->currentSubWindow(), window);
    QCOMPARE(QString::fromStdString(window->Memo1->Text()), QStringLiteral("・Biztech の見出し 0"));

    // The title line, then the page's location once it has loaded.
    const std::string expected = "・Biztech の見出し 0\n" + reader.PageUrl("Biztech", 0) + "\n";
    QTRY_COMPARE_WITH_TIMEOUT(window->Memo1->Text(), expected, 30000);
    QVERIFY(reader.errors.empty());
}

void TestMainWindows::everyClickOpensANewWindow()
{
    Reader reader;
    reader.Start();
    for (int row : {0, 2, 0})
        reader.ClickRow(row);
    QStringList captions;
    for (TMDIChild* window : reader.Windows())
        captions.append(window->windowTitle());
    QCOMPARE(captions, (QStringList{"InternetWatch の見出し 0", "InternetWatch の見出し 2",
                                    "InternetWatch の見出し 0"}));
    QCOMPARE(reader.form->ListBox1()->currentRow(), 0);
}

void TestMainWindows::keyboardSelectionOpensToo()
{
    Reader reader;
    reader.Start();
    reader.ClickRow(0);
    QTest::keyClick(reader.form->ListBox1(), Qt::Key_Down);
    QTest::keyClick(reader.form->ListBox1(), Qt::Key_Down);
    QCOMPARE(reader.Windows().size(), 3);
    QCOMPARE(reader.Windows().last()->windowTitle(), QStringLiteral("InternetWatch の見出し 2"));
}

void TestMainWindows::emptyTitleGivesEmptyCaption()
{
    Reader reader;
    reader.Start();
    reader.ClickRow(1);
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), QString());
    QCOMPARE(reader.Windows().first()->Memo1->Text(), std::string("・"));
}

void TestMainWindows::noSelectionOpensNothing()
{
    Reader reader;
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
    const std::string chosen = (scratch.Path() / "elsewhere" / "a.TXT").string();
    std::ofstream(chosen) << "{\\rtf1 \\b plain\\b0}";
    Reader reader;
    QAction* fileOpen = reader.form->findChild<QAction*>("FileOpen1");

    // The dialog is modal: answer it once it shows, again until it takes the answer (it may
    // still be reading the folder).
    auto answer = [&reader](const QString& file) {
        auto* poll = new QTimer(reader.form.get());
        QObject::connect(poll, &QTimer::timeout, poll, [&reader, poll, file] {
            QFileDialog* dialog = reader.form->OpenDialog();
            if (!dialog->isVisible())
                return;
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                // Typed, as a user would.
                dialog->findChild<QLineEdit*>("fileNameEdit")->setText(file);
                static_cast<QDialog*>(dialog)->accept(); // public in QDialog
            }
            if (!dialog->isVisible())
                poll->deleteLater();
        });
        poll->start(50);
    };
    answer(QString());
    fileOpen->trigger();
    QVERIFY(reader.Windows().isEmpty());

    answer(QString::fromStdString(chosen));
    fileOpen->trigger();
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), QString::fromStdString(chosen));
    QCOMPARE(reader.Windows().first()->Memo1->Text(), std::string("{\\rtf1 \\b plain\\b0}"));
    QCOMPARE(std::filesystem::current_path(), scratch.Path());

    // One dialog for the whole run, which remembers the last file.
    QFileDialog* dialog = reader.form->OpenDialog();
    QCOMPARE(dialog->selectedFiles().value(0), QString::fromStdString(chosen));
    QVERIFY(dialog->nameFilters().value(0).startsWith(QStringLiteral("すべてのファイル(*.*)")));
}

void TestMainWindows::unreadableFileLeavesTheWindowOpen()
{
    ScratchFolder scratch("broken");
    std::ofstream("broken.rtf", std::ios::binary) << std::string("{\\rtf1 cut\0\0", 12);
    Reader reader;
    RunGuarded([&reader] { reader.form->OpenDocumentWindow(QStringLiteral("broken.rtf")); });
    QCOMPARE(reader.errors, std::vector<std::string>{"ストリームからの読み込みに失敗しました"});
    QCOMPARE(reader.Windows().size(), 1);
    QCOMPARE(reader.Windows().first()->windowTitle(), QStringLiteral("broken.rtf"));
    QVERIFY(reader.Windows().first()->Memo1->Text().empty());
}

void TestMainWindows::mailSendsTheActiveWindowsNotes()
{
    Recorder recorder("xdg-email");
    PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    Reader reader;
    auto* mail = reader.form->findChild<QToolButton*>("ToolButton13");

    mail->click(); // no window: nothing to send
    QTest::qWait(200);
    QCOMPARE(recorder.CallCount(), 0);

    reader.form->OpenDocumentWindow(QStringLiteral("NONAME1"));
    reader.Windows().first()->Memo1->SetText("メモ \"$HOME\" `id`");
    mail->click();
    QTRY_COMPARE(recorder.CallCount(), 1);
    QCOMPARE(BodyOf(recorder.Arguments().value(0)), QByteArray("メモ \"$HOME\" `id`"));
}

QTEST_MAIN(TestMainWindows)
#include "test_MainWindows.moc"
