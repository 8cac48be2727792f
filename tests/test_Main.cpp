/*
 * Exercises the main frame TMainForm end to end. Reader starts a LoopbackServer that answers feed
 * requests from a table of canned RSS 1.0 replies, points a new frame at that server's port, and
 * collects reported errors in a list. Clicking Button1 runs one fetch cycle over the eight names
 * in kFeedNames, in order, filling ListBox1 and the parallel TitleListBox and LinkListBox.
 * Expected rows come from SampleHeadlines, or from TRSSParser itself through Parsed. The remaining
 * tests, most on an empty table, check action enablement, MDI window commands and layouts, status
 * tips, the about box, the splitter, tool bar accessibility and the window caption as seen through
 * xprop.
 */
#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "LoopbackServer.h"
#include "Main.h"
#include "NotesEdit.h"
#include "RSSParserUnit.h"
#include "about.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The order in which the frame must request feeds, as checked against RequestedFeeds;
// SampleReplies keys its table by these names.
const char* const kFeedNames[] = {"InternetWatch", "Biztech",     "NikkeiIT", "HotWired",
                                  "ZDNet",         "InternetCom", "Linux24",  "Ascii24"};

struct Headline {
    std::string title;
    std::string link;
};

// Wraps one item per headline in a fixed channel; titles and links are inserted as given, with no
// escaping, and each link also serves as its item's rdf:about.
std::string Rss10(const std::vector<Headline>& headlines)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                       "xmlns=\"http://purl.org/rss/1.0/\">\n"
                       "<channel rdf:about=\"http://feeds.test/\"><title>チャンネル</title>"
                       "<link>http://feeds.test/</link><description>試験</description></channel>\n";
    for (const Headline& headline : headlines)
        text += "<item rdf:about=\"" + headline.link + "\"><link>" + headline.link +
                "</link><title>" + headline.title +
                "</title><description>本文</description></item>\n";
    return text + "</rdf:RDF>\n";
}

// Three headlines per feed, named after the feed's index and the headline's.
std::vector<Headline> SampleHeadlines(int feed)
{
    std::vector<Headline> headlines;
    for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(feed) + "-" + std::to_string(i);
        headlines.push_back({"見出し " + id, "http://feeds.test/" + id});
    }
    return headlines;
}

using Replies = std::map<std::string, LoopbackServer::Reply>;

Replies SampleReplies()
{
    Replies replies;
    // Every feed name gets a 200 reply with its own three headlines, so a full cycle yields 24
    // rows.
    for (int feed = 0; feed < 8; ++feed)
        replies[kFeedNames[feed]] =
            LoopbackServer::Respond(200, "OK", Rss10(SampleHeadlines(feed)));
    return replies;
}

// What the parser makes of one document: the frame must list exactly this.
std::vector<Headline> Parsed(const std::string& document)
{
    // Runs the document through TRSSParser from memory, so expectations follow the parser's own
    // reading of edge cases such as an empty title.
    MemoryStream stream;
    stream.Write(document.data(), document.size());
    TRSSParser parser;
    parser.ParseStream(&stream);
    std::vector<Headline> headlines;
    for (int i = 0; i < parser.ListedItems().Count(); ++i)
        headlines.push_back(
            {parser.ListedItems().Items(i).Title, parser.ListedItems().Items(i).Link});
    return headlines;
}

// A loopback feed service answering /rss/rdf.cgi?<name> from a table, and a frame shown on it.
struct Reader {
    // The table is captured by copy, so later changes to the caller's Replies have no effect on
    // the server.
    explicit Reader(Replies replies)
        : server([replies](const std::string& request) {
              const std::string target = LoopbackServer::TargetOf(request);
              // The feed name is everything after the first '?', so "/rss/rdf.cgi?Biztech" gives
              // "Biztech"; with no '?', find returns npos and npos + 1 wraps to 0, making the
              // whole target the key. Names missing from the table get a 404.
              const auto found = replies.find(target.substr(target.find('?') + 1));
              return found != replies.end() ? found->second
                                            : LoopbackServer::Respond(404, "Not Found", "");
          }),
          report([this](const std::string& message) { errors.push_back(message); }),
          form(std::make_unique<TMainForm>("127.0.0.1:" + std::to_string(server.Port())))
    {
        form->show();
        // qFatal ends the whole test run, not only this test.
        if (!QTest::qWaitForWindowExposed(form.get()))
            qFatal("the frame never showed");
    }

    QPushButton* Button1() const { return form->findChild<QPushButton*>("Button1"); }
    QAction* Action(const char* name) const { return form->findChild<QAction*>(name); }
    QStringList Rows() const
    {
        QStringList rows;
        for (int i = 0; i < form->ListBox1()->count(); ++i)
            rows.append(form->ListBox1()->item(i)->text());
        return rows;
    }
    std::vector<std::string> RequestedFeeds() const
    {
        std::vector<std::string> feeds;
        for (const std::string& request : server.Requests()) {
            const std::string target = LoopbackServer::TargetOf(request);
            // Uses the same name extraction as the request handler, giving the feeds asked for in
            // request order.
            feeds.push_back(target.substr(target.find('?') + 1));
        }
        return feeds;
    }

