#include "BrowserEngine.h"
#include "BrowserPane.h"
#include "FeedEngine.h"
#include "ModuleLoader.h"
#include "NotesEdit.h"
#include "ProcessTree.h"
#include "ReaderFixture.h"
#include "ScratchFolder.h"
#include "ScreenColour.h"
#include "about.h"

#include <QApplication>
#include <QLibrary>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <unistd.h>

namespace {

constexpr int LoadTimeout = 60000;

bool Mapped(std::initializer_list<const char*> libraries)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* library : libraries) {
            if (line.find(library) != std::string::npos)
                return true;
        }
    }
    return false;
}

bool EngineMapped()
{
    return Mapped({"libQt6WebEngine", "ombrel-webengine"});
}

bool FeedEngineMapped()
{
    return Mapped({"libxerces-c", "libcurl", "ombrel-feedengine"});
}

// The engine's renderer processes: forked by its zygote, they keep the zygote's arguments.
std::vector<long> Renderers()
{
    std::vector<long> renderers;
    for (long process : DescendantsOf(::getpid())) {
        const std::string arguments = CommandLineOf(process);
        if (arguments.find("--type=renderer") != std::string::npos ||
            (arguments.find("--type=zygote") != std::string::npos &&
             ParentOf(process) != ::getpid()))
            renderers.push_back(process);
    }
    return renderers;
}

// Blue pages on a loopback address of their own: another site.
struct OtherSite {
    OtherSite()
        : server(
              [](const std::string&) {
                  return LoopbackServer::Respond(
                      200, "OK", "<html><body style=\"background:#2060c0\">別</body></html>",
                      "text/html; charset=utf-8");
              },
              "127.0.0.2")
    {
    }
    LoopbackServer server;
};

// The colour shown on the screen at the left edge of the pane, half way down: there the pages
// show their background.
// A page's signal, named as Qt's signal macro names it: the tests link no part of the engine.
const char* const TerminatedSignal =
    "2renderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus,int)";

// Opens a window of the reader's workspace on url and waits for the page to load.
TMDIChild* OpenPage(Reader& reader, const std::string& url)
{
    auto* window = new TMDIChild(reader.form->MdiArea());
    QSignalSpy loaded(window->CppWebBrowser1, &BrowserPane::DownloadComplete);
    window->CppWebBrowser1->Navigate(url);
    return loaded.wait(LoadTimeout) ? window : nullptr;
}

// Clicks the headline in row and waits for its page to load.
TMDIChild* OpenHeadline(Reader& reader, int row)
{
    reader.ClickRow(row);
    auto* window = qobject_cast<TMDIChild*>(reader.form->MdiArea()->currentSubWindow());
    if (!window)
        return nullptr;
    QSignalSpy loaded(window->CppWebBrowser1, &BrowserPane::DownloadComplete);
    return loaded.wait(LoadTimeout) ? window : nullptr;
}

// Qt's messages from the moment it is made until it goes, each also passed on.
class MessageLog {
public:
    MessageLog() : previous_(qInstallMessageHandler(&MessageLog::Keep)) { current_ = this; }
    ~MessageLog()
    {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    // The messages that hold text.
    QStringList Holding(const QString& text) const { return messages_.filter(text); }

private:
    static void Keep(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        current_->messages_.append(message);
        if (current_->previous_)
            current_->previous_(type, context, message);
    }

    static inline MessageLog* current_ = nullptr;
    QtMessageHandler previous_;
    QStringList messages_;
};

} // namespace

// The slots run in this order: once loaded, the engine stays for the rest of the process.
class TestBrowserEngine : public QObject {
    Q_OBJECT

public:
    static void initMain() { PrepareBrowserEngine(); }

private slots:
    void missingFeedModuleGivesTheErrorBox();
    void noEngineUntilAPageIsShown();
    void missingModuleGivesTheErrorBox();
    void firstHeadlineLoadsTheEngineAndKeepsTheFrame();
    void windowsShareTheirRenderer();
    void crashedRendererLeavesWindowsAndNotes();
    void engineModuleFindsAllOfQt();
};

// The feed engine's module and libraries wait for Start in the same way.
void TestBrowserEngine::missingFeedModuleGivesTheErrorBox()
{
    ModuleOverride missing({FeedEngineModule, "/nonexistent/ombrel-feedengine.so"});
    Reader reader;
    reader.Start();
    QCOMPARE(reader.errors.size(), std::size_t(1));
    QVERIFY(reader.errors[0].rfind(
                "プログラムの部品を読み込めません: /nonexistent/ombrel-feedengine.so", 0) == 0);
    QCOMPARE(reader.form->ListBox1()->count(), 0);
    reader.form->findChild<QAction*>("FileNew1")->trigger();
    QCOMPARE(reader.Windows().size(), 1);
    QVERIFY(!FeedEngineMapped());
}

void TestBrowserEngine::noEngineUntilAPageIsShown()
{
    ScratchFolder scratch("no-engine");
    std::ofstream("メモ.txt") << "http://127.0.0.1:1/\n";
    Reader reader;
    TAboutBox about;
    QVERIFY(!FeedEngineMapped());
    reader.Start();
    QVERIFY(FeedEngineMapped());
    QCOMPARE(reader.form->ListBox1()->count(), 24);
    reader.form->findChild<QAction*>("FileNew1")->trigger();
    reader.form->OpenDocumentWindow(QStringLiteral("メモ.txt"));
    QCOMPARE(reader.Windows().size(), 2);
    QTimer::singleShot(0, &about, [&about] { about.accept(); });
    reader.form->findChild<QAction*>("HelpAbout1")->trigger();
    // Nothing left that could still load it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(reader.errors.empty());
    QVERIFY(!EngineMapped());
}

