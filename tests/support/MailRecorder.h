#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Stand-ins for the mail client in tests.

// Puts PATH back when the test ends, whatever happened.
class PathGuard {
public:
    explicit PathGuard(const QByteArray& path) : previous_(qgetenv("PATH"))
    {
        qputenv("PATH", path);
    }
    ~PathGuard() { qputenv("PATH", previous_); }

private:
    QByteArray previous_;
};

// A folder holding a program that records, NUL-separated, the arguments of every call into a
// file of its own in calls/.
class Recorder {
public:
    explicit Recorder(const QString& program)
    {
        QDir(folder_.path()).mkpath("bin");
        QDir(folder_.path()).mkpath("calls");
        QDir(folder_.path()).mkpath("work");
        QFile script(folder_.filePath("bin/" + program));
        if (!script.open(QIODevice::WriteOnly))
            qFatal("cannot write the stand-in");
        script.write("#!/bin/sh\n"
                     "f=$(mktemp '" +
                     folder_.filePath("work/call.XXXXXX").toUtf8() +
                     "') || exit 1\n"
                     "printf '%s\\0' \"$@\" > \"$f\"\n"
                     "mv \"$f\" '" +
                     folder_.filePath("calls/").toUtf8() + "'\n");
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
    }

    QByteArray Bin() const { return QFile::encodeName(folder_.filePath("bin")); }
    QString Marker() const { return folder_.filePath("expanded"); }
    int CallCount() const
    {
        return int(QDir(folder_.filePath("calls")).entryList(QDir::Files).size());
    }

    // The arguments of the only call so far.
    QList<QByteArray> Arguments() const
    {
        const QStringList calls = QDir(folder_.filePath("calls")).entryList(QDir::Files);
        if (calls.size() != 1)
            return {};
        QFile file(folder_.filePath("calls/" + calls.first()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> arguments = file.readAll().split('\0');
        arguments.removeLast();
        return arguments;
    }

private:
    QTemporaryDir folder_;
};

inline QByteArray BodyOf(const QByteArray& uri)
{
    const QByteArray start = "mailto:?body=";
    if (!uri.startsWith(start))
        return "<not a body URI: " + uri + ">";
    return QByteArray::fromPercentEncoding(uri.mid(start.size()));
}
