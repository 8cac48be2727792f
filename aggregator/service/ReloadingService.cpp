/*
 * Serves feeds through a FeedService it can swap while running: an Aggregator built from the
 * configuration file, or sample feeds when there is no file. ReloadIfChanged compares the file's
 * stamp with the one taken at the last read; on a change, Reload builds and starts a new service
 * and keeps the old one on any error. Each request takes a Hold, a counted reference to the
 * current service copied under the mutex, and Replace waits until every other reference to the old
 * service is gone before destroying it. The status page and document add what the reload and the
 * password check found.
 */
#include "ReloadingService.h"

#include "DemoFeeds.h"
#include "Exception.h"
#include "Markup.h"
#include "ProxyAddress.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file's configuration; nothing when there is no file. An empty file is as bad as any other
// that cannot be used: it is more likely emptied by a crash than meant to drop every feed.
std::optional<AggregatorConfig> LoadConfig(const std::filesystem::path& file)
{
    const auto text = ReadAggregatorConfigText(file);
    if (!text)
        return std::nullopt;
    if (text->empty())
        throw ConfigError(file.string() + ": is empty; a configuration without feeds says so "
                                          "with an empty [sources] table");
    return ParseAggregatorConfig(*text, file.string());
}

AggregatorConfig Overridden(AggregatorConfig config, const ReloadingService::Settings& settings)
{
    // The overrides change a copy; config_ keeps what the file says.
    if (settings.overrides)
        settings.overrides(config);
    return config;
}

// A file that holds a proxy password is made readable by its owner alone, as the settings window
// writes it, and so is the backup beside it. Why it cannot be, or nothing.
std::string KeepPasswordPrivate(const std::filesystem::path& file,
                                const std::optional<AggregatorConfig>& config,
                                const Aggregator::Log& log)
{
    if (!config || !HoldsProxyCredentials(config->proxy))
        return {};
    std::string problem;
    for (const std::filesystem::path& each : {file, BackupPath(file)}) {
        struct stat status {};
        // Missing files, and files with no group or other bits, are left as they are.
        if (::stat(each.c_str(), &status) != 0 || (status.st_mode & 077) == 0)
            continue;
        // Keeps the owner's bits only: a mode of 0644 becomes 0600, and 0755 becomes 0700.
        if (::chmod(each.c_str(), status.st_mode & 0700) == 0) {
            if (log)
                log(each.string() +
                    " holds a proxy password: it is now readable by its owner only");
            continue;
        }
        problem = "設定ファイル " + each.string() +
                  " にはプロキシのパスワードがありますが、ほかのアカウントからも読めます。"
                  "所有者だけが読めるようにできませんでした (" +
                  std::strerror(errno) + ")。chmod 600 " + each.string() + " を実行してください。";
        if (log)
            log(problem);
        // The first failure ends the loop, so the problem names one file.
        break;
    }
    return problem;
}

// page with an alert at the top of its body.
std::string WithAlert(std::string page, const std::string& text)
{
    const auto body = page.find("<body");
    // The alert goes after the '>' that closes the body tag, so the tag's attributes stay intact;
    // a page without one comes back unchanged.
    const auto at = body == std::string::npos ? body : page.find('>', body);
    if (at == std::string::npos)
        return page;
    return page.insert(at + 1,
                       "\n<p class=\"error\" role=\"alert\">" + EscapeMarkup(text) + "</p>");
}

} // namespace

ReloadingService::ReloadingService(Settings settings) : settings_(std::move(settings))
{
    // The stamp is taken before the file is read, so a write during the read leaves a different
    // stamp for the next check to notice.
    stamp_ = Stamp();
    config_ = LoadConfig(settings_.configFile);
    exposed_ = KeepPasswordPrivate(settings_.configFile, config_, settings_.log);
    // The listen address at the first start, compared after each reload.
    first_ = Overridden(config_.value_or(AggregatorConfig{}), settings_);
    loaded_ = static_cast<std::int64_t>(std::time(nullptr));
    current_ = Make(config_);
}

ReloadingService::~ReloadingService() = default;

void ReloadingService::ListeningOn(std::uint16_t port)
{
    // Kept so that services built by later reloads listen on the same port.
    port_ = port;
    if (auto* aggregator = dynamic_cast<Aggregator*>(current_.get()))
        aggregator->ListeningOn(port);
}

void ReloadingService::Start()
{
    if (auto* aggregator = dynamic_cast<Aggregator*>(current_.get()))
        aggregator->Start();
    else if (settings_.log)
        settings_.log("serving the sample feeds (no configuration at " +
                      settings_.configFile.string() + ")");
}

std::shared_ptr<FeedService>
ReloadingService::Make(const std::optional<AggregatorConfig>& config) const
{
    if (config) {
        auto aggregator = std::make_shared<Aggregator>(Overridden(*config, settings_),
                                                       settings_.cacheFile, settings_.log);
        aggregator->NotifyWith(settings_.notify);
        return aggregator;
    }
    return std::make_shared<DemoFeeds>("設定ファイル " + settings_.configFile.string() +
                                           " がないため、サンプルフィードを配信しています。",
                                       true);
}

