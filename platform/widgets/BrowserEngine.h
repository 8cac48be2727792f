#pragma once

#include <QUrl>

#include <functional>

class QWidget;

// What the browser pane hears from a page.
struct BrowserPageEvents {
    // Once for every navigation that ends, failed ones included.
    std::function<void()> loadFinished;
    // The user clicked a link that asks for a new window.
    std::function<void(const QUrl&)> newWindowRequested;
};

// One web page, shown by its widget.
class BrowserPage {
public:
    virtual ~BrowserPage() = default;
    // A child of the parent the page was made with, which owns it (and so the page).
    virtual QWidget* Widget() = 0;
    virtual void Load(const QUrl& url) = 0;
    virtual QUrl Url() const = 0;
};

// The web engine, in a module of its own that the reader loads on first use, so that a run
// that shows no page never maps the engine's libraries.
class BrowserEngine {
public:
    virtual ~BrowserEngine() = default;
    // A page whose widget is a child of parent.
    virtual BrowserPage* CreatePage(QWidget* parent, BrowserPageEvents events) = 0;
};

// What the module exports under BrowserEngineEntryName: the engine, set up by the first call.
using BrowserEngineEntry = BrowserEngine& (*)();
inline constexpr char BrowserEngineEntryName[] = "ombrel_browser_engine_1";
inline constexpr char BrowserEngineModule[] = "ombrel-webengine.so";
