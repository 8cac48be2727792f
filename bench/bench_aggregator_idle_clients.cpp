// ombrel-aggregator serving one name of 1,000 long items (a document of about 8 MB) to 400
// clients that ask for it and never read the answer, against the same service with none of
// them: resident memory (goal: at most 1.2x).

#include "AggregatorProcess.h"
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <curl/curl.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kItems = 1000;
constexpr int kClients = 400;
constexpr double kGoalRatio = 1.2;

std::string Feed()
{
    std::string paragraph;
    while (paragraph.size() < 7800)
        paragraph += "開発チームは本日、新しい版を公開した。描画エンジンを刷新し、ページの表示に"
                     "かかる時間を従来の半分に短縮したという。";
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">"
                       "<channel><title>上流</title><link>http://u.example/</link>";
    for (int i = 0; i < kItems; ++i)
        feed += "<item><title>第" + std::to_string(i) + "報</title><link>http://u.example/" +
                std::to_string(i) + "</link><description>" + paragraph +
                "</description><pubDate>Wed, 16 Dec 2026 10:" + std::to_string(10 + i % 50) +
                ":00 GMT</pubDate></item>";
    return feed + "</channel></rss>\n";
}

// A connection that asks for target and reads nothing, with as small a receive buffer as the
// system allows, so that the answer waits in the service.
int IdleClient(const std::string& host, const std::string& target)
{
    const auto colon = host.rfind(':');
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1))));
    ::inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the service");
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

} // namespace

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        LoopbackServer upstream([feed = Feed()](const std::string&) {
            return LoopbackServer::Respond(200, "OK", feed);
        });
        AggregatorProcess aggregator({{"InternetWatch", {upstream.Url("/feed.rss")}}},
                                     AggregatorProcess::Start::Bound, kItems);
        if (!aggregator.WaitForRefresh(120))
            throw std::runtime_error("the refresh did not end within 120 s");
        const std::string target = "/rss/rdf.cgi?InternetWatch";
        const std::size_t document = HttpGet("http://" + aggregator.Host() + target).size();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long none = aggregator.ResidentKiB();

        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i)
            clients.push_back(IdleClient(aggregator.Host(), target));
        // The answers are under way, stuck behind the clients' full buffers.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long with = aggregator.ResidentKiB();
        for (int fd : clients)
            ::close(fd);

        const double ratio = static_cast<double>(with) / none;
        std::cout << "resident memory with " << kClients << " clients not reading a "
                  << document / 1e6 << " MB document: " << with / 1024.0 << " MiB, " << ratio
                  << "x of " << none / 1024.0 << " MiB with none (goal <= " << kGoalRatio
                  << "x): " << (ratio <= kGoalRatio ? "met" : "NOT met") << "\n";
    } catch (const std::exception& e) {
        std::cerr << "bench_aggregator_idle_clients: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
