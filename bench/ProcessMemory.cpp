/*
 * Reads memory figures from Linux /proc for a process and for the processes below it, as
 * DescendantsOf finds them, leaving out those in excluded. KiBOf scans one /proc file for a field
 * prefix; the resident functions sum VmRSS from status, and ProportionalKiB sums Pss from
 * smaps_rollup. A file that cannot be opened, or that lacks the field, counts as 0 KiB.
 */
#include "ProcessMemory.h"

#include "ProcessTree.h"

#include <QCoreApplication>
#include <QFile>

namespace {

// The value of field ("VmRSS:") in one of a process's files under /proc, in KiB.
long KiBOf(long pid, const char* file, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For "VmRSS:   12345 kB", dropping the field and trimming leaves "12345 kB", and the
        // first space-separated token gives 12345.
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLong();
    }
    return 0;
}

long RssKiBOf(long pid)
{
    return KiBOf(pid, "status", "VmRSS:");
}

} // namespace

ResidentMemory ResidentKiBOf(qint64 pid, const std::vector<qint64>& excluded)
{
    ResidentMemory memory{RssKiBOf(pid), 0};
    for (long helper : DescendantsOf(pid, {excluded.begin(), excluded.end()}))
        memory.helpers += RssKiBOf(helper);
    return memory;
}

ResidentMemory ResidentKiB(const std::vector<qint64>& excluded)
{
    return ResidentKiBOf(QCoreApplication::applicationPid(), excluded);
}

ResidentMemory ProportionalKiB(const std::vector<qint64>& excluded)
{
    const long self = QCoreApplication::applicationPid();
    ResidentMemory memory{KiBOf(self, "smaps_rollup", "Pss:"), 0};
    for (long helper : DescendantsOf(self, {excluded.begin(), excluded.end()}))
        memory.helpers += KiBOf(helper, "smaps_rollup", "Pss:");
    return memory;
}
