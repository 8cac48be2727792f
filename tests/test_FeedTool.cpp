/*
 * Tests the ombrel-feed command through RunFeedTool and as a built program. Covers JSON string
 * escaping, parsing fixture files into one JSON object per headline, fetching from a loopback
 * server, and the exit statuses: 0 when every input is good, 1 when any input fails (the others
 * are still printed), and 2 for usage errors. FeedToolRun starts the program through popen so that
 * two runs can go side by side. A death test lowers the data limit in a child process so that an
 * allocation failure hits just one input. ScratchFolder gives these tests a fresh folder, which
 * the runs are expected to leave empty.
 */
#include "FeedTool.h"

#include "LoopbackServer.h"
#include "ScratchFolder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/resource.h>

namespace {

// OMBREL_TEST_DATA comes from the build; the name need not exist, as the missing-feed test shows.
std::string Fixture(const std::string& name)
{
    return std::string(OMBREL_TEST_DATA) + "/" + name;
}

} // namespace

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters)
{
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\temp", R"("C:\\temp")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
        {"日本語 — é", "\"日本語 — é\""},
        {"</script>", R"("</script>")"},
    };
    for (const auto& c : cases) {
        std::string json;
        // AppendJsonString appends to json, which starts empty, so the result is just the quoted
        // text.
        AppendJsonString(json, c.text);
        EXPECT_EQ(json, c.json) << c.text;
    }
}

TEST(RunFeedTool, PrintsEveryHeadlineAndGoesOnAfterAFailure)
{
    std::ostringstream out, err;
    const std::string missing = Fixture("no-such-feed.xml");
    const int status = RunFeedTool(
        {"parse", Fixture("mixed-text.xml"), missing, Fixture("shift_jis.xml")}, out, err);
    // Status 1 because one of the three inputs failed, yet out holds the headlines of the first
    // and third files in argument order.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(),
              "{\"title\":\"AT&T <News> \u263A\",\"link\":\"http://example.org/?a=1&b=2\","
              "\"description\":\"abc<b>def</b>ghi\"}\n"
              "{\"title\":\"Before bold after end\",\"link\":\"\\n        http://example.org/2\\n"
              "      \",\"description\":\"only cdata\"}\n"
              "{\"title\":\"日本語の見出し\",\"link\":\"http://example.org/ja/1\","
              "\"description\":\"東京で雪、ソフトウェア表示\"}\n");
    // rfind at position 0 returning 0 means err begins with "ombrel-feed: <path>: ".
    EXPECT_EQ(err.str().rfind("ombrel-feed: " + missing + ": ", 0), 0u) << err.str();
    // The first newline is the last character, so the failure takes exactly one line.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
}

TEST(RunFeedTool, AllInputsGoodMeansStatusZero)
{
    std::ostringstream out, err;
    EXPECT_EQ(RunFeedTool({"parse", Fixture("rss10.rdf"), Fixture("rss091.xml")}, out, err), 0);
    EXPECT_EQ(err.str(), "");
    const std::string lines = out.str();
    // One JSON line per headline, so counting newlines counts headlines: five across the two
    // fixtures.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
}

TEST(RunFeedTool, FetchParsesTheRetrievedFeed)
{
    ScratchFolder scratch("feedtool");
    LoopbackServer server([](const std::string&) {
        return LoopbackServer::Respond(200, "OK",
                                       "<rss><item><title>T</title><link>L</link></item></rss>");
    });
    std::ostringstream out, err;
    EXPECT_EQ(RunFeedTool({"fetch", server.Url("/feed.rss")}, out, err), 0) << err.str();
    // A headline with no description prints it as an empty string.
    EXPECT_EQ(out.str(), "{\"title\":\"T\",\"link\":\"L\",\"description\":\"\"}\n");
}

// What the tool printed, run as a process of its own on that many fetches of url.
class FeedToolRun {
public:
    // For example, two fetches give "<tool> fetch 'u' 'u'"; popen starts the process at once, so
    // two objects built in a row run at the same time.
    FeedToolRun(const std::string& url, int fetches)
    {
        std::string command = std::string(OMBREL_FEED_TOOL) + " fetch";
        for (int i = 0; i < fetches; ++i)
            command += " '" + url + "'";
        // A failed popen leaves pipe_ null; Output then returns nothing and reports failure.
        pipe_ = ::popen(command.c_str(), "r");
    }
    // Closes a pipe that Output never consumed.
    ~FeedToolRun()
    {
        if (pipe_)
            ::pclose(pipe_);
    }
    FeedToolRun(const FeedToolRun&) = delete;
    FeedToolRun& operator=(const FeedToolRun&) = delete;

