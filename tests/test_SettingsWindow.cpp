// The feed settings window against a running service and upstreams on loopback.
#include "AddFeedDialog.h"
#include "AtomicFile.h"
#include "EnvironmentGuard.h"
#include "ErrorReporter.h"
#include "LoopbackServer.h"
#include "RSSSourcesUnit.h"
#include "SettingsWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

std::string Rss(const std::string& title, const std::vector<std::string>& headlines)
{
    std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                       "</title><link>http://site.example/</link>";
    for (const std::string& headline : headlines)
        text += "<item><title>" + headline + "</title><link>http://site.example/" + headline +
                "</link></item>";
    return text + "</channel></rss>";
}

LoopbackServer::Reply Upstream(const std::string& request)
{
    const std::string target = LoopbackServer::TargetOf(request);
    if (target == "/site/")
        return LoopbackServer::Respond(
            200, "OK",
            "<!DOCTYPE html><html><head><title>Site</title>"
            "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"News\" href=\"news.rss\">"
            "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/comments.atom\">"
            "</head><body></body></html>",
            "text/html");
    if (target == "/site/news.rss")
        return LoopbackServer::Respond(200, "OK", Rss("Loopback News", {"Harbour", "Lighthouse"}));
    if (target == "/comments.atom")
        return LoopbackServer::Respond(
            200, "OK",
            "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Comments</title></feed>");
    if (target == "/plain/")
        return LoopbackServer::Respond(200, "OK", "<html><head></head><body>hi</body></html>",
                                       "text/html");
    if (target == "/words.txt")
        return LoopbackServer::Respond(200, "OK", "just words", "text/plain");
    if (target == "/stall")
        return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss", std::chrono::seconds(60)};
    return LoopbackServer::Respond(404, "Not Found", "");
}

} // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void addsAFeedFoundOnAPageAndTheServiceServesIt();
    void explainsWhyAnAddressGivesNoFeed_data();
    void explainsWhyAnAddressGivesNoFeed();
    void staysUsableDuringAStalledFetchAndCancels();
    void aBadFileLeavesTheServiceOnTheLastGoodOne();
    void showsTheFileAtOnceAndChecksItsUrlsOncePainted_data();
    void showsTheFileAtOnceAndChecksItsUrlsOncePainted();

private:
    AddFeedDialog* OpenAddDialog(int name);
    QString FetchName(const QString& name);

    EnvironmentGuard environment_;
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<LoopbackServer> upstream_;
    std::filesystem::path configFile_;
    int port_ = 0;
    QProcess service_;
    std::unique_ptr<ExceptionReporterOverride> reporter_;
    QStringList reported_;
    std::unique_ptr<SettingsWindow> window_;
};

void TestSettingsWindow::initTestCase()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    upstream_ = std::make_unique<LoopbackServer>(&Upstream);
    configFile_ = folder_->filePath(QStringLiteral("aggregator.toml")).toStdString();
    port_ = LoopbackServer::ClosedPort();
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    config.listenPort = static_cast<std::uint16_t>(port_);
    WriteFileAtomically(configFile_, FormatAggregatorConfig(config));

    // The service's socket, and the window's way to it, in the scratch folder.
    environment_.Set("XDG_RUNTIME_DIR", folder_->path().toStdString());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder_->path());
    service_.setProcessEnvironment(environment);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.start(QStringLiteral(OMBREL_AGGREGATOR),
                   {QStringLiteral("--config"), QString::fromStdString(configFile_.string())});
    QVERIFY(service_.waitForStarted());
    QVERIFY(service_.waitForReadyRead(10000));
}

void TestSettingsWindow::cleanupTestCase()
{
    service_.terminate();
    service_.waitForFinished();
}

