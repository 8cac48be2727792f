/*
 * Finds, reads and writes the aggregator's configuration file on disk. Reading checks that the
 * path is a regular file and caps its size, and gives nullopt for a file that is not there. Saving
 * rereads the file and writes only when it still holds what was read, copying the old content to a
 * .bak file first. Every write goes through WriteOrFail, which picks the private writer when the
 * content names proxy credentials or cannot be parsed, and turns system errors into ConfigError.
 * SetAsideConfig copies an unreadable file to a time-stamped name beside it.
 */
#include "AggregatorConfig.h"

#include "AtomicFile.h"
#include "ProxyAddress.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include <pwd.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace {

// Larger than any list of feeds a person keeps; a mistaken path to a huge file fails fast.
constexpr std::uintmax_t maxFileSize = 16 * 1024 * 1024;

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// Whether the configuration in text names a proxy with a user name or password; also when text
// cannot be read, as it may.
bool HoldsProxyCredentialsIn(const std::string& text)
{
    try {
        const toml::table root = toml::parse(text);
        // A missing proxy key, or one that is not a string, gives an empty optional, so the text
        // counts as holding no credentials.
        const auto proxy = root["proxy"].value<std::string>();
        return proxy && HoldsProxyCredentials(*proxy);
    } catch (const toml::parse_error&) {
        // What cannot be read may hold one all the same.
        return true;
    }
}

// The std::system_error either writer raises is rethrown as a ConfigError with the same message,
// so callers handle a single error type.
void WriteOrFail(const std::filesystem::path& file, const std::string& content)
{
    try {
        // A password in the file is its owner's alone, from the first byte written.
        if (HoldsProxyCredentialsIn(content))
            WritePrivateFileAtomically(file, content);
        else
            WriteFileAtomically(file, content);
    } catch (const std::system_error& e) {
        throw ConfigError(e.what());
    }
}

} // namespace

std::filesystem::path DefaultConfigPath()
{
    // Relative values are to be ignored, as the base directory rules say.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative one falls through to
    // the home folder.
    if (configHome && configHome[0] == '/')
        return std::filesystem::path(configHome) / "ombrel" / "aggregator.toml";
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') {
        home = variable;
    } else {
        // When HOME is unset or relative, the passwd entry supplies the home folder; if that
        // lookup fails or the 16 KiB buffer is too small, home stays empty and the throw below
        // follows.
        std::vector<char> buffer(16 * 1024);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        throw ConfigError("no home folder to look for the configuration in: set HOME or "
                          "XDG_CONFIG_HOME, or name the file");
    return std::filesystem::path(home) / ".config" / "ombrel" / "aggregator.toml";
}

std::optional<std::string> ReadAggregatorConfigText(const std::filesystem::path& file)
{
    const std::string name = file.string();
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // Checked before error, so a missing file reads as no configuration (nullopt) instead of a
    // failure.
    if (status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    if (error)
        throw ConfigError(name + ": cannot be read: " + error.message());
    if (status.type() == std::filesystem::file_type::directory)
        throw ConfigError(name + ": is a folder, not a configuration file");
    // A pipe or a device would hold the reading for good.
    if (status.type() != std::filesystem::file_type::regular)
        throw ConfigError(name + ": is not a regular file (a pipe, socket or device); the "
                                 "configuration is read from a file");

    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ConfigError(name + ": cannot be read: " + ErrnoText(errno));
    std::string text;
    char buffer[64 * 1024];
    // read fails on the last, partial chunk but still sets gcount, so that chunk is appended
    // before the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so reading stops at most 64 KiB past the limit; the message
        // gives the limit in MiB, here 16.
        if (text.size() > maxFileSize)
            throw ConfigError(name + ": is larger than " + std::to_string(maxFileSize >> 20) +
                              " MiB; is it the right file?");
    }
    if (in.bad())
        throw ConfigError(name + ": cannot be read: " + ErrnoText(errno));
    return text;
}

ConfigSave SaveAggregatorConfig(const std::filesystem::path& file,
                                const std::optional<std::string>& read, const std::string& text)
{
    // Rereading shows whether the file was changed, created or removed since read was taken; then
    // nothing is written and the caller gets ChangedOnDisk. Two nullopts also compare equal, so a
    // file that is still absent passes.
    const std::optional<std::string> now = ReadAggregatorConfigText(file);
    if (now != read)
        return ConfigSave::ChangedOnDisk;
    // Content already on disk is not rewritten, so the backup of the previous content is not
    // replaced.
    if (now == text)
        return ConfigSave::Saved;
    // A file that did not exist has nothing to back up; the backup is written first, so a failing
    // backup stops the save before the file itself is touched.
    if (now)
        WriteOrFail(BackupPath(file), *now);
    WriteOrFail(file, text);
    return ConfigSave::Saved;
}

std::filesystem::path BackupPath(const std::filesystem::path& file)
{
    return file.string() + ".bak";
}

std::filesystem::path SetAsideConfig(const std::filesystem::path& file)
{
    const std::optional<std::string> text = ReadAggregatorConfigText(file);
    if (!text)
        return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path aside = file.string() + ".unreadable-" + stamp;
    // symlink_status counts even a dangling link as taken; a name already in use gets -2, -3 and
    // so on after the stamp.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n)
        aside = file.string() + ".unreadable-" + stamp + "-" + std::to_string(n);
    // The content is copied; the file itself stays where it is.
    WriteOrFail(aside, *text);
    return aside;
}