    // Everything it printed, once it has ended; and whether it ended well.
    std::string Output(bool& succeeded)
    {
        std::string out;
        char buffer[4096];
        while (pipe_ && std::fgets(buffer, sizeof buffer, pipe_))
            out += buffer;
        // pclose waits for the process and returns its status, which is 0 only on a normal exit
        // with code 0; clearing pipe_ keeps the destructor from closing it a second time.
        succeeded = pipe_ && ::pclose(pipe_) == 0;
        pipe_ = nullptr;
        return out;
    }

private:
    FILE* pipe_ = nullptr;
};

TEST(RunFeedTool, RunsSideBySideInOneFolderReadTheirOwnFeeds)
{
    ScratchFolder scratch("feedtool");
    // Each handler captures its body by value and answers every request with the same feed.
    const auto serving = [](const std::string& title) {
        // Large enough that a write and a read of one feed take a while.
        const std::string description(200000, 'd');
        return [body = "<rss><item><title>" + title + "</title><description>" + description +
                       "</description></item></rss>"](const std::string&) {
            return LoopbackServer::Respond(200, "OK", body);
        };
    };
    LoopbackServer a(serving("A")), b(serving("B"));
    constexpr int fetches = 20;
    // Both programs are running before either output is read, so their fetches overlap in one
    // working folder.
    FeedToolRun runA(a.Url("/a.rss"), fetches), runB(b.Url("/b.rss"), fetches);
    for (auto [run, title] : {std::pair{&runA, "A"}, std::pair{&runB, "B"}}) {
        bool succeeded = false;
        const std::string out = run->Output(succeeded);
        EXPECT_TRUE(succeeded) << title;
        // Every line must start with its own title, so a line from the other run's feed shows up
        // here.
        const std::string own = std::string("{\"title\":\"") + title + "\"";
        std::istringstream lines(out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count)
            EXPECT_EQ(line.rfind(own, 0), 0u) << title << " printed another's";
        EXPECT_EQ(count, fetches) << title;
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.Path())) << "the tool left a file behind";
}

TEST(RunFeedTool, FetchFailureIsReportedForItsUrl)
{
    ScratchFolder scratch("feedtool");
    // Nothing listens on ClosedPort, so the fetch cannot connect.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(LoopbackServer::ClosedPort()) + "/feed.rss";
    std::ostringstream out, err;
    EXPECT_EQ(RunFeedTool({"fetch", url}, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("ombrel-feed: " + url + ": ", 0), 0u) << err.str();
}

// Runs the tool on a file too large for the memory left to it, then on a good feed; exits 7
// when the first failed and the second printed its headlines.
[[noreturn]] void RunWithLittleMemory(const std::string& huge)
{
    // Sets the soft and hard data limits to 1 GiB (1 << 30), so reading the 4 GiB file made by the
    // test fails to allocate.
    const rlimit data{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_DATA, &data);
    std::ostringstream out;
    const int status = RunFeedTool({"parse", huge, Fixture("rss10.rdf")}, out, std::cerr);
    const std::string lines = out.str();
    // The code is 7 only when status is 1 and rss10.rdf's three headlines were printed; any other
    // result exits 0, which EXPECT_EXIT rejects.
    std::exit(status == 1 && std::count(lines.begin(), lines.end(), '\n') == 3 ? 7 : 0);
}

TEST(RunFeedTool, OutOfMemoryIsOneInputsFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts where the system's fails";
#else
    ScratchFolder scratch("feedtool");
    // Creates the file empty; resize_file then extends it to 4 GiB (4 << 30) of zero bytes.
    std::ofstream("huge.xml").close();
    std::filesystem::resize_file("huge.xml", std::uintmax_t(4) << 30);
    // EXPECT_EXIT runs the function in a child process, so the data limit never reaches the other
    // tests; stderr must match the out-of-memory line for this input.
    EXPECT_EXIT(RunWithLittleMemory("huge.xml"), ::testing::ExitedWithCode(7),
                "ombrel-feed: huge.xml: out of memory\n");
#endif
}

TEST(RunFeedTool, UsageErrors)
{
    // No arguments, parse without a file, and an unknown command each give status 2 and the usage
    // text.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"parse"}, {"show", "x"}}) {
        std::ostringstream out, err;
        EXPECT_EQ(RunFeedTool(arguments, out, err), 2);
        EXPECT_NE(err.str().find("usage: ombrel-feed parse FILE..."), std::string::npos);
    }
}
