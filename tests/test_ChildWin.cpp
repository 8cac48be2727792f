/*
 * Tests the article window TMDIChild inside a QMdiArea against pages from one loopback server: how
 * its notes log each load, how links in the notes and pages are handled, what screen readers see,
 * how it closes, how its splitter keeps the notes height, and when pages out of sight rest.
 * initTestCase starts the server once for the whole run, with Page as its handler, while init
 * gives each test a fresh, shown 800×600 workspace that cleanup destroys along with every window
 * the test made. LoadedAfter and Opened wrap a navigation with a spy on DownloadComplete, so that
 * most checks run only after a load has ended.
 */
#include "BrowserPane.h"
#include "ChildWin.h"
#include "FocusClaims.h"
#include "LoopbackServer.h"
#include "MailRecorder.h"
#include "NotesEdit.h"
#include "PageKeeper.h"
#include "ScreenColour.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QMdiArea>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <functional>
#include <memory>

// Needed so that a QTest data column can hold a Qt::MouseButton, as
// linkClickNavigatesAndLogsTwice_data's does.
Q_DECLARE_METATYPE(Qt::MouseButton)

namespace {

// The wait for a page load, in milliseconds; checks on drawing or resting use their own 10000 ms
// waits instead.
constexpr int LoadTimeout = 60000;

// Pages of the server on port; "localhost" names it as a site of its own.
LoopbackServer::Reply Page(const std::string& request, int port)
{
    // The request's target picks the page, and only /tall matches by prefix, so /tall-a, /tall-0
    // and the rest all get the same tall page and still count as separate addresses.
    const std::string target = LoopbackServer::TargetOf(request);
    // Wraps markup in a 200 reply, which every page uses except /answer.
    const auto page = [](const std::string& html) {
        return LoopbackServer::Respond(200, "OK", html, "text/html; charset=utf-8");
    };
    // A link over the whole page that asks for a new window.
    if (target == "/blank")
        return page("<html><body style=\"margin:0;background:#2060c0\"><a href=\"/opened\" "
                    "target=\"_blank\" style=\"display:block;height:100vh\">新しいウィンドウ</a>"
                    "</body></html>");
    // Tells whether either window opened, once it has tried both.
    if (target == "/opener")
        return page("<html><body><script>var first = window.open('/popup');"
                    "setTimeout(function() { var later = window.open('/later', '_blank');"
                    "fetch('/tried-' + (first || later ? 'opened' : 'blocked')); }, 100);"
                    "</script></body></html>");
    // Blue at the top, red at the end.
    if (target.rfind("/tall", 0) == 0)
        return page("<html><body style=\"margin:0\"><div style=\"height:3000px;"
                    "background:#2060c0\"></div><div style=\"height:3000px;background:#c02020\">"
                    "</div></body></html>");
    // The whole page a frame of another site, which holds a box to write in.
    if (target == "/framed")
        return page("<html><body style=\"margin:0\"><iframe src=\"http://localhost:" +
                    std::to_string(port) +
                    "/editor\" style=\"border:0;display:block;width:100%;height:100vh\">"
                    "</iframe></body></html>");
    // Tells what the box holds as it loads, as it is written in and as it shows again.
    if (target == "/editor")
        return page("<html><body style=\"margin:0\"><div id=\"box\" contenteditable "
                    "style=\"height:100vh;background:#2060c0\"></div><script>"
                    "function tell() { fetch('/box?' + encodeURIComponent(box.textContent)); }"
                    "box.oninput = tell; document.onvisibilitychange = tell; tell();"
                    "</script></body></html>");
    // A button over the whole page that sends a form.
    if (target == "/form")
        return page("<html><body style=\"margin:0\"><form method=\"post\" action=\"/answer\">"
                    "<input type=\"hidden\" name=\"q\" value=\"1\"><button "
                    "style=\"display:block;width:100%;height:100vh;background:#2060c0\">送信"
                    "</button></form></body></html>");
    // Red, and never to be kept.
    if (target == "/answer") {
        // Built by hand rather than with Respond, so that the reply can carry Cache-Control:
        // no-store.
        const std::string html =
            "<html><body style=\"margin:0;background:#c02020\">答え</body></html>";
        // Content-Length is html.size(), the byte count of the UTF-8 text, which for 答え is more
        // than its two characters.
        return {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Cache-Control: no-store\r\nContent-Length: " +
                std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html};
    }
    // Goes on to a page named after the engine's language.
    if (target == "/language")
        return page("<html><body><script>location.replace('/language-' + navigator.language);"
                    "</script></body></html>");
    // Any other target gets a page titled with the target and headed "記事 " plus the target, which
    // the screen reader tests look for, e.g. "記事 /read" and the focus claim "/focus".
    return page("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + target +
                "</title></head><body><h1>記事 " + target + "</h1></body></html>");
}

// The widget of the pane that takes the page's input.
QWidget* PageInput(BrowserPane& pane)
{
    // Follows the chain of focus proxies down to the last one; a pane without a proxy is its own
    // input.
    QWidget* input = &pane;
    while (input->focusProxy())
        input = input->focusProxy();
    return input;
}

// The same red as the #c02020 in the /tall and /answer pages.
const QColor PageRed(0xc0, 0x20, 0x20);

// The colour that widget draws near its left edge, halfway down, whatever lies above it.
QColor PaintedColour(QWidget& widget)
{
    // grab() renders the widget itself into an image, so windows lying over it do not change the
    // result; the pixel is 3 across and half the height down.
    return widget.grab().toImage().pixelColor(3, widget.height() / 2);
}

// The rest of each window's page, oldest window first: Awake, Frozen, Discarded.
QString Rests(const std::vector<TMDIChild*>& windows)
{
    // For example, windows that are Discarded, Discarded, Frozen and Awake give "DDFA"; each
    // letter is taken at the rest's numeric value.
    QString rests;
    for (TMDIChild* window : windows)
        rests += QStringLiteral("AFD").at(static_cast<int>(window->CppWebBrowser1->Rest()));
    return rests;
}

} // namespace

