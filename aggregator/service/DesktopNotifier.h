#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct DBusConnection;
struct DBusMessage;

// The body of a notification of count new headlines: how many, and each title on a line of
// its own, as text that reads as it is, in the markup every notification server reads.
std::string NotificationBody(std::size_t count, const std::vector<std::string>& titles);

// Tells the desktop about new headlines through its notification service
// (org.freedesktop.Notifications on the session bus), from a thread of its own so that a slow
// bus never holds a refresh. Clicking a notification runs the reader. Without a session bus or
// a notification service, nothing is shown and the service goes on: the log says so once.
class DesktopNotifier {
public:
    using Log = std::function<void(const std::string&)>;

    // reader: the program and arguments that start the reader, in folder (made if missing), as
    // the desktop's menu starts it: the reader writes its scratch feed where it runs.
    DesktopNotifier(std::vector<std::string> reader, std::filesystem::path folder, Log log);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // One notification: the name, how many headlines are new, and the first of their titles.
    void Show(const std::string& name, std::size_t count, const std::vector<std::string>& titles);
    // Why the last notification was not shown (no session bus, no notification service);
    // empty once one is.
    std::string Problem() const;

private:
    struct Note {
        std::string summary;
        std::string body;
    };

    void Run();
    bool Connect();
    void Disconnect();
    void Send(const Note& note);
    void Handle(DBusMessage* message);
    void StartReader() const;
    void Complain(const std::string& what);

    const std::vector<std::string> reader_;
    const std::filesystem::path folder_;
    const Log log_;
    DBusConnection* connection_ = nullptr; // the worker's
    std::set<std::uint32_t> shown_;        // ids of ours the server still shows

    mutable std::mutex mutex_;
    std::string complaint_; // the last one logged, not repeated
    std::deque<Note> queue_;
    bool stopping_ = false;
    int wake_[2] = {-1, -1}; // a pipe that ends the worker's wait
    std::thread worker_;
};
