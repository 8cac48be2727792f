#include "SettingsWindow.h"

#include "AddFeedDialog.h"
#include "AtomicFile.h"
#include "BuiltInFeedNames.h"
#include "ErrorReporter.h"
#include "LocalService.h"
#include "OpmlImport.h"
#include "SettingsEngineLoader.h"
#include "ui_ImportDialog.h"
#include "ui_SettingsWindow.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>

#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

QString Text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

std::runtime_error UnreadableConfig(const ConfigError& error)
{
    return std::runtime_error(QObject::tr("設定ファイルを読めません。保存すると置き換えます。\n%1")
                                  .arg(error.what())
                                  .toStdString());
}

// A failed fetch's kind, as the status document names it, in a few words.
QString ProblemWords(const QString& problem)
{
    static const std::map<QString, const char*> words{
        {QStringLiteral("not-found"), QT_TR_NOOP("見つかりません")},
        {QStringLiteral("not-a-feed"), QT_TR_NOOP("フィードではありません")},
        {QStringLiteral("certificate"), QT_TR_NOOP("証明書を確認できません")},
        {QStringLiteral("timed-out"), QT_TR_NOOP("時間切れです")},
        {QStringLiteral("cannot-connect"), QT_TR_NOOP("接続できません")},
        {QStringLiteral("http-error"), QT_TR_NOOP("サーバーのエラーです")},
    };
    const auto found = words.find(problem);
    return QObject::tr(found != words.end() ? found->second : QT_TR_NOOP("取得できません"));
}

// The state column of a feed as the service reports it.
QString StateText(const QJsonObject& feed)
{
    const QString state = feed.value(QStringLiteral("state")).toString();
    const qint64 refreshed = feed.value(QStringLiteral("refreshed")).toInteger();
    const QString last = refreshed ? QObject::tr("最終更新 %1、見出し %2 件")
                                         .arg(QDateTime::fromSecsSinceEpoch(refreshed).toString(
                                             QStringLiteral("yyyy-MM-dd HH:mm")))
                                         .arg(feed.value(QStringLiteral("headlines")).toInteger())
                                   : QObject::tr("まだ取得できていません");
    if (state == QLatin1String("failed"))
        return QObject::tr("エラー: %1 (%2) %3")
            .arg(ProblemWords(feed.value(QStringLiteral("problem")).toString()),
                 feed.value(QStringLiteral("error")).toString(), last);
    if (state == QLatin1String("fetching"))
        return QObject::tr("取得中 (%1)").arg(last);
    if (state == QLatin1String("waiting"))
        return QObject::tr("取得を待っています");
    if (feed.value(QStringLiteral("repaired")).toBool())
        return QObject::tr("修復済み (%1)").arg(last);
    return QObject::tr("正常 (%1)").arg(last);
}

} // namespace

SettingsWindow::SettingsWindow(std::filesystem::path configFile, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::SettingsWindow>()),
      configFile_(std::move(configFile)), statusTimer_(new QTimer(this))
{
    ui->setupUi(this);
    for (QMenu* menu : {ui->FileMenu, ui->FeedMenu, ui->MoveMenu})
        menu->menuAction()->setStatusTip(menu->statusTip());
    ui->splitter->setSizes({200, 660});
    ui->feedTree->setColumnWidth(0, 200);
    ui->feedTree->setColumnWidth(1, 260);

    for (const char* name : BuiltInFeedNames()) {
        ui->nameList->addItem(QString::fromLatin1(name));
        QAction* move = ui->MoveMenu->addAction(QString::fromLatin1(name));
        move->setStatusTip(tr("選んだフィードを %1 へ移す").arg(QString::fromLatin1(name)));
        const int index = ui->nameList->count() - 1;
        connect(move, &QAction::triggered, this, [this, index] { MoveToName(index); });
    }
    RunGuarded([this] {
        try {
            configText_ = ReadAggregatorConfigText(configFile_);
        } catch (const ConfigError& e) {
            handEdited_ = true;
            throw UnreadableConfig(e);
        }
    });
    // Feed URLs as the file has them until the engine, loaded once the window has painted, checks
    // them as the service does.
    ReadConfig([](const std::string& url) { return std::optional(url); });

    ConnectActions();
    ui->nameList->setCurrentRow(0);
    ui->nameList->setFocus();
    statusTimer_->setInterval(5000);
    connect(statusTimer_, &QTimer::timeout, this, &SettingsWindow::RefreshStatus);
    ui->serviceLabel->setText(tr("サービスに状態を問い合わせています…"));
}

SettingsWindow::~SettingsWindow()
{
    stopping_ = true;
    if (statusRequest_)
        statusRequest_->Cancel();
    if (statusWorker_.joinable())
        statusWorker_.join();
}

