// The web engine module: loaded by the browser pane on its first navigation.
#include "BrowserEngine.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTranslator>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace QtWebEngineCore {
// Qt's own set-up of the engine, which Qt runs as the application object is made when the
// engine is linked in: the OpenGL context shared with Qt. Loaded later, the engine would find
// none and crash at its first page. No public header declares it: the module is bound at load
// (see CMakeLists.txt), and test_BrowserEngine loads it, so a Qt that drops it fails there.
void initialize();
} // namespace QtWebEngineCore

namespace {

class WebPage final : public QWebEngineView, public BrowserPage {
public:
    WebPage(QWidget* parent, BrowserPageEvents events)
        : QWebEngineView(parent), events_(std::move(events))
    {
        QWebEngineSettings* pageSettings = settings();
        pageSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        pageSettings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        pageSettings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        pageSettings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

        connect(this, &QWebEngineView::loadStarted, this, &WebPage::KeepOffscreenWindowUnlisted);
        connect(this, &QWebEngineView::loadFinished, this, [this] {
            KeepOffscreenWindowUnlisted();
            events_.loadFinished();
        });
        // Left unhandled, the request goes on to createWindow, which makes no page: the new
        // window, if any, is the reader's own article window.
        connect(page(), &QWebEnginePage::newWindowRequested, this,
                [this](QWebEngineNewWindowRequest& request) {
                    if (request.isUserInitiated() &&
                        request.destination() != QWebEngineNewWindowRequest::InNewDialog)
                        events_.newWindowRequested(request.requestedUrl());
                });
    }

    QWidget* Widget() override { return this; }

private:
    // The page is drawn in a window that never shows, which screen readers would list beside
    // the reader's frame, one "Offscreen" per page; they leave popups out.
    void KeepOffscreenWindowUnlisted()
    {
        for (QQuickWidget* drawing : findChildren<QQuickWidget*>())
            drawing->quickWindow()->setFlag(Qt::Popup);
    }

public:
    void Load(const QUrl& url) override { load(url); }
    QUrl Url() const override { return url(); }

private:
    BrowserPageEvents events_;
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
        // The engine of Qt 6.4 gives screen readers a page's content only when it builds the
        // page's accessibility tree from its start: so it does when one listens as the first
        // page shows. (The tree costs every page time, so not otherwise.)
        if (QAccessible::isActive()) {
            const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --force-renderer-accessibility");
        }
    }

    BrowserPage* CreatePage(QWidget* parent, BrowserPageEvents events) override
    {
        return new WebPage(parent, std::move(events));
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
};

} // namespace

extern "C" BrowserEngine& ombrel_browser_engine_1()
{
    static WebEngine engine;
    return engine;
}
