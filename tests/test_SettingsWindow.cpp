// The feed settings window against a running service and upstreams on loopback.
#include "AddFeedDialog.h"
#include "AtomicFile.h"
#include "EnvironmentGuard.h"
#include "ErrorReporter.h"
#include "FileText.h"
#include "LoopbackServer.h"
#include "RSSSourcesUnit.h"
#include "SettingsWindow.h"
#include "SingleInstance.h"

#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <fstream>
#include <memory>
#include <sstream>

#include <sys/stat.h>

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

// Presses a button of the next message box once it shows: the standard one, or the one whose
// text starts with text.
void AnswerNextBox(QObject* context, QMessageBox::StandardButton standard, const QString& text = {})
{
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, standard, text] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            for (QAbstractButton* button : box->buttons())
                if (text.isEmpty() ? box->standardButton(button) == standard
                                   : button->text().startsWith(text)) {
                    timer->stop();
                    timer->deleteLater();
                    button->click();
                    return;
                }
        }
    });
    timer->start(20);
}

// Access keys that two things of one window share, and two entries of one menu: such a key
// only moves the focus between its owners and operates neither. A key that a thing shows, as in
// "保存(S)", without having it, counts as a clash too.
QStringList AccessKeyClashes(QWidget* window)
{
    QMap<QObject*, QMultiMap<QKeySequence, QString>> scopes;
    QStringList clashes;
    const auto note = [&scopes, &clashes](QObject* scope, const QString& text) {
        const QKeySequence key = QKeySequence::mnemonic(text);
        if (!key.isEmpty())
            scopes[scope].insert(key, text);
        else if (QRegularExpression(QStringLiteral("\\([A-Z0-9]\\)")).match(text).hasMatch())
            clashes << text + QStringLiteral(": shown, but no access key");
    };
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions())
                note(menu, action->text());
        } else if (widget->window() != window) {
            continue;
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->buddy())
                note(window, label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            note(window, button->text());
        } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            note(window, box->title());
        } else if (auto* bar = qobject_cast<QMenuBar*>(widget)) {
            for (QAction* action : bar->actions())
                note(window, action->text());
        }
    }
    for (const auto& keys : std::as_const(scopes))
        for (const QKeySequence& key : keys.uniqueKeys())
            if (keys.count(key) > 1)
                clashes << key.toString() + QStringLiteral(": ") +
                               keys.values(key).join(QStringLiteral(" / "));
    return clashes;
}

// Accepts the next OPML import dialog once it shows, keeping what it says and its access keys
// that clash.
void AcceptNextImport(QObject* context, QString& summary, QStringList& report, QStringList& clashes)
{
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, &summary, &report, &clashes] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || dialog->objectName() != QLatin1String("ImportDialog"))
            return;
        timer->stop();
        timer->deleteLater();
        summary = dialog->findChild<QLabel*>(QStringLiteral("summaryLabel"))->text();
        report = dialog->findChild<QPlainTextEdit*>(QStringLiteral("reportText"))
                     ->toPlainText()
                     .split(QLatin1Char('\n'));
        clashes = AccessKeyClashes(dialog);
        qobject_cast<QDialog*>(dialog)->accept();
    });
    timer->start(20);
}

