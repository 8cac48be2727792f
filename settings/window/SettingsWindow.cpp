/*
 * Edits the aggregator configuration in a main window: the feeds of each built-in name, the
 * refresh and filter settings, the proxy, and OPML import and export. Saving merges only what was
 * changed here into the file on disk. The constructor reads the file and parses it with URLs as
 * written. Once the window has painted, StartEngine loads the engine, parses again with its URL
 * normalization if nothing has been edited yet, and starts polling the service's status every five
 * seconds. config_ holds the edited state: ShowName, ShowFilterOf and ShowPreview redraw from it,
 * and Changed marks it modified. Status and preview fetches run on work_, and each kind is held to
 * one at a time by its own request pointer.
 */
#include "SettingsWindow.h"

#include "AddFeedDialog.h"
#include "AtomicFile.h"
#include "BackgroundWork.h"
#include "BuiltInFeedNames.h"
#include "ErrorReporter.h"
#include "HeadlineFilter.h"
#include "LocalService.h"
#include "OpmlImport.h"
#include "ProxyAddress.h"
#include "ServiceStatus.h"
#include "SettingsEngineLoader.h"
#include "ui_ImportDialog.h"
#include "ui_SettingsWindow.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <stdexcept>
#include <system_error>

namespace {

QString Text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Feed URLs as the file writes them.
std::optional<std::string> AsWritten(const std::string& url)
{
    // Returns each URL unchanged and never rejects one; the window parses with it until the engine
    // is loaded.
    return url;
}

// A failed fetch's kind, as the status document names it, in a few words.
QString ProblemWords(const std::string& problem)
{
    // Maps the status document's problem codes to words. The words are only marked with QT_TR_NOOP
    // here and are translated at lookup.
    static const std::map<std::string, const char*> words{
        {"not-found", QT_TR_NOOP("見つかりません")},
        {"not-a-feed", QT_TR_NOOP("フィードではありません")},
        {"certificate", QT_TR_NOOP("証明書を確認できません")},
        {"local-target", QT_TR_NOOP("内部のアドレスへの転送です")},
        {"timed-out", QT_TR_NOOP("時間切れです")},
        {"cannot-connect", QT_TR_NOOP("接続できません")},
        {"http-error", QT_TR_NOOP("サーバーのエラーです")},
        {"proxy-auth", QT_TR_NOOP("プロキシのユーザー名とパスワードが必要です")},
    };
    const auto found = words.find(problem);
    // Any code that is not in the map, an empty one included, gets the general words.
    return QObject::tr(found != words.end() ? found->second : QT_TR_NOOP("取得できません"));
}

// The state column of a feed as the service reports it.
QString StateText(const ServiceStatus::Feed& feed)
{
    // A zero refreshed means the feed was never fetched. Otherwise the time is shown in local time
    // to the minute, together with the headline count.
    const QString last = feed.refreshed
                             ? QObject::tr("最終更新 %1、見出し %2 件")
                                   .arg(QDateTime::fromSecsSinceEpoch(feed.refreshed)
                                            .toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                   .arg(feed.headlines)
                             : QObject::tr("まだ取得できていません");
    // Failed and Fetching also show the last-update part, and Waiting shows none. Ok falls through
    // to the repaired or normal text.
    switch (feed.state) {
    case ServiceStatus::State::Failed:
        return QObject::tr("エラー: %1 (%2) %3")
            .arg(ProblemWords(feed.problem), Text(feed.error), last);
    case ServiceStatus::State::Fetching:
        return QObject::tr("取得中 (%1)").arg(last);
    case ServiceStatus::State::Waiting:
        return QObject::tr("取得を待っています");
    case ServiceStatus::State::Ok:
        break;
    }
    if (feed.repaired)
        return QObject::tr("修復済み (%1)").arg(last);
    return QObject::tr("正常 (%1)").arg(last);
}

// Words as a person types them: separated by commas, Japanese or not.
std::vector<std::string> WordsOf(const QString& text)
{
    // Splits on ASCII, ideographic and fullwidth commas, trims each piece and drops blank ones.
    // For example, "a、 b,,c " gives a, b and c.
    std::vector<std::string> words;
    for (const QString& word :
         text.split(QRegularExpression(QStringLiteral("[,、，]")), Qt::SkipEmptyParts))
        if (!word.trimmed().isEmpty())
            words.push_back(word.trimmed().toStdString());
    return words;
}

// The reverse of WordsOf, for display. Filters are joined with 、 and the no-proxy list with ", ",
// and WordsOf reads either back.
QString JoinedWords(const std::vector<std::string>& words, const QString& separator)
{
    QStringList list;
    for (const std::string& word : words)
        list << Text(word);
    return list.join(separator);
}

// Gives the title in brackets, followed by the URL when both exist; the URL alone when there is no
// title; and a placeholder when there is neither.
QString FeedLabel(const OpmlReportEntry& entry)
{
    if (entry.title.empty())
        return entry.url.empty() ? QObject::tr("(題名のないフィード)") : Text(entry.url);
    return QObject::tr("「%1」").arg(Text(entry.title)) +
           (entry.url.empty() ? QString() : QStringLiteral(" (%1)").arg(Text(entry.url)));
}

QString FolderLabel(const std::string& title)
{
    return title.empty() ? QObject::tr("名前のないフォルダ")
                         : QObject::tr("フォルダ「%1」").arg(Text(title));
}

// What an import takes and leaves, a line for each entry, in the window's language.
QString ImportReport(const std::vector<OpmlReportEntry>& report)
{
    using Kind = OpmlReportEntry::Kind;
    // One line per report entry in the order given. where names the entry's parent folder, or says
    // the entry lies outside any folder.
    QStringList lines;
    for (const OpmlReportEntry& entry : report) {
        const QString where =
            entry.folder ? FolderLabel(*entry.folder) : QObject::tr("フォルダの外");
        const QString name = Text(entry.name);
        switch (entry.kind) {
        case Kind::FolderTaken:
            lines << QObject::tr("%1 → %2 (%3 件)")
                         .arg(FolderLabel(entry.title), name)
                         .arg(entry.count);
            break;
        case Kind::FolderSpread:
            // Each of the eight names already holds a folder, so entry.count feeds are handed to
            // the names in turn.
            lines << QObject::tr("%1: 8 つの名前にはもうフォルダがあるため、%2 件を名前に順に"
                                 "振り分けます")
                         .arg(FolderLabel(entry.title))
                         .arg(entry.count);
            break;
        case Kind::FeedSpread:
            lines << QObject::tr("%1 (%2) → %3").arg(FeedLabel(entry), where, name);
            break;
        case Kind::EmptyFolder:
            lines << (entry.folder
                          ? QObject::tr("%1 (%2 の中): 空です").arg(FolderLabel(entry.title), where)
                          : QObject::tr("%1: 空です").arg(FolderLabel(entry.title)));
            break;
        case Kind::FolderWithoutFeeds:
            lines << QObject::tr("%1: フィードがありません").arg(FolderLabel(entry.title));
            break;
        case Kind::FolderAllDropped:
            lines
                << QObject::tr("%1: 読み込めるフィードが残りません").arg(FolderLabel(entry.title));
            break;
        case Kind::NoAddress:
            lines << QObject::tr("除外: %1 (%2): フィードのアドレス (xmlUrl) がありません")
                         .arg(FeedLabel(entry), where);
            break;
        case Kind::NotHttp:
            lines << QObject::tr(
                         "除外: %1 (%2): http:// か https:// で始まるアドレスではありません")
                         .arg(FeedLabel(entry), where);
            break;
        // Names the name that holds the first copy, or the folder when entry.name is empty.
        case Kind::Duplicate:
            lines << QObject::tr("除外: %1 (%2): %3 のフィードと同じです")
                         .arg(FeedLabel(entry), where, entry.name.empty() ? where : name);
            break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Reads the file and fills the view before any engine is loaded. The status timer is set up here
// but only started in StartEngine.
SettingsWindow::SettingsWindow(std::filesystem::path configFile, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::SettingsWindow>()),
      work_(std::make_unique<BackgroundWork>(this)), configFile_(std::move(configFile)),
      statusTimer_(new QTimer(this))
{
    ui->setupUi(this);
    // Copies each menu's status tip onto its menu action, so hovering the menu title in the menu
    // bar shows it.
    for (QMenu* menu : {ui->FileMenu, ui->FeedMenu, ui->MoveMenu})
        menu->menuAction()->setStatusTip(menu->statusTip());
    // Initial widths of the name list and the feed pane.
    ui->splitter->setSizes({200, 780});
    // The state column, the longest text, gets what is left.
    ui->feedTree->setColumnWidth(0, 180);
    ui->feedTree->setColumnWidth(1, 240);
    for (QAction* action : ui->toolBar->actions()) {
        // The access key a button shows works without opening its menu.
        if (!action->isSeparator())
            action->setIconText(action->text().remove(QStringLiteral("...")));
        // The toolbar's buttons are named as their actions, without the menus' mnemonics.
        if (QWidget* button = ui->toolBar->widgetForAction(action))
            button->setAccessibleName(action->toolTip());
    }
    // A spin box lets its line edit take Ctrl+E and the like; the window's keys win.
    ui->intervalSpin->installEventFilter(this);
    ui->maxItemsSpin->installEventFilter(this);

    // Each built-in name gets a list row and a Move menu action. The action's index matches the
    // row, which UpdateActions relies on to disable moving a feed to the name it is already in.
    for (const char* name : BuiltInFeedNames()) {
        ui->nameList->addItem(QString::fromLatin1(name));
        QAction* move = ui->MoveMenu->addAction(QString::fromLatin1(name));
        move->setStatusTip(tr("選んだフィードを %1 へ移す").arg(QString::fromLatin1(name)));
        const int index = ui->nameList->count() - 1;
        connect(move, &QAction::triggered, this, [this, index] { MoveToName(index); });
    }
    // ReadFile only reads the text, and ReadConfig parses it, so both a read error and a parse
    // error end up in unreadable_.
    ReadFile();
    // Feed URLs as the file has them until the engine, loaded once the window has painted, checks
    // them as the service does.
    ReadConfig(AsWritten);

    // Connected after ReadConfig, so filling the controls does not count as an edit.
    // setCurrentRow(0) then runs ShowName through the new connection.
    ConnectActions();
    ui->nameList->setCurrentRow(0);
    ui->nameList->setFocus();
    statusTimer_->setInterval(5000);
    connect(statusTimer_, &QTimer::timeout, this, &SettingsWindow::RefreshStatus);
    ui->serviceLabel->setText(tr("サービスに状態を問い合わせています…"));
}

// Both requests are cancelled, so the wait in work_'s destructor is short.
SettingsWindow::~SettingsWindow()
{
    if (statusRequest_)
        statusRequest_->Cancel();
    if (previewSearch_)
        previewSearch_->Cancel();
    // Waits for the work, cancelled, before what it uses goes.
    work_.reset();
}

// Clears the previous result first, so a successful read makes the window editable again. afresh_
// is reset because reading again replaces any choice to start afresh.
void SettingsWindow::ReadFile()
{
    fileText_.reset();
    unreadable_.clear();
    afresh_ = false;
    try {
        fileText_ = ReadAggregatorConfigText(configFile_);
    } catch (const ConfigError& e) {
        unreadable_ = QString::fromStdString(e.what());
    }
}

// Starts from one empty entry per built-in name, so the sources line up with the name list even
// when the file is missing or cannot be parsed; only a successful parse replaces them. readUrl is
// kept for later parses in Reload, TextOver and Save.
void SettingsWindow::ReadConfig(const FeedUrlReader& readUrl)
{
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    if (fileText_ && !ReadOnly()) {
        try {
            config = ParseAggregatorConfig(*fileText_, configFile_.string(), readUrl);
        } catch (const ConfigError& e) {
            unreadable_ = QString::fromStdString(e.what());
        }
    }
    readUrl_ = readUrl;
    config_ = std::move(config);
    // The interval is shown in minutes, taken from a count in seconds. For example, 900 shows as
    // 15, and any remainder is dropped.
    ui->intervalSpin->setValue(static_cast<int>(config_.refreshInterval.count() / 60));
    ui->maxItemsSpin->setValue(static_cast<int>(config_.maxItems));
    // Blocked because toggled would call Changed. The spin boxes need no blocker, since their
    // handlers first compare with config_.
    const QSignalBlocker quiet(ui->markSeenCheck);
    ui->markSeenCheck->setChecked(config_.markSeen);
    ShowProxy();
    ui->noProxyEdit->setText(JoinedWords(config_.noProxy, QStringLiteral(", ")));
    ShowFilterOf(CurrentName());
    ShowUnreadable();
}

// The banner text is always set but shown only when the window is read-only. The same flag
// disables every setting, Save and Import.
void SettingsWindow::ShowUnreadable()
{
    ui->unreadableFrame->setVisible(ReadOnly());
    ui->unreadableLabel->setText(
        tr("設定ファイルを読めないため、表示だけしています。ファイルは書き換えません。"
           "エディタで直して「読み直す」を押すか、「新しく始める」で空の設定から始めてください "
           "(いまのファイルは別の名前で残します)。\n%1")
            .arg(unreadable_));
    ui->intervalSpin->setEnabled(!ReadOnly());
    ui->maxItemsSpin->setEnabled(!ReadOnly());
    for (QWidget* setting : std::initializer_list<QWidget*>{
             ui->markSeenCheck, ui->proxyEdit, ui->noProxyEdit, ui->hideEdit, ui->onlyEdit,
             ui->notifyCheck})
        setting->setEnabled(!ReadOnly());
    ui->FileSave->setEnabled(!ReadOnly());
    ui->FileImport->setEnabled(!ReadOnly());
    UpdateActions();
}

// Parses again with the current URL reader, so after StartEngine the URLs are normalized. Any
// unsaved edits are dropped.
void SettingsWindow::Reload()
{
    ReadFile();
    ReadConfig(readUrl_);
    modified_ = false;
    setWindowModified(false);
    ui->noticeLabel->clear();
    // ReadConfig refreshes only the settings controls and the current name's filter, so the feed
    // list is redrawn here.
    ShowName();
}

// Keeps the default config_ that ReadConfig left after the failed parse, and marks it modified so
// that Save writes it. afresh_ tells TextOver not to compare with the old file text.
void SettingsWindow::StartAfresh()
{
    if (QMessageBox::question(this, windowTitle(),
                              tr("読めない設定ファイルの代わりに、空の設定から始めますか? "
                                 "保存するとき、いまのファイルは %1.unreadable-日時 として残します。")
                                  .arg(Text(configFile_.string()))) != QMessageBox::Yes)
        return;
    unreadable_.clear();
    afresh_ = true;
    ShowUnreadable();
    Changed();
    ui->noticeLabel->setText(tr("空の設定から始めます。保存するまでファイルは書き換えません。"));
}

// Clears only the minimized bit and keeps the other state bits, then shows, raises and activates
// the window.
void SettingsWindow::Raise()
{
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// If the engine cannot be loaded, nothing further happens here: the status polling does not start.
void SettingsWindow::StartEngine()
{
    SettingsEngine* engine = nullptr;
    RunGuarded([&] { engine = &LoadSettingsEngine(); });
    if (!engine)
        return;
    // What the person changed meanwhile stays: the service checks the URLs when it reads the file.
    if (fileText_ && !modified_ && !ReadOnly()) {
        // Parses again with normalized URLs only when nothing has been edited. If normalization
        // changed any URL, the feed list is redrawn.
        const auto shown = config_.sources;
        ReadConfig([engine](const std::string& url) { return engine->NormalizedFeedUrl(url); });
        if (config_.sources != shown)
            ShowName();
    }
    statusTimer_->start();
    RefreshStatus();
    // From the icon theme, once painted: the picture is drawn as SVG.
    if (windowIcon().isNull())
        setWindowIcon(QIcon::fromTheme(QStringLiteral("ombrel")));
}

void SettingsWindow::ConnectActions()
{
    connect(ui->nameList, &QListWidget::currentRowChanged, this, &SettingsWindow::ShowName);
    connect(ui->feedTree, &QTreeWidget::currentItemChanged, this, &SettingsWindow::UpdateActions);
    connect(ui->FeedAdd, &QAction::triggered, this, &SettingsWindow::AddFeed);
    connect(ui->FeedRemove, &QAction::triggered, this, &SettingsWindow::RemoveFeed);
    connect(ui->FeedUp, &QAction::triggered, this, [this] { MoveFeed(-1); });
    connect(ui->FeedDown, &QAction::triggered, this, [this] { MoveFeed(1); });
    connect(ui->ServiceRefresh, &QAction::triggered, this, &SettingsWindow::RefreshStatus);
    // RunGuarded handles any exception that Save throws. Save's return value is not used here.
    connect(ui->FileSave, &QAction::triggered, this, [this] { RunGuarded([this] { Save(); }); });
    connect(ui->FileExit, &QAction::triggered, this, &QWidget::close);
    connect(ui->reloadButton, &QPushButton::clicked, this, &SettingsWindow::Reload);
    connect(ui->startAfreshButton, &QPushButton::clicked, this, &SettingsWindow::StartAfresh);
    connect(ui->openEditorButton, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(Text(configFile_.string())));
    });
    connect(ui->FileImport, &QAction::triggered, this, [this] {
        const QString file = QFileDialog::getOpenFileName(
            this, tr("OPMLの読み込み"), {}, tr("購読リスト (*.opml *.xml);;すべてのファイル (*)"));
        if (!file.isEmpty())
            ImportOpml(file);
    });
    connect(ui->FileExport, &QAction::triggered, this, [this] {
        const QString file = QFileDialog::getSaveFileName(
            this, tr("OPMLの書き出し"), QStringLiteral("ombrel.opml"), tr("購読リスト (*.opml)"));
        if (!file.isEmpty())
            ExportOpml(file);
    });
    // Comparing with config_ first keeps the setValue calls in ReadConfig from marking the window
    // modified. The same holds for the item count below.
    connect(ui->intervalSpin, &QSpinBox::valueChanged, this, [this](int minutes) {
        if (config_.refreshInterval != std::chrono::minutes(minutes)) {
            config_.refreshInterval = std::chrono::minutes(minutes);
            Changed();
        }
    });
    connect(ui->markSeenCheck, &QCheckBox::toggled, this, [this](bool on) {
        config_.markSeen = on;
        Changed();
    });
    connect(ui->notifyCheck, &QCheckBox::toggled, this, &SettingsWindow::FilterEdited);
    connect(ui->hideEdit, &QLineEdit::textEdited, this, &SettingsWindow::FilterEdited);
    connect(ui->onlyEdit, &QLineEdit::textEdited, this, &SettingsWindow::FilterEdited);
    connect(ui->previewButton, &QPushButton::clicked, this, &SettingsWindow::Preview);
    connect(ui->proxyEdit, &QLineEdit::textEdited, this, &SettingsWindow::ProxyEdited);
    connect(ui->proxyEdit, &QLineEdit::editingFinished, this, [this] {
        // A password typed into the address moves to its own field.
        if (!ProxyPassword(ui->proxyEdit->text().toStdString()).empty())
            ShowProxy();
    });
    connect(ui->proxyPasswordEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The password is stored percent-encoded, as it goes into the proxy URL. For example,
        // typing a@b stores a%40b.
        proxyPassword_ = QUrl::toPercentEncoding(text).toStdString();
        ProxyEdited();
    });
    connect(ui->noProxyEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        config_.noProxy = WordsOf(text);
        Changed();
    });
    // A spin box's value is never negative here, so the cast to size_t keeps the number as it is.
    connect(ui->maxItemsSpin, &QSpinBox::valueChanged, this, [this](int count) {
        if (config_.maxItems != static_cast<std::size_t>(count)) {
            config_.maxItems = static_cast<std::size_t>(count);
            Changed();
        }
    });
}

// -1 when no name is selected.
int SettingsWindow::CurrentName() const
{
    return ui->nameList->currentRow();
}

// The index of the current top-level row. It equals the URL's index in the current name's list
// because ShowName adds the rows in order; -1 when there is no current item.
int SettingsWindow::CurrentFeed() const
{
    const QTreeWidgetItem* item = ui->feedTree->currentItem();
    return item ? ui->feedTree->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item)) : -1;
}