    // Members are built in this order, not the initialiser list's: the server exists before the
    // frame needs its port, and errors exists before report starts appending to it. Destruction
    // runs in reverse, so the frame goes first.
    LoopbackServer server;
    std::vector<std::string> errors;
    ExceptionReporterOverride report;
    std::unique_ptr<TMainForm> form;
};

// Records the Start button's state at every paint of a non-empty headline list: inside the
// data handler while the cycle runs, or after it.
class ButtonStateSpy : public QObject {
public:
    ButtonStateSpy(QPushButton* button, QListWidget* list) : button_(button), list_(list)
    {
        // The viewport is what receives the list's paint events, so the filter is installed there.
        list_->viewport()->installEventFilter(this);
    }
    ~ButtonStateSpy() override { list_->viewport()->removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // Paints of an empty list are ignored, so only repaints that show at least one row are
        // recorded.
        if (event->type() == QEvent::Paint && list_->count() > 0)
            states.append({button_->isEnabled(), button_->text()});
        // Returning false lets every paint proceed normally.
        return false;
    }

    QList<std::pair<bool, QString>> states;

private:
    QPushButton* button_;
    QListWidget* list_;
};

// fromStdString reads the bytes as UTF-8, matching the Japanese titles built above.
QStringList Titles(const std::vector<Headline>& headlines)
{
    QStringList titles;
    for (const Headline& headline : headlines)
        titles.append(QString::fromStdString(headline.title));
    return titles;
}

QStringList Links(const std::vector<Headline>& headlines)
{
    QStringList links;
    for (const Headline& headline : headlines)
        links.append(QString::fromStdString(headline.link));
    return links;
}

QMdiSubWindow* AddNotesWindow(QMdiArea* area, const QString& title)
{
    // Every notes window holds the same text, which the cut checks expect to find on the
    // clipboard.
    auto* notes = new QTextEdit;
    notes->setPlainText(QStringLiteral("メモの本文"));
    QMdiSubWindow* window = area->addSubWindow(notes);
    window->setWindowTitle(title);
    window->show();
    return window;
}

// The frame active with a notes window in focus and all its text selected, so that the edit
// actions have something to act on.
QTextEdit* SelectedNotes(Reader& reader)
{
    // qFatal aborts the run if the frame cannot be made active, since the edit checks depend on
    // focus inside it.
    reader.form->activateWindow();
    if (!QTest::qWaitForWindowActive(reader.form.get()))
        qFatal("the frame never became active");
    auto* notes = qobject_cast<QTextEdit*>(
        AddNotesWindow(reader.form->MdiArea(), QStringLiteral("記事"))->widget());
    notes->setFocus();
    notes->selectAll();
    return notes;
}

} // namespace

class TestMain : public QObject {
    Q_OBJECT

public:
    // Selecting a row opens its article window.
    static void initMain() { PrepareBrowserEngine(); }

private slots:
    // Runs after the QApplication exists, unlike initMain, which Qt Test calls before constructing
    // it.
    void initTestCase() { PrepareApplication(*qApp); }
    void startButtonBeforeDuringAndAfterACycle_data();
    void startButtonBeforeDuringAndAfterACycle();
    void rowsFollowSourceAndDocumentOrder();
    void failureAtTheThirdFeedKeepsTheFirstTwo_data();
    void failureAtTheThirdFeedKeepsTheFirstTwo();
    void emptyTitleKeepsItsRowAndLink();
    void rowColoursAlternateWhateverTheState_data();
    void rowColoursAlternateWhateverTheState();
    void wideTitleScrollsSideways();
    void longTitleIsKeptWholeAndShownInPart_data();
    void longTitleIsKeptWholeAndShownInPart();
    void actionStates_data();
    void actionStates();
    void windowActionsFollowChildWindows();
    void tilingLayouts_data();
    void tilingLayouts();
    void cutShowsTwoStatusTexts();
    void aboutBoxIsModalAndClosesWithEnter();
    void panelSnapsShutBelowItsMinimum();
    void toolBarButtonsHaveAccessibleNames();
    void menuKeysKeepTheEditActions();
    void windowCommandsKeepEveryWindowReachable();
    void frameSizeIsLeftToTheSystem();
    void aboutBoxCaptionIsExact();
};

void TestMain::startButtonBeforeDuringAndAfterACycle_data()
{
    QTest::addColumn<bool>("failing");
    QTest::newRow("normal") << false;
    QTest::newRow("failing") << true;
}

