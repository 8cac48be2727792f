// A bare Qt program of the reader's shape, for bench_frame_startup: a main window with a menu,
// a toolbar, a status bar, a list and an MDI area, built the way the reader is. It runs until
// it is stopped.
#include <QApplication>
#include <QListWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    for (const char* title : {"File", "Edit", "Window", "Help"}) {
        QMenu* menu = window.menuBar()->addMenu(QString::fromLatin1(title));
        for (int i = 0; i < 5; ++i)
            menu->addAction(QStringLiteral("Entry %1").arg(i));
    }
    QToolBar* tools = window.addToolBar(QStringLiteral("Tools"));
    for (int i = 0; i < 11; ++i)
        tools->addAction(window.style()->standardIcon(QStyle::SP_FileIcon), QString::number(i));
    window.statusBar();
    auto* split = new QSplitter;
    split->addWidget(new QListWidget);
    split->addWidget(new QMdiArea);
    window.setCentralWidget(split);
    window.show();
    return QApplication::exec();
}