// Rebuilds the tree from config_. Each row gets the title from titles_ if one is known, the URL,
// and the state; then the first row is selected and the filter and actions are refreshed.
void SettingsWindow::ShowName()
{
    ui->feedTree->clear();
    const int name = CurrentName();
    if (name < 0)
        return;
    for (const std::string& url : config_.sources[name].second) {
        auto* item = new QTreeWidgetItem(ui->feedTree);
        const auto title = titles_.find(url);
        item->setText(0, title != titles_.end() ? Text(title->second) : QString());
        item->setText(1, Text(url));
    }
    for (int row = 0; row < ui->feedTree->topLevelItemCount(); ++row)
        ShowStatusOf(row);
    if (ui->feedTree->topLevelItemCount() > 0)
        ui->feedTree->setCurrentItem(ui->feedTree->topLevelItem(0));
    ShowFilterOf(name);
    UpdateActions();
}

// Filters and notify are keyed by the name's string, not its row. The blocker keeps the checkbox's
// toggled from running FilterEdited; the line edits emit textEdited only when the person types, so
// setText needs no blocker.
void SettingsWindow::ShowFilterOf(int name)
{
    if (name < 0)
        return;
    const std::string& key = config_.sources[name].first;
    const QSignalBlocker quiet(ui->notifyCheck);
    ui->notifyCheck->setChecked(std::find(config_.notify.begin(), config_.notify.end(), key) !=
                                config_.notify.end());
    const auto words = config_.filters.find(key);
    ui->hideEdit->setText(
        words == config_.filters.end() ? QString() : JoinedWords(words->second.hide, tr("、")));
    ui->onlyEdit->setText(
        words == config_.filters.end() ? QString() : JoinedWords(words->second.only, tr("、")));
    ShowPreview();
}

