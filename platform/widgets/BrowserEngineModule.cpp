// The web engine module: loaded by the browser pane on its first navigation.
#include "BrowserEngine.h"
#include "OwnServicePages.h"

#include <QAccessible>
#include <QChildEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QMouseEvent>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineNavigationRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <functional>
#include <malloc.h>
#include <utility>

namespace QtWebEngineCore {
// Qt's own set-up of the engine, which Qt runs as the application object is made when the
// engine is linked in: the OpenGL context shared with Qt. Loaded later, the engine would find
// none and crash at its first page. No public header declares it: the module is bound at load
// (see CMakeLists.txt), and test_BrowserEngine loads it, so a Qt that drops it fails there.
void initialize();
} // namespace QtWebEngineCore

namespace {

using Lifecycle = QWebEnginePage::LifecycleState;

// Whether event, on its way to the page, may change what a person has written there: keys
// that edit, text from an input method, a drop or an X11 middle-button paste. Which field has the
// focus, in which frame of which site, is the page's business: all count alike.
bool Writes(const QEvent& event)
{
    switch (event.type()) {
    case QEvent::KeyPress: {
        const auto& key = static_cast<const QKeyEvent&>(event);
        switch (key.key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return true;
        default:
            break;
        }
        for (const QKeySequence::StandardKey edit :
             {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo})
            if (key.matches(edit))
                return true;
        const QString text = key.text();
        return !text.isEmpty() && text.front().isPrint() &&
               !(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    }
    case QEvent::InputMethod: {
        const auto& input = static_cast<const QInputMethodEvent&>(event);
        return !input.commitString().isEmpty() || !input.preeditString().isEmpty();
    }
    case QEvent::MouseButtonPress:
        return static_cast<const QMouseEvent&>(event).button() == Qt::MiddleButton;
    default:
        return false;
    }
}

// Calls wrote whenever a widget it watches gets an event that Writes.
class InputWatch final : public QObject {
public:
    explicit InputWatch(std::function<void()> wrote) : wrote_(std::move(wrote)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (Writes(*event))
            wrote_();
        return false;
    }

private:
    std::function<void()> wrote_;
};

class WebPage final : public QWebEngineView, public BrowserPage {
public:
    // discarded is called whenever the page has been discarded.
    WebPage(QWidget* parent, BrowserPageEvents events, std::function<void()> discarded)
        : QWebEngineView(parent), events_(std::move(events)), discarded_(std::move(discarded))
    {
        QWebEngineSettings* pageSettings = settings();
        pageSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        pageSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        pageSettings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        pageSettings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

        for (QObject* child : children())
            child->installEventFilter(&inputWatch_);
        // A page's renderer tells where the page was scrolled to, where a discarded page comes
        // back, a moment after the page is hidden: not discarded before then.
        settling_.setSingleShot(true);
        settling_.setInterval(2000);
        connect(&settling_, &QTimer::timeout, this, &WebPage::Settle);

        connect(this, &QWebEngineView::loadStarted, this, &WebPage::KeepOffscreenWindowUnlisted);
        connect(this, &QWebEngineView::loadFinished, this, [this] {
            KeepOffscreenWindowUnlisted();
            // The engine brings a discarded page back where it was scrolled to.
            if (!std::exchange(restoring_, false))
                events_.loadFinished();
        });
        connect(page(), &QWebEnginePage::lifecycleStateChanged, this, [this](Lifecycle state) {
            // The engine loads a discarded page again as it wakes, whoever woke it.
            if (std::exchange(state_, state) == Lifecycle::Discarded && state == Lifecycle::Active)
                restoring_ = true;
            if (state == Lifecycle::Discarded)
                discarded_();
        });
        // Loaded again, the answer to a form would be asked for again, or be gone.
        connect(page(), &QWebEnginePage::navigationRequested, this,
                [this](QWebEngineNavigationRequest& request) {
                    if (request.navigationType() ==
                        QWebEngineNavigationRequest::FormSubmittedNavigation)
                        submitted_ = true;
                });
        // Queued: the engine changes its advice in the middle of changing the page's state.
        connect(page(), &QWebEnginePage::recommendedStateChanged, this, &WebPage::Settle,
                Qt::QueuedConnection);
        // Left unhandled, the request goes on to createWindow, which makes no page: the new
        // window, if any, is the reader's own article window.
        connect(page(), &QWebEnginePage::newWindowRequested, this,
                [this](QWebEngineNewWindowRequest& request) {
                    if (request.isUserInitiated() &&
                        request.destination() != QWebEngineNewWindowRequest::InNewDialog)
                        events_.newWindowRequested(ShownUrl(request.requestedUrl()));
                });
    }

    QWidget* Widget() override { return this; }

protected:
    // The page takes its input in a child widget, made anew when a discarded page comes back.
    void childEvent(QChildEvent* event) override
    {
        if (event->added())
            event->child()->installEventFilter(&inputWatch_);
        QWebEngineView::childEvent(event);
    }
    // Drops go to the view itself.
    void dropEvent(QDropEvent* event) override
    {
        wrote_ = true;
        QWebEngineView::dropEvent(event);
    }

private:
    // The page is drawn in a window that never shows, which screen readers would list beside
    // the reader's frame, one "Offscreen" per page; they leave popups out.
    void KeepOffscreenWindowUnlisted()
    {
        for (QQuickWidget* drawing : findChildren<QQuickWidget*>())
            drawing->quickWindow()->setFlag(Qt::Popup);
    }

public:
    void Load(const QUrl& url) override
    {
        // A resting page goes where it is sent, then rests again once loaded.
        if (page()->lifecycleState() != Lifecycle::Active)
            page()->setLifecycleState(Lifecycle::Active);
        restoring_ = false;
        wrote_ = false;
        submitted_ = false;
        load(url);
    }
    QUrl Url() const override { return ShownUrl(url()); }

    void SetRest(PageRest wanted) override
    {
        wanted_ = wanted;
        QWebEnginePage* webPage = page();
        if (wanted == PageRest::Awake) {
            webPage->setVisible(isVisible());
            if (webPage->lifecycleState() != Lifecycle::Active)
                webPage->setLifecycleState(Lifecycle::Active);
            return;
        }
        // The engine rests only pages that it is told are out of sight.
        webPage->setVisible(false);
        Settle();
    }

    PageRest Rest() const override
    {
        switch (page()->lifecycleState()) {
        case Lifecycle::Frozen:
            return PageRest::Frozen;
        case Lifecycle::Discarded:
            return PageRest::Discarded;
        default:
            return PageRest::Awake;
        }
    }

private:
    // One step at a time towards the wanted rest, each as the engine advises: an active page
    // may be frozen once the engine advises no more than that (it keeps a page that is loading
    // or sounding active), and only a frozen page that it advises discarding is discarded.
    void Settle()
    {
        if (wanted_ == PageRest::Awake)
            return;
        QWebEnginePage* webPage = page();
        const Lifecycle advised = webPage->recommendedState();
        switch (webPage->lifecycleState()) {
        case Lifecycle::Active:
            if (advised != Lifecycle::Active) {
                webPage->setLifecycleState(Lifecycle::Frozen);
                settling_.start();
            }
            break;
        case Lifecycle::Frozen:
            if (wanted_ == PageRest::Discarded && advised == Lifecycle::Discarded && !wrote_ &&
                !submitted_ && !settling_.isActive())
                webPage->setLifecycleState(Lifecycle::Discarded);
            break;
        case Lifecycle::Discarded:
            break;
        }
    }

    BrowserPageEvents events_;
    std::function<void()> discarded_;
    PageRest wanted_ = PageRest::Awake;
    Lifecycle state_ = Lifecycle::Active;
    bool restoring_ = false; // the load under way brings back a discarded page
    // Since the reader last sent the page somewhere, a person wrote in it, or a form was sent
    // from it: what a discard would lose.
    bool wrote_ = false;
    bool submitted_ = false;
    InputWatch inputWatch_{[this] { wrote_ = true; }};
    QTimer settling_; // runs from the page's freeze until it may be discarded
};

class WebEngine final : public BrowserEngine {
public:
    WebEngine()
    {
        QtWebEngineCore::initialize();
        SpeakJapanese();
        // Pages are drawn into images. The first OpenGL view in a window makes Qt destroy the
        // window's native window and make an OpenGL one (a maximised frame is no longer
        // maximised, the focus is lost), and OpenGL made ready at start-up weighs on every run.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // What the engine held here for a discarded page is freed in pieces all over the heap,
        // which glibc keeps for reuse unless told to give it back. Once for pages discarded
        // together, after the engine has let go of them.
        heapTrim_.setSingleShot(true);
        heapTrim_.setInterval(2000);
        QObject::connect(&heapTrim_, &QTimer::timeout, &heapTrim_, [] { malloc_trim(0); });
        // The engine of Qt 6.4 gives screen readers a page's content only when it builds the
        // page's accessibility tree from its start: so it does when one listens as the first
        // page shows. (The tree costs every page time, so not otherwise.)
        if (QAccessible::isActive()) {
            const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --force-renderer-accessibility");
        }
        // Last: it starts the engine, which reads the flags and the graphics set above.
        ServeOwnServicePages();
    }

    BrowserPage* CreatePage(QWidget* parent, BrowserPageEvents events) override
    {
        return new WebPage(parent, std::move(events), [this] { heapTrim_.start(); });
    }

private:
    // The engine's context menu and page questions in the reader's language: Qt's own
    // translation where the system has one, else ours (Debian's Qt 6.4 ships none).
    static void SpeakJapanese()
    {
        auto* texts = new QTranslator(QCoreApplication::instance());
        if (texts->load(QStringLiteral("qtwebengine_ja"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
            texts->load(QStringLiteral(":/ombrel-webengine/qtwebengine_ja.qm")))
            QCoreApplication::installTranslator(texts);
        else
            delete texts;
    }

    QTimer heapTrim_;
};

} // namespace

extern "C" BrowserEngine& ombrel_browser_engine_1()
{
    static WebEngine engine;
    return engine;
}