// Types into a line edit as a person does: from a place (-1: the end), keys that delete
// (forward, or backward from the end; -1: everything), then text.
void EditField(QLineEdit* field, int from, int remove, const QString& text)
{
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    if (remove < 0) {
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete);
    } else if (from < 0) {
        QTest::keyClick(field, Qt::Key_End);
        for (int i = 0; i < remove; ++i)
            QTest::keyClick(field, Qt::Key_Backspace);
    } else {
        QTest::keyClick(field, Qt::Key_Home);
        for (int i = 0; i < from; ++i)
            QTest::keyClick(field, Qt::Key_Right);
        for (int i = 0; i < remove; ++i)
            QTest::keyClick(field, Qt::Key_Delete);
    }
    QTest::keyClicks(field, text);
    // Leaving the field, as with Tab.
    QTest::keyClick(field, Qt::Key_Tab);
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
    void editsFiltersNotificationsTheSeparatorAndKeepsTheProxyPassword();
    void everyPartOfAProxyAddressEditsWithoutLosingItsPassword_data();
    void everyPartOfAProxyAddressEditsWithoutLosingItsPassword();
    void anUnreadableFileIsReplacedOnlyByChoice_data();
    void anUnreadableFileIsReplacedOnlyByChoice();
    void aSaveChangesOnlyWhatChanged();
    void aFileChangedOnDiskGivesTheChoice_data();
    void aFileChangedOnDiskGivesTheChoice();
    void aSecondStartRaisesTheFirstWindow();
    void savingWhileTheServiceIsDownSaysSo();
    void keysWorkWhereverTheFocusIsAndNamesAreClean();
    void anExportGetsThePersonsUsualPermissions();
    void anImportShowsItsTitlesAtOnceAndSaysWhatItLeft_data();
    void anImportShowsItsTitlesAtOnceAndSaysWhatItLeft();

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
    QTest::newRow("not TOML") << "http://feeds.example/\\q.rss"
                              << "";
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
    const std::vector<std::string> shown =
        checked.isEmpty() ? std::vector<std::string>{} : std::vector{written.toStdString()};
    QCOMPARE(window.Config().sources[4].second, shown);
    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(4);
    auto* feeds = window.findChild<QTreeWidget*>(QStringLiteral("feedTree"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (checked.isEmpty()) {
        QTRY_VERIFY(window.ReadOnly());
        QVERIFY(window.findChild<QLabel*>(QStringLiteral("unreadableLabel"))
                    ->text()
                    .contains(QStringLiteral("edited.toml の 3 行目")));
        QVERIFY(window.Config().sources[4].second.empty());
        QCOMPARE(feeds->topLevelItemCount(), 0);
        QVERIFY(reported_.isEmpty());
    } else {
        QTRY_COMPARE(window.Config().sources[4].second,
                     std::vector<std::string>{checked.toStdString()});
        QCOMPARE(feeds->topLevelItem(0)->text(1), checked);
        QVERIFY(reported_.isEmpty());
    }
    QVERIFY(!window.Modified());
}

void TestSettingsWindow::editsFiltersNotificationsTheSeparatorAndKeepsTheProxyPassword()
{
    reported_.clear();
    const std::filesystem::path file =
        folder_->filePath(QStringLiteral("features.toml")).toStdString();
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    config.listenPort = static_cast<std::uint16_t>(port_);
    // Loopback feeds are fetched directly, whatever the proxy.
    config.proxy = "http://me:s3cret@proxy.example:3128";
    config.sources[6].second = {upstream_->Url("/site/news.rss")};
    WriteFileAtomically(file, FormatAggregatorConfig(config));
    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("proxyEdit"))->text(),
             QStringLiteral("http://me@proxy.example:3128"));

    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(6);
    QTest::keyClicks(window.findChild<QLineEdit*>(QStringLiteral("hideEdit")),
                     QStringLiteral("HARBOUR, pr"));
    window.findChild<QCheckBox*>(QStringLiteral("notifyCheck"))->click();
    window.findChild<QCheckBox*>(QStringLiteral("markSeenCheck"))->click();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("previewButton")),
                      Qt::LeftButton);
    auto* preview = window.findChild<QListWidget*>(QStringLiteral("previewList"));
    QTRY_COMPARE_WITH_TIMEOUT(preview->count(), 3, 10000);
    QCOMPARE(preview->item(0)->text(),
             QStringLiteral("新しい見出し 2 件のうち 1 件がフィルターで隠れます"));
    QCOMPARE(preview->item(1)->text(), QStringLiteral("隠す: Harbour"));
    QCOMPARE(preview->item(2)->text(), QStringLiteral("Lighthouse"));
    // Another name shows its own filter; coming back shows this one's.
    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(0);
    QVERIFY(window.findChild<QLineEdit*>(QStringLiteral("hideEdit"))->text().isEmpty());
    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(6);
    QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("hideEdit"))->text(),
             QStringLiteral("HARBOUR、pr"));

    QVERIFY(window.Save());
    QVERIFY(reported_.isEmpty());
    const auto saved = LoadAggregatorConfig(file);
    QVERIFY(saved);
    QCOMPARE(saved->filters.at("Linux24").hide, (std::vector<std::string>{"HARBOUR", "pr"}));
    QCOMPARE(saved->notify, std::vector<std::string>{"Linux24"});
    QVERIFY(!saved->markSeen);
    QCOMPARE(saved->proxy, std::string("http://me:s3cret@proxy.example:3128"));
    QCOMPARE(QFile::permissions(QString::fromStdString(file.string())) & 0x0077,
             QFileDevice::Permissions());
}