// Rebuilds notify in the order of the sources. It takes the checkbox for this name and the
// existing membership for every other name, so the list keeps no duplicates and follows the names'
// order.
void SettingsWindow::FilterEdited()
{
    const int name = CurrentName();
    if (name < 0)
        return;
    const std::string& key = config_.sources[name].first;
    std::vector<std::string> notify;
    for (const auto& [other, urls] : config_.sources)
        if (other == key ? ui->notifyCheck->isChecked()
                         : std::find(config_.notify.begin(), config_.notify.end(), other) !=
                               config_.notify.end())
            notify.push_back(other);
    config_.notify = std::move(notify);
    HeadlineFilterWords words{WordsOf(ui->hideEdit->text()), WordsOf(ui->onlyEdit->text())};
    // Empty filters are erased rather than stored, so a cleared filter compares equal to having
    // none in TextOver.
    if (words.hide.empty() && words.only.empty())
        config_.filters.erase(key);
    else
        config_.filters[key] = std::move(words);
    Changed();
    ShowPreview();
}

void SettingsWindow::ShowProxy()
{
    // The password has a field of its own, which shows it masked; the address never shows it.
    proxyPassword_ = ProxyPassword(config_.proxy);
    // The address field is rebuilt with an empty password.
    ui->proxyEdit->setText(Text(ProxyAddressWithPassword(config_.proxy, {})));
    ui->proxyPasswordEdit->setText(
        QUrl::fromPercentEncoding(QByteArray::fromStdString(proxyPassword_)));
}

