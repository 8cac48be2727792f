#pragma once

#include "SettingsEngine.h"

// The engine from its module, loaded by the first call (see LoadModuleEntry); a call after a
// failed one tries again.
SettingsEngine& LoadSettingsEngine();
