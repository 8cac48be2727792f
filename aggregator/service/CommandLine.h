#pragma once

#include <ostream>
#include <string>
#include <vector>

// ombrel-aggregator's command line (see usage in the source); serves until SIGINT or SIGTERM.
// Returns the exit status: 0, 78 for a bad or missing configuration file (the systemd unit
// does not restart on it), 1 for any other failure.
int RunAggregator(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
