#pragma once

#include <QWidget>

#include "BrowserEngine.h"

#include <string>

// Sets up the process for the web engine; call once before the QApplication is created. It
// loads nothing: turns the engine's sandbox off only when running as root, where it cannot
// start, keeps the engine from reaching out to the network on its own, has pages share their
// renderer processes, few in all, keeps the script engine's heap small, and has the engine
// speak Japanese.
void PrepareBrowserEngine();

// The browser pane of an article window: a web page with the rights of an ordinary browser
// tab and no more (no access from pages to local files, no plugins, no windows opened by
// scripts), in an off-the-record profile. Pages of the built-in host come from the person's
// own service alone, and keep their http address. The web engine is a module that the first
// navigation of the run loads; until then the pane is blank.
class BrowserPane : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPane(QWidget* parent = nullptr);

    // Starts loading URL (UTF-8) and returns at once; the URL is not checked or completed.
    // Raises Exception when the engine module cannot be loaded.
    void Navigate(const std::string& URL);
    // The current location in its encoded form, empty when there is none. Raises Exception
    // when the engine reports a location that is not a URL.
    std::string LocationURL() const;

    // How much of the page to keep while nobody looks at it; see PageRest. A pane that shows
    // no page yet makes its first one so.
    void SetRest(PageRest wanted);
    PageRest Rest() const;

signals:
    // Once for every navigation that ends, failed ones included.
    void DownloadComplete();
    // The user clicked a link that asks for a new window; URL in its encoded form.
    void NewWindowRequested(const std::string& URL);

private:
    BrowserPage* page_ =
        nullptr;             // made by the first navigation; owned through its widget's Qt parent
    bool pageShown_ = false; // to screen readers: while the page holds the keyboard
    PageRest rest_ = PageRest::Awake;
};