class TestChildWin : public QObject {
    Q_OBJECT
public:
    // QTEST_MAIN calls initMain before it makes the application, so the engine is prepared and the
    // environment variable is set before Qt reads either.
    static void initMain()
    {
        PrepareBrowserEngine();
        // A screen reader listens from the start, where there is an accessibility bus.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensActiveWithTheFormsCaption();
    void logsEveryCompletedDownload_data();
    void logsEveryCompletedDownload();
    void linkClickNavigatesAndLogsTwice_data();
    void linkClickNavigatesAndLogsTwice();
    void logsTheLocationEncoded_data();
    void logsTheLocationEncoded();
    void engineSpeaksJapanese();
    void screenReadersReadThePage();
    void screenReadersSeeOneWindow();
    void screenReadersSeeOneFocus();
    void blankTargetLinkOpensAnArticleWindow();
    void scriptsCannotOpenWindows();
    void wwwLinkLoadsOverHttp();
    void mailtoLinkGoesToTheMailClient();
    void tabMovesFromTheNotesToTheBrowser();
    void closingDestroysTheWindow_data();
    void closingDestroysTheWindow();
    void resizingKeepsTheNotesHeight();
    void notesPaneSnapsShutAndComesBack();
    void pagesInSightShow_data();
    void pagesInSightShow();
    void windowsOutOfSightRest();
    void pagesNobodyCanSeeRest();
    void shortOfMemoryOnlyPagesInSightStayLive();
    void whatAPersonDidIsKept_data();
    void whatAPersonDidIsKept();

private:
    // With an empty target it gives the server's base address, which logsEveryCompletedDownload
    // puts in place of "@".
    QString Url(const std::string& target) const
    {
        return QString::fromStdString(server_->Url(target));
    }
    // Viewport point on text in the window's notes.
    static QPoint PointOn(TMDIChild& window, const QString& text)
    {
        // The cursor goes to the middle of the first place where the text appears, so the click
        // lands inside it rather than at its edge.
        QTextCursor cursor(window.Memo1->document());
        cursor.setPosition(window.Memo1->toPlainText().indexOf(text) + text.size() / 2);
        return window.Memo1->cursorRect(cursor).center();
    }
    // Runs navigate and waits for the download it starts to end.
    bool LoadedAfter(TMDIChild& window, const std::function<void()>& navigate);
    // A new window on target, once its page has loaded; null if it did not.
    TMDIChild* Opened(const std::string& target);
    // Counts requests whose target equals the given one exactly, so "/box?" counts only reports of
    // an empty box, never "/box?memo".
    int RequestsFor(const std::string& target) const
    {
        int count = 0;
        for (const std::string& request : server_->Requests())
            count += LoopbackServer::TargetOf(request) == target;
        return count;
    }

    // Made once in initTestCase and kept for the whole run, while workspace_ is remade for each
    // test.
    std::unique_ptr<LoopbackServer> server_;
    std::unique_ptr<QMdiArea> workspace_;
};

void TestChildWin::initTestCase()
{
    // The port is read as each request arrives, because /framed must point its frame at localhost
    // on this same server.
    server_ = std::make_unique<LoopbackServer>(
        [this](const std::string& request) { return Page(request, server_->Port()); });
}

void TestChildWin::init()
{
    // Each test starts from an empty workspace, exposed before any window opens, so drawing and
    // visibility can be checked.
    workspace_ = std::make_unique<QMdiArea>();
    workspace_->resize(800, 600);
    workspace_->show();
    QVERIFY(QTest::qWaitForWindowExposed(workspace_.get()));
}

void TestChildWin::cleanup()
{
    // Destroying the workspace also destroys every window the test made with new, since each is a
    // child of it.
    workspace_.reset();
}

bool TestChildWin::LoadedAfter(TMDIChild& window, const std::function<void()>& navigate)
{
    // The spy exists before navigate runs, so a load that ends during the call is still caught;
    // wait gives false once LoadTimeout passes.
    QSignalSpy loaded(window.CppWebBrowser1, &BrowserPane::DownloadComplete);
    navigate();
    return loaded.wait(LoadTimeout);
}

TMDIChild* TestChildWin::Opened(const std::string& target)
{
    // The window stays in the workspace even when the load fails and null is returned; cleanup
    // removes it.
    auto* window = new TMDIChild(workspace_.get());
    const std::string url = server_->Url(target);
    return LoadedAfter(*window, [&] { window->CppWebBrowser1->Navigate(url); }) ? window : nullptr;
}

void TestChildWin::opensActiveWithTheFormsCaption()
{
    // A first window becomes the active one at once and opens with an empty note and no location.
    auto* first = new TMDIChild(workspace_.get());
    QVERIFY(first->isVisible());
    QCOMPARE(workspace_->activeSubWindow(), first);
    QCOMPARE(first->windowTitle(), QString("MDI Child"));
    QCOMPARE(first->Memo1->Text(), std::string());
    QCOMPARE(first->CppWebBrowser1->LocationURL(), std::string());

    // The second window becomes active and is placed down and to the right of the first.
    auto* second = new TMDIChild(workspace_.get());
    QCOMPARE(workspace_->activeSubWindow(), second);
    QCOMPARE(workspace_->subWindowList().size(), 2);
    QVERIFY(second->pos().x() > first->pos().x());
    QVERIFY(second->pos().y() > first->pos().y());
}

// Each row gives the starting notes, the pages loaded in order and the notes expected after all
// the loads.
void TestChildWin::logsEveryCompletedDownload_data()
{
    // "@" stands for the loopback server, "!" for a port that nothing listens on.
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<QString>("expected");

    // Each "\n" in the expected text is part of what the window writes; the failed load in the
    // last row ends with a single one.
    QTest::newRow("empty notes, one download") << "" << QStringList{"@/a"} << "@/a\n\n";
    QTest::newRow("title line, three downloads")
        << "・見出し" << QStringList{"@/a", "@/b", "@/c"} << "・見出し\n@/a\n@/b\n\n@/c\n\n";
    QTest::newRow("failed download") << "T" << QStringList{"!/gone"} << "T\n!/gone\n";
}

void TestChildWin::logsEveryCompletedDownload()
{
    QFETCH(QString, notes);
    QFETCH(QStringList, pages);
    QFETCH(QString, expected);
    // ClosedPort gives a port with no listener, so a load there fails but still ends in
    // DownloadComplete.
    const int closed = LoopbackServer::ClosedPort();
    // text is taken by copy, so both replacements change only the copy; "@/a" becomes the server's
    // base address plus "/a".
    const auto expand = [this, closed](QString text) {
        return text.replace("@", Url("")).replace("!", QString("http://127.0.0.1:%1").arg(closed));
    };

    auto* window = new TMDIChild(workspace_.get());
    window->Memo1->SetText(notes.toStdString());
    for (const QString& page : pages) {
        const std::string url = expand(page).toStdString();
        // Every load, including the failed one, has to end before the next begins, so the log
        // grows in a known order.
        QVERIFY(LoadedAfter(*window, [&] { window->CppWebBrowser1->Navigate(url); }));
    }
    QCOMPARE(QString::fromStdString(window->Memo1->Text()), expand(expected));
}

void TestChildWin::linkClickNavigatesAndLogsTwice_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
}

