/*
 * Parses the command line and runs one of four modes: help, a status report asked of the running
 * service, OPML import, or serving. Serving blocks the stop signals first and takes inherited
 * sockets or binds its own. It builds either the sample feeds or a reloading service over the
 * configuration and cache, then puts one HTTP server on each socket. Meanwhile the main thread
 * waits on signals, reloading on SIGHUP and calling ReloadIfChanged about once a second.
 * Configuration errors end with 78, other failures with 1.
 */
#include "CommandLine.h"

#include "Aggregator.h"
#include "AggregatorConfig.h"
#include "DemoFeeds.h"
#include "DesktopNotifier.h"
#include "Exception.h"
#include "HttpServer.h"
#include "ListeningSocket.h"
#include "LocalService.h"
#include "OpmlImport.h"
#include "ReloadingService.h"
#include "StatusReport.h"
#include "UpstreamFetcher.h"

#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

const char* const usage =
    "Usage: ombrel-aggregator [--config FILE] [--listen ADDRESS] [--port N] [--demo]\n"
    "       ombrel-aggregator --import-opml FILE [--config FILE] [--force]\n"
    "       ombrel-aggregator --status [--config FILE]\n"
    "\n"
    "Serves the reader's eight built-in feeds from the upstream feeds named in the\n"
    "configuration (default: $XDG_CONFIG_HOME/ombrel/aggregator.toml), refreshed in the\n"
    "background; without a configuration, the bundled sample feeds.\n"
    "\n"
    "  --config FILE       the configuration file\n"
    "  --import-opml FILE  writes the configuration from a feed reader's subscription list\n"
    "  --force             lets --import-opml replace an existing configuration\n"
    "  --status            prints the state of each feed, as the running service reports it\n"
    "  --listen ADDRESS    the address (host or host:port) to listen on over TCP, instead of\n"
    "                      the configuration's\n"
    "  --port N            the port to listen on (0: any free one), instead of the\n"
    "                      configuration's\n"
    "  --demo              serves the sample feeds whatever the configuration says\n"
    "\n"
    "Options that take a value also take it after \"=\", as in --port=9000.\n"
    "Without --listen or --port it serves on a socket of its own account,\n"
    "$XDG_RUNTIME_DIR/ombrel/aggregator.sock (/tmp/ombrel-UID/aggregator.sock without a\n"
    "runtime folder), and also on TCP when the configuration names another address than\n"
    "127.0.0.1:8315. On loopback TCP it answers only clients of its own account.\n"
    "Started by a socket unit, it serves on the sockets it is handed (LISTEN_FDS) and\n"
    "ignores --listen, --port and the configured address.\n";

// The optionals stay empty when their option is absent, so later checks can tell a missing --port
// from --port 0. A repeated option keeps its last value.
struct Options {
    std::optional<std::string> config;
    std::optional<std::string> opml;
    std::optional<std::string> listen;
    std::optional<std::uint16_t> port;
    bool force = false;
    bool demo = false;
    bool status = false;
    bool help = false;
};

