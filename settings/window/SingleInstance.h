#pragma once

#include <QLockFile>
#include <QObject>

#include <filesystem>
#include <memory>

class QLocalServer;

// One settings window per account and configuration file. The first program started on a file
// listens on a socket in the person's runtime folder; a program started later on the same file
// finds it listening and asks it to come to the front instead of opening a window of its own.
// Without a runtime folder ($XDG_RUNTIME_DIR), every program is the first.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const std::filesystem::path& configFile, QObject* parent = nullptr);

    // Another program has the file open, and was asked to show its window.
    bool RaisedOther() const { return raisedOther_; }

signals:
    // A later program asked for this one's window.
    void raiseRequested();

private:
    void Accept();

    QLocalServer* server_ = nullptr; // child
    bool raisedOther_ = false;
};