// Both the left and the right button are expected to follow a link in the notes.
void TestChildWin::linkClickNavigatesAndLogsTwice()
{
    QFETCH(Qt::MouseButton, button);
    const QString shown = Url("/shown");
    const QString linked = Url("/linked");

    auto* window = new TMDIChild(workspace_.get());
    window->Memo1->SetText(("リンク " + linked).toStdString());
    QVERIFY(LoadedAfter(*window, [&] { window->CppWebBrowser1->Navigate(shown.toStdString()); }));
    const QString before = QString::fromStdString(window->Memo1->Text());
    // The load already logged the shown page below the notes line that holds the link.
    QCOMPARE(before, "リンク " + linked + "\n" + shown + "\n");

    QTextCursor cursor(window->Memo1->document());
    // Five characters past the start of the link puts the cursor inside the address, after
    // "http:", so the click hits the link.
    cursor.setPosition(before.indexOf(linked) + 5);
    const QPoint onLink = window->Memo1->cursorRect(cursor).center();
    QVERIFY(LoadedAfter(*window, [&] {
        // The press and release run inside the lambda, and the check right after them runs before
        // the wait, which proves the log is written as the link is clicked.
        QTest::mousePress(window->Memo1->viewport(), button, {}, onLink);
        QTest::mouseRelease(window->Memo1->viewport(), button, {}, onLink);
        // Logged at once, before the page has loaded: the page shown before the click.
        QCOMPARE(QString::fromStdString(window->Memo1->Text()), before + shown + "\n\n");
    }));
    // Once the load ends, the pane is on the linked page and the log gains the linked address
    // after the shown one.
    QCOMPARE(QString::fromStdString(window->CppWebBrowser1->LocationURL()), linked);
    QCOMPARE(QString::fromStdString(window->Memo1->Text()),
             before + shown + "\n\n" + linked + "\n\n");
}