// Combines the address field and the separate password field into config_.proxy. An empty address
// clears the proxy, whatever the password field holds.
void SettingsWindow::ProxyEdited()
{
    const std::string address = ui->proxyEdit->text().trimmed().toStdString();
    // A password typed into the address wins until the address is left.
    config_.proxy = address.empty() || !ProxyPassword(address).empty()
                        ? address
                        : ProxyAddressWithPassword(address, proxyPassword_);
    Changed();
}

// Fetches every URL of the current name with one search and collects the headlines of the first
// candidate for each URL. A failure does not stop the loop, but only the last error is kept.
void SettingsWindow::Preview()
{
    const int name = CurrentName();
    if (name < 0 || previewSearch_)
        return;
    UpstreamFetcher::Limits limits;
    limits.connectTimeout = std::chrono::seconds(15);
    limits.transferTimeout = std::chrono::seconds(30);
    limits.proxy = config_.proxy;
    limits.noProxy = config_.noProxy;
    RunGuarded([&] { previewSearch_ = LoadSettingsEngine().NewSearch(limits); });
    if (!previewSearch_)
        return;
    ui->previewButton->setEnabled(false);
    ui->previewList->clear();
    ui->previewList->addItem(tr("見出しを取得しています…"));
    work_->Run(
        [search = previewSearch_.get(), urls = config_.sources[name].second] {
            Headlines headlines;
            QString error;
            for (const std::string& url : urls) {
                try {
                    Discovery found = search->Find(url);
                    if (found.feeds.empty())
                        error = tr("%1 を読めません: %2").arg(Text(url), Text(found.detail));
                    else
                        for (Headline& headline : found.feeds.front().headlines)
                            headlines.push_back(std::move(headline));
                } catch (const std::exception& e) {
                    error = tr("%1 を読めません: %2").arg(Text(url), Text(e.what()));
                }
            }
            return std::pair(std::move(headlines), error);
        },
        [this, name](const std::pair<Headlines, QString>& preview) {
            // name is captured, so the result is stored under the name it was fetched for, even if
            // the selection has moved since.
            PreviewArrived(name, preview.first, preview.second);
        });
}

