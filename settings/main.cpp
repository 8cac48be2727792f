/*
 * Starts the settings window. Help is printed before any display is needed. Qt's own translations
 * are installed if they load. The configuration file is taken from --config or the default path. A
 * second start on the same file hands off to the window already open and quits. The exit code is 0
 * for help or a hand-off, 2 for bad arguments and 1 when the default path cannot be found.
 */
#include "AggregatorConfig.h"
#include "ErrorReporter.h"
#include "SettingsWindow.h"
#include "SingleInstance.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <cstring>
#include <iostream>

namespace {

const char* const usage =
    "Usage: ombrel-settings [--config FILE]\n"
    "\n"
    "The window for choosing the feeds behind the reader's eight names, on the service's\n"
    "configuration (default: $XDG_CONFIG_HOME/ombrel/aggregator.toml). A second start on the\n"
    "same file brings the open window to the front.\n";

} // namespace

int main(int argc, char* argv[])
{
    // Before the window system is asked for: help needs no display.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usage;
        return 0;
    }
    GuardedApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ombrel-settings"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ombrel-settings"));
    // Qt's own dialogs and buttons speak the window's language, whatever the locale.
    QTranslator translator;
    // Installed only when the file loads; otherwise Qt keeps its built-in texts.
    if (translator.load(QStringLiteral("qt_ja"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);

    std::filesystem::path configFile;
    try {
        const QStringList arguments = QCoreApplication::arguments();
        // Only "--config FILE" or no arguments at all are accepted; anything else prints the usage
        // and exits with 2.
        if (arguments.size() == 3 && arguments[1] == QLatin1String("--config"))
            configFile = arguments[2].toStdString();
        else if (arguments.size() == 1)
            configFile = DefaultConfigPath();
        else {
            std::cerr << usage;
            return 2;
        }
    } catch (const ConfigError& e) {
        std::cerr << "ombrel-settings: " << e.what() << "\n";
        return 1;
    }

    SingleInstance instance(configFile);
    // Another window already had this file and was asked to come forward.
    if (instance.RaisedOther())
        return 0;
    SettingsWindow window(configFile);
    // A later start on this file signals this instance, which brings this window to the front.
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window, &SettingsWindow::Raise);
    window.show();
    return QApplication::exec();
}