// A blank or Japanese path is logged percent-encoded in UTF-8, while a path that is already
// escaped is logged unchanged rather than escaped twice.
void TestChildWin::logsTheLocationEncoded_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("logged");
    QTest::newRow("blank") << "/a b"
                           << "/a%20b";
    QTest::newRow("escaped blank") << "/a%20b"
                                   << "/a%20b";
    QTest::newRow("Japanese") << "/記事?q=見出し"
                              << "/%E8%A8%98%E4%BA%8B?q=%E8%A6%8B%E5%87%BA%E3%81%97";
    QTest::newRow("escaped Japanese") << "/%E8%A8%98%E4%BA%8B"
                                      << "/%E8%A8%98%E4%BA%8B";
}

void TestChildWin::logsTheLocationEncoded()
{
    QFETCH(QString, path);
    QFETCH(QString, logged);
    auto* window = new TMDIChild(workspace_.get());
    const std::string url = server_->Url(path.toStdString());
    QVERIFY(LoadedAfter(*window, [&] { window->CppWebBrowser1->Navigate(url); }));
    // The location logged is the whole encoded address followed by two line ends.
    QCOMPARE(QString::fromStdString(window->Memo1->Text()), Url(logged.toStdString()) + "\n\n");
}

// The engine's own texts and pages' scripts see Japanese, whatever the locale.
void TestChildWin::engineSpeaksJapanese()
{
    auto* window = new TMDIChild(workspace_.get());
    // /language replaces itself with /language- plus navigator.language, so the location tells
    // which language the engine gave to scripts.
    window->CppWebBrowser1->Navigate(Url("/language").toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(
        QString::fromStdString(window->CppWebBrowser1->LocationURL()).contains("/language-"),
        LoadTimeout);
    // The test waits only for a location containing "/language-", then requires exactly "ja".
    QCOMPARE(QString::fromStdString(window->CppWebBrowser1->LocationURL()), Url("/language-ja"));
    // The page's context menu and leave-page question.
    QCOMPARE(QCoreApplication::translate("RenderViewContextMenuQt", "Back"),
             QStringLiteral("戻る"));
    QCOMPARE(QCoreApplication::translate("QWebEnginePage", "Reload and Bypass Cache"),
             QStringLiteral("キャッシュを使わずに再読み込み"));
}

// Every name in the accessibility tree below interface.
static QStringList AccessibleNames(QAccessibleInterface* interface)
{
    // Unnamed nodes add empty names to the list and null children are skipped; the whole list is
    // searched for one name.
    QStringList names{interface->text(QAccessible::Name)};
    for (int i = 0; i < interface->childCount(); ++i) {
        if (QAccessibleInterface* child = interface->child(i))
            names += AccessibleNames(child);
    }
    return names;
}

void TestChildWin::screenReadersReadThePage()
{
    // Without an active accessibility bridge the engine exposes no tree, so the test is skipped
    // rather than failed.
    if (!QAccessible::isActive())
        QSKIP("no accessibility bus: run under dbus-run-session with at-spi-bus-launcher");
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    auto* window = new TMDIChild(workspace_.get());
    QVERIFY(LoadedAfter(*window,
                        [&] { window->CppWebBrowser1->Navigate(Url("/read").toStdString()); }));
    // Focus goes into the page's input first, since the page appears to screen readers only once
    // it has the keyboard.
    PageInput(*window->CppWebBrowser1)->setFocus();
    QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(window->CppWebBrowser1);
    QTRY_VERIFY_WITH_TIMEOUT(AccessibleNames(pane).contains("記事 /read"), 10000);
}

// Pages are drawn in windows that never show: screen readers list none of them.
void TestChildWin::screenReadersSeeOneWindow()
{
    auto* window = new TMDIChild(workspace_.get());
    QVERIFY(LoadedAfter(*window,
                        [&] { window->CppWebBrowser1->Navigate(Url("/listed").toStdString()); }));
    // Each child of the application is a top-level window a screen reader would list; only the
    // workspace may be among them.
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    QStringList windows;
    for (int i = 0; i < application->childCount(); ++i)
        windows << application->child(i)->text(QAccessible::Name);
    QCOMPARE(windows, QStringList{workspace_->windowTitle()});
}

// Two pages open, typing in the notes of the active window: the notes alone have the focus.
// The page of the window comes back once it has the keyboard.
void TestChildWin::screenReadersSeeOneFocus()
{
    if (!QAccessible::isActive())
        QSKIP("no accessibility bus: run under dbus-run-session with at-spi-bus-launcher");
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    // Both windows load a page, and the second one, made last, is the active window.
    TMDIChild* windows[2];
    for (TMDIChild*& window : windows) {
        window = new TMDIChild(workspace_.get());
        QVERIFY(LoadedAfter(
            *window, [&] { window->CppWebBrowser1->Navigate(Url("/focus").toStdString()); }));
    }
    windows[1]->Memo1->setFocus();
    QVERIFY(windows[1]->Memo1->hasFocus());
    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    // With focus in the notes, only the notes claim focus, even though both pages are loaded.
    QCOMPARE(FocusClaims(application), QStringList{windows[1]->Memo1->accessibleName()});

    PageInput(*windows[1]->CppWebBrowser1)->setFocus();
    QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(windows[1]->CppWebBrowser1);
    QTRY_VERIFY_WITH_TIMEOUT(AccessibleNames(pane).contains("記事 /focus"), 10000);
    // The inactive window's pane exposes no children at all, while the active one now exposes its
    // page.
    QCOMPARE(QAccessible::queryAccessibleInterface(windows[0]->CppWebBrowser1)->childCount(), 0);
    QCOMPARE(FocusClaims(application), QStringList{"/focus"});
}

void TestChildWin::blankTargetLinkOpensAnArticleWindow()
{
    auto* window = new TMDIChild(workspace_.get());
    QVERIFY(LoadedAfter(*window,
                        [&] { window->CppWebBrowser1->Navigate(Url("/blank").toStdString()); }));
    // The link fills the whole page, so once the page shows blue a click at the input's centre
    // lands on it.
    QWidget* input = PageInput(*window->CppWebBrowser1);
    QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*input), PageBlue, 10000);
    QTest::mouseClick(input, Qt::LeftButton, {}, input->rect().center());

    // A new window appears, becomes active and is titled with the target of the link.
    QTRY_COMPARE_WITH_TIMEOUT(workspace_->subWindowList().size(), 2, 10000);
    auto* opened = qobject_cast<TMDIChild*>(workspace_->activeSubWindow());
    QVERIFY(opened && opened != window);
    QCOMPARE(opened->windowTitle(), Url("/opened"));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(opened->Memo1->Text()),
                              Url("/opened") + "\n\n", LoadTimeout);
    // The page that held the link stays.
    QCOMPARE(QString::fromStdString(window->CppWebBrowser1->LocationURL()), Url("/blank"));
}