void TestMain::startButtonBeforeDuringAndAfterACycle()
{
    QFETCH(bool, failing);
    Replies replies = SampleReplies();
    // Replaces the third feed with a 500 reply, which ends the cycle with one reported error.
    if (failing)
        replies["NikkeiIT"] = LoopbackServer::Respond(500, "Internal Server Error", "");
    Reader reader(replies);
    QPushButton* start = reader.Button1();
    QVERIFY(start->isEnabled());
    // Before any click, the button is enabled with its idle text and the list is empty.
    QCOMPARE(start->text(), QStringLiteral("ｽﾀｰﾄ"));
    QCOMPARE(reader.form->ListBox1()->count(), 0);

    ButtonStateSpy spy(start, reader.form->ListBox1());
    // The checks right after the click rely on the whole cycle running within it, so the spy has
    // already seen every paint made while rows were added.
    QTest::mouseClick(start, Qt::LeftButton);

    // One immediate repaint per listed row at least, each with the button busy.
    QVERIFY(spy.states.size() >= reader.form->ListBox1()->count());
    QVERIFY(reader.form->ListBox1()->count() > 0);
    for (const auto& [enabled, text] : spy.states) {
        QVERIFY(!enabled);
        QCOMPARE(text, QStringLiteral("取得中"));
    }
    QCOMPARE(reader.errors.size(), failing ? 1u : 0u);
    // After the cycle the button stays disabled with its busy text, and a second click must send
    // no request.
    QVERIFY(!start->isEnabled());
    QCOMPARE(start->text(), QStringLiteral("取得中"));

    const std::size_t requests = reader.server.Requests().size();
    QTest::mouseClick(start, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Equal request counts show that the disabled button started no new cycle.
    QCOMPARE(reader.server.Requests().size(), requests);
    QVERIFY(!start->isEnabled());
}

void TestMain::rowsFollowSourceAndDocumentOrder()
{
    Reader reader(SampleReplies());
    reader.Button1()->click();

    std::vector<Headline> expected;
    // Expected rows: feed 0's three headlines, then feed 1's, and so on through feed 7, 24 in all.
    for (int feed = 0; feed < 8; ++feed)
        for (const Headline& headline : SampleHeadlines(feed))
            expected.push_back(headline);
    QCOMPARE(reader.Rows(), Titles(expected));
    // TitleListBox and LinkListBox run parallel to the list's rows, index for index.
    QCOMPARE(reader.form->TitleListBox(), Titles(expected));
    QCOMPARE(reader.form->LinkListBox(), Links(expected));
    QCOMPARE(reader.RequestedFeeds(),
             std::vector<std::string>(std::begin(kFeedNames), std::end(kFeedNames)));
    QVERIFY(reader.errors.empty());
}

void TestMain::failureAtTheThirdFeedKeepsTheFirstTwo_data()
{
    QTest::addColumn<std::string>("reply");
    // Four ways the third feed can fail: an error status, a missing feed, a connection closed with
    // no bytes, and a 200 reply whose XML is cut short.
    QTest::newRow("server error")
        << LoopbackServer::Respond(500, "Internal Server Error", "").bytes;
    QTest::newRow("not found") << LoopbackServer::Respond(404, "Not Found", "").bytes;
    QTest::newRow("closed before the status line") << std::string();
    QTest::newRow("not well-formed")
        << LoopbackServer::Respond(200, "OK", "<rdf:RDF><item><title>壊れた").bytes;
}

void TestMain::failureAtTheThirdFeedKeepsTheFirstTwo()
{
    QFETCH(std::string, reply);
    Replies replies = SampleReplies();
    // The Reply is built directly from raw bytes, so an empty string sends nothing at all.
    replies["NikkeiIT"] = LoopbackServer::Reply{reply};
    Reader reader(replies);
    reader.Button1()->click();

    std::vector<Headline> expected = SampleHeadlines(0);
    for (const Headline& headline : SampleHeadlines(1))
        expected.push_back(headline);
    // Only the first two feeds' six headlines remain, one error is reported, and the request log
    // ends at NikkeiIT: no feed after the failed one is fetched.
    QCOMPARE(reader.Rows(), Titles(expected));
    QCOMPARE(reader.form->TitleListBox(), Titles(expected));
    QCOMPARE(reader.form->LinkListBox(), Links(expected));
    QCOMPARE(reader.errors.size(), 1u);
    QCOMPARE(reader.RequestedFeeds(),
             (std::vector<std::string>{"InternetWatch", "Biztech", "NikkeiIT"}));
}

void TestMain::emptyTitleKeepsItsRowAndLink()
{
    // The first feed's second item has an empty title.
    const std::string first =
        Rss10({{"前の見出し", "http://feeds.test/a"}, {"", "http://feeds.test/untitled"}});
    const std::string second = Rss10({{"次の見出し", "http://feeds.test/b"}});
    Replies replies = SampleReplies();
    replies["InternetWatch"] = LoopbackServer::Respond(200, "OK", first);
    replies["Biztech"] = LoopbackServer::Respond(200, "OK", second);
    Reader reader(replies);
    reader.Button1()->click();

    std::vector<Headline> expected = Parsed(first);
    // Index of the untitled item; this is 1 when the parser yields both items of the first feed.
    const int untitled = static_cast<int>(expected.size()) - 1;
    QVERIFY(expected.back().title.empty());
    for (const Headline& headline : Parsed(second))
        expected.push_back(headline);
    const int rows = static_cast<int>(expected.size());
    // Only the first rows are compared, because feeds two to seven still follow them.
    QCOMPARE(reader.Rows().mid(0, rows), Titles(expected));
    QCOMPARE(reader.form->TitleListBox().mid(0, rows), Titles(expected));
    QCOMPARE(reader.form->LinkListBox().mid(0, rows), Links(expected));
    QCOMPARE(reader.Rows().at(untitled), QString());
    QCOMPARE(reader.Rows().at(untitled + 1), QStringLiteral("次の見出し"));
    QCOMPARE(reader.form->LinkListBox().at(untitled + 1), QStringLiteral("http://feeds.test/b"));
    // All three lists have the same length, so the empty title neither dropped a row nor shifted
    // later links.
    QCOMPARE(reader.form->TitleListBox().size(), reader.form->ListBox1()->count());
    QCOMPARE(reader.form->LinkListBox().size(), reader.form->ListBox1()->count());
}

void TestMain::rowColoursAlternateWhateverTheState_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("focused");
    // A selected value of -1 leaves no current row; the other rows pick an even or odd row, with
    // or without focus.
    QTest::newRow("nothing selected") << -1 << false;
    QTest::newRow("even row selected, list focused") << 0 << true;
    QTest::newRow("odd row selected, list focused") << 1 << true;
    QTest::newRow("odd row selected, list not focused") << 1 << false;
}