void TestBrowserEngine::missingModuleGivesTheErrorBox()
{
    ModuleOverride missing({BrowserEngineModule, "/nonexistent/ombrel-webengine.so"});
    Reader reader;
    reader.Start();
    reader.ClickRow(0);
    QCOMPARE(reader.errors.size(), std::size_t(1));
    QVERIFY(reader.errors[0].rfind(
                "プログラムの部品を読み込めません: /nonexistent/ombrel-webengine.so", 0) == 0);
    QCOMPARE(reader.Windows().size(), 1);

    // The reader goes on: the next command works, the next headline fails the same way.
    reader.form->findChild<QAction*>("FileNew1")->trigger();
    QCOMPARE(reader.Windows().size(), 2);
    reader.ClickRow(2);
    QCOMPARE(reader.errors.size(), std::size_t(2));
    QVERIFY(!EngineMapped());
}

void TestBrowserEngine::firstHeadlineLoadsTheEngineAndKeepsTheFrame()
{
    Reader reader;
    reader.form->showMaximized();
    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    QTRY_VERIFY(reader.form->isMaximized());
    const WId frameWindow = reader.form->winId();
    reader.Start();

    MessageLog log;
    TMDIChild* window = OpenHeadline(reader, 3);
    QVERIFY(window);
    QVERIFY(EngineMapped());
    // Nothing of what Qt says for itself as the engine starts.
    QCOMPARE(log.Holding(QStringLiteral("AA_ShareOpenGLContexts")), QStringList());
    QCOMPARE(log.Holding(QStringLiteral("Init Parameters")), QStringList());
    QCOMPARE(window->Memo1->Text(), "・Biztech の見出し 0\n" + reader.PageUrl("Biztech", 0) + "\n");
    QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*window->CppWebBrowser1), PageBlue, 10000);

    QCOMPARE(reader.form->winId(), frameWindow);
    QVERIFY(reader.form->isMaximized());
    QCOMPARE(QGuiApplication::focusWindow(), reader.form->windowHandle());
    QVERIFY(reader.errors.empty());
}

void TestBrowserEngine::windowsShareTheirRenderer()
{
    QTRY_VERIFY_WITH_TIMEOUT(Renderers().empty(), 10000);
    Reader reader;
    reader.Start();
    QVERIFY(OpenHeadline(reader, 0));
    QVERIFY(OpenHeadline(reader, 2));
    QCOMPARE(Renderers().size(), std::size_t(1));
    // Pages of other sites join it too.
    OtherSite other;
    QVERIFY(OpenPage(reader, other.server.Url("/x")));
    QCOMPARE(Renderers().size(), std::size_t(1));
}

void TestBrowserEngine::crashedRendererLeavesWindowsAndNotes()
{
    QTRY_VERIFY_WITH_TIMEOUT(Renderers().empty(), 10000);
    Reader reader;
    reader.Start();
    OtherSite other;
    const std::vector<TMDIChild*> windows{OpenHeadline(reader, 0), OpenHeadline(reader, 2),
                                          OpenPage(reader, other.server.Url("/x"))};
    QVERIFY(std::find(windows.begin(), windows.end(), nullptr) == windows.end());
    std::vector<std::string> notes;
    for (TMDIChild* window : windows)
        notes.push_back(window->Memo1->Text());
    const std::vector<long> renderers = Renderers();
    QCOMPARE(renderers.size(), std::size_t(1));

    // Every page hears of its renderer's end before the windows are looked at.
    std::vector<std::unique_ptr<QSignalSpy>> ended;
    for (TMDIChild* window : windows) {
        for (QObject* object : window->CppWebBrowser1->findChildren<QObject*>()) {
            if (object->metaObject()->indexOfSignal(TerminatedSignal + 1) >= 0)
                ended.push_back(std::make_unique<QSignalSpy>(object, TerminatedSignal));
        }
    }
    QCOMPARE(ended.size(), windows.size());
    ::kill(static_cast<pid_t>(renderers[0]), SIGKILL);
    for (const auto& spy : ended)
        QVERIFY(!spy->isEmpty() || spy->wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(reader.Windows().size(), 3);
    for (std::size_t i = 0; i < windows.size(); ++i)
        QCOMPARE(windows[i]->Memo1->Text(), notes[i]);

    // Every page loads again, in a new renderer.
    const std::string page = reader.PageUrl("InternetWatch", 0);
    for (TMDIChild* window : windows) {
        QSignalSpy loaded(window->CppWebBrowser1, &BrowserPane::DownloadComplete);
        window->CppWebBrowser1->Navigate(page);
        QVERIFY(loaded.wait(LoadTimeout));
        QCOMPARE(window->CppWebBrowser1->LocationURL(), page);
    }
    QTRY_COMPARE_WITH_TIMEOUT(ShownColour(*windows.back()->CppWebBrowser1), PageBlue, 10000);
    QVERIFY(reader.errors.empty());
}

// The module calls Qt's own set-up of the engine, which no public header declares: a Qt without
// it fails here, naming the symbol.
void TestBrowserEngine::engineModuleFindsAllOfQt()
{
    QLibrary module(QStringLiteral(OMBREL_ENGINE_MODULE_FILE));
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    QVERIFY2(module.load(), qPrintable(module.errorString()));
}

QTEST_MAIN(TestBrowserEngine)
#include "test_BrowserEngine.moc"
