#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

// Long enough for a busy first program to accept; a listener that takes longer is taken for
// gone.
constexpr int connectTimeoutMs = 2000;

// The configuration file's name as every program started on it spells it.
QString CanonicalName(const std::filesystem::path& configFile)
{
    std::error_code error;
    const std::filesystem::path file =
        std::filesystem::weakly_canonical(std::filesystem::absolute(configFile, error), error);
    return QString::fromStdString((error ? configFile : file).string());
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path& configFile, QObject* parent)
    : QObject(parent)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.startsWith(QLatin1Char('/')))
        return;
    const QByteArray key =
        QCryptographicHash::hash(CanonicalName(configFile).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString base =
        QDir(runtime).filePath(QStringLiteral("ombrel-settings-") + QString::fromLatin1(key));

    // Whether one listens, and listening if none does, is one step for all programs started
    // on the file, so that two started together never both open a window.
    QLockFile setUp(base + QStringLiteral(".lock"));
    if (!setUp.lock())
        return;
    const QString socketPath = base + QStringLiteral(".socket");
    QLocalSocket first;
    first.connectToServer(socketPath);
    if (first.waitForConnected(connectTimeoutMs)) {
        raisedOther_ = true;
        return;
    }
    // A socket left by a program that ended without removing it is replaced.
    QLocalServer::removeServer(socketPath);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath)) {
        delete server_;
        server_ = nullptr;
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::Accept);
}

void SingleInstance::Accept()
{
    bool asked = false;
    while (QLocalSocket* later = server_->nextPendingConnection()) {
        later->abort();
        later->deleteLater();
        asked = true;
    }
    if (asked)
        emit raiseRequested();
}