void TestChildWin::scriptsCannotOpenWindows()
{
    auto* window = new TMDIChild(workspace_.get());
    QVERIFY(LoadedAfter(*window,
                        [&] { window->CppWebBrowser1->Navigate(Url("/opener").toStdString()); }));
    // Returns the first /tried- target the server has seen, or empty while the page has not
    // reported yet; the page reports 100 ms after its first window.open.
    const auto tried = [this] {
        for (const std::string& request : server_->Requests()) {
            const std::string target = LoopbackServer::TargetOf(request);
            if (target.rfind("/tried-", 0) == 0)
                return target;
        }
        return std::string();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!tried().empty(), LoadTimeout);
    // The page sees both of its window.open calls fail, and neither /popup nor /later is ever
    // requested.
    QCOMPARE(tried(), std::string("/tried-blocked"));
    QCoreApplication::processEvents();
    QCOMPARE(workspace_->subWindowList().size(), 1);
    for (const std::string& request : server_->Requests()) {
        const std::string target = LoopbackServer::TargetOf(request);
        QVERIFY2(target != "/popup" && target != "/later", target.c_str());
    }
}

void TestChildWin::wwwLinkLoadsOverHttp()
{
    // Every name under localhost is the loopback address.
    const QString address = QString::fromStdString(server_->Url("/linked"))
                                .replace("http://127.0.0.1", "www.localhost");
    auto* window = new TMDIChild(workspace_.get());
    window->Memo1->SetText(("リンク " + address).toStdString());
    QVERIFY(LoadedAfter(*window, [&] {
        QTest::mouseClick(window->Memo1->viewport(), Qt::LeftButton, {}, PointOn(*window, address));
    }));
    QCOMPARE(QString::fromStdString(window->CppWebBrowser1->LocationURL()), "http://" + address);
}

