// Finding and previewing the feed behind a loopback page that announces a 100-item feed, as
// the settings window does it (a process running FeedFinder), against a bare libcurl program
// that fetches the page and the feed. Whole processes, alternating, medians of 31.
#include "LoopbackServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Feed()
{
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>"
                       "<title>百件のフィード</title><link>http://news.example/</link>";
    for (int i = 0; i < 100; ++i)
        feed += "<item><title>第" + std::to_string(i) +
                "報: 新しいブラウザの正式版が公開、表示速度を大幅に改善</title><link>"
                "http://news.example/" +
                std::to_string(i) +
                "</link><description>開発チームは本日、新しい版を公開した。描画エンジンを刷新"
                "し、ページの表示にかかる時間を従来の半分に短縮したという。</description>"
                "<pubDate>Wed, 16 Dec 2026 09:00:00 +0900</pubDate></item>";
    return feed + "</channel></rss>\n";
}

// Runs program with arguments, output discarded; milliseconds from start to exit.
double Run(const std::vector<std::string>& command)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const std::string& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", command[0].c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int, char* argv[])
{
    const std::string feed = Feed();
    LoopbackServer server([&feed](const std::string& request) {
        if (LoopbackServer::TargetOf(request) == "/news.rss")
            return LoopbackServer::Respond(200, "OK", feed, "application/rss+xml");
        return LoopbackServer::Respond(
            200, "OK",
            "<!DOCTYPE html><html><head><title>News</title><link rel=\"alternate\" "
            "type=\"application/rss+xml\" href=\"/news.rss\"></head><body>news</body></html>",
            "text/html");
    });
    const std::string folder = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
    const std::vector<std::string> ours{folder + "bench_discovery_probe", server.Url("/")};
    const std::vector<std::string> bare{folder + "bench_bare_discovery", server.Url("/"),
                                        server.Url("/news.rss")};
    std::vector<double> oursTimes, bareTimes;
    for (int run = 0; run < 31; ++run)
        for (const bool isOurs : {run % 2 == 0, run % 2 != 0})
            (isOurs ? oursTimes : bareTimes).push_back(Run(isOurs ? ours : bare));
    const double oursTime = Median(oursTimes), bareTime = Median(bareTimes);
    std::printf("discovery and preview of a page announcing a 100-item feed, whole process, "
                "medians of 31\n");
    std::printf("  bare libcurl %.2f ms, ombrel %.2f ms, ratio %.2f (goal <= 1.2)\n", bareTime,
                oursTime, oursTime / bareTime);
    return 0;
}
