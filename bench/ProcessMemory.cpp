#include "ProcessMemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

long RssKiBOf(const QString& pid)
{
    QFile status("/proc/" + pid + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

QByteArray ParentOf(const QString& pid)
{
    QFile stat("/proc/" + pid + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses; the fields after it do not.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1] : QByteArray();
}

} // namespace

ResidentMemory ResidentKiB(const std::vector<qint64>& excluded)
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    std::vector<QString> tree{self};
    ResidentMemory memory{RssKiBOf(self), 0};
    const QStringList pids = QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs);
    for (std::size_t at = 0; at < tree.size(); ++at) {
        for (const QString& pid : pids) {
            if (ParentOf(pid) != tree[at].toLatin1() ||
                std::find(excluded.begin(), excluded.end(), pid.toLongLong()) != excluded.end())
                continue;
            tree.push_back(pid);
            memory.helpers += RssKiBOf(pid);
        }
    }
    return memory;
}