void TestChildWin::mailtoLinkGoesToTheMailClient()
{
    // The path given puts the recorder's folder ahead of /usr/bin and /bin.
    Recorder recorder("xdg-email");
    PathGuard path(recorder.Bin() + ":/usr/bin:/bin");
    const QString shown = Url("/shown");
    auto* window = new TMDIChild(workspace_.get());
    QVERIFY(LoadedAfter(*window, [&] { window->CppWebBrowser1->Navigate(shown.toStdString()); }));
    // The notes are set after the load, so the load's own log entry does not shift where the
    // address lies.
    window->Memo1->SetText("宛先 mailto:someone@example.com?subject=a%20b です");

    // One click must hand the mail client the mailto address alone, without the text after the
    // blank and with %20 left as it is, while the pane stays on the shown page.
    QTest::mouseClick(window->Memo1->viewport(), Qt::LeftButton, {},
                      PointOn(*window, "someone@example"));
    QTRY_COMPARE(recorder.CallCount(), 1);
    QCOMPARE(recorder.Arguments().value(0), QByteArray("mailto:someone@example.com?subject=a%20b"));
    QCOMPARE(QString::fromStdString(window->CppWebBrowser1->LocationURL()), shown);
}

void TestChildWin::tabMovesFromTheNotesToTheBrowser()
{
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    auto* window = new TMDIChild(workspace_.get());
    window->Memo1->SetText("メモ");
    window->Memo1->setFocus();
    QVERIFY(window->Memo1->hasFocus());
    // Tab leaves the notes unchanged and moves focus to the pane or a widget inside it.
    QTest::keyClick(window->Memo1, Qt::Key_Tab);
    QCOMPARE(window->Memo1->Text(), std::string("メモ"));
    QVERIFY(window->CppWebBrowser1->isAncestorOf(QApplication::focusWidget()) ||
            window->CppWebBrowser1->hasFocus());
}

void TestChildWin::closingDestroysTheWindow_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("close box") << "close";
    // Both the close box and closeActiveSubWindow act on the window the test just made, which is
    // the only one and the active one.
    QTest::newRow("frame's Close action") << "closeActive";
    QTest::newRow("Ctrl+F4") << "keyboard";
}

void TestChildWin::closingDestroysTheWindow()
{
    QFETCH(QString, how);
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    // QPointer turns null when the object is deleted, so it shows whether the window and its notes
    // were destroyed rather than just hidden.
    QPointer<TMDIChild> window = new TMDIChild(workspace_.get());
    QPointer<NotesEdit> notes = window->Memo1;

    if (how == "close")
        window->close();
    else if (how == "closeActive")
        workspace_->closeActiveSubWindow();
    else
        QTest::keyClick(window->Memo1, Qt::Key_F4, Qt::ControlModifier);

    // QTRY_ is used because the window may be deleted only after pending events have run.
    QTRY_VERIFY(window.isNull());
    QVERIFY(notes.isNull());
    QVERIFY(workspace_->subWindowList().isEmpty());
}

