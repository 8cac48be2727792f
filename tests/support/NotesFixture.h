#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The bytes of a notes fixture in tests/data/notes/.
inline QByteArray NotesFixture(const char* name)
{
    QFile file(QStringLiteral(OMBREL_TEST_DATA "/notes/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}
