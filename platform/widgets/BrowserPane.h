#pragma once

#include <QWidget>

#include <string>

class QWebEngineView;

// Sets up the process for the web engine; call once before the QApplication is created.
// Turns the engine's sandbox off only when running as root, where it cannot start, and keeps
// the engine from reaching out to the network on its own.
void PrepareBrowserEngine();

// The browser pane of an article window: a web engine view with the rights of an ordinary
// browser tab and no more (no access from pages to local files, no plugins), in an
// off-the-record profile.
class BrowserPane : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPane(QWidget* parent = nullptr);

    // Starts loading URL (UTF-8) and returns at once; the URL is not checked or completed.
    void Navigate(const std::string& URL);
    // The current location as UTF-8 text, empty when there is none. Raises Exception when the
    // engine reports a location that is not a URL.
    std::string LocationURL() const;

signals:
    // Once for every navigation that ends, failed ones included.
    void DownloadComplete();

private:
    QWebEngineView* view_; // owned through the Qt parent
};
