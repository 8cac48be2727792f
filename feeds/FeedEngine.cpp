/*
 * Loads the module's entry on the first call and keeps it; while the entry is null, the next call
 * tries again.
 */
#include "FeedEngine.h"

#include "ModuleLoader.h"

const FeedEngineEntry& LoadFeedEngine()
{
    static const FeedEngineEntry* entry = nullptr;
    if (!entry)
        entry = static_cast<const FeedEngineEntry*>(
            LoadModuleEntry(FeedEngineModule, FeedEngineEntryName));
    return *entry;
}
