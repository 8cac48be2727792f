// Parsing a large feed as the user waits for it: `ombrel-feed parse` as a whole process, from
// its start to its exit, against a bare Xerces-C++ program (bench_bare_xml) that parses the same
// file into a DOM document and walks every node. Alternating launches; medians of the wall
// time and of the processor time.
#include "Median.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared here for the posix_spawn call in Launch, so that each child gets this program's
// environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// About 7 MB: 20,000 items of RSS 0.91 with the usual side elements.
class GeneratedFeed {
public:
    // The whole feed is written when the object is made, under a name holding the process id, so
    // two runs at once write separate files.
    GeneratedFeed()
        : path_(fs::temp_directory_path() /
                ("ombrel-bench-parse-" + std::to_string(::getpid()) + ".xml"))
    {
        // Opened in binary mode so no newline translation happens, and the size printed in main is
        // the number of bytes each parser reads.
        std::ofstream out(path_, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"0.91\">\n<channel>\n"
               "<title>Bench</title>\n<link>http://example.org/</link>\n"
               "<description>Generated</description>\n"
               "<image><title>Logo</title><url>http://example.org/logo.png</url>"
               "<link>http://example.org/</link></image>\n";
        // Each item has exactly one title, so a correct parse gives kItems headlines, which main
        // checks before timing anything.
        for (int i = 0; i < kItems; ++i) {
            out << "<item>\n  <title>Headline " << i << " about something &amp; more</title>\n"
                << "  <link>http://example.org/news/2024/" << i << ".html</link>\n"
                << "  <description><![CDATA[<p>Paragraph " << i
                << "</p>]]> Lorem ipsum dolor sit amet, consectetur. 日本語のテキスト。"
                   "</description>\n"
                << "  <pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate>\n"
                << "  <guid>http://example.org/news/2024/" << i << ".html</guid>\n</item>\n";
        }
        out << "</channel>\n</rss>\n";
    }
    // The destructor removes the file; copying is deleted so that only one object ever removes it.
    ~GeneratedFeed() { fs::remove(path_); }
    GeneratedFeed(const GeneratedFeed&) = delete;
    GeneratedFeed& operator=(const GeneratedFeed&) = delete;

    static constexpr int kItems = 20000;
    std::string Path() const { return path_.string(); }

private:
    fs::path path_;
};

struct Run {
    double wallMs = 0;
    double cpuMs = 0; // user and system time of the process
};

// Runs the program with its output to /dev/null (or to outputPath) and waits for it.
Run Launch(const std::vector<std::string>& arguments, const char* outputPath = "/dev/null")
{
    // The pointers point into the strings of arguments, so arguments must outlive the spawn; the
    // trailing null ends the list as posix_spawn requires.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child only, stdout is reopened on outputPath, created or truncated, before the
    // program starts; stderr stays shared with this process.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath,
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The clock starts before the spawn, so wall time covers process creation, loading and exit up
    // to the reap.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // argv[0] must be a path: posix_spawn, unlike posix_spawnp, does not search PATH.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "bench_parse: cannot start %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // The wait is retried when a signal interrupts it; wait4 both reaps the child and fills usage
    // with that child's user and system time.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Run run;
    run.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Seconds and microseconds become milliseconds, e.g. 1 s and 250000 µs give 1250 ms.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    // A child killed by a signal or exiting non-zero ends the whole benchmark rather than adding a
    // meaningless time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_parse: %s failed\n", argv[0]);
        std::exit(1);
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    // The optional first argument sets the rounds; a non-number gives 0 from atoi, raised to 1,
    // and no argument gives 15.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const GeneratedFeed feed;
    std::printf("feed: %ju bytes, %d items; %d alternating launches each\n",
                static_cast<std::uintmax_t>(fs::file_size(feed.Path())), GeneratedFeed::kItems,
                rounds);

    // Once before measuring: every headline arrives, and the files are in the page cache.
    const fs::path listing = feed.Path() + ".jsonl";
    // The warm-up parse writes its listing to a file, one line per headline, so counting newlines
    // counts headlines.
    Launch({OMBREL_FEED_TOOL, "parse", feed.Path()}, listing.c_str());
    std::ifstream lines(listing);
    const auto headlines = std::count(std::istreambuf_iterator<char>(lines), {}, '\n');
    fs::remove(listing);
    if (headlines != GeneratedFeed::kItems) {
        std::fprintf(stderr, "bench_parse: %ld headlines instead of %d\n",
                     static_cast<long>(headlines), GeneratedFeed::kItems);
        return 1;
    }
    // The bare program is warmed up too, so both sides read the feed from the page cache.
    Launch({OMBREL_BARE_XML, feed.Path()});

    std::vector<double> oursWall, oursCpu, bareWall, bareCpu;
    // Launches alternate so that any drift in machine load over the run touches both programs
    // alike.
    for (int i = 0; i < rounds; ++i) {
        const Run ours = Launch({OMBREL_FEED_TOOL, "parse", feed.Path()});
        const Run bare = Launch({OMBREL_BARE_XML, feed.Path()});
        oursWall.push_back(ours.wallMs);
        oursCpu.push_back(ours.cpuMs);
        bareWall.push_back(bare.wallMs);
        bareCpu.push_back(bare.cpuMs);
    }
    std::printf("ombrel-feed parse:      %7.1f ms wall, %7.1f ms processor (medians)\n",
                Median(oursWall), Median(oursCpu));
    std::printf("bare Xerces parse+walk: %7.1f ms wall, %7.1f ms processor (medians)\n",
                Median(bareWall), Median(bareCpu));
    // The ratios are of the medians, not medians of per-round ratios.
    std::printf("ombrel-feed parse / bare Xerces DOM parse and walk: %.2fx wall, %.2fx processor "
                "(goal: at most 1.20x)\n",
                Median(oursWall) / Median(bareWall), Median(oursCpu) / Median(bareCpu));
    return 0;
}