void TestSettingsWindow::init()
{
    reported_.clear();
    reporter_ = std::make_unique<ExceptionReporterOverride>(
        [this](const std::string& message) { reported_ << QString::fromStdString(message); });
    window_ = std::make_unique<SettingsWindow>(configFile_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TestSettingsWindow::cleanup()
{
    window_.reset();
    reporter_.reset();
}

AddFeedDialog* TestSettingsWindow::OpenAddDialog(int name)
{
    window_->findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(name);
    window_->findChild<QAction*>(QStringLiteral("FeedAdd"))->trigger();
    return window_->findChild<AddFeedDialog*>();
}

QString TestSettingsWindow::FetchName(const QString& name)
{
    QProcess tool;
    tool.start(QStringLiteral(OMBREL_FEED_TOOL),
               {QStringLiteral("fetch"),
                QStringLiteral("http://127.0.0.1:%1/rss/rdf.cgi?%2").arg(port_).arg(name)});
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

void TestSettingsWindow::addsAFeedFoundOnAPageAndTheServiceServesIt()
{
    AddFeedDialog* dialog = OpenAddDialog(1);
    QVERIFY(dialog);
    auto* address = dialog->findChild<QLineEdit*>(QStringLiteral("addressEdit"));
    auto* candidates = dialog->findChild<QListWidget*>(QStringLiteral("candidateList"));
    auto* preview = dialog->findChild<QListWidget*>(QStringLiteral("previewList"));
    address->setText(QString::fromStdString(upstream_->Url("/site/")));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("findButton")),
                      Qt::LeftButton);
    QTRY_COMPARE(candidates->count(), 2);
    QVERIFY(candidates->item(1)->text().contains(QStringLiteral("Comments")));
    QCOMPARE(candidates->currentRow(), 0);
    QCOMPARE(preview->count(), 2);
    QCOMPARE(preview->item(0)->text(), QStringLiteral("Harbour"));
    // By keyboard: Enter on the chosen feed adds it.
    QVERIFY(candidates->hasFocus());
    QTest::keyClick(candidates, Qt::Key_Return);
    QVERIFY(!dialog->isVisible());

    const std::string feed = upstream_->Url("/site/news.rss");
    QCOMPARE(window_->Config().sources[1].second, std::vector<std::string>{feed});
    auto* feeds = window_->findChild<QTreeWidget*>(QStringLiteral("feedTree"));
    QCOMPARE(feeds->topLevelItem(0)->text(0), QStringLiteral("Loopback News"));
    QVERIFY(window_->Save());
    QVERIFY(reported_.isEmpty());
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("noticeLabel"))
                ->text()
                .contains(QStringLiteral("リーダーを次に起動したとき")));

    // Served without a restart.
    QTRY_VERIFY_WITH_TIMEOUT(
        FetchName(QStringLiteral("Biztech")).contains(QStringLiteral("Lighthouse")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(feeds->topLevelItem(0)->text(2).startsWith(QStringLiteral("正常")),
                             20000);
}

void TestSettingsWindow::explainsWhyAnAddressGivesNoFeed_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("problem");
    QTest::newRow("page without a feed") << "/plain/" << int(FeedProblem::NoFeed);
    QTest::newRow("not a feed") << "/words.txt" << int(FeedProblem::NotAFeed);
    QTest::newRow("not found") << "/gone" << int(FeedProblem::NotFound);
}

void TestSettingsWindow::explainsWhyAnAddressGivesNoFeed()
{
    QFETCH(QString, target);
    QFETCH(int, problem);
    AddFeedDialog* dialog = OpenAddDialog(0);
    // Active, as in use: there the focus moves as the search starts, and Enter must not reach
    // the button it moves to.
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    dialog->findChild<QLineEdit*>(QStringLiteral("addressEdit"))
        ->setText(QString::fromStdString(upstream_->Url(target.toStdString())));
    QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("addressEdit")), Qt::Key_Return);
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("messageLabel"));
    QTRY_VERIFY(message->text().startsWith(AddFeedDialog::Explain(FeedProblem(problem))));
    QVERIFY(!dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->isEnabled());
}

