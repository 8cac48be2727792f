#pragma once

#include "SettingsEngine.h"

// The engine from its module beside the executable, loaded by the first call and kept for the
// run: what it made runs its code. Raises Exception naming the file and the reason when the
// module cannot be loaded; the next call tries again.
SettingsEngine& LoadSettingsEngine();
