#pragma once

#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStringList>
#include <QStyle>

#include <memory>
#include <string>

class QActionGroup;
class QApplication;
class QFileDialog;
class QListWidget;
class QMdiArea;
class QMdiSubWindow;
class QPainter;
class QTextEdit;
class QToolButton;
class MailSender;
class Stream;
class TRSSParser;
class TRSSRetriever;
class TRSSSources;

namespace Ui {
class TMainForm;
}

// The MDI frame: menu, actions, toolbar, status bar, the headline list with its Start button,
// and the feed engine that fills the list.
class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    // feedHost: "host[:port]" of the aggregation service behind the eight built-in sources.
    explicit TMainForm(const std::string& feedHost, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Row i of each belongs to row i of ListBox1.
    const QStringList& TitleListBox() const { return titles_; }
    const QStringList& LinkListBox() const { return links_; }

    QListWidget* ListBox1() const;
    QMdiArea* MdiArea() const;
    // Made on first use, then kept: building it costs more than the rest of the frame.
    QFileDialog* OpenDialog();

    void RSSSources1RSSDataRetrieved(TRSSSources& Sender, Stream& Stream);
    // An article window captioned name, holding the file of that name when there is one.
    void OpenDocumentWindow(const QString& name);
    void ListBox1DrawItem(QPainter& Canvas, int Index, const QRect& Rect, QStyle::State State);
    // Every row is this size: 13 high at 96 dpi, as wide as the widest title as shown.
    QSize ListBox1RowSize() const;

    // Titles are kept whole, but rows and window captions show at most this many characters of
    // one and an ellipsis: shaping a megabyte of text takes the better part of a second at
    // every paint.
    static constexpr int ShownTitleLength = 1000;
    static QString ShownTitle(const QString& title);

public slots:
    void Button1Click();
    void ListBox1Click();
    void FileNew1Execute();
    void FileOpen1Execute();
    void ToolButton13Click();
    void FileExit1Execute();
    void HelpAbout1Execute();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void NameToolBarButtons();
    void ConnectActions();
    void UpdateActions();
    // On the first Start: the two come from the feed engine's module (see FeedEngine.h).
    void MakeRetrieverAndParser();
    void UpdateWindowMenu();
    void WatchNotesPane(QWidget* old, QWidget* now);
    // Between the headline list and the active window.
    void FocusOtherPane();
    QTextEdit* NotesPane() const;
    // The child windows neither hidden nor minimised.
    QList<QMdiSubWindow*> OpenSubWindows() const;
    void CascadeSubWindows();
    void TileSubWindows(bool stacked);
    // Lines up the minimised windows' icons along the bottom; returns the top of their rows.
    int ArrangeIcons();

    std::unique_ptr<Ui::TMainForm> ui;
    QToolButton* ToolButton13 = nullptr;
    QFileDialog* openDialog_ = nullptr;
    QActionGroup* windowEntries_ = nullptr;
    QMetaObject::Connection notesSelectionWatch_;
    // Where the focus was when the menu bar took it; watched, not owned.
    QPointer<QWidget> focusBeforeMenuBar_;
    // The press that selected a row has opened it: its click does not open it again.
    bool openedByPress_ = false;
    // ListBox1's current row while the keyboard is elsewhere.
    QPersistentModelIndex listCurrentAway_;

    // Made by the first Start.
    std::unique_ptr<TRSSRetriever> RSSRetriever1;
    std::unique_ptr<TRSSParser> RSSParser1;
    // Declared after RSSRetriever1: its Retriever link must not outlive the retriever.
    std::unique_ptr<TRSSSources> RSSSources1;
    // Finds the mail client once per run.
    std::unique_ptr<MailSender> mail_;

    QStringList titles_;
    QStringList links_;
    int widestTitle_ = 0;
};

// Names the application and loads Qt's Japanese texts; once, after the application object.
void PrepareApplication(QApplication& application);
