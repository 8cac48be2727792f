#pragma once

#include <QMdiSubWindow>

#include <memory>
#include <string>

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

    // The caption exactly as given: Qt would read "[*]" in it as the place of a modified mark.
    void SetCaption(const QString& caption);
    QString Caption() const;

    void FormClose(QCloseEvent* Action);
    void CppWebBrowser1DownloadComplete();
    void Memo1URLClick(const QString& URLText, Qt::MouseButton Button);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // A link of the page that asks for a new window opens in an article window of its own.
    void OpenLinkedPage(const std::string& URL);
    void LogLocation();

    std::unique_ptr<Ui::TMDIChild> ui_;
    // Hands the notes' mailto: links to the mail client.
    std::unique_ptr<MailSender> mail_;
};
