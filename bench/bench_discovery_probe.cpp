// The settings window's search for feeds as a program of its own, for bench_discovery: finds
// and reads the feeds behind the page on the command line, prints how many headlines it
// previews, and exits.
#include "FeedFinder.h"

#include <curl/curl.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 1;
    {
        const Discovery found = FeedFinder({}).Find(argv[1]);
        if (!found.feeds.empty()) {
            std::printf("%zu\n", found.feeds[0].headlines.size());
            status = 0;
        }
    }
    curl_global_cleanup();
    return status;
}