void TestSettingsWindow::everyPartOfAProxyAddressEditsWithoutLosingItsPassword_data()
{
    // Edits of "http://me:s3cret@proxy.example:3128", shown as "http://me@proxy.example:3128"
    // with the password in a field of its own.
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("remove");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    const QString address = QStringLiteral("proxyEdit");
    const QString password = QStringLiteral("proxyPasswordEdit");
    QTest::newRow("scheme") << address << 0 << 4 << QStringLiteral("socks5h")
                            << QStringLiteral("socks5h://me:s3cret@proxy.example:3128");
    QTest::newRow("user") << address << 7 << 2 << QStringLiteral("you")
                          << QStringLiteral("http://you:s3cret@proxy.example:3128");
    QTest::newRow("host") << address << 10 << 5 << QStringLiteral("gate")
                          << QStringLiteral("http://me:s3cret@gate.example:3128");
    QTest::newRow("port") << address << -1 << 1 << QStringLiteral("9")
                          << QStringLiteral("http://me:s3cret@proxy.example:3129");
    QTest::newRow("password") << password << 0 << -1 << QStringLiteral("n:e@w/1")
                              << QStringLiteral("http://me:n%3Ae%40w%2F1@proxy.example:3128");
    QTest::newRow("password removed")
        << password << 0 << -1 << QString() << QStringLiteral("http://me@proxy.example:3128");
    QTest::newRow("password typed into the address")
        << address << 9 << 0 << QStringLiteral(":other")
        << QStringLiteral("http://me:other@proxy.example:3128");
}

void TestSettingsWindow::everyPartOfAProxyAddressEditsWithoutLosingItsPassword()
{
    QFETCH(QString, field);
    QFETCH(int, from);
    QFETCH(int, remove);
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    WriteFileAtomically(file, "listen = \"127.0.0.1:" + std::to_string(port_) +
                                  "\"\nproxy = \"http://me:s3cret@proxy.example:3128\"\n");
    window_ = std::make_unique<SettingsWindow>(file);
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    auto* address = window_->findChild<QLineEdit*>(QStringLiteral("proxyEdit"));
    auto* password = window_->findChild<QLineEdit*>(QStringLiteral("proxyPasswordEdit"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->text(), QStringLiteral("s3cret"));

    EditField(window_->findChild<QLineEdit*>(field), from, remove, typed);
    const QString shown = address->text();
    QVERIFY2(!shown.contains(QStringLiteral("s3cret")) &&
                 !shown.contains(QStringLiteral("other")) && !shown.contains(QStringLiteral("*")),
             qPrintable(shown));
    QVERIFY(window_->Save());
    QVERIFY(reported_.isEmpty());
    const auto config = LoadAggregatorConfig(file);
    QVERIFY(config);
    QCOMPARE(QString::fromStdString(config->proxy), saved);
}

void TestSettingsWindow::anUnreadableFileIsReplacedOnlyByChoice_data()
{
    QTest::addColumn<QString>("line"); // added to a file of thirty feeds
    QTest::addColumn<int>("at");       // the line the message names
    QTest::newRow("a typo") << "refresh_interval2 = oops" << 2;
    QTest::newRow("an unknown setting") << "refresh_intervall = \"45m\"" << 2;
    QTest::newRow("a value out of range") << "max_items = 0" << 2;
    QTest::newRow("a letter in a number") << "max_items = 5O" << 2;
}

void TestSettingsWindow::anUnreadableFileIsReplacedOnlyByChoice()
{
    QFETCH(QString, line);
    QFETCH(int, at);
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    std::string text = "refresh_interval = \"45m\"\n" + line.toStdString() + "\n[sources]\n";
    for (int name = 0; name < 3; ++name) {
        text += BuiltInFeedNames()[name] + std::string(" = [\n");
        for (int feed = 0; feed < 10; ++feed)
            text += "  \"https://feeds.example/" + std::to_string(name * 10 + feed) + "\",\n";
        text += "]\n";
    }
    WriteFileAtomically(file, text);

    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.ReadOnly());
    auto* why = window.findChild<QLabel*>(QStringLiteral("unreadableLabel"));
    QVERIFY(why->isVisible());
    QVERIFY2(
        why->text().contains(QStringLiteral("aggregator.toml の %1 行目 (%2) に誤りがあります。")
                                 .arg(at)
                                 .arg(line.section(QLatin1Char(' '), 0, 0))),
        qPrintable(why->text()));
    QVERIFY(!window.findChild<QAction*>(QStringLiteral("FileSave"))->isEnabled());
    QVERIFY(!window.findChild<QAction*>(QStringLiteral("FeedAdd"))->isEnabled());
    QVERIFY(!window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->isEnabled());
    QVERIFY(!window.Save());
    QCOMPARE(ReadFile(file), text);

    // Declined, then chosen: only then is the file replaced, and the old one stays beside it.
    auto* afresh = window.findChild<QPushButton*>(QStringLiteral("startAfreshButton"));
    AnswerNextBox(this, QMessageBox::No);
    afresh->click();
    QVERIFY(window.ReadOnly());
    AnswerNextBox(this, QMessageBox::Yes);
    afresh->click();
    QVERIFY(!window.ReadOnly());
    window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->setValue(20);
    QVERIFY(window.Save());
    QCOMPARE(LoadAggregatorConfig(file)->maxItems, 20u);
    const QStringList kept = QDir(scratch.path())
                                 .entryList({QStringLiteral("aggregator.toml.unreadable-*")});
    QCOMPARE(kept.size(), 1);
    QCOMPARE(ReadFile(scratch.filePath(kept[0]).toStdString()), text);
}

