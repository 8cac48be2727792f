/*
 * Resolves the engine's entry point once, caches it in a static, and calls it on every use.
 */
#include "SettingsEngineLoader.h"

#include "ModuleLoader.h"

SettingsEngine& LoadSettingsEngine()
{
    static SettingsEngineEntry entry = nullptr;
    if (!entry)
        entry = reinterpret_cast<SettingsEngineEntry>(
            LoadModuleEntry(SettingsEngineModule, SettingsEngineEntryName));
    return entry();
}