// Results are cached per name row, and only the error from the latest preview is kept.
void SettingsWindow::PreviewArrived(int name, const Headlines& headlines, const QString& error)
{
    previewSearch_.reset();
    ui->previewButton->setEnabled(true);
    previews_[name] = headlines;
    previewError_ = error;
    ShowPreview();
}

// While a preview is running, the line saying headlines are being fetched stays. Otherwise it
// redraws from the cache with the current filter words, so editing a filter updates the preview
// without fetching again.
void SettingsWindow::ShowPreview()
{
    if (previewSearch_)
        return;
    ui->previewList->clear();
    const int name = CurrentName();
    const auto preview = previews_.find(name);
    if (name < 0 || preview == previews_.end()) {
        ui->previewList->addItem(tr("「プレビュー」で、フィルターで隠れる見出しを確かめられます。"));
        return;
    }
    const auto words = config_.filters.find(config_.sources[name].first);
    const HeadlineFilter filter = words == config_.filters.end()
                                      ? HeadlineFilter()
                                      : HeadlineFilter(words->second.hide, words->second.only);
    int dropped = 0;
    for (const Headline& headline : preview->second) {
        const bool kept = filter.Keeps(headline);
        auto* item = new QListWidgetItem(kept ? Text(headline.title)
                                              : tr("隠す: %1").arg(Text(headline.title)),
                                         ui->previewList);
        if (!kept) {
            item->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
            ++dropped;
        }
    }
    if (!previewError_.isEmpty())
        ui->previewList->addItem(previewError_);
    // The summary goes first, once the count of hidden headlines is known. For example, 10
    // headlines with 3 of them hidden.
    ui->previewList->insertItem(0, tr("新しい見出し %1 件のうち %2 件がフィルターで隠れます")
                                       .arg(preview->second.size())
                                       .arg(dropped));
}

// Looks up the state by the URL in column 1. A URL the service has not reported, or any URL while
// the service is not answering, gets the text saying the service will fetch it after saving.
void SettingsWindow::ShowStatusOf(int row)
{
    QTreeWidgetItem* item = ui->feedTree->topLevelItem(row);
    const auto state = states_.find(item->text(1).toStdString());
    item->setText(2, state != states_.end() ? state->second : tr("保存後にサービスが取得します"));
    // A long error does not fit the column.
    item->setToolTip(2, item->text(2));
}

// Up needs a feed above and Down a feed below; for example, with 3 feeds and feed 2 current, Down
// is disabled. The Move action for the current name is disabled, matching MoveToName's check.
void SettingsWindow::UpdateActions()
{
    const int name = CurrentName();
    const int feed = CurrentFeed();
    const int count = name < 0 ? 0 : static_cast<int>(config_.sources[name].second.size());
    const bool editable = !ReadOnly();
    ui->FeedAdd->setEnabled(editable && name >= 0);
    ui->FeedRemove->setEnabled(editable && feed >= 0);
    ui->FeedUp->setEnabled(editable && feed > 0);
    ui->FeedDown->setEnabled(editable && feed >= 0 && feed + 1 < count);
    ui->MoveMenu->setEnabled(editable && feed >= 0);
    const QList<QAction*> moves = ui->MoveMenu->actions();
    for (int i = 0; i < moves.size(); ++i)
        moves[i]->setEnabled(i != name);
}

