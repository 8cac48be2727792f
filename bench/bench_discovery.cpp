// Finding and previewing the feed behind a loopback page that announces a 100-item feed, as
// the settings window does it (a process running FeedFinder), against a bare libcurl program
// that fetches the page and the feed. Alternating, medians of 31. The goal is on whole
// processes; the wait after the request inside a process that is already running, as in the
// open window (whose libraries were loaded with it), is shown beside it.
#include "LoopbackServer.h"
#include "Median.h"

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

struct Times {
    double process; // from start to exit
    double wait;    // of the work alone, as the program reports it
};

// Runs program with arguments; it prints the milliseconds of its work.
Times Run(const std::vector<std::string>& command)
{
    int output[2];
    if (pipe(output) != 0)
        std::exit(1);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        std::vector<char*> argv;
        for (const std::string& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const double process =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) {
        std::fprintf(stderr, "%s failed\n", command[0].c_str());
        std::exit(1);
    }
    return {process, std::strtod(printed.c_str(), nullptr)};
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
    std::vector<double> oursProcess, bareProcess, oursWait, bareWait;
    for (int run = 0; run < 31; ++run)
        for (const bool isOurs : {run % 2 == 0, run % 2 != 0}) {
            const Times times = Run(isOurs ? ours : bare);
            (isOurs ? oursProcess : bareProcess).push_back(times.process);
            (isOurs ? oursWait : bareWait).push_back(times.wait);
        }
    std::printf("discovery and preview of a page announcing a 100-item feed, medians of 31\n");
    std::printf(
        "  whole processes: bare libcurl %.2f ms, ombrel %.2f ms, ratio %.2f (goal <= 1.2)\n",
        Median(bareProcess), Median(oursProcess), Median(oursProcess) / Median(bareProcess));
    const double oursTime = Median(oursWait), bareTime = Median(bareWait);
    std::printf(
        "  the wait in a running program: bare libcurl %.2f ms, ombrel %.2f ms, ratio %.2f\n",
        bareTime, oursTime, oursTime / bareTime);
    return 0;
}
