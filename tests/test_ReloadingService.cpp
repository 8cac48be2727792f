// The service reading its configuration again while it runs.
#include "AggregatorSetup.h"
#include "AtomicFile.h"
#include "HttpServer.h"
#include "LoopbackServer.h"
#include "RSSSourcesUnit.h"
#include "ReloadingService.h"
#include "RssText.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"

#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// A feed of one headline, titled as the feed.
std::string OneHeadline(const std::string& title)
{
    return Rss({{title, "http://a/" + title, ""}}, title + " feed");
}

AggregatorConfig BiztechConfig(const std::vector<std::string>& biztech)
{
    return Config({{"Biztech", biztech}});
}

std::size_t Requests(const LoopbackServer& server, const std::string& target)
{
    std::size_t count = 0;
    for (const std::string& request : server.Requests())
        count += LoopbackServer::TargetOf(request) == target;
    return count;
}

} // namespace

TEST(ReloadingService, KeepsUnchangedUpstreamsFetchesNewOnesAndSurvivesABadFile)
{
    ScratchFolder folder("reload");
    LoopbackServer upstream([](const std::string& request) {
        const std::string target = LoopbackServer::TargetOf(request);
        if (target == "/missing")
            return LoopbackServer::Respond(404, "Not Found", "");
        return LoopbackServer::Respond(200, "OK", OneHeadline(target.substr(1)));
    });
    const auto configFile = folder.Path() / "aggregator.toml";
    WriteFileAtomically(configFile, FormatAggregatorConfig(BiztechConfig({upstream.Url("/kept")})));

    std::string notifications;
    ReloadingService service(
        {configFile, folder.Path() / "cache.toml", {}, {}, {}, [&] { return notifications; }});
    HttpServer server(service, "127.0.0.1", 0);
    service.Start();
    ASSERT_TRUE(WaitUntil([&] {
        return service.Feed("Biztech", "")->find("<title>kept</title>") != std::string::npos;
    }));

    WriteFileAtomically(configFile, FormatAggregatorConfig(BiztechConfig(
                                        {upstream.Url("/kept"), upstream.Url("/added"),
                                         upstream.Url("/missing")})));
    service.ReloadIfChanged();
    EXPECT_NE(service.Feed("Biztech", "")->find("<title>kept</title>"), std::string::npos)
        << "the kept upstream's headlines are served at once";
    ASSERT_TRUE(WaitUntil([&] {
        return service.Feed("Biztech", "")->find("<title>added</title>") != std::string::npos;
    }));
    EXPECT_EQ(Requests(upstream, "/kept"), 1u) << "an unchanged upstream is not fetched again";
    EXPECT_NE(service.StatusDocument()->find("\"title\":\"added feed\""), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] {
        return service.StatusDocument()->find("\"problem\":\"not-found\"") != std::string::npos;
    })) << "a failure's kind is named for the settings window";
    EXPECT_EQ(service.StatusPage("http://x/").find("通知サービス"), std::string::npos);
    notifications = "no session bus";
    EXPECT_NE(service.StatusPage("http://x/")
                  .find("通知サービス (org.freedesktop.Notifications) "
                        "に届きません: no session bus"),
              std::string::npos);
    EXPECT_NE(service.StatusDocument()->find("\"notifications\":{\"error\":\"no session bus\"}"),
              std::string::npos);

    // A bad file leaves the last good configuration served; a pipe in its place is refused
    // without waiting for a writer.
    const std::pair<std::function<void()>, std::string> badFiles[] = {
        {[&] { WriteFileAtomically(configFile, "sources = 3\n"); }, " の 1 行目 (sources)"},
        {[&] { WriteFileAtomically(configFile, ""); }, ": is empty"},
        {[&] {
             std::filesystem::remove(configFile);
             ASSERT_EQ(0, ::mkfifo(configFile.c_str(), 0600));
         },
         ": is not a regular file"},
    };
    for (const auto& [write, words] : badFiles) {
        SCOPED_TRACE(words);
        write();
        service.ReloadIfChanged();
        EXPECT_NE(service.Feed("Biztech", "")->find("<title>added</title>"), std::string::npos);
        const std::string status = *service.StatusDocument();
        EXPECT_NE(status.find(configFile.string() + words), std::string::npos) << status;
        EXPECT_NE(service.StatusPage("http://x/").find("設定ファイルを使えないため"),
                  std::string::npos);
    }

    WriteFileAtomically(configFile,
                        FormatAggregatorConfig(BiztechConfig({upstream.Url("/added")})));
    service.ReloadIfChanged();
    EXPECT_EQ(service.Feed("Biztech", "")->find("<title>kept</title>"), std::string::npos);
    EXPECT_NE(service.StatusDocument()->find("\"error\":\"\""), std::string::npos);
}

