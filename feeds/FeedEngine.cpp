#include "FeedEngine.h"

#include "Exception.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

std::string ModuleFile()
{
    if (!FeedEngineModuleHook::Current().empty())
        return FeedEngineModuleHook::Current();
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || length == sizeof executable)
        throw Exception("フィードエンジンを読み込めません: 実行ファイルの場所が分かりません");
    const std::string path(executable, static_cast<std::size_t>(length));
    // The same place relative to the executable in the build tree and once installed.
    return path.substr(0, path.rfind('/')) + "/" OMBREL_FEED_ENGINE_MODULE;
}

} // namespace

const FeedEngineEntry& LoadFeedEngine()
{
    static const FeedEngineEntry* entry = nullptr;
    if (entry)
        return *entry;
    const std::string file = ModuleFile();
    // Never closed: the objects it made point into its code until the process ends.
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module)
        entry = static_cast<const FeedEngineEntry*>(::dlsym(module, FeedEngineEntryName));
    if (!entry) {
        const char* reason = ::dlerror();
        throw Exception(
            FormatMessage("フィードエンジンを読み込めません: %s", reason ? reason : file));
    }
    return *entry;
}