void TestSettingsWindow::aSaveChangesOnlyWhatChanged()
{
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    const std::string original = "# My reading list.\n\n"
                                 "max_items = 0x14   # twenty\n"
                                 "listen = '127.0.0.1:" +
                                 std::to_string(port_) +
                                 "'\n\n[sources]\n"
                                 "ZDNet = [\n"
                                 "    'HTTP://Z.Example/one',  # the first\n"
                                 "    # a good one\n"
                                 "    \"https://z.example/two\",\n"
                                 "]\n";
    WriteFileAtomically(file, original);
    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Once the engine has read the URLs, as the service does.
    QTRY_COMPARE(window.Config().sources[4].second.front(), std::string("http://z.example/one"));

    window.findChild<QListWidget*>(QStringLiteral("nameList"))->setCurrentRow(4);
    auto* feeds = window.findChild<QTreeWidget*>(QStringLiteral("feedTree"));
    feeds->setCurrentItem(feeds->topLevelItem(1));
    window.findChild<QAction*>(QStringLiteral("FeedRemove"))->trigger();
    window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->setValue(30);
    QVERIFY(window.Save());

    std::string expected = original;
    expected.replace(expected.find("0x14"), 4, "30");
    expected.erase(expected.find("    # a good one"),
                   std::string("    # a good one\n    \"https://z.example/two\",\n").size());
    QCOMPARE(ReadFile(file), expected);
    QCOMPARE(ReadFile(file.string() + ".bak"), original);
    QVERIFY(reported_.isEmpty());
}

void TestSettingsWindow::aFileChangedOnDiskGivesTheChoice_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<int>("shownMaxItems");
    QTest::newRow("read it again") << "読み直す" << false << 10;
    QTest::newRow("write over it") << "上書き" << true << 20;
    QTest::newRow("cancel") << "" << false << 20;
}

void TestSettingsWindow::aFileChangedOnDiskGivesTheChoice()
{
    QFETCH(QString, answer);
    QFETCH(bool, saved);
    QFETCH(int, shownMaxItems);
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    WriteFileAtomically(file, "max_items = 5\n[sources]\nZDNet = [\"http://a.example/\"]\n");
    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->setValue(20);

    // Another program (an editor, the service's import) writes the file meanwhile.
    const std::string elsewhere = "# edited elsewhere\nmax_items = 10\nrefresh_interval = \"2h\"\n"
                                  "[sources]\nZDNet = [\"http://a.example/\"]\n";
    WriteFileAtomically(file, elsewhere);
    AnswerNextBox(this, QMessageBox::Cancel, answer);
    QCOMPARE(window.Save(), saved);
    QCOMPARE(window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->value(), shownMaxItems);
    QCOMPARE(window.Modified(), !saved && shownMaxItems == 20);
    if (saved) {
        std::string expected = elsewhere;
        expected.replace(expected.find("max_items = 10"), 14, "max_items = 20");
        QCOMPARE(ReadFile(file), expected);
        QCOMPARE(ReadFile(file.string() + ".bak"), elsewhere);
    } else {
        QCOMPARE(ReadFile(file), elsewhere);
    }
}

