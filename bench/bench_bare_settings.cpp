// A bare Qt program of the settings window's shape, for bench_settings_startup: a main window
// with a menu, a toolbar, a status bar, a list of eight names beside a three-column tree of
// feeds, and two number fields, in the same Japanese words. It runs until it is stopped.
#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    QToolBar* tools = window.addToolBar(QStringLiteral("Tools"));
    for (const char* title : {"ファイル(&F)", "フィード(&D)"}) {
        QMenu* menu = window.menuBar()->addMenu(QString::fromUtf8(title));
        for (int i = 0; i < 5; ++i)
            tools->addAction(menu->addAction(QStringLiteral("項目 %1(&A)").arg(i)));
    }
    window.statusBar();
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(new QLabel(QStringLiteral("サービス (127.0.0.1:8315) に接続できません。")));
    auto* split = new QSplitter;
    auto* names = new QListWidget;
    for (int i = 0; i < 8; ++i)
        names->addItem(QStringLiteral("Name %1").arg(i));
    split->addWidget(names);
    auto* feeds = new QTreeWidget;
    feeds->setHeaderLabels(
        {QStringLiteral("タイトル"), QStringLiteral("アドレス"), QStringLiteral("状態")});
    for (int i = 0; i < 2; ++i)
        new QTreeWidgetItem(feeds, {QStringLiteral("Feed"), QStringLiteral("https://example.org/"),
                                    QStringLiteral("正常")});
    split->addWidget(feeds);
    layout->addWidget(split, 1);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("更新の間隔 (分)(&I):"), new QSpinBox);
    form->addRow(QStringLiteral("名前ごとの見出しの数(&M):"), new QSpinBox);
    layout->addLayout(form);
    layout->addWidget(new QLabel);
    window.setCentralWidget(central);
    window.show();
    return QApplication::exec();
}
