// A bare libcurl program for bench_discovery: GETs the page and the feed it names on the
// command line, one after the other on one handle, prints the milliseconds that took, and
// exits.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto start = std::chrono::steady_clock::now();
    CURL* easy = curl_easy_init();
    std::size_t bytes = 0;
    for (int i = 1; i < 3; ++i) {
        std::string body;
        curl_easy_setopt(easy, CURLOPT_URL, argv[i]);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(easy) != CURLE_OK)
            return 1;
        bytes += body.size();
    }
    curl_easy_cleanup(easy);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    curl_global_cleanup();
    if (bytes == 0)
        return 1;
    std::printf("%.3f\n", took.count());
    return 0;
}