void TestSettingsWindow::aSecondStartRaisesTheFirstWindow()
{
    QTemporaryDir runtime;
    EnvironmentGuard environment;
    environment.Set("XDG_RUNTIME_DIR", runtime.path().toStdString());
    const std::filesystem::path file = runtime.filePath(QStringLiteral("a.toml")).toStdString();
    WriteFileAtomically(file, "max_items = 5\n");

    SingleInstance first(file);
    QVERIFY(!first.RaisedOther());
    SettingsWindow window(file);
    connect(&first, &SingleInstance::raiseRequested, &window, &SettingsWindow::Raise);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(OMBREL_SETTINGS),
                 {QStringLiteral("--config"), QString::fromStdString(file.string())});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(raised.size(), 1);
    QVERIFY(window.isActiveWindow() || QTest::qWaitForWindowActive(&window));

    // Another file is another window.
    SingleInstance other(runtime.filePath(QStringLiteral("b.toml")).toStdString());
    QVERIFY(!other.RaisedOther());
}

void TestSettingsWindow::savingWhileTheServiceIsDownSaysSo()
{
    QTemporaryDir scratch;
    // No own socket either: the fixture's service would answer there.
    EnvironmentGuard environment;
    environment.Set("XDG_RUNTIME_DIR", scratch.path().toStdString());
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    WriteFileAtomically(file, "listen = \"127.0.0.1:" +
                                  std::to_string(LoopbackServer::ClosedPort()) + "\"\n");
    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* service = window.findChild<QLabel*>(QStringLiteral("serviceLabel"));
    QTRY_VERIFY_WITH_TIMEOUT(service->text().contains(QStringLiteral("接続できません")), 10000);
    window.findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"))->setValue(20);
    QVERIFY(window.Save());
    const QString notice = window.findChild<QLabel*>(QStringLiteral("noticeLabel"))->text();
    QVERIFY2(notice.contains(QStringLiteral("サービスはいま動いていません")), qPrintable(notice));
    QVERIFY(!notice.contains(QStringLiteral("すぐに")));
}

void TestSettingsWindow::keysWorkWhereverTheFocusIsAndNamesAreClean()
{
    // A file of its own: the fixture's may have been made unreadable.
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    WriteFileAtomically(file, "max_items = 5\n");
    window_ = std::make_unique<SettingsWindow>(file);
    window_->show();
    auto* exportAction = window_->findChild<QAction*>(QStringLiteral("FileExport"));
    QSignalSpy exported(exportAction, &QAction::triggered);
    auto* spin = window_->findChild<QSpinBox*>(QStringLiteral("maxItemsSpin"));
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    spin->setFocus();
    QTRY_VERIFY(spin->hasFocus());
    // The file dialog it opens is closed unanswered.
    auto* closer = new QTimer(this);
    connect(closer, &QTimer::timeout, this, [closer] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            closer->deleteLater();
            closer->stop();
            dialog->reject();
        }
    });
    closer->start(20);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::ControlModifier);
    QTRY_COMPARE(exported.size(), 1);

    // Everything a person can operate has a name, as a screen reader says it: no "(S)".
    QStringList faults;
    const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node || node->state().invisible)
            return;
        static const QSet<QAccessible::Role> operable{
            QAccessible::PushButton, QAccessible::CheckBox, QAccessible::SpinBox,
            QAccessible::List,       QAccessible::Tree,     QAccessible::EditableText,
            QAccessible::ButtonMenu, QAccessible::ButtonDropDown};
        const QString name = node->text(QAccessible::Name);
        if (operable.contains(node->role()) &&
            (name.isEmpty() || QRegularExpression(QStringLiteral("\\(\\w\\)")).match(name).hasMatch()))
            faults << QStringLiteral("%1 \"%2\" (%3)")
                          .arg(node->role())
                          .arg(name, node->object() ? node->object()->objectName() : QString());
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(window_.get()));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral(", "))));

    // Every access key reaches one thing; the notification box's ticks it at once.
    QStringList clashes = AccessKeyClashes(window_.get());
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral(", "))));
    auto* notify = window_->findChild<QCheckBox*>(QStringLiteral("notifyCheck"));
    QVERIFY(!notify->isChecked());
    // Without a window manager, nothing gives the window back the keyboard after the dialog.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(QApplication::focusWidget(), QKeySequence::mnemonic(notify->text())[0].key(),
                    Qt::AltModifier);
    QTRY_VERIFY(notify->isChecked());
    // The toolbar's keys work without opening a menu: Save's saves, and ticks nothing.
    QSignalSpy saved(window_->findChild<QAction*>(QStringLiteral("FileSave")), &QAction::triggered);
    auto* markSeen = window_->findChild<QCheckBox*>(QStringLiteral("markSeenCheck"));
    const bool separated = markSeen->isChecked();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(saved.size(), 1);
    QCOMPARE(markSeen->isChecked(), separated);
    QVERIFY(!window_->Modified());
    AddFeedDialog* dialog = OpenAddDialog(0);
    QVERIFY(dialog);
    clashes = AccessKeyClashes(dialog);
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral(", "))));
}

