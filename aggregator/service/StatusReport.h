#pragma once

#include <string>

// The service's status document (/status.json) as lines a person reads in a terminal: the
// configuration, then each name with its feeds, their state, last refresh and last error.
// Raises Exception when the document is not one the service writes.
std::string FormatStatusReport(const std::string& json);