void SettingsWindow::ReadConfig(const FeedUrlReader& readUrl)
{
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    RunGuarded([&] {
        try {
            if (configText_) {
                config = ParseAggregatorConfig(*configText_, configFile_.string(), readUrl);
                handEdited_ = *configText_ != FormatAggregatorConfig(config);
            }
        } catch (const ConfigError& e) {
            configText_.reset();
            handEdited_ = true;
            throw UnreadableConfig(e);
        }
    });
    config_ = std::move(config);
    ui->intervalSpin->setValue(static_cast<int>(config_.refreshInterval.count() / 60));
    ui->maxItemsSpin->setValue(static_cast<int>(config_.maxItems));
}

void SettingsWindow::StartEngine()
{
    SettingsEngine* engine = nullptr;
    RunGuarded([&] { engine = &LoadSettingsEngine(); });
    if (!engine)
        return;
    // What the person changed meanwhile stays: the service checks the URLs when it reads the file.
    if (configText_ && !modified_) {
        const auto shown = config_.sources;
        ReadConfig([engine](const std::string& url) { return engine->NormalizedFeedUrl(url); });
        if (config_.sources != shown)
            ShowName();
    }
    configText_.reset();
    statusTimer_->start();
    RefreshStatus();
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
    connect(ui->FileSave, &QAction::triggered, this, [this] { RunGuarded([this] { Save(); }); });
    connect(ui->FileExit, &QAction::triggered, this, &QWidget::close);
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
    connect(ui->intervalSpin, &QSpinBox::valueChanged, this, [this](int minutes) {
        if (config_.refreshInterval != std::chrono::minutes(minutes)) {
            config_.refreshInterval = std::chrono::minutes(minutes);
            Changed();
        }
    });
    connect(ui->maxItemsSpin, &QSpinBox::valueChanged, this, [this](int count) {
        if (config_.maxItems != static_cast<std::size_t>(count)) {
            config_.maxItems = static_cast<std::size_t>(count);
            Changed();
        }
    });
}

int SettingsWindow::CurrentName() const
{
    return ui->nameList->currentRow();
}

int SettingsWindow::CurrentFeed() const
{
    const QTreeWidgetItem* item = ui->feedTree->currentItem();
    return item ? ui->feedTree->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item)) : -1;
}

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
    UpdateActions();
}

void SettingsWindow::ShowStatusOf(int row)
{
    QTreeWidgetItem* item = ui->feedTree->topLevelItem(row);
    const auto state = states_.find(item->text(1).toStdString());
    item->setText(2, state != states_.end() ? state->second : tr("保存後にサービスが取得します"));
    // A long error does not fit the column.
    item->setToolTip(2, item->text(2));
}

void SettingsWindow::UpdateActions()
{
    const int name = CurrentName();
    const int feed = CurrentFeed();
    const int count = name < 0 ? 0 : static_cast<int>(config_.sources[name].second.size());
    ui->FeedAdd->setEnabled(name >= 0);
    ui->FeedRemove->setEnabled(feed >= 0);
    ui->FeedUp->setEnabled(feed > 0);
    ui->FeedDown->setEnabled(feed >= 0 && feed + 1 < count);
    ui->MoveMenu->setEnabled(feed >= 0);
    const QList<QAction*> moves = ui->MoveMenu->actions();
    for (int i = 0; i < moves.size(); ++i)
        moves[i]->setEnabled(i != name);
}

void SettingsWindow::Changed()
{
    modified_ = true;
    setWindowModified(true);
    ui->noticeLabel->clear();
}

void SettingsWindow::AddFeed()
{
    const int name = CurrentName();
    if (name < 0)
        return;
    auto* dialog = new AddFeedDialog(ui->nameList->item(name)->text(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, name] {
        const FeedCandidate* chosen = dialog->Chosen();
        if (!chosen)
            return;
        // Loaded: the dialog found the feed with it.
        SettingsEngine& engine = LoadSettingsEngine();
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
        ui->nameList->setCurrentRow(name);
        ShowName();
        ui->feedTree->setCurrentItem(
            ui->feedTree->topLevelItem(ui->feedTree->topLevelItemCount() - 1));
    });
    dialog->open();
}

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

void SettingsWindow::ImportOpml(const QString& file)
{
    RunGuarded([&] {
        std::ostringstream report;
        OpmlSubscriptions subscriptions;
        try {
            subscriptions = LoadSettingsEngine().ReadOpml(file.toStdString(), report);
        } catch (const ConfigError& e) {
            throw std::runtime_error(tr("OPMLを読み込めません。\n%1").arg(e.what()).toStdString());
        }
        QDialog dialog(this);
        Ui::ImportDialog form;
        form.setupUi(&dialog);
        QString summary = tr("次のとおり読み込みます (%1 件、除外 %2 件)。いまの名前ごとの"
                             "フィードは置き換えられます。ファイルは保存するまで書き換えません。")
                              .arg(subscriptions.kept)
                              .arg(subscriptions.dropped);
        form.summaryLabel->setText(summary);
        form.reportText->setPlainText(Text(report.str()));
        if (dialog.exec() != QDialog::Accepted)
            return;
        config_.sources = subscriptions.sources;
        Changed();
        ShowName();
    });
}

