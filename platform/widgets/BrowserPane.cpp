#include "BrowserPane.h"

#include "BrowserEngine.h"
#include "Exception.h"
#include "ModuleLoader.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QLoggingCategory>
#include <QVBoxLayout>

#include <unistd.h>

namespace {

// Loaded once per run and kept: the engine cannot be shut down and started again in one
// process. A failed load is tried again at the next navigation.
BrowserEngine& Engine()
{
    static BrowserEngineEntry entry = nullptr;
    if (entry)
        return entry();
    // As it loads and sets itself up, the engine warns that Qt::AA_ShareOpenGLContexts was not
    // set before the application was made. Set then, it would have every start load OpenGL
    // and make a context that only pages need; the engine makes it itself when it comes.
    QLoggingCategory& general = *QLoggingCategory::defaultCategory();
    struct QuietLoad {
        QLoggingCategory& category;
        const bool warned = category.isWarningEnabled();
        ~QuietLoad() { category.setEnabled(QtWarningMsg, warned); }
    } quiet{general};
    general.setEnabled(QtWarningMsg, false);
    entry = reinterpret_cast<BrowserEngineEntry>(
        LoadModuleEntry(BrowserEngineModule, BrowserEngineEntryName));
    return entry();
}

// What screen readers see of the pane: its page only while the page holds the keyboard. The
// engine has a page's document say it is focused whenever nothing inside the page is, so every
// open page would claim the focus beside the widget that has it.
class PaneAccessible final : public QAccessibleWidget {
public:
    explicit PaneAccessible(BrowserPane& pane) : QAccessibleWidget(&pane, QAccessible::Client) {}

    int childCount() const override { return PageShown() ? QAccessibleWidget::childCount() : 0; }
    QAccessibleInterface* child(int index) const override
    {
        return PageShown() ? QAccessibleWidget::child(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return PageShown() ? QAccessibleWidget::indexOfChild(child) : -1;
    }

private:
    // The pane hands its focus on to the page.
    bool PageShown() const { return widget()->hasFocus(); }
};

QAccessibleInterface* PaneAccessibleFactory(const QString&, QObject* object)
{
    auto* pane = qobject_cast<BrowserPane*>(object);
    return pane ? new PaneAccessible(*pane) : nullptr;
}

} // namespace

void PrepareBrowserEngine()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Pages of one site share a renderer process. The engine does not isolate sites, so the
    // pages of every site share the same one; the limit keeps the pages that ask for a process
    // of their own to a few.
    // The engine's own texts (error pages, form messages) are Japanese, whatever the locale,
    // like the rest of the reader, and pages are asked for in Japanese first.
    // Drawn in software, the engine keeps its GPU and network services in the reader's process,
    // so the second zygote it would keep ready for such helpers would sit idle; the few helpers
    // that remain start on their own. Pages' processes come from the sandboxed zygote as before.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag :
         {"--disable-background-networking", "--disable-component-update",
          "--disable-domain-reliability", "--no-pings", "--process-per-site",
          "--renderer-process-limit=4", "--lang=ja", "--no-unsandboxed-zygote"}) {
        if (!flags.contains(flag))
            flags += QByteArray(flags.isEmpty() ? "" : " ") + flag;
    }
    // The pages shown share their renderer with the pages discarded: the script engine keeps
    // its heap small, so that what discarded pages held is given back.
    if (!flags.contains("--js-flags"))
        flags += " --js-flags=--optimize-for-size";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // Qt's informational lines (the engine's parameters at every start, for one) only for
    // those who ask: QT_LOGGING_RULES="qt.*.info=true" still overrides this.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.*.info=false"));
}

BrowserPane::BrowserPane(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QAccessible::installFactory(PaneAccessibleFactory);
    // Screen readers hear of the page coming into the tree and leaving it.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (!page_ || hasFocus() == pageShown_)
            return;
        pageShown_ = hasFocus();
        if (QAccessible::isActive()) {
            QAccessibleEvent event(page_->Widget(), pageShown_ ? QAccessible::ObjectCreated
                                                               : QAccessible::ObjectDestroyed);
            QAccessible::updateAccessibility(&event);
        }
    });
}

void BrowserPane::Navigate(const std::string& URL)
{
    if (!page_) {
        page_ = Engine().CreatePage(
            this,
            {[this] { emit DownloadComplete(); },
             [this](const QUrl& url) { emit NewWindowRequested(url.toEncoded().toStdString()); }});
        layout()->addWidget(page_->Widget());
        setFocusProxy(page_->Widget());
        if (rest_ != PageRest::Awake)
            page_->SetRest(rest_);
    }
    page_->Load(QUrl(QString::fromStdString(URL)));
}

std::string BrowserPane::LocationURL() const
{
    const QUrl location = page_ ? page_->Url() : QUrl();
    if (location.isEmpty())
        return {};
    if (!location.isValid())
        throw Exception(location.errorString().toStdString());
    return location.toEncoded().toStdString();
}

void BrowserPane::SetRest(PageRest wanted)
{
    rest_ = wanted;
    if (page_)
        page_->SetRest(wanted);
}

PageRest BrowserPane::Rest() const
{
    return page_ ? page_->Rest() : PageRest::Awake;
}