void TestMain::rowColoursAlternateWhateverTheState()
{
    QFETCH(int, selected);
    QFETCH(bool, focused);
    Reader reader(SampleReplies());
    reader.Button1()->click();
    QListWidget* list = reader.form->ListBox1();
    if (selected >= 0)
        list->setCurrentRow(selected);
    if (focused) {
        reader.form->activateWindow();
        list->setFocus();
    }
    QCoreApplication::processEvents();

    const QImage picture = list->viewport()->grab().toImage();
    const int rowHeight = reader.form->ListBox1RowSize().height();
    // Rows are 13 pixels at 96 DPI, scaled by the logical DPI; at 144 DPI, qRound(19.5) gives 20.
    QCOMPARE(rowHeight, qRound(13 * list->logicalDpiY() / 96.0));
    // Even rows need a white fill with black text, and odd rows the palette's ToolTipBase fill
    // with pure blue text; a selected or focused row must keep these colours.
    const QColor tooltip = list->palette().color(QPalette::ToolTipBase);
    for (int row = 0; row < 4; ++row) {
        const bool odd = row % 2 != 0;
        const QColor fill = odd ? tooltip : QColor(Qt::white);
        const QColor text = odd ? QColor(0, 0, 255) : QColor(Qt::black);
        // Logical row bounds are scaled to image pixels by picture height over viewport height;
        // with 13-pixel rows and a device pixel ratio of 2, row 1 spans image rows 26 to 52.
        // Multiplying before dividing keeps the integer result exact for whole ratios.
        const int top = row * rowHeight * picture.height() / list->viewport()->height();
        const int bottom = (row + 1) * rowHeight * picture.height() / list->viewport()->height();
        // The right end of the line holds no text; its colour is the fill's.
        QCOMPARE(picture.pixelColor(picture.width() - 2, (top + bottom) / 2), fill);
        QCOMPARE(picture.pixelColor(picture.width() - 2, top), fill);
        int textPixels = 0;
        // Text is sought only in the left half, where the short titles are drawn.
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < picture.width() / 2; ++x)
                textPixels += picture.pixelColor(x, y) == text;
        QVERIFY2(textPixels > 0, qPrintable(QStringLiteral("row %1").arg(row)));
    }
}

void TestMain::wideTitleScrollsSideways()
{
    Replies replies = SampleReplies();
    // A single 400-character title replaces the first feed, so row 1 is Biztech's short first
    // headline.
    const std::string wide(400, 'W');
    replies["InternetWatch"] = LoopbackServer::Respond(200, "OK", Rss10({{wide, "http://a/"}}));
    Reader reader(replies);
    QListWidget* list = reader.form->ListBox1();
    reader.Button1()->click();
    QCoreApplication::processEvents();

    QScrollBar* sideways = list->horizontalScrollBar();
    QVERIFY(sideways->isVisible());
    // The scroll range must cover at least the part of the title that is wider than the viewport.
    QVERIFY(sideways->maximum() >=
            list->fontMetrics().horizontalAdvance(QString::fromStdString(wide)) -
                list->viewport()->width());

    // Titles move with the list: scrolled to the far end, the short title of row 1 is out of
    // sight.
    const auto blueInRow1 = [&] {
        const QImage picture = list->viewport()->grab().toImage();
        const int rowHeight =
            reader.form->ListBox1RowSize().height() * picture.height() / list->viewport()->height();
        int count = 0;
        // Counts pure blue pixels across row 1, the odd row whose text is blue; the row height is
        // scaled to image pixels as in the colour test.
        for (int y = rowHeight; y < 2 * rowHeight; ++y)
            for (int x = 0; x < picture.width(); ++x)
                count += picture.pixelColor(x, y) == QColor(0, 0, 255);
        return count;
    };
    QVERIFY(blueInRow1() > 0);
    sideways->setValue(sideways->maximum());
    QCOMPARE(blueInRow1(), 0);
}