ReloadingService::FileStamp ReloadingService::Stamp() const
{
    struct stat status {};
    if (::stat(settings_.configFile.c_str(), &status) != 0)
        return {};
    // Device and inode tell a file replaced by rename from one edited in place; size and
    // nanosecond mtime catch edits. A missing file gives the default stamp, so both its removal
    // and its return count as changes.
    return {true, status.st_dev, status.st_ino, status.st_size,
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

void ReloadingService::ReloadIfChanged()
{
    if (Stamp() != stamp_)
        Reload();
}

void ReloadingService::Reload()
{
    // Updated even if the read fails, so a broken file is read once, not at every check, until it
    // changes again.
    stamp_ = Stamp();
    std::optional<AggregatorConfig> config;
    try {
        config = LoadConfig(settings_.configFile);
        // A file that disappears after a configuration was read is an error that keeps that
        // configuration; if none was read before, a missing file goes on serving samples.
        if (!config && config_)
            throw ConfigError(settings_.configFile.string() + ": no such configuration file");
    } catch (const ConfigError& e) {
        const std::string problem = e.what();
        if (settings_.log)
            settings_.log(problem + "; still serving the configuration read before");
        std::lock_guard lock(mutex_);
        problem_ = problem;
        return;
    }
    {
        // Published before the new service starts, so the password warning stands even if the
        // start fails below.
        std::string exposed = KeepPasswordPrivate(settings_.configFile, config, settings_.log);
        std::lock_guard lock(mutex_);
        exposed_ = std::move(exposed);
    }
    std::shared_ptr<FeedService> next = Make(config);
    if (auto* aggregator = dynamic_cast<Aggregator*>(next.get())) {
        if (port_ != 0)
            aggregator->ListeningOn(port_);
        try {
            // Reloads run on one thread: nothing else replaces the service meanwhile.
            aggregator->Start(dynamic_cast<Aggregator*>(current_.get()));
        } catch (const Exception& e) {
            if (settings_.log)
                settings_.log(e.Message + "; still serving the configuration read before");
            std::lock_guard lock(mutex_);
            problem_ = e.Message;
            return;
        }
    }
    // config_ and the service change only once the new one has started.
    config_ = config;
    Replace(std::move(next));
    if (!settings_.log)
        return;
    settings_.log("read " + settings_.configFile.string() + " again");
    const AggregatorConfig listening = Overridden(config.value_or(AggregatorConfig{}), settings_);
    // Compared with the address of the first start, not of the last reload, because the listening
    // socket stays the one opened then.
    if (listening.listenHost != first_.listenHost || listening.listenPort != first_.listenPort)
        settings_.log("a new listen address takes effect at the next start (started by the "
                      "socket unit, the service listens where the unit says)");
}

void ReloadingService::Replace(std::shared_ptr<FeedService> next)
{
    std::unique_lock lock(mutex_);
    // Requests see the new service once the lock is released; holds taken earlier still point at
    // previous.
    std::shared_ptr<FeedService> previous = std::exchange(current_, std::move(next));
    problem_.clear();
    loaded_ = static_cast<std::int64_t>(std::time(nullptr));
    lock.unlock();
    // A request copies a rendered document and lets go within microseconds; one that waits
    // for the first fetch of a cold start is answered now, by this service.
    if (auto* aggregator = dynamic_cast<Aggregator*>(previous.get()))
        aggregator->Replaced();
    lock.lock();
    // A use_count of 1 means only this local reference remains. Each Hold drops its reference
    // under the same mutex before notifying, so no release can fall between the check and the
    // wait.
    released_.wait(lock, [&] { return previous.use_count() == 1; });
    lock.unlock();
    // The old service is destroyed outside the lock, so its teardown does not hold up requests on
    // the new one.
    previous.reset();
}

ReloadingService::Hold::Hold(const ReloadingService& owner) : owner_(owner)
{
    // One lock covers every field, so the service, problem, exposure and load time are from the
    // same moment.
    std::lock_guard lock(owner_.mutex_);
    service = owner_.current_;
    problem = owner_.problem_;
    exposed = owner_.exposed_;
    loaded = owner_.loaded_;
}

ReloadingService::Hold::~Hold()
{
    {
        std::lock_guard lock(owner_.mutex_);
        // Reset under the mutex so that Replace's use_count check sees the drop; the notify
        // follows outside it.
        service.reset();
    }
    owner_.released_.notify_all();
}

FeedService::Document ReloadingService::Feed(const std::string& name,
                                             const std::string& base) const
{
    return Hold(*this)->Feed(name, base);
}

void ReloadingService::Shown(const std::string& name, const Document& document) const
{
    Hold(*this)->Shown(name, document);
}

bool ReloadingService::WhenReady(const std::string& name, std::function<void()> ready) const
{
    return Hold(*this)->WhenReady(name, std::move(ready));
}

std::optional<std::string> ReloadingService::Page(const std::string& path,
                                                  const std::string& base) const
{
    return Hold(*this)->Page(path, base);
}

std::string ReloadingService::StatusPage(const std::string& base) const
{
    const Hold current(*this);
    std::string page = current->StatusPage(base);
    if (!current.exposed.empty())
        page = WithAlert(std::move(page), current.exposed);
    if (const std::string problem = NotificationProblem(); !problem.empty())
        page = WithAlert(std::move(page),
                         "新しい見出しをデスクトップに通知できません。デスクトップの通知サービス "
                         "(org.freedesktop.Notifications) に届きません: " +
                             problem);
    if (current.problem.empty())
        return page;
    return WithAlert(std::move(page),
                     "設定ファイルを使えないため、前に読んだ設定で動いています。" + current.problem);
}

std::string ReloadingService::NotificationProblem() const
{
    return settings_.notificationProblem ? settings_.notificationProblem() : std::string();
}

std::optional<std::string> ReloadingService::StatusDocument() const
{
    const Hold current(*this);
    const auto* aggregator = dynamic_cast<const Aggregator*>(current.service.get());
    // Samples have no Aggregator status; the fields set below are filled either way.
    ServiceStatus status = aggregator ? aggregator->Status() : ServiceStatus{};
    status.pid = ::getpid();
    status.config = {settings_.configFile.string(), current.loaded, current.problem,
                     current.exposed};
    status.notificationError = NotificationProblem();
    status.samples = !aggregator;
    return status.ToJson();
}
