// The settings window's search for feeds as a program of its own, for bench_discovery: finds
// and reads the feeds behind the page on the command line, prints the milliseconds that took,
// and exits.
#include "FeedFinder.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 1;
    {
        const auto start = std::chrono::steady_clock::now();
        const Discovery found = FeedFinder({}).Find(argv[1]);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (!found.feeds.empty() && !found.feeds[0].headlines.empty()) {
            std::printf("%.3f\n", took.count());
            status = 0;
        }
    }
    curl_global_cleanup();
    return status;
}