// Clears the notice, so an old saved message does not stay after a new edit.
void SettingsWindow::Changed()
{
    modified_ = true;
    setWindowModified(true);
    ui->noticeLabel->clear();
}

// open() returns at once and the window keeps running. The dialog deletes itself when it closes,
// after the accepted handler has read Chosen.
void SettingsWindow::AddFeed()
{
    const int name = CurrentName();
    if (name < 0)
        return;
    auto* dialog =
        new AddFeedDialog(ui->nameList->item(name)->text(), config_.proxy, config_.noProxy, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // name is captured when the dialog opens, so the feed goes to the name that was chosen then.
    connect(dialog, &QDialog::accepted, this, [this, dialog, name] {
        const FeedCandidate* chosen = dialog->Chosen();
        if (!chosen)
            return;
        // Loaded: the dialog found the feed with it.
        SettingsEngine& engine = LoadSettingsEngine();
        // Duplicates are found across all names by the engine's normalized URL, so differently
        // written forms of one feed count as the same feed.
        const auto key = engine.NormalizedFeedUrl(chosen->url);
        for (const auto& [other, urls] : config_.sources)
            for (const std::string& url : urls)
                if (engine.NormalizedFeedUrl(url) == key) {
                    QMessageBox::information(
                        this, windowTitle(),
                        tr("このフィードはすでに %1 にあります。").arg(Text(other)));
                    return;
                }
        config_.sources[name].second.push_back(chosen->url);
        titles_[chosen->url] = chosen->title;
        Changed();
        // setCurrentRow does not redraw when the row is already current, hence the explicit
        // ShowName.
        ui->nameList->setCurrentRow(name);
        ShowName();
        ui->feedTree->setCurrentItem(
            ui->feedTree->topLevelItem(ui->feedTree->topLevelItemCount() - 1));
    });
    dialog->open();
}

// Keeps the selection at the same index, or on the new last row. For example, removing row 4 of 5
// selects row 3.
void SettingsWindow::RemoveFeed()
{
    const int name = CurrentName();
    const int feed = CurrentFeed();
    if (name < 0 || feed < 0)
        return;
    auto& urls = config_.sources[name].second;
    urls.erase(urls.begin() + feed);
    Changed();
    ShowName();
    if (!urls.empty())
        ui->feedTree->setCurrentItem(
            ui->feedTree->topLevelItem(std::min(feed, static_cast<int>(urls.size()) - 1)));
}

// by is -1 or 1, and a move past either end does nothing.
void SettingsWindow::MoveFeed(int by)
{
    const int name = CurrentName();
    const int feed = CurrentFeed();
    if (name < 0 || feed < 0)
        return;
    auto& urls = config_.sources[name].second;
    const int to = feed + by;
    if (to < 0 || to >= static_cast<int>(urls.size()))
        return;
    std::swap(urls[feed], urls[to]);
    Changed();
    ShowName();
    ui->feedTree->setCurrentItem(ui->feedTree->topLevelItem(to));
}

// Appends the feed to the target and removes it here. Changing the name row runs ShowName, which
// draws the target's list with the moved feed as its last row.
void SettingsWindow::MoveToName(int target)
{
    const int name = CurrentName();
    const int feed = CurrentFeed();
    if (name < 0 || feed < 0 || target == name)
        return;
    auto& from = config_.sources[name].second;
    config_.sources[target].second.push_back(from[feed]);
    from.erase(from.begin() + feed);
    Changed();
    ui->nameList->setCurrentRow(target);
    ui->feedTree->setCurrentItem(ui->feedTree->topLevelItem(ui->feedTree->topLevelItemCount() - 1));
}

// A read failure becomes a runtime_error with the message, for RunGuarded. Once the report is
// accepted, the import replaces all the sources, adds titles and replaces siteUrls_; cancelling
// changes nothing.
void SettingsWindow::ImportOpml(const QString& file)
{
    RunGuarded([&] {
        OpmlSubscriptions subscriptions;
        try {
            subscriptions = LoadSettingsEngine().ReadOpml(file.toStdString());
        } catch (const ConfigError& e) {
            throw std::runtime_error(tr("OPMLを読み込めません。\n%1").arg(e.what()).toStdString());
        }
        QDialog dialog(this);
        Ui::ImportDialog form;
        form.setupUi(&dialog);
        form.summaryLabel->setText(
            tr("フィード %1 件を次のとおり読み込みます (除外 %2 件)。いまの名前ごとのフィードは"
               "置き換えられます。ファイルは保存するまで書き換えません。")
                .arg(subscriptions.kept)
                .arg(subscriptions.dropped));
        form.reportText->setPlainText(ImportReport(subscriptions.report));
        if (dialog.exec() != QDialog::Accepted)
            return;
        config_.sources = subscriptions.sources;
        for (auto& [url, title] : subscriptions.titles)
            titles_[url] = std::move(title);
        siteUrls_ = std::move(subscriptions.siteUrls);
        Changed();
        ShowName();
    });
}

// Writes config_ as it stands, unsaved edits included.
void SettingsWindow::ExportOpml(const QString& file)
{
    RunGuarded([&] {
        try {
            // A file to hand to another program: the person's usual permissions.
            WriteFileAtomically(file.toStdString(),
                                LoadSettingsEngine().FormatOpml(config_, titles_, siteUrls_),
                                NewFileMode::Usual);
        } catch (const std::system_error& e) {
            throw std::runtime_error(tr("書き出せません。\n%1").arg(e.what()).toStdString());
        }
        statusBar()->showMessage(tr("%1 に書き出しました。").arg(file), 5000);
    });
}

// Produces the text to save. With no base, the whole config is formatted. Otherwise it merges
// three ways: read is what the window started from, onDisk is what the file holds now, and config_
// is what is shown. Each setting that differs between read and config_ is taken from config_,
// every other keeps onDisk's value, and EditAggregatorConfig writes the result into base. For
// example, if the interval was changed here and the item count by another program, both survive.
std::string SettingsWindow::TextOver(const std::optional<std::string>& base, bool& setAside) const
{
    setAside = false;
    if (!base)
        return FormatAggregatorConfig(config_);
    AggregatorConfig onDisk;
    try {
        onDisk = ParseAggregatorConfig(*base, configFile_.string(), readUrl_);
    } catch (const ConfigError&) {
        // Only ever after the person chose to start afresh or to write over the file.
        setAside = true;
        return FormatAggregatorConfig(config_);
    }
    // What the person changed here wins; the rest stays as the file on disk has it, also when
    // another program changed it.
    AggregatorConfig read;
    // After starting afresh, the baseline is a default config with the disk's sources, so config_
    // replaces each setting on disk that differs from the defaults.
    if (fileText_ && !afresh_)
        read = ParseAggregatorConfig(*fileText_, configFile_.string(), readUrl_);
    else
        read.sources = onDisk.sources;
    if (read.refreshInterval != config_.refreshInterval)
        onDisk.refreshInterval = config_.refreshInterval;
    if (read.maxItems != config_.maxItems)
        onDisk.maxItems = config_.maxItems;
    for (std::size_t i = 0; i < onDisk.sources.size(); ++i)
        if (read.sources[i].second != config_.sources[i].second)
            onDisk.sources[i].second = config_.sources[i].second;
    if (read.markSeen != config_.markSeen)
        onDisk.markSeen = config_.markSeen;
    if (read.notify != config_.notify)
        onDisk.notify = config_.notify;
    if (read.proxy != config_.proxy)
        onDisk.proxy = config_.proxy;
    if (read.noProxy != config_.noProxy)
        onDisk.noProxy = config_.noProxy;
    for (const auto& [name, urls] : config_.sources) {
        const auto wordsOf = [&name = name](const AggregatorConfig& from) {
            const auto found = from.filters.find(name);
            return found == from.filters.end() ? HeadlineFilterWords{} : found->second;
        };
        if (!(wordsOf(read) == wordsOf(config_)))
            onDisk.filters[name] = wordsOf(config_);
    }
    return EditAggregatorConfig(*base, configFile_.string(), onDisk, readUrl_);
}

// Returns false when the window is read-only, or when the person reloads or cancels at the
// conflict question. Failures are thrown as runtime_error for RunGuarded.
bool SettingsWindow::Save()
{
    if (ReadOnly())
        return false;
    // An empty proxy is always accepted. Otherwise, any problem reported for it stops the save
    // before anything is written.
    if (const std::string problem = ProxyAddressProblem(config_.proxy);
        !config_.proxy.empty() && !problem.empty())
        throw std::runtime_error(tr("プロキシのアドレスを使えません。\n%1: %2")
                                     .arg(Text(ProxyAddressForDisplay(config_.proxy)), Text(problem))
                                     .toStdString());
    std::optional<std::string> base = fileText_;
    std::string text;
    try {
        // Loops until SaveAggregatorConfig reports Saved. Choosing to overwrite reads the file
        // again as the new base and merges once more; reloading or cancelling ends without saving.
        for (;;) {
            // A file that cannot be read is set aside only when the person chose to replace it:
            // to start afresh, or to write over what another program left.
            bool setAside = false;
            text = TextOver(base, setAside);
            if (setAside)
                SetAsideConfig(configFile_);
            if (SaveAggregatorConfig(configFile_, base, text) == ConfigSave::Saved)
                break;
            QMessageBox question(QMessageBox::Question, windowTitle(),
                                 tr("%1 は、読み込んだあとでほかのプログラムに変更されています。")
                                     .arg(Text(configFile_.string())),
                                 QMessageBox::NoButton, this);
            question.setInformativeText(
                tr("読み直すと、ここでの変更は失われます。上書きすると、ここで変えた設定だけが"
                   "ファイルの中身に代わります (ほかの設定とコメントは残ります)。"));
            QPushButton* reload = question.addButton(tr("読み直す(&L)"), QMessageBox::ResetRole);
            QPushButton* overwrite =
                question.addButton(tr("上書きする(&O)"), QMessageBox::AcceptRole);
            question.addButton(QMessageBox::Cancel);
            question.setDefaultButton(QMessageBox::Cancel);
            question.exec();
            // Reload drops the edits, and the next check then returns false because reload is not
            // overwrite.
            if (question.clickedButton() == reload)
                Reload();
            if (question.clickedButton() != overwrite)
                return false;
            base = ReadAggregatorConfigText(configFile_);
        }
    } catch (const ConfigError& e) {
        throw std::runtime_error(tr("保存できません。\n%1").arg(e.what()).toStdString());
    }
    // base differs from fileText_ only after an overwrite round, when the saved text also holds
    // another program's changes; these are then parsed back into the view.
    const bool merged = base != fileText_;
    // The saved text becomes the baseline for the next merge.
    fileText_ = text;
    afresh_ = false;
    modified_ = false;
    setWindowModified(false);
    if (merged) {
        // What the other program changed shows too.
        ReadConfig(readUrl_);
        ShowName();
    }
    // serviceAnswered_ reflects the last status reply.
    ui->noticeLabel->setText(
        serviceAnswered_
            ? tr("保存しました。サービスはすぐに新しい設定で取得を始めます。"
                 "新しい見出しはリーダーを次に起動したときに表示されます。")
            : tr("保存しました。サービスはいま動いていません。起動したときにこの設定を読みます。"
                 "新しい見出しはリーダーを次に起動したときに表示されます。"));
    // The backup is mentioned only when its file exists.
    statusBar()->showMessage(std::filesystem::exists(BackupPath(configFile_))
                                 ? tr("保存しました (前のファイルは %1)。")
                                       .arg(Text(BackupPath(configFile_).string()))
                                 : tr("保存しました。"),
                             5000);
    // The service notices the file within a second.
    QTimer::singleShot(1500, this, &SettingsWindow::RefreshStatus);
    return true;
}

// The authority comes from config_, so an unsaved edit that changes it also changes where the
// status is requested.
std::string SettingsWindow::ServiceUrl() const
{
    return "http://" + OwnServiceAuthority(config_) + "/status.json";
}

// Skipped while a request is outstanding, so the five-second timer and the refresh after saving
// never overlap. The short timeouts keep an absent service from holding the request for long.
void SettingsWindow::RefreshStatus()
{
    if (statusRequest_)
        return;
    UpstreamFetcher::Limits limits;
    limits.connectTimeout = std::chrono::seconds(2);
    limits.transferTimeout = std::chrono::seconds(5);
    limits.stallTimeout = std::chrono::seconds(5);
    RunGuarded([&] { statusRequest_ = LoadSettingsEngine().NewRequest(limits); });
    if (!statusRequest_)
        return;
    work_->Run(
        [request = statusRequest_.get(), url = ServiceUrl()] {
            std::string document;
            std::string error;
            try {
                // GetOwn is also given the service's socket path. Only a Fresh outcome counts as
                // an answer; any other outcome gives its error, or "no answer" when there is none.
                FetchResult result = request->GetOwn(url, ServiceSocketPath().string());
                if (result.outcome == FetchResult::Outcome::Fresh)
                    document = std::move(result.body);
                else
                    error = result.error.empty() ? "no answer" : result.error;
            } catch (const std::exception& e) {
                error = e.what();
            }
            return std::pair(std::move(document), std::move(error));
        },
        [this](const std::pair<std::string, std::string>& answer) {
            StatusArrived(answer.first, answer.second);
        });
}

// Clears statusRequest_ first, so the next refresh can start.
void SettingsWindow::StatusArrived(const std::string& document, const std::string& error)
{
    statusRequest_.reset();
    const QString where = Text(ServiceUrl()).section(QLatin1Char('/'), 2, 2);
    std::optional<ServiceStatus> status;
    std::string problem = error;
    if (problem.empty()) {
        try {
            status = ServiceStatus::Parse(document);
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    // A document that fails to parse counts as no answer, the same as a failed fetch.
    serviceAnswered_ = status.has_value();
    if (!serviceAnswered_) {
        states_.clear();
        ui->serviceLabel->setText(
            tr("サービス (%1) に接続できません。起動すると、各フィードの状態がここに出ます。")
                .arg(where) +
            (problem.empty() ? QString() : tr("\n詳細: %1").arg(Text(problem))));
    } else {
        if (!status->config.error.empty())
            ui->serviceLabel->setText(
                tr("サービスは設定ファイルを使えず、前の設定で動いています:\n%1")
                    .arg(Text(status->config.error)));
        else if (status->samples)
            ui->serviceLabel->setText(
                tr("サービス (%1) は設定ファイルがないため、サンプルのフィードを配信しています。")
                    .arg(where));
        else
            ui->serviceLabel->setText(tr("サービス (%1) は動いています。").arg(where));
        if (!status->notificationError.empty())
            ui->serviceLabel->setText(
                ui->serviceLabel->text() +
                tr("\n新しい見出しをデスクトップに通知できません。デスクトップの通知サービスに"
                   "届きません: %1")
                    .arg(Text(status->notificationError)));
        // try_emplace only adds titles, so a title from the add dialog or an import is never
        // replaced by the service's.
        states_.clear();
        for (const ServiceStatus::Name& name : status->names)
            for (const ServiceStatus::Feed& feed : name.feeds) {
                states_[feed.url] = StateText(feed);
                if (!feed.title.empty())
                    titles_.try_emplace(feed.url, feed.title);
            }
    }
    // Updates the rows in place rather than through ShowName, so the selection is kept.
    for (int row = 0; row < ui->feedTree->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = ui->feedTree->topLevelItem(row);
        const auto title = titles_.find(item->text(1).toStdString());
        if (title != titles_.end())
            item->setText(0, Text(title->second));
        ShowStatusOf(row);
    }
}

// painted_ limits this to the first paint. The zero timer runs StartEngine after this paint has
// returned.
void SettingsWindow::paintEvent(QPaintEvent* event)
{
    QMainWindow::paintEvent(event);
    if (painted_)
        return;
    painted_ = true;
    // Once the window has painted, so that nobody waits for the engine's libraries to see it.
    QTimer::singleShot(0, this, &SettingsWindow::StartEngine);
}

// Ignoring ShortcutOverride for a key that a window action uses makes the spin box's line edit
// pass the key on, so the action fires. Returning true keeps the spin box from handling the
// override itself.
bool SettingsWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        const QKeySequence keys(static_cast<QKeyEvent*>(event)->keyCombination());
        for (const QAction* action : findChildren<QAction*>())
            if (!action->shortcut().isEmpty() && action->shortcut() == keys) {
                event->ignore();
                return true;
            }
    }
    return QMainWindow::eventFilter(watched, event);
}

// An unmodified window closes at once. With Save, the window closes only if Save returns true, and
// a thrown error leaves close false; Cancel keeps the window open.
void SettingsWindow::closeEvent(QCloseEvent* event)
{
    if (!modified_) {
        event->accept();
        return;
    }
    const auto answer = QMessageBox::question(
        this, windowTitle(), tr("変更が保存されていません。保存しますか?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    bool close = answer == QMessageBox::Discard;
    if (answer == QMessageBox::Save)
        RunGuarded([&] { close = Save(); });
    if (close)
        event->accept();
    else
        event->ignore();
}