void TestMain::longTitleIsKeptWholeAndShownInPart_data()
{
    // ShownTitle keeps titles of up to this many UTF-16 units whole, and cuts longer ones to that
    // many units plus "…".
    const int shown = TMainForm::ShownTitleLength;
    const QString ellipsis(QChar(0x2026));
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("caption");
    const QString longest(shown, QChar(u'長'));
    QTest::newRow("as long as shown") << longest << longest;
    const QString huge = QStringLiteral("とても長い見出し a very long headline ").repeated(4000);
    QTest::newRow("a title of 148,000 characters") << huge << huge.left(shown) + ellipsis;
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB0"); // two UTF-16 units
    // Cutting at ShownTitleLength would split the first emoji's surrogate pair, so the caption
    // keeps only the shown - 1 letters before the ellipsis.
    QTest::newRow("cut inside a surrogate pair")
        << QString(shown - 1, QChar(u'a')) + emoji.repeated(10)
        << QString(shown - 1, QChar(u'a')) + ellipsis;
}

void TestMain::longTitleIsKeptWholeAndShownInPart()
{
    QFETCH(QString, title);
    QFETCH(QString, caption);
    Replies replies = SampleReplies();
    replies["InternetWatch"] = LoopbackServer::Respond(
        200, "OK", Rss10({{title.toStdString(), "http://feeds.test/long"}}));
    Reader reader(replies);
    QListWidget* list = reader.form->ListBox1();
    reader.Button1()->click();

    // The full title is kept both in TitleListBox and as the item's text; only the drawn width,
    // measured from the caption, is shortened.
    QCOMPARE(reader.form->TitleListBox().at(0), title);
    QCOMPARE(list->item(0)->text(), title);
    QCOMPARE(TMainForm::ShownTitle(title), caption);
    QCOMPARE(reader.form->ListBox1RowSize().width(),
             list->fontMetrics().horizontalAdvance(caption));

    // Selecting the row opens a TMDIChild titled with the caption, whose memo holds "・" followed
    // by the full title.
    list->setCurrentRow(0);
    auto* window = qobject_cast<TMDIChild*>(reader.form->MdiArea()->currentSubWindow());
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), caption);
    QCOMPARE(QString::fromStdString(window->Memo1->Text()), QStringLiteral("・") + title);
    QVERIFY(reader.errors.empty());
}

void TestMain::actionStates_data()
{
    QTest::addColumn<int>("windows");
    QTest::addColumn<QString>("focus"); // "list", "notes" or "readonly notes"
    QTest::addColumn<bool>("select");
    QTest::addColumn<bool>("clipboardText");
    QTest::addColumn<bool>("cutCopy");
    QTest::addColumn<bool>("paste");

    // Columns: how many notes windows to open, where focus goes, whether to select all the notes
    // text, whether the clipboard holds text, then the expected Cut/Copy and Paste states.
    QTest::newRow("no window, list") << 0 << "list" << false << true << false << false;
    QTest::newRow("window, list focused") << 1 << "list" << false << true << false << false;
    QTest::newRow("notes, no selection, empty clipboard")
        << 1 << "notes" << false << false << false << false;
    // Cut and Copy need a selection in editable notes, and Paste needs clipboard text with
    // editable notes focused, so focus on the list or on a read-only pane disables all three.
    QTest::newRow("notes, selection") << 1 << "notes" << true << false << true << false;
    QTest::newRow("notes, clipboard text") << 2 << "notes" << false << true << false << true;
    QTest::newRow("notes, selection and clipboard text")
        << 2 << "notes" << true << true << true << true;
    QTest::newRow("read-only pane, selection")
        << 1 << "readonly notes" << true << true << false << false;
}

