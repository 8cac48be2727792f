#pragma once

#include "Text.h"

#include <ostream>
#include <string>
#include <vector>

// Runs "parse FILE..." or "fetch URL...": every headline as one JSON object per line on out,
// one line per failed input on err. Returns the exit status: 0, 1 when an input failed, 2 on
// a usage error.
int RunFeedTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
