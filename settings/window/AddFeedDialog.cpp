/*
 * Looks up the feeds behind a typed address on the dialog's BackgroundWork and lists what comes
 * back. Find makes a FeedSearch from the loaded engine and keeps it in search_ while it runs. A
 * set search_ is what marks a search as under way: Find refuses a second one, and Cancel does
 * nothing without one. Found receives the Discovery on the dialog's thread, clears search_, and
 * fills candidates_ and the list. Choosing a row shows that candidate's headlines and enables the
 * add button. The destructor cancels any search and then waits for the worker.
 */
#include "AddFeedDialog.h"

#include "BackgroundWork.h"
#include "ErrorReporter.h"
#include "SettingsEngineLoader.h"
#include "ui_AddFeedDialog.h"

#include <QPushButton>

namespace {

// Timeouts for a search the person is waiting on: 15 s to connect, 30 s for the whole transfer and
// 15 s without data. Find adds the proxy settings to these.
UpstreamFetcher::Limits Limits()
{
    UpstreamFetcher::Limits limits;
    limits.connectTimeout = std::chrono::seconds(15);
    limits.transferTimeout = std::chrono::seconds(30);
    limits.stallTimeout = std::chrono::seconds(15);
    return limits;
}

// Engine strings are UTF-8, which fromStdString reads as such.
QString Text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

} // namespace

// The add button starts disabled until a candidate row is current, which ShowPreview checks. It is
// not auto-default, so Enter reaches only the button that Found or textEdited makes the default.
AddFeedDialog::AddFeedDialog(const QString& name, std::string proxy,
                             std::vector<std::string> noProxy, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::AddFeedDialog>()), proxy_(std::move(proxy)),
      noProxy_(std::move(noProxy)), work_(std::make_unique<BackgroundWork>(this))
{
    ui->setupUi(this);
    setWindowTitle(tr("「%1」にフィードを追加").arg(name));
    addButton_ = ui->buttons->addButton(tr("追加(&D)"), QDialogButtonBox::AcceptRole);
    addButton_->setEnabled(false);
    addButton_->setAutoDefault(false);
    ui->progress->hide();
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Enter in the address reaches the default button, 探す, alone: a search of its own for it
    // would move the focus to 中止 before the dialog handled the key, which then cancelled.
    connect(ui->findButton, &QPushButton::clicked, this, &AddFeedDialog::Find);
    // Editing the address hands Enter back to 探す after Found made the add button the default.
    connect(ui->addressEdit, &QLineEdit::textEdited, this,
            [this] { ui->findButton->setDefault(true); });
    connect(ui->cancelButton, &QPushButton::clicked, this, &AddFeedDialog::Cancel);
    connect(ui->candidateList, &QListWidget::currentRowChanged, this, &AddFeedDialog::ShowPreview);
}

AddFeedDialog::~AddFeedDialog()
{
    // Cancelling first lets the running Find return early, so the wait that follows is short.
    if (search_)
        search_->Cancel();
    // Waits for the search, cancelled, before it goes.
    work_.reset();
}

// Null when no row is current (currentRow is -1 after a clear) or the row lies past candidates_,
// as before any search or after a failed one.
const FeedCandidate* AddFeedDialog::Chosen() const
{
    const int row = ui->candidateList->currentRow();
    return row >= 0 && row < static_cast<int>(candidates_.size()) ? &candidates_[row] : nullptr;
}

// None has no words and yields an empty string, as does a value outside the enum through the
// return after the switch.
QString AddFeedDialog::Explain(FeedProblem problem)
{
    switch (problem) {
    case FeedProblem::None:
        break;
    case FeedProblem::BadAddress:
        return tr(
            "アドレスが正しくありません。http:// か https:// で始まるアドレスを入れてください。");
    case FeedProblem::NotFound:
        return tr("ページが見つかりません (404)。アドレスを確かめてください。");
    case FeedProblem::HttpError:
        return tr("サーバーがエラーを返しました。");
    case FeedProblem::ProxyAuth:
        return tr("プロキシがユーザー名とパスワードを求めています。「プロキシ」の欄に "
                  "http://ユーザー名:パスワード@ホスト:ポート の形で書いてください。");
    case FeedProblem::CannotConnect:
        return tr("サーバーに接続できません。アドレスとネットワークを確かめてください。");
    case FeedProblem::Certificate:
        return tr("サーバーの証明書を確認できません。安全に接続できないため、取得しませんでした。");
    case FeedProblem::LocalTarget:
        return tr("この機械か内部ネットワークのアドレスへ転送されたため、取得しませんでした。");
    case FeedProblem::TimedOut:
        return tr("時間内に応答がありませんでした (タイムアウト)。");
    case FeedProblem::NotAFeed:
        return tr("このアドレスはフィードではありません (RSS、RDF、Atom のどれでもありません)。");
    case FeedProblem::NoFeed:
        return tr("このページにはフィードがありません。サイトのよくあるアドレスにも見つかりませんで"
                  "した。");
    case FeedProblem::Cancelled:
        return tr("中止しました。");
    case FeedProblem::Other:
        return tr("取得できませんでした。");
    }
    return {};
}