void TestChildWin::resizingKeepsTheNotesHeight()
{
    auto* window = new TMDIChild(workspace_.get());
    // The notes panel opens 104 high once the layout has settled.
    QTRY_COMPARE(window->Panel1->height(), 104);
    const int browserHeight = window->Panel2->height();

    // The browser panel takes each change in height while the notes panel stays at 104: +150 then
    // −100 leaves the browser 50 higher than at first.
    for (const int change : {150, -100}) {
        const int panel2Before = window->Panel2->height();
        window->resize(window->width() + 20, window->height() + change);
        QTRY_COMPARE(window->Panel2->height(), panel2Before + change);
        QCOMPARE(window->Panel1->height(), 104);
    }
    QCOMPARE(window->Panel2->height(), browserHeight + 50);
}

void TestChildWin::notesPaneSnapsShutAndComesBack()
{
    auto* window = new TMDIChild(workspace_.get());
    QTRY_COMPARE(window->Panel1->height(), 104);
    // Handle 1 lies between the browser panel and the notes below it; dragging it down shrinks the
    // notes.
    QSplitterHandle* handle = window->Splitter1->handle(1);
    const auto drag = [handle](int by) {
        const QPoint from = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, from);
        QTest::mouseMove(handle, from + QPoint(0, by));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, from + QPoint(0, by));
    };

    // Dragging down 84 would leave the notes about 20 high, and the splitter shuts them to 0
    // instead.
    drag(104 - 20); // the notes pane would be about 20 high
    QCOMPARE(window->Splitter1->sizes().at(1), 0);
    // Dragging back up 80 from the shut position opens the notes again to more than 60.
    drag(-80);
    QVERIFY(window->Splitter1->sizes().at(1) > 60);
}

// Every window shows some of its pane: each pane shows its page.
void TestChildWin::pagesInSightShow_data()
{
    QTest::addColumn<bool>("tiled");
    QTest::newRow("tiled") << true;
    QTest::newRow("cascaded") << false;
}

void TestChildWin::pagesInSightShow()
{
    QFETCH(bool, tiled);
    std::vector<TMDIChild*> windows;
    // The tall pages are blue at the top, so each pane should paint blue at its left edge once
    // shown.
    for (const char* target : {"/tall-a", "/tall-b", "/tall-c"}) {
        windows.push_back(Opened(target));
        QVERIFY(windows.back());
    }
    if (tiled)
        workspace_->tileSubWindows();
    else
        workspace_->cascadeSubWindows();
    for (TMDIChild* window : windows) {
        QTRY_COMPARE_WITH_TIMEOUT(PaintedColour(*window->CppWebBrowser1), PageBlue, 10000);
        QCOMPARE(window->CppWebBrowser1->Rest(), PageRest::Awake);
    }
}

// Minimised, out of the workspace's view, or wholly under another window: none shows its page.
void TestChildWin::windowsOutOfSightRest()
{
    std::vector<TMDIChild*> windows;
    for (const char* target : {"/minimised", "/away", "/covered", "/over"}) {
        windows.push_back(Opened(target));
        QVERIFY(windows.back());
    }
    windows[0]->showMinimized();
    // Moving the window left by twice its width puts it wholly outside the workspace's view.
    windows[1]->move(-2 * windows[1]->width(), 0);
    // The newest window takes the same geometry as the third and lies over it, so only the newest
    // stays awake.
    windows[3]->setGeometry(windows[2]->geometry());
    QTRY_VERIFY_WITH_TIMEOUT(!Rests(windows).left(3).contains('A'), 10000);
    QCOMPARE(windows[3]->CppWebBrowser1->Rest(), PageRest::Awake);
}

// Six windows, the newest maximised over the others: the two hidden ones looked at last are
// frozen, the older ones discarded. Looked at again, a discarded window shows its page where it
// was scrolled to, and its notes log no second visit.
void TestChildWin::pagesNobodyCanSeeRest()
{
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    std::vector<TMDIChild*> windows;
    for (int i = 0; i < 6; ++i) {
        windows.push_back(Opened("/tall-" + std::to_string(i)));
        QVERIFY(windows.back());
        // Only the first window is scrolled, to its red end, so the test can later show that the
        // place was kept.
        if (i > 0)
            continue;
        // Input reaches a page once it is drawn.
        QWidget* page = PageInput(*windows[0]->CppWebBrowser1);
        QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*page), PageBlue, 10000);
        QTest::mouseClick(page, Qt::LeftButton, {}, page->rect().center());
        QTest::keyClick(page, Qt::Key_End);
        QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*page), PageRed, 10000);
    }
    windows.back()->showMaximized();
    // Windows 0 to 2 are discarded, 3 and 4 frozen, and the maximised newest awake.
    QTRY_COMPARE_WITH_TIMEOUT(Rests(windows), QString("DDDFFA"), 10000);

    TMDIChild* oldest = windows[0];
    const std::string notes = oldest->Memo1->Text();
    workspace_->setActiveSubWindow(oldest);
    QTRY_COMPARE_WITH_TIMEOUT(oldest->CppWebBrowser1->Rest(), PageRest::Awake, 10000);
    // The discarded page comes back at its own address and scrolled to red, without a second entry
    // in its notes.
    QCOMPARE(oldest->CppWebBrowser1->LocationURL(), server_->Url("/tall-0"));
    QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*oldest->CppWebBrowser1), PageRed, 10000);
    QCOMPARE(oldest->Memo1->Text(), notes);
    // Now third of the hidden ones, the window opened fourth goes.
    QTRY_COMPARE_WITH_TIMEOUT(Rests(windows), QString("ADDDFF"), 10000);
}