void TestSettingsWindow::staysUsableDuringAStalledFetchAndCancels()
{
    AddFeedDialog* dialog = OpenAddDialog(0);
    dialog->findChild<QLineEdit*>(QStringLiteral("addressEdit"))
        ->setText(QString::fromStdString(upstream_->Url("/stall")));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("findButton")),
                      Qt::LeftButton);
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    QVERIFY(cancel->isEnabled());
    QTRY_VERIFY(upstream_->Requests().size() > 0 &&
                LoopbackServer::TargetOf(upstream_->Requests().back()) == "/stall");

    // The event loop runs while the fetch hangs.
    bool ticked = false;
    QTimer::singleShot(50, this, [&] { ticked = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 1000);
    QVERIFY(dialog->findChild<QProgressBar*>(QStringLiteral("progress"))->isVisible());

    QTest::mouseClick(cancel, Qt::LeftButton);
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("messageLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(message->text(), AddFeedDialog::Explain(FeedProblem::Cancelled),
                              2000);
    QVERIFY(dialog->findChild<QPushButton*>(QStringLiteral("findButton"))->isEnabled());
}

void TestSettingsWindow::aBadFileLeavesTheServiceOnTheLastGoodOne()
{
    WriteFileAtomically(configFile_, "refresh_interval = \"soon\"\n");
    auto* service = window_->findChild<QLabel*>(QStringLiteral("serviceLabel"));
    QTRY_VERIFY_WITH_TIMEOUT((window_->RefreshStatus(),
                              service->text().contains(QStringLiteral("前の設定で動いています"))),
                             10000);
    QVERIFY(service->text().contains(QStringLiteral("refresh_interval")));
    QVERIFY(FetchName(QStringLiteral("Biztech")).contains(QStringLiteral("Lighthouse")));
}

void TestSettingsWindow::showsTheFileAtOnceAndChecksItsUrlsOncePainted_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("checked"); // empty: the file is refused
    QTest::newRow("normalised") << "HTTP://Feeds.EXAMPLE/a/../news.rss"
                                << "http://feeds.example/news.rss";
    // Kept as written: the service reports it against its feed.
    QTest::newRow("not http") << "ftp://feeds.example/news.rss"
                              << "ftp://feeds.example/news.rss";
}

void TestSettingsWindow::showsTheFileAtOnceAndChecksItsUrlsOncePainted()
{
    QFETCH(QString, written);
    QFETCH(QString, checked);
    // The fixture's window may have found the fixture's file bad.
    reported_.clear();
    const std::filesystem::path file =
        folder_->filePath(QStringLiteral("edited.toml")).toStdString();
    WriteFileAtomically(file,
                        QStringLiteral("listen = \"127.0.0.1:%1\"\n[sources]\nZDNet = [\"%2\"]\n")
                            .arg(port_)
                            .arg(written)
                            .toStdString());
    SettingsWindow window(file);
    QCOMPARE(window.Config().sources[4].second, std::vector<std::string>{written.toStdString()});
    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(4);
    auto* feeds = window.findChild<QTreeWidget*>(QStringLiteral("feedTree"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (checked.isEmpty()) {
        QTRY_COMPARE(reported_.size(), 1);
        QVERIFY(reported_[0].contains(QStringLiteral("設定ファイルを読めません")));
        QVERIFY(reported_[0].contains(QStringLiteral("edited.toml:3:")));
        QVERIFY(window.Config().sources[4].second.empty());
        QCOMPARE(feeds->topLevelItemCount(), 0);
    } else {
        QTRY_COMPARE(window.Config().sources[4].second,
                     std::vector<std::string>{checked.toStdString()});
        QCOMPARE(feeds->topLevelItem(0)->text(1), checked);
        QVERIFY(reported_.isEmpty());
    }
    QVERIFY(!window.Modified());
}

QTEST_MAIN(TestSettingsWindow)
#include "test_SettingsWindow.moc"
