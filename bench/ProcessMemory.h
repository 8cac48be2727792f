#pragma once

#include <QtGlobal>

#include <vector>

// Resident memory (VmRSS, KiB) of this process, and the total of the processes below it: the
// web engine's helpers, which render the article pages. Processes named in excluded, and
// those below them, count in neither.
struct ResidentMemory {
    long self = 0;
    long helpers = 0;
};

ResidentMemory ResidentKiB(const std::vector<qint64>& excluded = {});
// The same for another process and the processes below it.
ResidentMemory ResidentKiBOf(qint64 pid, const std::vector<qint64>& excluded = {});
// The same as each process's share of what it has resident (Pss: a page that n processes map
// counts 1/n in each), which adds up across processes where resident memory counts the shared
// libraries once for every process.
ResidentMemory ProportionalKiB(const std::vector<qint64>& excluded = {});
