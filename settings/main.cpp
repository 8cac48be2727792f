#include "AggregatorConfig.h"
#include "ErrorReporter.h"
#include "SettingsWindow.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <curl/curl.h>

#include <cstring>
#include <iostream>

int main(int argc, char* argv[])
{
    GuardedApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ombrel-settings"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ombrel-settings"));
    // Qt's own dialogs and buttons speak the window's language, whatever the locale.
    QTranslator translator;
    if (translator.load(QStringLiteral("qt_ja"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);

    std::filesystem::path configFile;
    try {
        const QStringList arguments = QCoreApplication::arguments();
        if (arguments.size() == 3 && arguments[1] == QLatin1String("--config"))
            configFile = arguments[2].toStdString();
        else if (arguments.size() == 1)
            configFile = DefaultConfigPath();
        else {
            std::cerr << "Usage: ombrel-settings [--config FILE]\n";
            return 2;
        }
    } catch (const ConfigError& e) {
        std::cerr << "ombrel-settings: " << e.what() << "\n";
        return 1;
    }

    SettingsWindow window(configFile);
    window.show();
    // Before the window's first fetch, which waits for the event loop; after its set-up, which
    // the TLS library's start would only delay.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = QApplication::exec();
    curl_global_cleanup();
    return status;
}