void TestMain::actionStates()
{
    QFETCH(int, windows);
    QFETCH(QString, focus);
    QFETCH(bool, select);
    QFETCH(bool, clipboardText);
    QFETCH(bool, cutCopy);
    QFETCH(bool, paste);

    // With an empty reply table no cycle runs; only the frame's actions are checked.
    Reader reader(Replies{});
    reader.form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(reader.form.get()));
    if (clipboardText)
        QGuiApplication::clipboard()->setText(QStringLiteral("貼り付ける文"));
    else
        QGuiApplication::clipboard()->clear();

    // notes ends up as the last window added; every row that focuses notes opens at least one
    // window, because notes is dereferenced below.
    QTextEdit* notes = nullptr;
    for (int i = 0; i < windows; ++i)
        notes = qobject_cast<QTextEdit*>(
            AddNotesWindow(reader.form->MdiArea(), QStringLiteral("記事 %1").arg(i))->widget());
    QCoreApplication::processEvents();
    if (focus == "list") {
        reader.form->ListBox1()->setFocus();
    } else {
        notes->setReadOnly(focus == "readonly notes");
        notes->setFocus();
    }
    if (select)
        notes->selectAll();
    QCoreApplication::processEvents();

    QCOMPARE(reader.Action("EditCut1")->isEnabled(), cutCopy);
    QCOMPARE(reader.Action("CutItem")->isEnabled(), cutCopy);
    QCOMPARE(reader.Action("EditCopy1")->isEnabled(), cutCopy);
    QCOMPARE(reader.Action("EditPaste1")->isEnabled(), paste);
    QVERIFY(!reader.Action("FileSave1")->isEnabled());
    QVERIFY(!reader.Action("FileSaveAs1")->isEnabled());
    // New, Open, Exit and About are enabled in every row, and Save and Save As in none.
    for (const char* name : {"FileNew1", "FileOpen1", "FileExit1", "HelpAbout1"})
        QVERIFY2(reader.Action(name)->isEnabled(), name);
    // The window commands and Close are enabled exactly when a child window exists.
    for (const char* name : {"WindowCascade1", "WindowTileHorizontal1", "WindowTileVertical1",
                             "WindowMinimizeAll1", "WindowArrangeAll1", "FileClose1"})
        QVERIFY2(reader.Action(name)->isEnabled() == (windows > 0), name);
    QVERIFY(reader.form->findChild<QToolButton*>("ToolButton13")->isEnabled());

    if (cutCopy) {
        // When cutting is allowed, CutItem moves the whole selected text to the clipboard and
        // empties the notes.
        reader.Action("CutItem")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("メモの本文"));
        QCOMPARE(notes->toPlainText(), QString());
    }
}

void TestMain::windowActionsFollowChildWindows()
{
    Reader reader(Replies{});
    QMdiArea* area = reader.form->MdiArea();
    QMenu* windowMenu = reader.form->findChild<QMenu*>("Window1");
    // Emitting aboutToShow makes the menu rebuild its window list; separators and the first five
    // other entries are dropped, leaving one entry per child window.
    const auto entries = [&] {
        emit windowMenu->aboutToShow();
        QStringList texts;
        for (QAction* action : windowMenu->actions())
            if (!action->isSeparator())
                texts.append(action->text());
        return texts.mid(5);
    };
    QVERIFY(!reader.Action("WindowCascade1")->isEnabled());
    QCOMPARE(entries(), QStringList());

    QMdiSubWindow* first = AddNotesWindow(area, QStringLiteral("一つ目"));
    QMdiSubWindow* second = AddNotesWindow(area, QStringLiteral("R&D"));
    QCoreApplication::processEvents();
    QVERIFY(reader.Action("WindowCascade1")->isEnabled());
    QVERIFY(reader.Action("FileClose1")->isEnabled());
    // Entries are numbered in creation order, and an ampersand in a title is doubled so it shows
    // literally instead of marking a mnemonic.
    QCOMPARE(entries(), (QStringList{"&1 一つ目", "&2 R&&D"}));

    // Close acts on the active window, which is the last one added, leaving the first.
    reader.Action("FileClose1")->trigger();
    // Polled, because the window may only be removed once later events are processed.
    QTRY_COMPARE(area->subWindowList().size(), 1);
    QCOMPARE(entries(), (QStringList{"&1 一つ目"}));
    Q_UNUSED(second);

    first->close();
    // With no child window left, every window command and Close become disabled again.
    QTRY_VERIFY(!reader.Action("WindowCascade1")->isEnabled());
    for (const char* name : {"WindowTileHorizontal1", "WindowTileVertical1", "WindowMinimizeAll1",
                             "WindowArrangeAll1", "FileClose1"})
        QVERIFY2(!reader.Action(name)->isEnabled(), name);
    QCOMPARE(entries(), QStringList());
}

void TestMain::tilingLayouts_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("tile horizontally") << "WindowTileHorizontal1";
    QTest::newRow("tile vertically") << "WindowTileVertical1";
    QTest::newRow("minimise all, then arrange") << "WindowArrangeAll1";
}

void TestMain::tilingLayouts()
{
    QFETCH(QString, action);
    Reader reader(Replies{});
    reader.form->resize(1200, 600); // room for three icons in a row
    QMdiArea* area = reader.form->MdiArea();
    QList<QMdiSubWindow*> windows;
    for (int i = 0; i < 3; ++i)
        windows.append(AddNotesWindow(area, QStringLiteral("窓 %1").arg(i)));
    QCoreApplication::processEvents();
    if (action == "WindowArrangeAll1")
        reader.Action("WindowMinimizeAll1")->trigger();
    reader.Action(action.toLatin1().constData())->trigger();
    QCoreApplication::processEvents();

    // Expected geometry is in viewport coordinates; tiling horizontally in a 480-pixel-high
    // workspace, for example, puts the tops at 0, 160 and 320.
    const QRect workspace = area->viewport()->rect();
    for (int i = 0; i < 3; ++i) {
        const QRect frame = windows[i]->geometry();
        if (action == "WindowTileHorizontal1") {
            QCOMPARE(frame.left(), 0);
            QCOMPARE(frame.width(), workspace.width());
            QCOMPARE(frame.top(), workspace.height() * i / 3);
        } else if (action == "WindowTileVertical1") {
            QCOMPARE(frame.top(), 0);
            QCOMPARE(frame.height(), workspace.height());
            QCOMPARE(frame.left(), workspace.width() * i / 3);
        } else {
            // After minimising, Arrange lines the icons along the workspace bottom from left to
            // right, each starting one pixel past the previous icon's right edge.
            QVERIFY(windows[i]->isMinimized());
            QCOMPARE(frame.bottom(), workspace.bottom());
            QCOMPARE(frame.left(), i == 0 ? 0 : windows[i - 1]->geometry().right() + 1);
        }
    }
}

