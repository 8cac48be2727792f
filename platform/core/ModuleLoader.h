#pragma once

#include "TestHook.h"

#include <string>

// Parts of a program that it loads once it needs them, so that a run that never does maps none
// of their libraries. Modules lie in one folder, at the same place relative to the executable
// in the build tree and once installed.

// The address of entry in the module whose file is name in that folder. Loaded by the first
// call and never unloaded: what its code made runs its code. Raises Exception, with the one
// message for a module that cannot be loaded, naming the file and the reason.
void* LoadModuleEntry(const std::string& name, const char* entry);

// A file to load in place of the module of that name (tests).
struct ModuleReplacement {
    std::string name;
    std::string file;
};
using ModuleHook = TestHook<ModuleReplacement, struct ModuleHookTag>;
using ModuleOverride = ModuleHook::Override;