void TestSettingsWindow::anExportGetsThePersonsUsualPermissions()
{
    QTemporaryDir scratch;
    struct UmaskGuard {
        mode_t previous = ::umask(027);
        ~UmaskGuard() { ::umask(previous); }
    } umask;
    const QString file = scratch.filePath(QStringLiteral("ombrel.opml"));
    window_->ExportOpml(file);
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0640u);
    QVERIFY(reported_.isEmpty());
}

void TestSettingsWindow::anImportShowsItsTitlesAtOnceAndSaysWhatItLeft_data()
{
    QTest::addColumn<QString>("list"); // in the test data; empty: the loopback feed, renamed
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("report"); // lines the report has, in this order
    QTest::addColumn<QStringList>("titles"); // of the first name's feeds
    QTest::addColumn<QString>("site");       // an htmlUrl the export must keep
    QTest::newRow("folders and what is left")
        << "aggregator/folders.opml"
        << "フィード 4 件を次のとおり読み込みます (除外 5 件)。"
        << QStringList{"除外: 「No address」 (フォルダ「Tech」): フィードのアドレス (xmlUrl) "
                       "がありません",
                       "フォルダ「Nothing yet」 (フォルダ「Tech」 の中): 空です",
                       "除外: 「Old scheme」 (feed://gamma.example/rss) (フォルダ「Tech」): "
                       "http:// か "
                       "https:// で始まるアドレスではありません",
                       "フォルダ「Tech」 → InternetWatch (2 件)",
                       "「Loose one」 (https://loose.example/atom) (フォルダの外) → InternetWatch",
                       "除外: 「Alpha again」 (HTTPS://ALPHA.example/feed.xml) "
                       "(フォルダ「World」): "
                       "InternetWatch のフィードと同じです",
                       "フォルダ「World」 → Biztech (1 件)",
                       "除外: 「Mail」 (mailto:someone@example.org) (フォルダ「Only dead feeds」): "
                       "http:// か https:// で始まるアドレスではありません",
                       "フォルダ「Only dead feeds」: 読み込めるフィードが残りません",
                       "フォルダ「A note」: 空です",
                       "除外: 「Gopher」 (gopher://old.example/) (名前のないフォルダ): http:// か "
                       "https:// で始まるアドレスではありません",
                       "名前のないフォルダ: 読み込めるフィードが残りません"}
        << QStringList{"Alpha", "Beta", "Loose one"} << "https://alpha.example/";
    QTest::newRow("more folders than names")
        << "aggregator/many-folders.opml"
        << "フィード 10 件を次のとおり読み込みます (除外 0 件)。"
        << QStringList{"フォルダ「Folder 8」 → Ascii24 (1 件)",
                       "フォルダ「Folder 9」: 8 つの名前にはもうフォルダがあるため、1 件を名前に"
                       "順に振り分けます",
                       "「F9」 (https://f9.example/rss) (フォルダ「Folder 9」) → InternetWatch"}
        << QStringList{"F1", "F9"} << "";
    QTest::newRow("Latin-1, outside folders")
        << "aggregator/loose-latin1.opml"
        << "フィード 10 件を次のとおり読み込みます (除外 0 件)。"
        << QStringList{"「Café 10」 (http://loose10.example/rss) (フォルダの外) → Biztech"}
        << QStringList{"Café 1", "Café 9"} << "";
    // The service knows the feed as "Loopback News": the person's name for it stays.
    QTest::newRow("a feed the service knows by its own title")
        << ""
        << "フィード 1 件を次のとおり読み込みます (除外 0 件)。"
        << QStringList{"「港のニュース」 (%1) (フォルダの外) → InternetWatch"}
        << QStringList{"港のニュース"} << "http://site.example/";
}

