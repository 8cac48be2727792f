// Desktop notifications of new headlines, shown by a real notification server (dunst) on a
// private session bus under the test's own X display.
#include "Aggregator.h"
#include "AggregatorSetup.h"
#include "BuiltInFeedNames.h"
#include "CurlEnvironment.h"
#include "DesktopNotifier.h"
#include "EnvironmentGuard.h"
#include "LoopbackServer.h"
#include "RssText.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, handed to spawned children so they see the variables set through
// EnvironmentGuard.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Asks the shell whether the program can be found, so the test can skip when a tool is missing.
bool OnPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process, ended and collected with its owner.
class Child {
public:
    // The command is taken by value so its strings can lend writable pointers to argv, and
    // posix_spawnp searches PATH for the first word. If spawning fails, pid_ stays -1 and the
    // destructor does nothing.
    explicit Child(std::vector<std::string> command)
    {
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    // SIGTERM and then waitpid, so the child neither outlives the test nor stays unreaped.
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Copying is deleted so that two owners never kill and reap the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

// What a command prints, run with this process's environment.
std::string Output(const std::string& command)
{
    std::string out;
    // Gives an empty string when the command cannot start. Otherwise it reads until the output
    // ends.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// Every notification dunst has had: on screen, waiting, or in its history.
int Shown()
{
    int total = 0;
    // Summing the three counts finds a notification whatever state it has reached when asked.
    for (const char* kind : {"displayed", "waiting", "history"})
        total += std::atoi(Output(std::string("dunstctl count ") + kind + " 2>/dev/null").c_str());
    return total;
}

// An upstream whose titles the test changes.
struct Upstream {
    std::mutex mutex;
    std::vector<std::string> titles;
    // Each request answers with an RSS feed of the current titles. They are read under the mutex
    // because Add may run while a request is served.
    LoopbackServer server{[this](const std::string&) {
        std::lock_guard lock(mutex);
        std::vector<RssItem> items;
        for (const std::string& title : titles)
            items.push_back({title, "http://a/" + title, ""});
        return LoopbackServer::Respond(200, "OK", Rss(items));
    }};
    void Add(const std::string& title)
    {
        std::lock_guard lock(mutex);
        // New titles go first, so the feed lists the newest at the top.
        titles.insert(titles.begin(), title);
    }
};

} // namespace

TEST(DesktopNotifier, OneNotificationPerNamePerRefreshWithNewHeadlines)
{
    if (!OnPath("dbus-daemon") || !OnPath("dunst") || !OnPath("dunstctl") || !std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs dbus-daemon, dunst and dunstctl, and an X display";
    ScratchFolder folder("notifications");
    EnvironmentGuard environment;
    const fs::path bus = folder.Path() / "bus";
    // The session bus address points at a socket in the scratch folder, so the notifier and
    // dunstctl reach only this test's bus.
    environment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
    // dunst looks for its configuration under this folder rather than the user's own.
    environment.Set("XDG_CONFIG_HOME", folder.Path().string());
    environment.Unset("INVOCATION_ID");
    // A bus that starts no service by itself, so that the test chooses when one answers.
    const fs::path busConfig = folder.Path() / "bus.conf";
    std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC "
                                "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:path="
                             << bus.string()
                             << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                "<allow own=\"*\"/></policy>"
                                "</busconfig>\n";
    // --nofork keeps the daemon as the Child's own process, so its destructor ends the bus.
    Child daemon({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + busConfig.string()});
    // The socket file appearing shows that the bus is listening.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(bus); }, 10s));

    std::mutex mutex;
    std::string log;
    const fs::path started = folder.Path() / "reader-started";
    // The reader's folder, made when it starts.
    const fs::path readerFolder = folder.Path() / "cache" / "ombrel";
    // The reader command only writes its working directory to a file, which shows both that the
    // action ran it and where.
    DesktopNotifier notifier({"/bin/sh", "-c", "pwd > " + started.string()}, readerFolder,
                             [&](const std::string& line) {
                                 std::lock_guard lock(mutex);
                                 log += line + "\n";
                             });
    const auto logged = [&] {
        std::lock_guard lock(mutex);
        return log;
    };
    // No notification service yet: the log says so, once.
    notifier.Show("Biztech", 1, {"nobody sees this"});
    notifier.Show("Biztech", 1, {"nor this"});
    ASSERT_TRUE(WaitUntil([&] { return !logged().empty(); }, 15s));
    Child dunst({"dunst"});
    // dunstctl answering false to is-paused shows that dunst is up on the bus.
    ASSERT_TRUE(WaitUntil([&] { return Output("dunstctl is-paused 2>/dev/null") == "false\n"; },
                          10s));
    EXPECT_NE(logged().find("no notification service answers"), std::string::npos) << logged();
    // The first newline is the last character, so exactly one line was logged.
    EXPECT_EQ(logged().find('\n'), logged().size() - 1) << "said once:\n" << logged();
    EXPECT_NE(notifier.Problem().find("no notification service answers"), std::string::npos);

    Upstream first, second, other;
    first.titles = {"a1"};
    second.titles = {"b1"};
    other.titles = {"c1"};
    AggregatorConfig config;
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    // InternetWatch gets two upstream feeds and Biztech one. Only InternetWatch is listed in
    // notify.
    config.sources[0].second = {first.server.Url("/feed"), second.server.Url("/feed")};
    config.sources[1].second = {other.server.Url("/feed")};
    config.notify = {"InternetWatch"};
    config.refreshInterval = 1s;
    const auto notify = [&notifier](const std::string& name, std::size_t count,
                                    const std::vector<std::string>& titles) {
        notifier.Show(name, count, titles);
    };
    auto aggregator = std::make_unique<Aggregator>(config, folder.Path() / "cache.toml",
                                                   Aggregator::Log(), QuickTiming());
    aggregator->NotifyWith(notify);
    aggregator->Start();
    // The first fetch after a start tells nothing, nor do fetches that bring nothing new.
    ASSERT_TRUE(aggregator->WaitForFetches(9, 20s));
    EXPECT_EQ(Shown(), 0);

    // New headlines on both feeds of a name: one notification; none for a name not listed.
    for (const char* title : {"a2", "a3"})
        first.Add(title);
    for (const char* title : {"b2", "b3"})
        second.Add(title);
    other.Add("c2");
    std::size_t ended = aggregator->FetchesEnded();
    ASSERT_TRUE(WaitUntil([] { return Shown() > 0; }, 20s));
    // Waiting nine fetches past ended gives a second notice, if there were one, time to show
    // before the count of 1 is checked.
    ASSERT_TRUE(aggregator->WaitForFetches(ended + 9, 20s));
    EXPECT_EQ(Shown(), 1);
    EXPECT_EQ(notifier.Problem(), "") << "once shown, no longer a problem";
    // Invokes the notification's default action, which should run the reader command.
    Output("dunstctl action 0");
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::error_code missing;
            // With an error_code, file_size returns instead of throwing while the file does not
            // exist yet.
            return fs::file_size(started, missing) > 0 && !missing;
        },
        10s))
        << "the default action starts the reader";
    std::string where;
    std::getline(std::ifstream(started), where);
    EXPECT_EQ(where, readerFolder.string()) << "where the desktop's menu starts it";
    Output("dunstctl close-all");
    const std::string history = Output("dunstctl history");
    EXPECT_NE(history.find("\"InternetWatch\""), std::string::npos) << history;
    // The count 4 is a2, a3, b2 and b3 together, from both feeds of the one name.
    EXPECT_NE(history.find("新しい見出しが 4 件あります"), std::string::npos) << history;
    EXPECT_NE(history.find("・a3"), std::string::npos) << history;
    // Biztech got c2 but is not listed in notify, so it must not appear.
    EXPECT_EQ(history.find("Biztech"), std::string::npos) << history;

    // A new configuration's first fetch tells nothing either; the next one does.
    auto next = std::make_unique<Aggregator>(config, folder.Path() / "cache.toml",
                                             Aggregator::Log(), QuickTiming());
    next->NotifyWith(notify);
    first.Add("a4");
    // The new aggregator starts with the old one still alive, and the old one is destroyed only
    // afterwards.
    next->Start(aggregator.get());
    aggregator.reset();
    // Six fetches, two for each feed: a4 came before this configuration's first fetch, so the
    // count stays at 1.
    ASSERT_TRUE(next->WaitForFetches(6, 20s));
    EXPECT_EQ(Shown(), 1);
    first.Add("a5");
    // a5 comes after the first fetch, so it brings the second notification.
    EXPECT_TRUE(WaitUntil([] { return Shown() == 2; }, 20s));
}