void TestChildWin::shortOfMemoryOnlyPagesInSightStayLive()
{
    // The override reports memory as short for the whole test.
    MemoryPressureOverride shortOfMemory([] { return true; });
    std::vector<TMDIChild*> windows;
    for (const char* target : {"/short-0", "/short-1", "/short-2"}) {
        windows.push_back(Opened(target));
        QVERIFY(windows.back());
    }
    windows.back()->showMaximized();
    // With memory short, the two hidden windows are discarded and none is frozen.
    QTRY_COMPARE_WITH_TIMEOUT(Rests(windows), QString("DDA"), 10000);
}

void TestChildWin::whatAPersonDidIsKept_data()
{
    QTest::addColumn<bool>("typed");
    QTest::newRow("written in a frame of another site") << true;
    QTest::newRow("a form's answer not to be kept") << false;
}

// Hidden while memory is short, a page with what a person wrote, or a form's answer, only
// rests: shown again, it holds the same, where a page loaded again would not.
void TestChildWin::whatAPersonDidIsKept()
{
    QFETCH(bool, typed);
    MemoryPressureOverride shortOfMemory([] { return true; });
    workspace_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(workspace_.get()));
    TMDIChild* other = Opened("/other");
    TMDIChild* window = Opened(typed ? "/framed" : "/form");
    QVERIFY(other && window);
    QWidget* page = PageInput(*window->CppWebBrowser1);
    QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*page), PageBlue, 10000);
    if (typed) {
        // The first report of the box is the empty one, "/box?", sent as the frame loads; the test
        // waits for it so the frame is ready before it is clicked.
        QTRY_VERIFY_WITH_TIMEOUT(RequestsFor("/box?") > 0, 10000);
        QTest::mouseClick(page, Qt::LeftButton, {}, page->rect().center());
        QTest::keyClicks(page, "memo");
        // Typing "memo" makes the box report "/box?memo" through its input handler.
        QTRY_VERIFY_WITH_TIMEOUT(RequestsFor("/box?memo") > 0, 10000);
    } else {
        // The click sends the form by post and loads the red answer, which must not be kept.
        QVERIFY(LoadedAfter(
            *window, [&] { QTest::mouseClick(page, Qt::LeftButton, {}, page->rect().center()); }));
        QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*page), PageRed, 10000);
    }

    TMDIChild* over = Opened("/over");
    QVERIFY(over);
    over->showMaximized();
    // Looked at later, the window's page would go before the other's.
    QTRY_COMPARE_WITH_TIMEOUT(other->CppWebBrowser1->Rest(), PageRest::Discarded, 10000);
    QCOMPARE(window->CppWebBrowser1->Rest(), PageRest::Frozen);

    // Requests made before the window is shown again are left out of the check.
    const std::size_t before = server_->Requests().size();
    workspace_->setActiveSubWindow(window);
    if (typed) {
        // Returns the first box report after the window is shown again, sent when the page becomes
        // visible; "/box?memo" means the typed text was kept, where a page loaded again would
        // report "/box?".
        const auto told = [&] {
            const std::vector<std::string> requests = server_->Requests();
            for (std::size_t i = before; i < requests.size(); ++i) {
                const std::string target = LoopbackServer::TargetOf(requests[i]);
                if (target.rfind("/box?", 0) == 0)
                    return target;
            }
            return std::string();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!told().empty(), 10000);
        QCOMPARE(told(), std::string("/box?memo"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*page), PageRed, 10000);
        QCOMPARE(window->CppWebBrowser1->LocationURL(), server_->Url("/answer"));
        // A single /answer request means the post was never sent again when the page came back.
        QCOMPARE(RequestsFor("/answer"), 1);
    }
}

// Makes the widget application the windows need, after initMain has run.
QTEST_MAIN(TestChildWin)
#include "test_ChildWin.moc"