void TestSettingsWindow::anImportShowsItsTitlesAtOnceAndSaysWhatItLeft()
{
    QFETCH(QString, list);
    QFETCH(QString, summary);
    QFETCH(QStringList, report);
    QFETCH(QStringList, titles);
    QFETCH(QString, site);
    QTemporaryDir scratch;
    const std::filesystem::path file =
        scratch.filePath(QStringLiteral("aggregator.toml")).toStdString();
    WriteFileAtomically(file, "listen = \"127.0.0.1:" + std::to_string(port_) + "\"\n");
    const QString feed = QString::fromStdString(upstream_->Url("/site/news.rss"));
    QString opml = QStringLiteral(OMBREL_TEST_DATA "/") + list;
    if (list.isEmpty()) {
        opml = scratch.filePath(QStringLiteral("list.opml"));
        WriteFileAtomically(opml.toStdString(),
                            QStringLiteral("<opml version=\"2.0\"><body><outline type=\"rss\" "
                                           "text=\"港のニュース\" xmlUrl=\"%1\" "
                                           "htmlUrl=\"http://site.example/\"/></body></opml>")
                                .arg(feed)
                                .toStdString());
        report[0] = report[0].arg(feed);
    }
    SettingsWindow window(file);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QObject scope;
    QString shownSummary;
    QStringList shownReport;
    QStringList clashes;
    AcceptNextImport(&scope, shownSummary, shownReport, clashes);
    window.ImportOpml(opml);
    QVERIFY(reported_.isEmpty());
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral(", "))));
    QVERIFY2(shownSummary.startsWith(summary), qPrintable(shownSummary));
    qsizetype at = 0;
    for (const QString& line : report) {
        at = shownReport.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(line + QStringLiteral("\nnot in, or not in order:\n") +
                                     shownReport.join(QLatin1Char('\n'))));
    }
    if (list == QLatin1String("aggregator/folders.opml"))
        QCOMPARE(shownReport, report);

    // At once, before the service has fetched anything.
    auto* feeds = window.findChild<QTreeWidget*>(QStringLiteral("feedTree"));
    QCOMPARE(window.findChild<QListWidget*>(QStringLiteral("nameList"))->currentRow(), 0);
    const auto shown = [&] {
        QStringList shown;
        for (int row = 0; row < feeds->topLevelItemCount(); ++row)
            shown << feeds->topLevelItem(row)->text(0);
        return shown;
    };
    for (const QString& title : titles)
        QVERIFY2(shown().contains(title), qPrintable(shown().join(QLatin1Char('|'))));
    if (list.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(
            (window.RefreshStatus(),
             feeds->topLevelItem(0)->text(2).startsWith(QStringLiteral("正常"))),
            10000);
        QCOMPARE(shown(), titles);
    }

    const QString exported = scratch.filePath(QStringLiteral("ombrel.opml"));
    window.ExportOpml(exported);
    const QString text = QString::fromStdString(ReadFile(exported.toStdString()));
    for (const QString& title : titles)
        QVERIFY2(text.contains(QStringLiteral("title=\"%1\"").arg(title)), qPrintable(text));
    if (!site.isEmpty())
        QVERIFY2(text.contains(QStringLiteral("htmlUrl=\"%1\"").arg(site)), qPrintable(text));
    QVERIFY(reported_.isEmpty());
}

QTEST_MAIN(TestSettingsWindow)
#include "test_SettingsWindow.moc"