// A file with a proxy password becomes its owner's alone; one without keeps its mode.
TEST(ReloadingService, FileWithAProxyPasswordIsMadeOwnerOnly)
{
    ScratchFolder folder("reload-password");
    const auto configFile = folder.Path() / "aggregator.toml";
    const auto modeOf = [&] {
        struct stat status {};
        ::stat(configFile.c_str(), &status);
        return status.st_mode & 0777;
    };
    std::string log;
    const auto write = [&](const std::string& text) {
        std::ofstream(configFile, std::ios::binary | std::ios::trunc) << text;
        ::chmod(configFile.c_str(), 0644);
    };
    write("proxy = \"http://proxy.example:3128\"\n");
    {
        ReloadingService service({configFile,
                                  folder.Path() / "cache.toml",
                                  {},
                                  [&](const std::string& line) { log += line + "\n"; },
                                  {},
                                  {}});
        EXPECT_EQ(modeOf(), 0644u);
        write("proxy = \"http://me:s3cret@proxy.example:3128\"\n");
        std::ofstream(BackupPath(configFile)) << "proxy = \"http://me:older@proxy.example:3128\"\n";
        ::chmod(BackupPath(configFile).c_str(), 0644);
        service.Reload();
        EXPECT_EQ(modeOf(), 0600u);
        struct stat backup {};
        ::stat(BackupPath(configFile).c_str(), &backup);
        EXPECT_EQ(backup.st_mode & 0777, 0600u) << "the backup beside it";
        EXPECT_NE(service.StatusDocument()->find("\"exposed\":\"\""), std::string::npos)
            << "nothing left open";
    }
    EXPECT_NE(log.find("readable by its owner only"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// A reload in the middle of a cold start waits for no first fetch: the waits of the service it
// replaces end, and it is released as soon as no request holds it.
TEST(ReloadingService, AReloadEndsTheColdStartWaitsOfTheServiceItReplaces)
{
    ScratchFolder folder("reload-cold");
    LoopbackServer upstream([](const std::string& request) {
        if (LoopbackServer::TargetOf(request) == "/silent")
            return LoopbackServer::Reply{"", 60s};
        return LoopbackServer::Respond(200, "OK", OneHeadline("fresh"));
    });
    const auto configFile = folder.Path() / "aggregator.toml";
    WriteFileAtomically(configFile,
                        FormatAggregatorConfig(BiztechConfig({upstream.Url("/silent")})));
    std::promise<void> released;
    const std::future<void> waiting = released.get_future();
    ReloadingService service({configFile, folder.Path() / "cache.toml", {}, {}, {}, {}});
    const auto started = std::chrono::steady_clock::now();
    service.Start();
    // Nothing cached: a request is worth a wait for a first fetch that never ends.
    ASSERT_TRUE(service.WhenReady("Biztech", [&] { released.set_value(); }));
    ASSERT_TRUE(WaitUntil([&] { return Requests(upstream, "/silent") == 1; }));

    WriteFileAtomically(configFile,
                        FormatAggregatorConfig(BiztechConfig({upstream.Url("/fresh")})));
    service.ReloadIfChanged();
    // The cold-start wait would have ended 10 s after the start.
    const std::chrono::duration<double> reloaded = std::chrono::steady_clock::now() - started;
    EXPECT_LT(reloaded.count(), 8.0) << "seconds: the reload waited for it";
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::ready) << "the wait outlived the reload";
    EXPECT_TRUE(WaitUntil([&] {
        return service.Feed("Biztech", "")->find("<title>fresh</title>") != std::string::npos;
    }));
}
