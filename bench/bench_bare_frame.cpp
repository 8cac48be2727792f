// A bare Qt program of the reader's shape, for bench_frame_startup: a main window with a menu,
// a toolbar, a status bar, a list beside a button in a group box, and an MDI area, built the way
// the reader is and in the same Japanese words, so that it loads the same fonts. It runs until
// it is stopped.
#include <QApplication>
#include <QGroupBox>
#include <QListWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <initializer_list>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Ombrel"));
    const struct {
        const char* title;
        std::initializer_list<const char*> entries;
    } menus[] = {
        {"ファイル(&F)",
         {"新規作成(&N)", "開く(&O)...", "閉じる(&C)", "上書き保存(&S)", "名前をつけて保存(&A)...",
          "終了(&X)"}},
        {"編集(&E)", {"切り取り(&T)", "コピー(&C)...", "貼り付け(&P)"}},
        {"ウィンドウ(&W)",
         {"重ねて表示(&C)", "水平に並べて表示(&H)", "垂直に並べて表示(&V)", "すべてを最小化(&M)",
          "アイコンの整列(&A)"}},
        {"ヘルプ(&H)", {"バージョン情報(&A)..."}},
    };
    QToolBar* tools = window.addToolBar(QStringLiteral("ツールバー"));
    for (const auto& menu : menus) {
        QMenu* shown = window.menuBar()->addMenu(QString::fromUtf8(menu.title));
        for (const char* entry : menu.entries)
            shown->addAction(QString::fromUtf8(entry));
    }
    for (int i = 0; i < 11; ++i)
        tools->addAction(window.style()->standardIcon(QStyle::SP_FileIcon), QString::number(i));
    window.statusBar();
    auto* split = new QSplitter;
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(new QListWidget, 1);
    auto* group = new QGroupBox(QStringLiteral("情報収集"));
    (new QVBoxLayout(group))->addWidget(new QPushButton(QStringLiteral("ｽﾀｰﾄ")));
    layout->addWidget(group);
    split->addWidget(panel);
    split->addWidget(new QMdiArea);
    window.setCentralWidget(split);
    window.show();
    return QApplication::exec();
}
