#include "Main.h"

#include "BrowserPane.h"
#include "ChildWin.h"
#include "ErrorReporter.h"
#include "FeedEngine.h"
#include "MailSender.h"
#include "NotesEdit.h"
#include "RSSParserUnit.h"
#include "RSSRetrieverUnit.h"
#include "RSSSourcesUnit.h"
#include "about.h"
#include "ui_Main.h"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTextEdit>
#include <QToolButton>
#include <QTranslator>

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace {

// Hands the painting of each row of ListBox1 to the frame's ListBox1DrawItem.
class ListBox1Painter final : public QStyledItemDelegate {
public:
    explicit ListBox1Painter(TMainForm& form) : QStyledItemDelegate(&form), form_(form) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        form_.ListBox1DrawItem(*painter, index.row(), option.rect, option.state);
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return form_.ListBox1RowSize();
    }

private:
    TMainForm& form_;
};

// The bytes of a file name for the system. Qt reads a name that is not valid UTF-8 with
// replacement characters, which name no file: such a name is looked up in its folder.
std::string FileNameBytes(const QString& name)
{
    const QByteArray bytes = QFile::encodeName(name);
    if (!name.contains(QChar::ReplacementCharacter))
        return bytes.toStdString();
    const QFileInfo info(name);
    const QByteArray folder = QFile::encodeName(info.path());
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.constData()), &::closedir);
    if (!entries)
        return bytes.toStdString();
    while (const dirent* entry = ::readdir(entries.get())) {
        if (QFile::decodeName(entry->d_name) == info.fileName())
            return (folder + '/' + entry->d_name).toStdString();
    }
    return bytes.toStdString();
}

// A command's name as a screen reader says it for a button: without the menu's mnemonic
// ("新規作成(&N)") or the dots of a command that asks more ("開く(&O)...").
QString SpokenName(QString text)
{
    static const QRegularExpression mnemonic(QStringLiteral(R"(\(&[^&]\))"));
    text.remove(mnemonic);
    text.remove(QLatin1String("..."));
    text.replace(QLatin1String("&&"), QLatin1String("&"));
    return text.trimmed();
}

} // namespace

