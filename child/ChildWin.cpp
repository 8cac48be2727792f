#include "ChildWin.h"
#include "ui_ChildWin.h"

#include "BrowserPane.h"
#include "ErrorReporter.h"
#include "MailSender.h"
#include "NotesEdit.h"
#include "PageKeeper.h"

#include <QAction>
#include <QCloseEvent>
#include <QMdiArea>
#include <QStyle>

#include <algorithm>

namespace {

constexpr int NotesHeight = 104;

// Successive windows cascade down and to the right by a caption's height, starting over at the
// top left when the next step would leave the workspace.
void PlaceCascading(QMdiSubWindow& window, const QMdiArea& workspace)
{
    const QSize area = workspace.viewport()->size();
    if (area.isEmpty())
        return;
    const int step = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window) + 4;
    const QSize size(area.width() * 3 / 4, area.height() * 3 / 4);
    const int steps = std::max(
        1,
        std::min((area.width() - size.width()) / step, (area.height() - size.height()) / step) + 1);
    const int index = static_cast<int>(workspace.subWindowList().size() - 1) % steps;
    window.setGeometry(QRect(QPoint(index * step, index * step), size));
}

} // namespace

TMDIChild::TMDIChild(QMdiArea* workspace)
    : ui_(std::make_unique<Ui::TMDIChild>()), mail_(std::make_unique<MailSender>())
{
    auto* form = new QWidget(this);
    ui_->setupUi(form);
    Panel1 = ui_->Panel1;
    Splitter1 = ui_->Splitter1;
    Panel2 = ui_->Panel2;
    Memo1 = ui_->Memo1;
    CppWebBrowser1 = ui_->CppWebBrowser1;
    setWidget(form);
    setWindowTitle(form->windowTitle());

    // Only the browser pane takes up a change of the window's height; the notes pane may be
    // dragged shut and back.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setCollapsible(0, false);
    Splitter1->setCollapsible(1, true);
    Splitter1->setSizes({form->height() - NotesHeight, NotesHeight});

    // The sub-window closes on the platform's Close keys, which hold Ctrl+F4 on some platforms
    // only; a second binding of the same keys would make both ambiguous.
    const QKeySequence closeKeys(Qt::CTRL | Qt::Key_F4);
    if (!QKeySequence::keyBindings(QKeySequence::Close).contains(closeKeys)) {
        auto* closeWindow = new QAction(this);
        closeWindow->setShortcut(closeKeys);
        closeWindow->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(closeWindow);
        connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    }

    connect(CppWebBrowser1, &BrowserPane::DownloadComplete, this,
            &TMDIChild::CppWebBrowser1DownloadComplete);
    connect(Memo1, &NotesEdit::URLClick, this, &TMDIChild::Memo1URLClick);
    // Queued: the engine is in the middle of a navigation of this page.
    connect(CppWebBrowser1, &BrowserPane::NewWindowRequested, this, &TMDIChild::OpenLinkedPage,
            Qt::QueuedConnection);

    workspace->addSubWindow(this);
    PageKeeper::Keep(*this);
    PlaceCascading(*this, *workspace);
    show();
    workspace->setActiveSubWindow(this);
}

TMDIChild::~TMDIChild() = default;

void TMDIChild::closeEvent(QCloseEvent* event)
{
    FormClose(event);
    QMdiSubWindow::closeEvent(event);
}

void TMDIChild::FormClose(QCloseEvent*)
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void TMDIChild::SetCaption(const QString& caption)
{
    setWindowTitle(QString(caption).replace(QLatin1String("[*]"), QLatin1String("[*][*]")));
}

QString TMDIChild::Caption() const
{
    return windowTitle().replace(QLatin1String("[*][*]"), QLatin1String("[*]"));
}

void TMDIChild::CppWebBrowser1DownloadComplete()
{
    RunGuarded([this] { LogLocation(); });
}

void TMDIChild::Memo1URLClick(const QString& URLText, Qt::MouseButton)
{
    RunGuarded([this, &URLText] {
        // Only what the browser shows goes to it; mail addresses go to the mail client.
        if (URLText.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
            mail_->Compose(URLText.toStdString());
        else
            CppWebBrowser1->Navigate(LinkUrl(URLText).toStdString());
        LogLocation();
    });
}

void TMDIChild::OpenLinkedPage(const std::string& URL)
{
    RunGuarded([this, &URL] {
        auto* window = new TMDIChild(mdiArea());
        window->SetCaption(QString::fromStdString(URL));
        window->CppWebBrowser1->Navigate(URL);
    });
}

void TMDIChild::LogLocation()
{
    Memo1->Lines().Add(CppWebBrowser1->LocationURL() + "\r\n");
}