// Reads arguments in order. An argument of the form --name=value carries its own value; otherwise
// a value-taking option consumes the next argument. For example, --port=9000 splits at the first
// '=' into --port and 9000, while --port 9000 takes the following argument.
Options Parse(const std::vector<std::string>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto equals = arguments[i].find('=');
        // Only arguments starting with "--" are split at '=', so a value given as the next
        // argument keeps any '=' it contains.
        const bool joined = arguments[i].rfind("--", 0) == 0 && equals != std::string::npos;
        const std::string option = joined ? arguments[i].substr(0, equals) : arguments[i];
        // When it takes the next argument, value advances i, so the loop does not read that
        // argument again as an option.
        auto value = [&]() -> std::string {
            if (joined)
                return arguments[i].substr(equals + 1);
            if (i + 1 >= arguments.size())
                throw Exception(option + " needs a value");
            return arguments[++i];
        };
        if (option == "--config") {
            options.config = value();
        } else if (option == "--import-opml") {
            options.opml = value();
        } else if (option == "--listen") {
            options.listen = value();
        } else if (option == "--port") {
            const std::string port = value();
            // The length and digit checks come before stoul, so it is never given an empty or
            // out-of-range string. For example, 99999 passes them and is refused by the range
            // test, while 65535 is kept.
            if (port.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(port) > 65535)
                throw Exception("--port takes a number from 0 to 65535, not \"" + port + "\"");
            options.port = static_cast<std::uint16_t>(std::stoul(port));
        } else if (joined) {
            throw Exception(option + " takes no value");
        } else if (option == "--force") {
            options.force = true;
        } else if (option == "--demo") {
            options.demo = true;
        } else if (option == "--status") {
            options.status = true;
        } else if (option == "--help" || option == "-h") {
            options.help = true;
        } else {
            throw Exception("unknown option \"" + option + "\"");
        }
    }
    // Combinations are checked after the whole list is read, so option order does not matter.
    // --help is not checked against the others.
    if (options.force && !options.opml)
        throw Exception("--force goes with --import-opml");
    if (options.status && (options.opml || options.listen || options.port || options.demo))
        throw Exception("--status goes with --config only");
    return options;
}

// Blocks the stop signals and SIGHUP in every thread started after it, so that the main
// thread alone takes them.
sigset_t BlockSignals()
{
    // The returned set is the one WaitForStop waits on; the blocked signals stay pending until
    // sigtimedwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Returns on SIGINT or SIGTERM; runs reload on SIGHUP and everySecond in between.
void WaitForStop(const sigset_t& signals, const std::function<void()>& everySecond,
                 const std::function<void()>& reload = {})
{
    // After a second with no signal, sigtimedwait returns -1, which falls through to everySecond.
    // A SIGHUP with no reload handler is treated the same way.
    const timespec second{1, 0};
    for (;;) {
        const int received = sigtimedwait(&signals, nullptr, &second);
        if (received == SIGINT || received == SIGTERM)
            return;
        if (received == SIGHUP && reload)
            reload();
        else
            everySecond();
    }
}

// The sockets to serve on: those the service manager passed; else, started by hand, the
// account's own Unix socket unless the command line names a TCP address, and TCP on the
// configured address unless it is the built-in host (which the socket stands for).
std::vector<ListeningSocket> SocketsToServe(std::vector<ListeningSocket> inherited,
                                            const Options& options, const AggregatorConfig& where)
{
    // Sockets handed over by the service manager are used as they are, whatever the options or
    // configuration say.
    if (!inherited.empty())
        return inherited;
    std::vector<ListeningSocket> sockets;
    // Any --listen or --port gives TCP only, at where's address. Otherwise the Unix socket is
    // always bound, and TCP is added only when where differs from a default AggregatorConfig in
    // host or port.
    const bool commandLine = options.listen || options.port;
    const AggregatorConfig builtIn;
    if (commandLine || where.listenHost != builtIn.listenHost ||
        where.listenPort != builtIn.listenPort)
        sockets.push_back(ListeningSocket::Bind(where.listenHost, where.listenPort));
    if (!commandLine)
        sockets.push_back(ListeningSocket::BindUnix(ServiceSocketPath()));
    return sockets;
}

// Removes the Unix socket bound by hand once the servers have stopped (a socket the service
// manager made is its to remove).
class SocketFileRemover {
public:
    // bound is false for sockets the service manager handed over, so none of their paths are
    // recorded.
    explicit SocketFileRemover(const std::vector<ListeningSocket>& sockets, bool bound)
    {
        for (const ListeningSocket& socket : sockets)
            if (bound && socket.Unix())
                paths_.push_back(socket.Host());
    }
    // In RunAggregator the remover is declared before the servers, so it is destroyed after them
    // and unlinks only once nothing serves.
    ~SocketFileRemover()
    {
        for (const std::string& path : paths_)
            ::unlink(path.c_str());
    }
    SocketFileRemover(const SocketFileRemover&) = delete;
    SocketFileRemover& operator=(const SocketFileRemover&) = delete;

private:
    std::vector<std::string> paths_;
};

// The running service's state, asked of it as the reader asks: through the account's socket,
// else over TCP to a service of this account only, at where the configuration says.
std::string StatusReport(const AggregatorConfig& where)
{
    // Short timeouts, so --status fails within seconds when nothing answers.
    UpstreamFetcher::Limits limits;
    limits.connectTimeout = std::chrono::seconds(5);
    limits.transferTimeout = std::chrono::seconds(10);
    UpstreamFetcher fetcher(limits);
    const std::string authority = OwnServiceAuthority(where);
    const std::string socket = ServiceSocketPath();
    // Index 0 is the only fetch started, so the first non-empty batch from Poll holds its result.
    fetcher.StartOwn(0, "http://" + authority + "/status.json", socket);
    std::vector<std::pair<std::size_t, FetchResult>> finished;
    while (finished.empty())
        finished = fetcher.Poll(std::chrono::seconds(1));
    const FetchResult& result = finished.front().second;
    if (result.outcome == FetchResult::Outcome::Fresh)
        return FormatStatusReport(result.body);
    // Without a reply, nobody listens there (or the other end is another account's).
    if (result.status == 0 && result.transferCode != CURLE_ABORTED_BY_CALLBACK)
        throw Exception("the service does not answer at " + authority + " or " + socket + " (" +
                        result.error +
                        "); systemctl --user start ombrel-aggregator.socket starts it");
    throw Exception(result.error);
}

} // namespace

