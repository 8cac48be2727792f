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

// How much of a page is kept while nobody looks at it: all of it, running; all of it, its
// scripts and timers stopped; or only its location, loaded again when it is looked at.
enum class PageRest { Awake, Frozen, Discarded };

// One web page, shown by its widget.
class BrowserPage {
public:
    virtual ~BrowserPage() = default;
    // A child of the parent the page was made with, which owns it (and so the page).
    virtual QWidget* Widget() = 0;
    virtual void Load(const QUrl& url) = 0;
    virtual QUrl Url() const = 0;
    // Awake wakes the page at once. Otherwise the page stops showing and rests as far as
    // wanted, but no further than the engine advises (a page still loading or playing sound
    // stays awake), and is never discarded once a person has written in it or a form has been
    // sent from it since it was last loaded. A page woken from a discard loads its location
    // again without telling loadFinished: that is no new visit.
    virtual void SetRest(PageRest wanted) = 0;
    virtual PageRest Rest() const = 0;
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
