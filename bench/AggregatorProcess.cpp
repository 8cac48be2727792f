/*
 * Runs the aggregation service as a child process in a fresh temporary folder, for benchmarks. The
 * constructor writes config.toml and builds the child's arguments and environment. Then it either
 * spawns the service at once and reads the service's address from the first line of its stdout
 * log, or, for Start::Activated, leaves a starter thread to spawn it on the first connection to a
 * listening socket made here. The destructor stops that thread, terminates and reaps the child,
 * and deletes the folder.
 */
#include "AggregatorProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// libcurl write callback: the middle size argument is 1 for body data, so count is the byte count;
// returning all of it keeps the transfer going, and any other value aborts it.
std::size_t Append(char* data, std::size_t, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, count);
    return count;
}

std::string JsonList(const std::vector<std::string>& urls)
{
    std::string list = "[";
    // The comma goes before every URL but the first: a and b give ["a", "b"].
    for (const std::string& url : urls)
        list += (list.size() > 1 ? ", \"" : "\"") + url + "\"";
    return list + "]";
}

// Starts the program of arguments with stdout into log and, given one, the socket as
// descriptor 3.
pid_t Spawn(std::vector<std::string> arguments, std::vector<std::string> environment,
            const std::string& log, int socket)
{
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (socket >= 0)
        posix_spawn_file_actions_adddup2(&actions, socket, 3);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path; the strings behind argv and
    // envp live in this function's by-value copies until it returns.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    return pid;
}

// A loopback port that was free a moment ago.
int FreePort()
{
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back; closing the
    // probe frees the port, so another process can take it first.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(probe);
    return ntohs(address.sin_port);
}

} // namespace

std::string HttpGet(const std::string& url)
{
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // Ten seconds bounds each request; only transport failures give an empty body, since an HTTP
    // error status still completes the transfer.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    return ok ? body : std::string();
}

AggregatorProcess::AggregatorProcess(const std::map<std::string, std::vector<std::string>>& sources,
                                     Start start, int maxItems, const std::string& settings)
{
    // mkdtemp replaces the X's in place with a unique name and creates the folder.
    char folder[] = "/tmp/ombrel-bench-aggregator-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    const std::string config = folder_ + "/config.toml";
    {
        std::ofstream out(config);
        out << "max_items = " << maxItems << "\n";
        if (start == Start::OwnSocket)
            out << "listen = \"127.0.0.1:" << FreePort() << "\"\n";
        // settings come before the [sources] header, since TOML puts every key after a table
        // header into that table.
        out << settings << "[sources]\n";
        for (const auto& [name, urls] : sources)
            out << name << " = " << JsonList(urls) << "\n";
    }
    const std::string log = folder_ + "/stdout";

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.push_back("XDG_CACHE_HOME=" + folder_ + "/cache");
    environment.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
    // Another build of the service (an earlier one, to compare against) when named.
    const char* program = std::getenv("OMBREL_BENCH_AGGREGATOR");
    std::vector<std::string> arguments = {program && *program ? program : OMBREL_AGGREGATOR,
                                          "--port", "0"};
    if (start == Start::OwnSocket) {
        ::mkdir((folder_ + "/runtime").c_str(), 0700);
        environment.push_back("XDG_RUNTIME_DIR=" + folder_ + "/runtime");
        // Drops "--port 0", so the listen address in the configuration chooses the port.
        arguments.resize(1);
    }
    if (sources.empty())
        arguments.push_back("--demo");
    else
        arguments.insert(arguments.end(), {"--config", config});

    if (start == Start::Activated) {
        // Listening before the service exists, so clients connecting to host_ wait in the backlog
        // until it accepts.
        const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listening < 0 ||
            ::bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening, SOMAXCONN) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot make a listening socket");
        host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        // As the socket unit does: started on the first connection, handed the socket. The
        // process id is known only to the started process itself.
        arguments.insert(arguments.begin(),
                         {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""});
        starter_ = std::thread([this, arguments, environment, log, listening] {
            pollfd ready{listening, POLLIN, 0};
            // Polls in 20 ms slices so the destructor's stopping_ is seen promptly; a readable
            // socket means a first connection is waiting.
            while (!stopping_ && ::poll(&ready, 1, 20) == 0) {
            }
            try {
                if (!stopping_)
                    pid_ = Spawn(arguments, environment, log, listening);
            } catch (const std::exception&) {
                // Then nothing answers, and the benchmark says so.
            }
            ::close(listening);
        });
        return;
    }
    pid_ = Spawn(arguments, environment, log, -1);

    const std::string prefix = "ombrel-aggregator: http://";
    for (int tries = 0; tries < 1000 && host_.empty(); ++tries) {
        std::ifstream in(log);
        std::string line;
        if (std::getline(in, line) && line.rfind(prefix, 0) == 0 && line.back() == '/')
            host_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (host_.empty())
        throw std::runtime_error("ombrel-aggregator did not start");
}

AggregatorProcess::~AggregatorProcess()
{
    stopping_ = true;
    // Joined before pid_ is read, since the starter thread may still be writing it.
    if (starter_.joinable())
        starter_.join();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool AggregatorProcess::WaitForRefresh(double timeoutSeconds) const
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string page = HttpGet("http://" + host_ + "/");
        // Ready once the page loads and contains neither of the two markers it shows for upstreams
        // still pending; an empty page just retries after 5 ms.
        if (!page.empty() && page.find("未取得") == std::string::npos &&
            page.find("取得中") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

long AggregatorProcess::ResidentKiB() const
{
    return StatusKiB("VmRSS:");
}

long AggregatorProcess::PeakResidentKiB() const
{
    return StatusKiB("VmHWM:");
}

long AggregatorProcess::StatusKiB(const char* field) const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string prefix = field;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}
