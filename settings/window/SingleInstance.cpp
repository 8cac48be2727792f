#include "SingleInstance.h"

#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The socket's address; false when the path does not fit.
bool Address(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the program listening at path to raise its window. It may still be starting: between
// taking the lock and listening.
bool AskToRaise(const std::string& path)
{
    sockaddr_un address;
    if (!Address(path, address))
        return false;
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

SingleInstance::SingleInstance(const std::filesystem::path& configFile, QObject* parent)
    : QObject(parent)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return;
    std::error_code error;
    std::filesystem::path file = std::filesystem::weakly_canonical(
        std::filesystem::absolute(configFile, error), error);
    if (error)
        file = configFile;
    char key[17];
    std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>()(file.string()));
    const std::string base = std::string(runtime) + "/ombrel-settings-" + key;
    socketPath_ = base + ".socket";

    lock_ = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0)
        return;
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_);
        lock_ = -1;
        raisedOther_ = AskToRaise(socketPath_);
        return;
    }

    // Ours: a socket left by a program that ended without removing it is replaced.
    ::unlink(socketPath_.c_str());
    sockaddr_un address;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 || !Address(socketPath_, address) ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        return;
    }
    notifier_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::Accept);
}

SingleInstance::~SingleInstance()
{
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(socketPath_.c_str());
    }
    if (lock_ >= 0)
        ::close(lock_);
}

void SingleInstance::Accept()
{
    bool asked = false;
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(fd);
        asked = true;
    }
    if (asked)
        emit raiseRequested();
}
