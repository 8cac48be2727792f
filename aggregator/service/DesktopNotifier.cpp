/*
 * Shows desktop notifications over the session bus with libdbus, and starts a reader program when
 * one of them is clicked. Show builds a note on the caller's thread, queues it under the mutex and
 * wakes one worker thread through a nonblocking pipe. The worker alone uses the bus connection: it
 * connects on demand, calls Notify and keeps the returned ids in shown_. Between batches it polls
 * both the pipe and the bus socket, so signals about these notifications are handled as they
 * arrive, and a click on one of them double-forks the reader. Failures reach the log once through
 * Complain, and Problem reports them until a Send succeeds.
 */
#include "DesktopNotifier.h"

#include "Markup.h"
#include "Text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Used both as the bus name and as the interface of the Notify call and of the signals matched in
// Connect.
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
// Long enough for a notification service started by the bus on the first call.
constexpr int callTimeoutMs = 10000;
// More than any desktop keeps on screen: ids beyond are forgotten, oldest first.
constexpr std::size_t maxShown = 64;

struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    bool Set() const { return dbus_error_is_set(&error); }
    std::string Text() const { return error.message ? error.message : "unknown failure"; }
};

struct MessageRelease {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageRelease>;

// The session bus as the desktop announces it; empty without one. libdbus's own lookup would
// start a bus of its own through X11 when there is none.
std::string SessionBusAddress()
{
    // An address given in the environment is used as it stands.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime folder is used; a relative one would resolve against the working
    // directory.
    if (!runtime || *runtime != '/')
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status {};
    // The socket must already exist: for XDG_RUNTIME_DIR=/run/user/1000 this checks
    // /run/user/1000/bus and yields "unix:path=/run/user/1000/bus".
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return {};
    // D-Bus addresses reserve characters such as ',' ';' and '=' in values, so the path is
    // escaped; the escaped copy libdbus allocates is freed with dbus_free.
    char* escaped = dbus_address_escape_value(socket.c_str());
    if (!escaped)
        return {};
    std::string address = "unix:path=" + std::string(escaped);
    dbus_free(escaped);
    return address;
}

bool AppendString(DBusMessageIter* iter, const std::string& text)
{
    const char* value = text.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

} // namespace

std::string NotificationBody(std::size_t count, const std::vector<std::string>& titles)
{
    // The header line states count, which may exceed titles.size(); only the titles passed are
    // listed, each cut by PrintableExcerpt with a limit of 200.
    std::string body = "新しい見出しが " + std::to_string(count) + " 件あります";
    // The body may be read as simple markup, where GNOME Shell takes no character references.
    for (const std::string& title : titles)
        body += "\n・" + EscapeMarkupNamed(PrintableExcerpt(title, 200));
    return body;
}

DesktopNotifier::DesktopNotifier(std::vector<std::string> reader, std::filesystem::path folder,
                                 Log log)
    : reader_(std::move(reader)), folder_(std::move(folder)), log_(std::move(log))
{
}

DesktopNotifier::~DesktopNotifier()
{
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set before the wake byte is written, so a worker that drains the pipe
        // afterwards still sees it and leaves, instead of polling again forever.
        stopping_ = true;
    }
    if (worker_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
        // The pipe is closed only after the join, because the worker reads it until it ends; if
        // nothing was ever shown, wake_ stays {-1, -1} and nothing is closed.
        worker_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

void DesktopNotifier::Show(const std::string& name, std::size_t count,
                           const std::vector<std::string>& titles)
{
    Note note;
    note.summary = name;
    note.body = NotificationBody(count, titles);
    std::lock_guard lock(mutex_);
    // Started with the first notification, so that a service that shows none has no thread.
    if (!worker_.joinable()) {
        // Both ends are nonblocking: a write to a full pipe fails instead of blocking Show, and
        // one pending byte already wakes the worker. If the pipe cannot be made, the note is
        // dropped and the next Show tries again.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (log_)
                log_("notifications are not shown: no pipe for their thread");
            return;
        }
        worker_ = std::thread(&DesktopNotifier::Run, this);
    }
    queue_.push_back(std::move(note));
    const char byte = 0;
    // Written after the push and under the lock, so the woken worker always finds the note in
    // queue_.
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
}

void DesktopNotifier::Run()
{
    for (;;) {
        std::deque<Note> notes;
        {
            std::lock_guard lock(mutex_);
            // Notes still queued when the destructor sets stopping_ are not sent.
            if (stopping_)
                break;
            notes.swap(queue_);
        }
        // A failed Connect leaves connection_ null, so each later note of the batch tries again;
        // Complain logs the repeated failure once.
        for (const Note& note : notes)
            if (connection_ || Connect())
                Send(note);
        if (connection_) {
            // A zero timeout reads only what the bus has already sent, so the pending signals can
            // be popped without waiting.
            dbus_connection_read_write(connection_, 0);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                Handle(message);
                dbus_message_unref(message);
            }
            if (!dbus_connection_get_is_connected(connection_))
                Disconnect();
        }
        // poll ignores an entry with a negative fd, so without a connection only the pipe is
        // watched.
        pollfd waits[2] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        int bus = -1;
        if (connection_ && dbus_connection_get_socket(connection_, &bus))
            waits[1].fd = bus;
        // An interrupted poll loops again; any other failure ends the worker, which then
        // disconnects.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        char drained[64];
        // This loop stops at EAGAIN once every wake byte is read, so several Show calls cost one
        // pass.
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
    }
    Disconnect();
}