void TestMain::cutShowsTwoStatusTexts()
{
    Reader reader(Replies{});
    QStatusBar* status = reader.form->statusBar();
    QCOMPARE(status->objectName(), QStringLiteral("StatusBar"));

    // ToolButton4 carries EditCut1, so hovering over it shows that action's status tip.
    auto* button = reader.form->findChild<QToolButton*>("ToolButton4");
    QCOMPARE(button->defaultAction(), reader.Action("EditCut1"));
    QCOMPARE(button->toolTip(), QStringLiteral("切り取り"));
    QTest::mouseMove(button);
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("選択部分を削除しｋリップボードに送る"));

    // A disabled entry cannot be highlighted: give Cut a selection to act on.
    SelectedNotes(reader);
    QVERIFY(reader.Action("CutItem")->isEnabled());

    auto* edit = reader.form->findChild<QMenu*>("Edit1");
    // CutItem is the first Edit menu entry; highlighting it sets the status text compared below.
    QCOMPARE(edit->actions().first(), reader.Action("CutItem"));
    reader.form->menuBar()->setActiveAction(edit->menuAction());
    QVERIFY(QTest::qWaitForWindowExposed(edit));
    edit->setActiveAction(reader.Action("CutItem"));
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("選択部分を削除しクリップボードに送る"));
    // The menu entry and the tool bar action share their text, and Ctrl+X triggers CutItem.
    QCOMPARE(reader.Action("CutItem")->text(), reader.Action("EditCut1")->text());
    QCOMPARE(reader.Action("CutItem")->shortcut(), QKeySequence(QStringLiteral("Ctrl+X")));
    // Closing the menu keeps it from staying open after the test ends.
    edit->close();
}

void TestMain::aboutBoxIsModalAndClosesWithEnter()
{
    Reader reader(Replies{});
    TAboutBox about;
    // Seen while the box shows, checked once it is closed: a failed check must not leave it open.
    QWidget* modal = nullptr;
    QStringList texts;
    bool okIsDefault = false;
    bool closedByEnter = false;
    // The zero-delay timer fires while the box's modal loop is running, so it can read the box's
    // state and press Return; rejecting a box that is still open lets the triggering call return.
    QTimer::singleShot(0, &about, [&] {
        modal = QApplication::activeModalWidget();
        texts = QStringList{about.windowTitle(), about.findChild<QLabel*>("ProductName")->text(),
                            about.findChild<QLabel*>("Version")->text()};
        okIsDefault = about.findChild<QPushButton*>("OKButton")->isDefault();
        QTest::keyClick(&about, Qt::Key_Return);
        closedByEnter = !about.isVisible();
        if (about.isVisible())
            about.reject();
    });
    reader.Action("HelpAbout1")->trigger();
    // The results are checked only after trigger returns, when the box is gone either way.
    QCOMPARE(modal, &about);
    QCOMPARE(texts, (QStringList{"バージョン情報", "Vedavevi", "Version1.00"}));
    QVERIFY(okIsDefault);
    QVERIFY(closedByEnter);
    QVERIFY(!about.isVisible());
    QVERIFY(reader.form->isVisible());
}

void TestMain::panelSnapsShutBelowItsMinimum()
{
    Reader reader(Replies{});
    auto* splitter = reader.form->findChild<QSplitter*>("Splitter1");
    auto* panel = reader.form->findChild<QWidget*>("Panel1");
    // The splitter starts with a 3-pixel handle and a 297-pixel panel.
    QCOMPARE(splitter->handleWidth(), 3);
    QCOMPARE(panel->width(), 297);

    QSplitterHandle* handle = splitter->handle(1);
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(1, 10));
    // Dragging the handle 257 pixels left leaves the panel at about 40 pixels; the two-pixel
    // tolerance allows for the handle.
    QTest::mouseMove(handle, QPoint(1 - 297 + 40, 10));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(1 - 297 + 40, 10));
    QVERIFY(qAbs(panel->width() - 40) <= 2);

    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(1, 10));
    // A second drag of 21 pixels would leave about 19 pixels, so the panel snaps to zero width.
    QTest::mouseMove(handle, QPoint(1 - 20, 10));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(1 - 20, 10));
    QTRY_COMPARE(splitter->sizes().first(), 0);
}