void SettingsWindow::ExportOpml(const QString& file)
{
    RunGuarded([&] {
        try {
            WriteFileAtomically(file.toStdString(),
                                LoadSettingsEngine().FormatOpml(config_, titles_));
        } catch (const std::system_error& e) {
            throw std::runtime_error(tr("書き出せません。\n%1").arg(e.what()).toStdString());
        }
        statusBar()->showMessage(tr("%1 に書き出しました。").arg(file), 5000);
    });
}

bool SettingsWindow::Save()
{
    if (handEdited_ &&
        QMessageBox::question(this, windowTitle(),
                              tr("%1 は手で編集されています。保存すると、コメントと書き方は"
                                 "残りません (設定の中身は残ります)。保存しますか?")
                                  .arg(Text(configFile_.string()))) != QMessageBox::Yes)
        return false;
    try {
        WriteFileAtomically(configFile_, FormatAggregatorConfig(config_));
    } catch (const std::system_error& e) {
        throw std::runtime_error(tr("保存できません。\n%1").arg(e.what()).toStdString());
    }
    handEdited_ = false;
    modified_ = false;
    setWindowModified(false);
    ui->noticeLabel->setText(tr("保存しました。サービスはすぐに新しい設定で取得を始めます。"
                                "新しい見出しはリーダーを次に起動したときに表示されます。"));
    statusBar()->showMessage(tr("保存しました。"), 5000);
    // The service notices the file within a second.
    QTimer::singleShot(1500, this, &SettingsWindow::RefreshStatus);
    return true;
}

std::string SettingsWindow::ServiceUrl() const
{
    return "http://" + OwnServiceAuthority(config_) + "/status.json";
}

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
    if (statusWorker_.joinable())
        statusWorker_.join();
    statusWorker_ = std::thread([this, request = statusRequest_.get(), url = ServiceUrl()] {
        std::string document;
        std::string error;
        try {
            FetchResult result = request->GetOwn(url, ServiceSocketPath().string());
            if (result.outcome == FetchResult::Outcome::Fresh)
                document = std::move(result.body);
            else
                error = result.error.empty() ? "no answer" : result.error;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (stopping_)
            return;
        QMetaObject::invokeMethod(
            this, [this, document, error] { StatusArrived(document, error); },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::StatusArrived(const std::string& document, const std::string& error)
{
    statusWorker_.join();
    statusRequest_.reset();
    const QString where = Text(ServiceUrl()).section(QLatin1Char('/'), 2, 2);
    const QJsonObject status =
        QJsonDocument::fromJson(QByteArray::fromStdString(document)).object();
    if (!error.empty() || status.isEmpty()) {
        states_.clear();
        ui->serviceLabel->setText(
            tr("サービス (%1) に接続できません。起動すると、各フィードの状態がここに出ます。")
                .arg(where) +
            (error.empty() ? QString() : tr("\n詳細: %1").arg(Text(error))));
    } else {
        const QString configError = status.value(QStringLiteral("config"))
                                        .toObject()
                                        .value(QStringLiteral("error"))
                                        .toString();
        if (!configError.isEmpty())
            ui->serviceLabel->setText(
                tr("サービスは設定ファイルを使えず、前の設定で動いています:\n%1").arg(configError));
        else if (status.value(QStringLiteral("samples")).toBool())
            ui->serviceLabel->setText(
                tr("サービス (%1) は設定ファイルがないため、サンプルのフィードを配信しています。")
                    .arg(where));
        else
            ui->serviceLabel->setText(tr("サービス (%1) は動いています。").arg(where));
        states_.clear();
        for (const QJsonValue name : status.value(QStringLiteral("names")).toArray())
            for (const QJsonValue value :
                 name.toObject().value(QStringLiteral("feeds")).toArray()) {
                const QJsonObject feed = value.toObject();
                const std::string url = feed.value(QStringLiteral("url")).toString().toStdString();
                states_[url] = StateText(feed);
                const std::string title =
                    feed.value(QStringLiteral("title")).toString().toStdString();
                if (!title.empty())
                    titles_[url] = title;
            }
    }
    for (int row = 0; row < ui->feedTree->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = ui->feedTree->topLevelItem(row);
        const auto title = titles_.find(item->text(1).toStdString());
        if (title != titles_.end())
            item->setText(0, Text(title->second));
        ShowStatusOf(row);
    }
}

void SettingsWindow::paintEvent(QPaintEvent* event)
{
    QMainWindow::paintEvent(event);
    if (painted_)
        return;
    painted_ = true;
    // Once the window has painted, so that nobody waits for the engine's libraries to see it.
    QTimer::singleShot(0, this, &SettingsWindow::StartEngine);
}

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
