#pragma once

#include <ostream>
#include <string>
#include <vector>

// ombrel-aggregator's command line (see Usage in the source); serves until SIGINT or SIGTERM.
// Returns the exit status.
int RunAggregator(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
