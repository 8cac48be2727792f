#include "SettingsEngineLoader.h"

#include "Exception.h"

#include <QCoreApplication>
#include <QLibrary>

SettingsEngine& LoadSettingsEngine()
{
    static SettingsEngineEntry entry = nullptr;
    if (!entry) {
        // The same place relative to the executable in the build tree and once installed.
        const QString file = QCoreApplication::applicationDirPath() +
                             QStringLiteral("/" OMBREL_SETTINGS_ENGINE_MODULE);
        // Never unloaded: QLibrary leaves the module loaded when it goes.
        QLibrary module(file);
        entry = reinterpret_cast<SettingsEngineEntry>(module.resolve(SettingsEngineEntryName));
        if (!entry)
            throw Exception(FormatMessage("フィードの取得と読み込みの部品を読み込めません: %s",
                                          module.errorString().toStdString()));
    }
    return entry();
}
