#include "BrowserPane.h"

#include "Exception.h"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

void PrepareBrowserEngine()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag : {"--disable-background-networking", "--disable-component-update",
                             "--disable-domain-reliability", "--no-pings"}) {
        if (!flags.contains(flag))
            flags += QByteArray(flags.isEmpty() ? "" : " ") + flag;
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

BrowserPane::BrowserPane(QWidget* parent) : QWidget(parent), view_(new QWebEngineView(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFocusProxy(view_);

    QWebEngineSettings* settings = view_->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);

    connect(view_, &QWebEngineView::loadFinished, this, &BrowserPane::DownloadComplete);
}

void BrowserPane::Navigate(const std::string& URL)
{
    view_->load(QUrl(QString::fromStdString(URL)));
}

std::string BrowserPane::LocationURL() const
{
    const QUrl location = view_->url();
    if (location.isEmpty())
        return {};
    if (!location.isValid())
        throw Exception(location.errorString().toStdString());
    return location.toString().toStdString();
}
