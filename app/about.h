#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TAboutBox;
}

// The modal About box: product name, version, logo and notices.
class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);
    ~TAboutBox() override;

private:
    std::unique_ptr<Ui::TAboutBox> ui;
};

// The application's one About box, while it exists.
extern TAboutBox* AboutBox;
