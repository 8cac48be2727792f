#include "ProcessMemory.h"

#include "ProcessTree.h"

#include <QCoreApplication>
#include <QFile>

namespace {

long RssKiBOf(long pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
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