// sysexits' EX_CONFIG: the systemd unit does not restart on it.
constexpr int configurationError = 78;

int RunAggregator(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    try {
        const Options options = Parse(arguments);
        if (options.help) {
            out << usage;
            return 0;
        }
        const std::filesystem::path configFile =
            options.config ? std::filesystem::path(*options.config) : DefaultConfigPath();
        // For --status, a missing file leaves the defaults and a broken one is only noted, so the
        // service can still be located. With a file error the exit status is 78 even when the
        // report arrives.
        if (options.status) {
            AggregatorConfig where;
            std::string fileError;
            try {
                if (auto config = LoadAggregatorConfig(configFile))
                    where = std::move(*config);
            } catch (const ConfigError& e) {
                fileError = e.what();
            }
            if (fileError.empty()) {
                out << StatusReport(where);
                return 0;
            }
            try {
                const std::string report = StatusReport(where);
                out << report;
                // The running service may have met the same error already.
                if (report.find(fileError) == std::string::npos)
                    out << "設定ファイルを使えません (動いているサービスは前に読んだ設定の"
                           "ままです): "
                        << fileError << "\n";
            } catch (const Exception& e) {
                // When neither the file nor the service can be used, both errors go to err.
                err << "ombrel-aggregator: " << fileError << "\n";
                err << "ombrel-aggregator: " << e.Message << "\n";
            }
            return configurationError;
        }
        if (options.opml) {
            ImportOpml(*options.opml, configFile, options.force, out);
            out << "ombrel-aggregator: wrote " << configFile.string() << "\n";
            return 0;
        }

        // The command line's listen address and port win over the configuration's.
        const auto overrides = [&options](AggregatorConfig& settings) {
            // A bad --listen is rethrown as an Exception rather than a ConfigError, so it exits
            // with 1 rather than 78.
            if (options.listen) {
                try {
                    SetListenAddress(settings, *options.listen);
                } catch (const ConfigError& e) {
                    throw Exception(std::string("--listen: ") + e.what());
                }
            }
            if (options.port)
                settings.listenPort = *options.port;
        };
        // Called before the servers and the service are built, so any thread they start inherits
        // the blocked set.
        const sigset_t signals = BlockSignals();
        std::mutex logMutex;
        // The mutex stops messages from interleaving when log is called from more than one thread;
        // endl flushes each line.
        auto log = [&err, &logMutex](const std::string& message) {
            std::lock_guard lock(logMutex);
            err << "ombrel-aggregator: " << message << std::endl;
        };
        // Bound first, so a taken port stops the start at once; accepted on only once the
        // cache is read and every document rendered, so no request meets a half-ready service.
        std::vector<ListeningSocket> inherited = ListeningSocket::Inherited();
        // Decides below whether socket files are this process's to unlink.
        const bool activated = !inherited.empty();
        // One server for each socket, each counting its own connections.
        const auto serve = [&](const FeedService& service, std::vector<ListeningSocket> sockets) {
            std::vector<std::unique_ptr<HttpServer>> servers;
            for (ListeningSocket& socket : sockets) {
                // Each server takes ownership of one socket, and its URL is printed on out as it
                // is made.
                servers.push_back(std::make_unique<HttpServer>(service, std::move(socket), log));
                out << "ombrel-aggregator: " << servers.back()->Url() << std::endl;
            }
            return servers;
        };
        // --demo reads no configuration file: a default AggregatorConfig with the command line's
        // overrides decides the address, and no cache or notifier is made.
        if (options.demo) {
            AggregatorConfig settings;
            overrides(settings);
            std::vector<ListeningSocket> sockets =
                SocketsToServe(std::move(inherited), options, settings);
            const SocketFileRemover remover(sockets, !activated);
            const DemoFeeds samples(
                "コマンドラインの指定 (--demo) により、サンプルフィードを配信しています。", false);
            const auto servers = serve(samples, std::move(sockets));
            log("serving the sample feeds (--demo)");
            // No reload handler is given, so SIGHUP here only wakes the loop like an idle second.
            WaitForStop(signals, [] {});
            return 0;
        }
        // Only a file named with --config must exist; a missing default path is not refused here.
        if (options.config && !std::filesystem::exists(configFile)) {
            err << "ombrel-aggregator: " << configFile.string() << ": no such configuration file\n";
            return configurationError;
        }
        // The reader runs in the cache folder, where the desktop's menu starts it too.
        DesktopNotifier notifier({OMBREL_READER_PROGRAM}, DefaultCachePath().parent_path(), log);
        const auto notify = [&notifier](const std::string& name, std::size_t count,
                                        const std::vector<std::string>& titles) {
            notifier.Show(name, count, titles);
        };
        // The service is built before the sockets are chosen, because the configured address comes
        // from service.Listening().
        ReloadingService service({configFile, DefaultCachePath(), overrides, log, notify,
                                  [&notifier] { return notifier.Problem(); }});
        std::vector<ListeningSocket> sockets =
            SocketsToServe(std::move(inherited), options, service.Listening());
        const SocketFileRemover remover(sockets, !activated);
        // Only the first TCP socket's port is passed on; Unix sockets are skipped.
        for (const ListeningSocket& socket : sockets)
            if (!socket.Unix()) {
                service.ListeningOn(socket.Port());
                break;
            }
        // Start runs before serve, so no server exists while it runs.
        service.Start();
        const auto servers = serve(service, std::move(sockets));
        // The main thread stays here until SIGINT or SIGTERM. Leaving the scope then destroys the
        // servers, the remover, the service and the notifier, in that order.
        WaitForStop(
            signals, [&] { service.ReloadIfChanged(); }, [&] { service.Reload(); });
        return 0;
    } catch (const ConfigError& e) {
        err << "ombrel-aggregator: " << e.what() << "\n";
        return configurationError;
    } catch (const Exception& e) {
        err << "ombrel-aggregator: " << e.Message << "\n";
    } catch (const std::exception& e) {
        err << "ombrel-aggregator: " << e.what() << "\n";
    }
    return 1;
}
