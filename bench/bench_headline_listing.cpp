// Listing 8 feeds of 1,000 headlines each through the frame's data handler, which repaints the
// list after every headline that shows (and once after each feed), against the same parsing
// with plain appends and no repaint.
#include "Main.h"
#include "RSSParserUnit.h"
#include "RSSSourcesUnit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>

#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr int kFeeds = 8;
constexpr int kHeadlines = 1000;

// Each feed is RSS 1.0 (RDF) with kHeadlines items; ids join feed and item, e.g. "3-42", so titles
// and links stay distinct across all kFeeds feeds.
std::string Feed(int feed)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                       "xmlns=\"http://purl.org/rss/1.0/\">\n";
    for (int i = 0; i < kHeadlines; ++i) {
        const std::string id = std::to_string(feed) + "-" + std::to_string(i);
        text += "<item><title>ベンチマーク用の見出し " + id + "</title><link>http://bench.test/" +
                id + "</link><description>本文</description></item>\n";
    }
    return text + "</rdf:RDF>\n";
}

void Load(MemoryStream& stream, const std::string& text)
{
    stream.Write(text.data(), text.size());
}

} // namespace

int main(int argc, char* argv[])
{
    // With no display and no platform chosen, Qt is told to use offscreen, so the benchmark also
    // runs headless.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::string feeds[kFeeds];
    for (int feed = 0; feed < kFeeds; ++feed)
        feeds[feed] = Feed(feed);

    try {
        TMainForm form(OMBREL_FEED_HOST);
        form.show();
        // The clock starts only once the window is exposed, so the handler's repaints land on a
        // visible list.
        if (!QTest::qWaitForWindowExposed(&form))
            return 1;
        TRSSSources sender;
        QElapsedTimer clock;
        clock.start();
        for (const std::string& feed : feeds) {
            MemoryStream stream;
            Load(stream, feed);
            // Each call hands one whole feed to the frame's handler, which parses it and lists its
            // headlines.
            form.RSSSources1RSSDataRetrieved(sender, stream);
        }
        const double withRepaint = static_cast<double>(clock.nsecsElapsed());

        // The plain list gets the size of the frame's list and is exposed as well, so both paths
        // fill a visible list of the same size.
        QListWidget list;
        list.resize(form.ListBox1()->size());
        list.show();
        if (!QTest::qWaitForWindowExposed(&list))
            return 1;
        QStringList titles, links;
        TRSSParser parser;
        clock.restart();
        for (const std::string& feed : feeds) {
            MemoryStream stream;
            Load(stream, feed);
            parser.ParseStream(&stream);
            // The per-headline work matches the handler's listing: add the title as a row and keep
            // both title and link.
            for (int i = 0; i < parser.ListedItems().Count(); ++i) {
                const QString title = QString::fromStdString(parser.ListedItems().Items(i).Title);
                list.addItem(title);
                titles.append(title);
                links.append(QString::fromStdString(parser.ListedItems().Items(i).Link));
            }
        }
        const double withoutRepaint = static_cast<double>(clock.nsecsElapsed());

        // Per-headline figures divide by the rows the frame really listed; for example, 8,000 rows
        // in 400 ms give 50 us each.
        const int rows = form.ListBox1()->count();
        std::printf("%d headlines listed (%d feeds of %d)\n", rows, kFeeds, kHeadlines);
        std::printf("through the handler:         %.1f us per headline (%.0f ms in all)\n",
                    withRepaint / rows / 1e3, withRepaint / 1e6);
        std::printf("plain appends, no repaint:   %.1f us per headline (%.0f ms in all)\n",
                    withoutRepaint / rows / 1e3, withoutRepaint / 1e6);
        // A ratio above 1 means the handler costs more than plain appends.
        std::printf("ratio handler / plain:       %.2f\n", withRepaint / withoutRepaint);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_headline_listing: %s\n", error.what());
        return 1;
    }
    return 0;
}
