#pragma once

#include <string>
#include <vector>

// The processes below pid (its children, theirs, and so on), read from /proc. Processes named
// in excluded, and those below them, are left out.
std::vector<long> DescendantsOf(long pid, const std::vector<long>& excluded = {});

// The parent of a process; -1 once it is gone.
long ParentOf(long pid);

// A process's arguments joined by blanks; empty once it is gone.
std::string CommandLineOf(long pid);
