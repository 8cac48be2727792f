#pragma once

#include "ChildWin.h"
#include "ErrorReporter.h"
#include "LoopbackServer.h"
#include "Main.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

// Each feed holds three headlines whose links lead to pages of the same server; the second
// headline of every feed has an empty title. Pages are blue, so that a test can see one drawn.
struct Reader {
    Reader()
        : server([this](const std::string& request) {
              const std::string target = LoopbackServer::TargetOf(request);
              if (target.rfind("/page/", 0) == 0)
                  return LoopbackServer::Respond(
                      200, "OK",
                      "<html><body style=\"background:#2060c0\"><h1>記事 " + target +
                          "</h1></body></html>",
                      "text/html; charset=utf-8");
              const std::string feed = target.substr(target.find('?') + 1);
              std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss><channel>";
              for (int i = 0; i < 3; ++i)
                  document += "<item><title>" +
                              (i == 1 ? std::string() : feed + " の見出し " + std::to_string(i)) +
                              "</title><link>" + PageUrl(feed, i) + "</link></item>";
              return LoopbackServer::Respond(200, "OK", document + "</channel></rss>");
          }),
          report([this](const std::string& message) { errors.push_back(message); }),
          form(std::make_unique<TMainForm>("127.0.0.1:" + std::to_string(server.Port())))
    {
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qFatal("the frame never showed");
    }

    std::string PageUrl(const std::string& feed, int index) const
    {
        return server.Url("/page/" + feed + "-" + std::to_string(index));
    }
    QList<TMDIChild*> Windows() const
    {
        QList<TMDIChild*> windows;
        for (QMdiSubWindow* window : form->MdiArea()->subWindowList())
            windows.append(qobject_cast<TMDIChild*>(window));
        return windows;
    }
    void Start() { form->findChild<QPushButton*>("Button1")->click(); }
    // Answers the modal Open dialog once it shows: cancels it for an empty file, else types the
    // name and confirms, again until it takes the answer (it may still be reading the folder).
    void AnswerOpenDialog(const QString& file)
    {
        auto* poll = new QTimer(form.get());
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, file] {
            QFileDialog* dialog = form->OpenDialog();
            if (!dialog->isVisible())
                return;
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                dialog->findChild<QLineEdit*>("fileNameEdit")->setText(file);
                static_cast<QDialog*>(dialog)->accept(); // public in QDialog
            }
            if (!dialog->isVisible())
                poll->deleteLater();
        });
        poll->start(50);
    }
    void ClickRow(int row)
    {
        QListWidget* list = form->ListBox1();
        const QRect rect = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    LoopbackServer server;
    std::vector<std::string> errors;
    ExceptionReporterOverride report;
    std::unique_ptr<TMainForm> form;
};