void TestMain::toolBarButtonsHaveAccessibleNames()
{
    Reader reader(Replies{});
    const QList<QToolButton*> buttons =
        reader.form->findChild<QToolBar*>("ToolBar2")->findChildren<QToolButton*>();
    // At least ten tool buttons must exist; hidden ones are skipped.
    QVERIFY(buttons.size() >= 10);
    QStringList names;
    for (QToolButton* button : buttons) {
        if (!button->isVisible())
            continue;
        // Reads the name that assistive tools would announce; it must not be empty.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        const QString name = accessible->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(button->objectName()));
        names << name;
    }
    // Said as words, without the menu's mnemonic or dots.
    QVERIFY2(names.contains("新規作成") && names.contains("開く") && names.contains("コピー"),
             qPrintable(names.join('|')));
    for (const QString& name : names)
        QVERIFY2(!name.contains('(') && !name.contains("..."), qPrintable(name));
}

void TestMain::menuKeysKeepTheEditActions()
{
    Reader reader(Replies{});
    QTextEdit* notes = SelectedNotes(reader);
    QGuiApplication::clipboard()->clear();

    // Alt alone moves focus to the menu bar, and Cut and Copy must stay enabled even though the
    // notes editor no longer has focus.
    QTest::keyClick(reader.form.get(), Qt::Key_Alt);
    QVERIFY(reader.form->menuBar()->hasFocus());
    QVERIFY(reader.Action("EditCut1")->isEnabled());
    QVERIFY(reader.Action("EditCopy1")->isEnabled());
    QTest::keyClick(reader.form->menuBar(), Qt::Key_Escape);

    // Alt+E opens the Edit menu, and pressing T in it triggers cut, as the clipboard and the
    // emptied notes show.
    QTest::keyClick(reader.form.get(), Qt::Key_E, Qt::AltModifier);
    auto* edit = reader.form->findChild<QMenu*>("Edit1");
    QTRY_VERIFY(edit->isVisible());
    QVERIFY(reader.Action("CutItem")->isEnabled());
    QTest::keyClick(edit, Qt::Key_T);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("メモの本文"));
    QCOMPARE(notes->toPlainText(), QString());
}

void TestMain::windowCommandsKeepEveryWindowReachable()
{
    Reader reader(Replies{});
    reader.form->resize(1000, 700);
    QMdiArea* area = reader.form->MdiArea();
    QList<QMdiSubWindow*> windows;
    // Twenty windows fill a 1000x700 frame.
    for (int i = 0; i < 20; ++i)
        windows.append(AddNotesWindow(area, QStringLiteral("窓 %1").arg(i)));
    QCoreApplication::processEvents();
    const QRect workspace = area->viewport()->rect();

    // Tiling leaves the icon of a minimised window in sight.
    windows.first()->showMinimized();
    // After each tiling, the first window's icon must lie inside the workspace with no other
    // window overlapping it.
    for (const char* tile : {"WindowTileHorizontal1", "WindowTileVertical1"}) {
        reader.Action(tile)->trigger();
        QCoreApplication::processEvents();
        const QRect icon = windows.first()->geometry();
        QVERIFY(workspace.contains(icon));
        for (QMdiSubWindow* window : windows.mid(1))
            QVERIFY2(!window->geometry().intersects(icon), tile);
    }

    // Cascading: every window inside the workspace, some of every caption in sight.
    windows.first()->showNormal();
    reader.Action("WindowCascade1")->trigger();
    QCoreApplication::processEvents();
    // StackingOrder lists the bottom window first, so stack.mid(i + 1) holds the windows above
    // stack[i].
    const QList<QMdiSubWindow*> stack = area->subWindowList(QMdiArea::StackingOrder);
    for (int i = 0; i < stack.size(); ++i) {
        const QRect frame = stack[i]->geometry();
        QVERIFY(workspace.contains(frame));
        // The top 20 pixels of each frame stand for its caption; after subtracting every window
        // above it, some of that strip must remain visible.
        QRegion caption(frame.left(), frame.top(), frame.width(), 20);
        for (QMdiSubWindow* above : stack.mid(i + 1))
            caption -= above->geometry();
        QVERIFY2(!caption.isEmpty(), qPrintable(stack[i]->windowTitle()));
    }
}

void TestMain::frameSizeIsLeftToTheSystem()
{
    // The frame is built but never shown; WA_Resized would be set had it given itself an explicit
    // size.
    TMainForm form("127.0.0.1:1");
    QVERIFY(!form.testAttribute(Qt::WA_Resized));
}

void TestMain::aboutBoxCaptionIsExact()
{
    // The caption as the window system has it, without the application's name added.
    TAboutBox about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QProcess xprop;
    // Reads the window's _NET_WM_NAME through xprop, which needs an X11 display and xprop on the
    // search path; waitForFinished fails if xprop cannot start.
    xprop.start("xprop", {"-id", QString::number(about.winId()), "_NET_WM_NAME"});
    QVERIFY(xprop.waitForFinished());
    QCOMPARE(QString::fromUtf8(xprop.readAllStandardOutput()).trimmed(),
             QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"バージョン情報\""));
}

QTEST_MAIN(TestMain)
#include "test_Main.moc"
