/*
 * Finds a module's file, either one a test put in ModuleHook or one in the module folder beside
 * the executable, and returns one symbol from it through dlopen and dlsym.
 */
#include "ModuleLoader.h"

#include "Exception.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

const char missingModule[] = "プログラムの部品を読み込めません: %s";

std::string ModuleFile(const std::string& name)
{
    if (ModuleHook::Current().name == name)
        return ModuleHook::Current().file;
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    // A length that fills the whole buffer may be truncated, so it counts as failure.
    if (length <= 0 || length == sizeof executable)
        throw Exception(FormatMessage(missingModule, name + ": 実行ファイルの場所が分かりません"));
    const std::string path(executable, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/')) + "/" OMBREL_MODULE_DIR "/" + name;
}

} // namespace

void* LoadModuleEntry(const std::string& name, const char* entry)
{
    const std::string file = ModuleFile(name);
    // RTLD_NOW resolves every symbol at once, so a module with a missing dependency fails here
    // rather than at a later call.
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* address = module ? ::dlsym(module, entry) : nullptr;
    if (!address) {
        const char* reason = ::dlerror();
        throw Exception(FormatMessage(missingModule, reason ? reason : file));
    }
    return address;
}