void PrepareApplication(QApplication& application)
{
    QApplication::setApplicationName(QStringLiteral("ombrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ombrel"));
    // Qt's own dialogs and buttons speak the reader's language, whatever the locale (the web
    // engine's texts come with its module).
    auto* translator = new QTranslator(&application);
    if (translator->load(QStringLiteral("qt_ja"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

TMainForm::TMainForm(const std::string& feedHost, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>()),
      RSSSources1(std::make_unique<TRSSSources>()), mail_(std::make_unique<MailSender>())
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/ombrel/ombrel.png")));

    ui->Splitter1->setSizes({297, width()});
    ui->Splitter1->setCollapsible(1, false);

    // 11-pixel characters at 96 dpi, so that a title fits its 13-pixel row.
    QFont listFont = ui->ListBox1->font();
    listFont.setPointSizeF(8.25);
    ui->ListBox1->setFont(listFont);
    ui->ListBox1->setItemDelegate(new ListBox1Painter(*this));

    for (QMenu* menu : {ui->File1, ui->Edit1, ui->Window1, ui->Help1})
        menu->menuAction()->setStatusTip(menu->statusTip());

    NameToolBarButtons();

    windowEntries_ = new QActionGroup(this);

    AddBuiltInSources(RSSSources1->RSSSourceList(), feedHost);
    RSSSources1->OnRSSDataRetrieved = [this](TRSSSources& sender, Stream& stream) {
        RSSSources1RSSDataRetrieved(sender, stream);
    };

    ConnectActions();
    // Neither has a handler: they stay disabled for the whole run.
    ui->FileSave1->setEnabled(false);
    ui->FileSaveAs1->setEnabled(false);
    UpdateActions();
}

TMainForm::~TMainForm()
{
    // Children die in ~QWidget, when this is no longer a TMainForm: their signals must not
    // reach it then.
    disconnect(qApp, nullptr, this, nullptr);
    disconnect(QGuiApplication::clipboard(), nullptr, this, nullptr);
    disconnect(ui->MdiArea, nullptr, this, nullptr);
    disconnect(notesSelectionWatch_);
    ui->MdiArea->viewport()->removeEventFilter(this);
}

QListWidget* TMainForm::ListBox1() const
{
    return ui->ListBox1;
}

QMdiArea* TMainForm::MdiArea() const
{
    return ui->MdiArea;
}

QFileDialog* TMainForm::OpenDialog()
{
    if (!openDialog_) {
        // "*.*" alone would hide the files without a dot in their name: the filter matches
        // "*" and shows only its name.
        openDialog_ = new QFileDialog(this, QString(), QString(),
                                      QStringLiteral("すべてのファイル(*.*) (*)"));
        openDialog_->setObjectName(QStringLiteral("OpenDialog"));
        openDialog_->setOption(QFileDialog::HideNameFilterDetails);
        // A name that does not exist opens a window with empty notes.
        openDialog_->setFileMode(QFileDialog::AnyFile);
        // Enter on a name whose completion list shows confirms the dialog with the list still
        // open, and the frame is not made active again: the next keys would go to the hidden
        // dialog.
        connect(openDialog_, &QDialog::finished, this, [this] {
            for (QLineEdit* field : openDialog_->findChildren<QLineEdit*>())
                if (QCompleter* completer = field->completer())
                    completer->popup()->hide();
            activateWindow();
        });
    }
    return openDialog_;
}

void TMainForm::NameToolBarButtons()
{
    const std::pair<QAction*, const char*> buttons[] = {
        {ui->FileNew1, "ToolButton9"},
        {ui->FileOpen1, "ToolButton1"},
        {ui->FileSave1, "ToolButton2"},
        {ui->ToolButton3, "ToolButton3"},
        {ui->EditCut1, "ToolButton4"},
        {ui->EditCopy1, "ToolButton5"},
        {ui->EditPaste1, "ToolButton6"},
        {ui->ToolButton7, "ToolButton7"},
        {ui->WindowCascade1, "ToolButton8"},
        {ui->WindowTileHorizontal1, "ToolButton10"},
        {ui->WindowTileVertical1, "ToolButton11"},
        {ui->ToolButton12, "ToolButton12"},
    };
    const QSize buttonSize(23, 22);
    for (const auto& [action, name] : buttons) {
        QWidget* button = ui->ToolBar2->widgetForAction(action);
        button->setObjectName(QString::fromLatin1(name));
        if (action->isSeparator()) {
            button->setFixedWidth(8);
        } else {
            button->setFixedSize(buttonSize);
            button->setAccessibleName(SpokenName(action->text()));
        }
    }

    ToolButton13 = new QToolButton(ui->ToolBar2);
    ToolButton13->setObjectName(QStringLiteral("ToolButton13"));
    ToolButton13->setIcon(QIcon(QStringLiteral(":/ImageList1/18-send-mail.png")));
    ToolButton13->setIconSize(ui->ToolBar2->iconSize());
    ToolButton13->setAutoRaise(true);
    ToolButton13->setFixedSize(buttonSize);
    // It has no hint, but a screen reader still needs a name for it.
    ToolButton13->setAccessibleName(QStringLiteral("メモをメールで送る"));
    ui->ToolBar2->addWidget(ToolButton13);
}

void TMainForm::ConnectActions()
{
    connect(ui->Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
    // Every change of the selection opens the row it selects, whether by mouse, keyboard or
    // the accessibility interface; a click on the row already selected opens it once more.
    connect(ui->ListBox1, &QListWidget::itemSelectionChanged, this, [this] {
        openedByPress_ = QGuiApplication::mouseButtons() != Qt::NoButton;
        ListBox1Click();
    });
    connect(ui->ListBox1, &QListWidget::itemClicked, this, [this] {
        if (!std::exchange(openedByPress_, false))
            ListBox1Click();
    });
    ui->ListBox1->viewport()->installEventFilter(this);
    ui->ListBox1->installEventFilter(this);
    connect(ui->FileNew1, &QAction::triggered, this, &TMainForm::FileNew1Execute);
    connect(ui->FileOpen1, &QAction::triggered, this, &TMainForm::FileOpen1Execute);
    connect(ToolButton13, &QToolButton::clicked, this, &TMainForm::ToolButton13Click);
    connect(ui->FileExit1, &QAction::triggered, this, &TMainForm::FileExit1Execute);
    connect(ui->HelpAbout1, &QAction::triggered, this, &TMainForm::HelpAbout1Execute);

    // The menu entry carries a hint of its own, so it is an action of its own that runs
    // EditCut1 and follows its state.
    connect(ui->CutItem, &QAction::triggered, ui->EditCut1, &QAction::trigger);
    connect(ui->EditCut1, &QAction::enabledChanged, ui->CutItem, &QAction::setEnabled);

    connect(ui->EditCut1, &QAction::triggered, this, [this] {
        if (QTextEdit* notes = NotesPane())
            notes->cut();
    });
    connect(ui->EditCopy1, &QAction::triggered, this, [this] {
        if (QTextEdit* notes = NotesPane())
            notes->copy();
    });
    connect(ui->EditPaste1, &QAction::triggered, this, [this] {
        if (QTextEdit* notes = NotesPane())
            notes->paste();
    });

    QMdiArea* area = ui->MdiArea;
    connect(ui->FileClose1, &QAction::triggered, area, &QMdiArea::closeActiveSubWindow);
    connect(ui->WindowCascade1, &QAction::triggered, this, &TMainForm::CascadeSubWindows);
    connect(ui->WindowTileHorizontal1, &QAction::triggered, this, [this] { TileSubWindows(true); });
    connect(ui->WindowTileVertical1, &QAction::triggered, this, [this] { TileSubWindows(false); });
    connect(ui->WindowMinimizeAll1, &QAction::triggered, this, [this] {
        for (QMdiSubWindow* window : ui->MdiArea->subWindowList())
            window->showMinimized();
    });
    connect(ui->WindowArrangeAll1, &QAction::triggered, this, [this] { ArrangeIcons(); });

    // F6 and Shift+F6 go between the headline list and the active window, as in other MDI
    // programs: Tab and Ctrl+Tab stay inside the window.
    auto* otherPane = new QAction(this);
    otherPane->setShortcuts({QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)});
    addAction(otherPane);
    connect(otherPane, &QAction::triggered, this, &TMainForm::FocusOtherPane);

    connect(qApp, &QApplication::focusChanged, this, &TMainForm::WatchNotesPane);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
            &TMainForm::UpdateActions);
    connect(area, &QMdiArea::subWindowActivated, this, &TMainForm::UpdateActions);
    connect(ui->Window1, &QMenu::aboutToShow, this, &TMainForm::UpdateWindowMenu);
    // Child windows come and go without a signal of the workspace.
    area->viewport()->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->ListBox1->viewport()) {
        // Only a left click selects a row, and only where it is pressed: a right click or a
        // drag would move the selection without opening.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton)
                return true;
            // In a list of one selection Ctrl would only take the selection away: a Ctrl+click
            // opens the row like any click.
            mouse->setModifiers(mouse->modifiers() & ~Qt::ControlModifier);
            if (event->type() == QEvent::MouseButtonPress)
                openedByPress_ = false;
            break;
        }
        case QEvent::MouseMove:
            if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton)
                return true;
            break;
        default:
            break;
        }
    }
    if (watched == ui->ListBox1) {
        // Screen readers take the current row for the focus: it has none while the keyboard is
        // elsewhere, in the notes of the window it opened say, and is back for the next key.
        QItemSelectionModel* rows = ui->ListBox1->selectionModel();
        if (event->type() == QEvent::FocusOut) {
            listCurrentAway_ = rows->currentIndex();
            rows->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
        } else if ((event->type() == QEvent::FocusIn || event->type() == QEvent::KeyPress) &&
                   listCurrentAway_.isValid() && !rows->currentIndex().isValid()) {
            rows->setCurrentIndex(listCurrentAway_, QItemSelectionModel::NoUpdate);
        }
    }
    if (watched == ui->ListBox1 && event->type() == QEvent::KeyPress) {
        // Space and Enter open the row they are on, also the one already selected.
        const int key = static_cast<QKeyEvent*>(event)->key();
        QListWidgetItem* current = ui->ListBox1->currentItem();
        if (current && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
            if (current->isSelected())
                ListBox1Click();
            else
                current->setSelected(true);
            return true;
        }
    }
    if (watched == ui->MdiArea->viewport() &&
        (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved))
        // Queued: the child is only half built or half destroyed at this point.
        QMetaObject::invokeMethod(this, &TMainForm::UpdateActions, Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::FocusOtherPane()
{
    QMdiSubWindow* active = ui->MdiArea->activeSubWindow();
    const QWidget* focus = QApplication::focusWidget();
    if (!active || (focus && ui->MdiArea->isAncestorOf(focus))) {
        ui->ListBox1->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Back where the window's focus was, the notes at first.
    QWidget* target = active->widget()->focusWidget();
    if (!target || !target->isVisible()) {
        auto* child = qobject_cast<TMDIChild*>(active);
        target = child ? static_cast<QWidget*>(child->Memo1) : active;
    }
    target->setFocus(Qt::OtherFocusReason);
}

QTextEdit* TMainForm::NotesPane() const
{
    // Alt moves the focus to the menu bar, which hands it back when it closes: the edit
    // actions keep acting on the notes meanwhile.
    QWidget* focus = focusWidget();
    if (focus && focus == menuBar())
        focus = focusBeforeMenuBar_;
    auto* notes = qobject_cast<QTextEdit*>(focus);
    if (!notes || notes->isReadOnly() || !ui->MdiArea->isAncestorOf(notes))
        return nullptr;
    return notes;
}

void TMainForm::WatchNotesPane(QWidget* old, QWidget* now)
{
    if (now && now == menuBar() && old != now)
        focusBeforeMenuBar_ = old;
    disconnect(notesSelectionWatch_);
    if (QTextEdit* notes = NotesPane())
        notesSelectionWatch_ =
            connect(notes, &QTextEdit::selectionChanged, this, &TMainForm::UpdateActions);
    UpdateActions();
}

void TMainForm::UpdateActions()
{
    QTextEdit* notes = NotesPane();
    const bool selection = notes && notes->textCursor().hasSelection();
    const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
    ui->EditCut1->setEnabled(selection);
    ui->EditCopy1->setEnabled(selection);
    ui->EditPaste1->setEnabled(notes && clipboard && clipboard->hasText());

    const bool anyWindow = !ui->MdiArea->subWindowList().isEmpty();
    for (QAction* action : {ui->WindowCascade1, ui->WindowTileHorizontal1, ui->WindowTileVertical1,
                            ui->WindowMinimizeAll1, ui->WindowArrangeAll1})
        action->setEnabled(anyWindow);
    ui->FileClose1->setEnabled(ui->MdiArea->currentSubWindow() != nullptr);
    UpdateWindowMenu();
}

void TMainForm::UpdateWindowMenu()
{
    // Later: an entry may be the very action whose trigger brought us here.
    for (QAction* old : windowEntries_->actions()) {
        windowEntries_->removeAction(old);
        ui->Window1->removeAction(old);
        old->deleteLater();
    }
    const QList<QMdiSubWindow*> windows = ui->MdiArea->subWindowList();
    if (windows.isEmpty())
        return;
    auto* separator = new QAction(windowEntries_);
    separator->setSeparator(true);
    ui->Window1->addAction(separator);
    for (int i = 0; i < windows.size(); ++i) {
        QMdiSubWindow* window = windows[i];
        auto* child = qobject_cast<TMDIChild*>(window);
        QString caption = child ? child->Caption() : window->windowTitle();
        caption.replace(QLatin1Char('&'), QLatin1String("&&"));
        if (i < 9)
            caption = QStringLiteral("&%1 %2").arg(i + 1).arg(caption);
        auto* entry = new QAction(caption, windowEntries_);
        entry->setCheckable(true);
        entry->setChecked(window == ui->MdiArea->currentSubWindow());
        connect(entry, &QAction::triggered, window,
                [this, window] { ui->MdiArea->setActiveSubWindow(window); });
        ui->Window1->addAction(entry);
    }
}

QList<QMdiSubWindow*> TMainForm::OpenSubWindows() const
{
    QList<QMdiSubWindow*> windows;
    for (QMdiSubWindow* window : ui->MdiArea->subWindowList())
        if (window->isVisible() && !window->isMinimized())
            windows.append(window);
    return windows;
}

void TMainForm::CascadeSubWindows()
{
    const QList<QMdiSubWindow*> windows = OpenSubWindows();
    const QSize area = ui->MdiArea->viewport()->size();
    if (windows.isEmpty() || area.isEmpty())
        return;
    // Each window a caption's height lower and further right than the one before; a full
    // column starts again at the top, still further right, so that no window hides the start of
    // a caption before it. Every window stays inside the workspace.
    const int count = static_cast<int>(windows.size());
    const int step = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, windows.first()) + 4;
    const int height = std::max(area.height() * 3 / 4, std::min(area.height(), 4 * step));
    const int rows = std::max(1, (area.height() - height) / step + 1);
    const int width = std::max(std::min(area.width() * 3 / 4, area.width() - (count - 1) * step),
                               std::min(area.width(), 4 * step));
    for (int i = 0; i < count; ++i) {
        windows[i]->showNormal();
        const int x = std::min(i * step, area.width() - width);
        windows[i]->setGeometry(x, i % rows * step, width, height);
        windows[i]->raise();
    }
}

void TMainForm::TileSubWindows(bool stacked)
{
    const QList<QMdiSubWindow*> windows = OpenSubWindows();
    // The icons of minimised windows keep their row at the bottom.
    QRect area = ui->MdiArea->viewport()->rect();
    area.setBottom(ArrangeIcons() - 1);
    const int count = static_cast<int>(windows.size());
    for (int i = 0; i < count; ++i) {
        windows[i]->showNormal();
        if (stacked) {
            const int top = area.height() * i / count;
            windows[i]->setGeometry(0, top, area.width(), area.height() * (i + 1) / count - top);
        } else {
            const int left = area.width() * i / count;
            windows[i]->setGeometry(left, 0, area.width() * (i + 1) / count - left, area.height());
        }
    }
}

int TMainForm::ArrangeIcons()
{
    const QRect area = ui->MdiArea->viewport()->rect();
    int x = 0;
    int bottom = area.bottom() + 1;
    int top = bottom;
    for (QMdiSubWindow* window : ui->MdiArea->subWindowList()) {
        if (!window->isMinimized())
            continue;
        const QSize icon = window->size();
        if (x > 0 && x + icon.width() > area.width()) {
            x = 0;
            bottom -= icon.height();
        }
        window->move(x, bottom - icon.height());
        top = std::min(top, bottom - icon.height());
        x += icon.width();
    }
    return top;
}

void TMainForm::Button1Click()
{
    RunGuarded([this] {
        ui->Button1->setEnabled(false);
        ui->Button1->setText(QStringLiteral("取得中"));
        // The cycle holds the event loop: show the busy state now.
        ui->Button1->repaint();
        MakeRetrieverAndParser();
        RSSSources1->RetrieveAll();
    });
}

void TMainForm::MakeRetrieverAndParser()
{
    if (RSSRetriever1)
        return;
    const FeedEngineEntry& engine = LoadFeedEngine();
    RSSParser1.reset(engine.CreateParser());
    RSSRetriever1.reset(engine.CreateRetriever());
    RSSSources1->Retriever = RSSRetriever1.get();
}

void TMainForm::RSSSources1RSSDataRetrieved(TRSSSources&, Stream& stream)
{
    RSSParser1->ParseStream(&stream);
    const TRSSListedItemCollection& items = RSSParser1->ListedItems();
    QListWidget* list = ui->ListBox1;
    for (int i = 0; i < items.Count(); ++i) {
        const TRSSListedItem& item = items.Items(i);
        const QString title = QString::fromStdString(item.Title);
        widestTitle_ =
            std::max(widestTitle_, list->fontMetrics().horizontalAdvance(ShownTitle(title)));
        // The event loop is held by the cycle, so lay out and paint the new row now, as long as
        // it shows: below a full list all a repaint would change is the scroll bar, and a feed
        // of many thousand headlines would hold the reader for minutes. The list is filled in
        // the one cycle of the run, before anyone can scroll it.
        const bool shows = list->count() * ListBox1RowSize().height() < list->viewport()->height();
        list->addItem(title);
        if (shows) {
            list->doItemsLayout();
            list->repaint();
        }
        titles_.append(title);
        links_.append(QString::fromStdString(item.Link));
    }
    list->doItemsLayout();
    list->repaint();
}

QString TMainForm::ShownTitle(const QString& title)
{
    if (title.size() <= ShownTitleLength)
        return title;
    const bool splitsPair = title.at(ShownTitleLength - 1).isHighSurrogate();
    return title.left(ShownTitleLength - (splitsPair ? 1 : 0)) + QChar(0x2026);
}

QSize TMainForm::ListBox1RowSize() const
{
    return {widestTitle_, qRound(13 * ui->ListBox1->logicalDpiY() / 96.0)};
}

void TMainForm::ListBox1DrawItem(QPainter& Canvas, int Index, const QRect& Rect, QStyle::State)
{
    QListWidget* list = ui->ListBox1;
    const bool odd = Index % 2 != 0;
    const QColor textColour = odd ? QColor(0, 0, 255) : QColor(Qt::black);
    const QColor fillColour =
        odd ? list->palette().color(QPalette::ToolTipBase) : QColor(Qt::white);
    // A row narrower than the list still colours its whole line.
    const QRect line(Rect.left(), Rect.top(),
                     std::max(Rect.width(), list->viewport()->width() - Rect.left()),
                     Rect.height());
    Canvas.fillRect(line, fillColour);
    Canvas.setPen(textColour);
    const QFontMetrics metrics = list->fontMetrics();
    const int baseline = line.top() + (line.height() + metrics.ascent() - metrics.descent()) / 2;
    Canvas.drawText(QPoint(line.left(), baseline), ShownTitle(list->item(Index)->text()));
}

void TMainForm::ListBox1Click()
{
    RunGuarded([this] {
        QListWidget* list = ui->ListBox1;
        for (int i = 0; i < list->count(); ++i) {
            if (!list->item(i)->isSelected())
                continue;
            const QString& title = titles_.at(i);
            const QString& link = links_.at(i);
            auto* child = new TMDIChild(ui->MdiArea);
            child->SetCaption(ShownTitle(title));
            child->CppWebBrowser1->Navigate(link.toStdString());
            child->Memo1->SetText((QStringLiteral("・") + title).toStdString());
        }
    });
}

void TMainForm::OpenDocumentWindow(const QString& name)
{
    auto* child = new TMDIChild(ui->MdiArea);
    child->SetCaption(name);
    const std::string file = FileNameBytes(name);
    struct stat entry {};
    if (::stat(file.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode))
        child->Memo1->Lines().LoadFromFile(file);
}

void TMainForm::FileNew1Execute()
{
    RunGuarded([this] {
        const auto windows = ui->MdiArea->subWindowList().size();
        OpenDocumentWindow(QStringLiteral("NONAME%1").arg(windows + 1));
    });
}

void TMainForm::FileOpen1Execute()
{
    RunGuarded([this] {
        QFileDialog* dialog = OpenDialog();
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            OpenDocumentWindow(dialog->selectedFiles().constFirst());
    });
}

void TMainForm::ToolButton13Click()
{
    RunGuarded([this] {
        if (auto* child = qobject_cast<TMDIChild*>(ui->MdiArea->currentSubWindow()))
            mail_->Send(child->Memo1->Text());
    });
}

void TMainForm::FileExit1Execute()
{
    close();
}

void TMainForm::HelpAbout1Execute()
{
    if (AboutBox)
        AboutBox->exec();
}