// While busy, only 中止 can be used. The address is made read-only rather than disabled, and focus
// moves to 中止 because 探す is now disabled.
void AddFeedDialog::SetBusy(bool busy)
{
    ui->progress->setVisible(busy);
    ui->findButton->setEnabled(!busy);
    ui->cancelButton->setEnabled(busy);
    ui->addressEdit->setReadOnly(busy);
    if (busy)
        ui->cancelButton->setFocus();
}

// Does nothing on a blank address, while search_ is set, or when RunGuarded's call leaves search_
// null. Only after a search exists are the old results cleared.
void AddFeedDialog::Find()
{
    const std::string address = ui->addressEdit->text().trimmed().toStdString();
    if (address.empty() || search_)
        return;
    UpstreamFetcher::Limits limits = Limits();
    limits.proxy = proxy_;
    limits.noProxy = noProxy_;
    RunGuarded([&] { search_ = LoadSettingsEngine().NewSearch(limits); });
    if (!search_)
        return;
    candidates_.clear();
    ui->candidateList->clear();
    ui->previewList->clear();
    addButton_->setEnabled(false);
    ui->messageLabel->setText(tr("取得しています…"));
    SetBusy(true);
    // The worker gets a raw pointer and a copy of the address. The pointer stays valid because
    // search_ is reset only in Found, after the work is done, or after work_ has waited.
    work_->Run([search = search_.get(), address] { return search->Find(address); },
               [this](Discovery discovery) { Found(std::move(discovery)); });
}

// Only asks the search to stop. search_ stays set and the dialog stays busy until Found gets the
// Discovery; 中止 is disabled so it cannot be pressed twice.
void AddFeedDialog::Cancel()
{
    if (!search_)
        return;
    search_->Cancel();
    ui->cancelButton->setEnabled(false);
    ui->messageLabel->setText(tr("中止しています…"));
}

// search_ is reset first, whatever the outcome, so that Find accepts a new search again.
void AddFeedDialog::Found(Discovery discovery)
{
    search_.reset();
    SetBusy(false);
    candidates_ = std::move(discovery.feeds);
    // What was fetched, when it is not what was typed (a scheme added, blanks encoded).
    const QString fetched = Text(discovery.address);
    const QString used = !fetched.isEmpty() && fetched != ui->addressEdit->text()
                             ? tr("\n%1 として取得しました。").arg(fetched)
                             : QString();
    // With no candidates, the message gives the problem's words and the engine's detail if there
    // is one, and focus goes back to the address for another try.
    if (candidates_.empty()) {
        QString message = Explain(discovery.problem);
        if (!discovery.detail.empty())
            message += tr("\n詳細: %1").arg(Text(discovery.detail));
        ui->messageLabel->setText(message + used);
        ui->addressEdit->setFocus();
        return;
    }
    ui->messageLabel->setText(
        (candidates_.size() == 1 ? tr("フィードが見つかりました。見出しを確かめて追加してください。")
                                 : tr("フィードが %1 件見つかりました。一つ選んで追加してください。")
                                       .arg(candidates_.size())) +
        used);
    for (const FeedCandidate& candidate : candidates_)
        ui->candidateList->addItem(
            (candidate.title.empty() ? QString() : Text(candidate.title) + QStringLiteral(" — ")) +
            Text(candidate.url));
    // The list was cleared in Find, so selecting row 0 emits currentRowChanged. ShowPreview then
    // fills the preview and enables the add button.
    ui->candidateList->setCurrentRow(0);
    ui->candidateList->setFocus();
    // Enter now adds the chosen feed, until the address is edited again.
    addButton_->setDefault(true);
}

// Runs on each row change, including -1 when Find clears the list, which disables the add button.
void AddFeedDialog::ShowPreview()
{
    ui->previewList->clear();
    const FeedCandidate* candidate = Chosen();
    addButton_->setEnabled(candidate != nullptr);
    if (!candidate)
        return;
    for (const Headline& headline : candidate->headlines)
        ui->previewList->addItem(Text(headline.title));
    // A candidate without headlines still gets a line in the preview.
    if (candidate->headlines.empty())
        ui->previewList->addItem(tr("(見出しはまだありません)"));
}