bool DesktopNotifier::Connect()
{
    const std::string address = SessionBusAddress();
    if (address.empty()) {
        Complain("no session bus (DBUS_SESSION_BUS_ADDRESS)");
        return false;
    }
    Error error;
    // A private connection belongs to this class alone; it must still be registered with the bus
    // before it can call or receive signals, and is dropped when that fails.
    connection_ = dbus_connection_open_private(address.c_str(), &error.error);
    if (connection_ && !dbus_bus_register(connection_, &error.error)) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        Complain("the session bus does not answer: " + error.Text());
        return false;
    }
    // A bus that goes away is met again with the next notification, never with an exit.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // The bus forwards only signals that match a rule; with a null error each rule is sent without
    // waiting for a reply, and the flush below sends them before the first Notify.
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
        const std::string rule = std::string("type='signal',interface='") + service +
                                 "',path='" + path + "',member='" + member + "'";
        dbus_bus_add_match(connection_, rule.c_str(), nullptr);
    }
    dbus_connection_flush(connection_);
    return true;
}

void DesktopNotifier::Disconnect()
{
    if (!connection_)
        return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
    // With the ids gone, a click signal received after reconnecting never matches an earlier
    // notification.
    shown_.clear();
}

void DesktopNotifier::Send(const Note& note)
{
    // Arguments follow the Notify signature in order: application, id to replace (0 for a new
    // one), icon, summary, body, actions (as), hints (a{sv}) and timeout.
    Message call(dbus_message_new_method_call(service, path, service, "Notify"));
    if (!call)
        return;
    DBusMessageIter args, actions, hints, entry, variant;
    const dbus_uint32_t replaces = 0;
    const dbus_int32_t expires = -1; // as the desktop decides
    const char* application = "Ombrel";
    const char* icon = "ombrel";
    const char* key = "desktop-entry";
    const char* desktopEntry = "ombrel";
    dbus_message_iter_init_append(call.get(), &args);
    bool built = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &application) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
                 dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
                 AppendString(&args, note.summary) && AppendString(&args, note.body);
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    if (built) {
        // "default" is what clicking the notification itself does.
        built = AppendString(&actions, "default") && AppendString(&actions, "Ombrel を開く");
        // A container is closed even when an append into it failed, and only then is the failure
        // counted.
        built = dbus_message_iter_close_container(&args, &actions) && built;
    }
    built = built && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (built) {
        built = dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
                dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &desktopEntry) &&
                dbus_message_iter_close_container(&entry, &variant) &&
                dbus_message_iter_close_container(&hints, &entry);
        built = dbus_message_iter_close_container(&args, &hints) && built;
    }
    built = built && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expires);
    if (!built)
        return;
    Error error;
    Message reply(dbus_connection_send_with_reply_and_block(connection_, call.get(),
                                                            callTimeoutMs, &error.error));
    if (!reply) {
        Complain("no notification service answers: " + error.Text());
        return;
    }
    dbus_uint32_t id = 0;
    if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
        shown_.insert(id);
        if (shown_.size() > maxShown)
            shown_.erase(shown_.begin());
    }
    std::lock_guard lock(mutex_);
    // Clearing the complaint empties Problem and lets a later failure, even the same one, be
    // logged again.
    complaint_.clear();
}

void DesktopNotifier::Handle(DBusMessage* message)
{
    dbus_uint32_t id = 0;
    if (dbus_message_is_signal(message, service, "NotificationClosed")) {
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
            shown_.erase(id);
        return;
    }
    const char* action = nullptr;
    // These signals come for every application's notifications; only an id in shown_ with the
    // "default" action starts the reader.
    if (dbus_message_is_signal(message, service, "ActionInvoked") &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &action,
                              DBUS_TYPE_INVALID) &&
        shown_.count(id) && std::string(action) == "default")
        StartReader();
}

void DesktopNotifier::StartReader() const
{
    if (reader_.empty())
        return;
    std::vector<std::string> command;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
        // Anywhere else, the reader would leave what it fetched in a folder others may read.
        if (log_)
            log_("the reader is not started: its folder " + folder_.string() +
                 " cannot be made: " + error.message());
        return;
    }
    // Under systemd the reader gets a unit of its own: it must outlive a restart of the service.
    if (std::getenv("INVOCATION_ID") && ::access("/usr/bin/systemd-run", X_OK) == 0)
        command = {"/usr/bin/systemd-run", "--user", "--quiet", "--collect", "--same-dir", "--"};
    command.insert(command.end(), reader_.begin(), reader_.end());
    // argv is built before forking, because the child of a threaded process must not allocate; it
    // points into command's strings, which the child's copy of memory still holds.
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Twice forked, so that the reader is nobody's child here and leaves no zombie behind.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            // Nothing of the service's: its blocked signals, its sockets.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::close_range(3, ~0U, 0);
            if (::chdir(folder_.c_str()) != 0)
                ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    else if (log_)
        log_("the reader cannot be started: no process");
}

void DesktopNotifier::Complain(const std::string& what)
{
    {
        std::lock_guard lock(mutex_);
        // The same failure on every note is logged once, until a Send clears complaint_.
        if (what == complaint_)
            return;
        complaint_ = what;
    }
    if (log_)
        log_("notifications are not shown: " + what);
}

std::string DesktopNotifier::Problem() const
{
    std::lock_guard lock(mutex_);
    return complaint_;
}
