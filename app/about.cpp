/*
 * Builds the About box at its form's size and fixes it there, closes it on OK, and holds it in
 * AboutBox until it is destroyed.
 */
#include "about.h"

#include "ui_about.h"

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TAboutBox>())
{
    ui->setupUi(this);
    setFixedSize(size());
    connect(ui->OKButton, &QPushButton::clicked, this, &QDialog::accept);
    AboutBox = this;
}

TAboutBox::~TAboutBox()
{
    if (AboutBox == this)
        AboutBox = nullptr;
}
