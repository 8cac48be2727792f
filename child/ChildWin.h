#pragma once

#include <QMdiSubWindow>

#include <memory>

class BrowserPane;
class MailSender;
class NotesEdit;
class QFrame;
class QMdiArea;
class QSplitter;

namespace Ui {
class TMDIChild;
}

// The article window: a browser pane above a notes pane into which the window logs every
// location the browser finishes loading. It shows in the workspace at once, active, and frees
// itself when closed.
class TMDIChild : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit TMDIChild(QMdiArea* workspace);
    ~TMDIChild() override;

    // The form's components, owned through their Qt parents.
    QFrame* Panel1;
    QSplitter* Splitter1;
    QFrame* Panel2;
    NotesEdit* Memo1;
    BrowserPane* CppWebBrowser1;

    void FormClose(QCloseEvent* Action);
    void CppWebBrowser1DownloadComplete();
    void Memo1URLClick(const QString& URLText, Qt::MouseButton Button);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void LogLocation();

    std::unique_ptr<Ui::TMDIChild> ui_;
    // Hands the notes' mailto: links to the mail client.
    std::unique_ptr<MailSender> mail_;
};
