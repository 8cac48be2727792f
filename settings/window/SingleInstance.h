#pragma once

#include <QObject>

#include <filesystem>
#include <string>

class QSocketNotifier;

// One settings window per account and configuration file. The first program started on a file
// holds a lock in the person's runtime folder and listens on a socket beside it; a program
// started later on the same file asks the first to come to the front instead of opening a
// window of its own. Without a runtime folder ($XDG_RUNTIME_DIR), every program is the first.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const std::filesystem::path& configFile, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Another program has the file open, and was asked to show its window.
    bool RaisedOther() const { return raisedOther_; }

signals:
    // A later program asked for this one's window.
    void raiseRequested();

private:
    void Accept();

    int lock_ = -1;
    int listener_ = -1;
    std::string socketPath_;
    QSocketNotifier* notifier_ = nullptr; // child
    bool raisedOther_ = false;
};
