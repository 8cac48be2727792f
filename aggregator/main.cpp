/*
 * Sets up libcurl once for the whole process, raises the open-file limit, runs the aggregator with
 * the arguments after the program name, and tears libcurl down after it returns.
 */
#include "CommandLine.h"

#include <algorithm>
#include <curl/curl.h>
#include <iostream>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "ombrel-aggregator: libcurl cannot be set up\n";
        return 1;
    }
    // Every reader and upstream connection is a descriptor: take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Raises the soft limit to the hard limit capped at 65536 and never lowers it: soft 1024
        // with hard 524288 gives 65536; hard 4096 gives 4096. A failed setrlimit is ignored.
        files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 65536));
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int status =
        RunAggregator(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    curl_global_cleanup();
    return status;
}
