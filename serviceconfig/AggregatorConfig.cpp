/*
 * Reads, validates, writes and edits the aggregator's TOML configuration. ParseAggregatorConfig
 * parses the text with toml++ and hands the table to a short-lived ConfigReader. The reader checks
 * each top-level key and fails with a ConfigError that names the file, line, setting and column.
 * FormatAggregatorConfig writes a whole file from a configuration, while EditAggregatorConfig
 * parses the existing text again and passes only the settings that differ to ConfigEditor.
 * SaveAggregatorConfig writes only when the file on disk still holds what was read, keeps the
 * previous text in a .bak file, and writes privately when a proxy user name or password may be
 * inside.
 */
#include "AggregatorConfig.h"

#include "AtomicFile.h"
#include "BuiltInFeedNames.h"
#include "ConfigEditor.h"
#include "HeadlineFilter.h"
#include "ProxyAddress.h"
#include "Text.h"

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>
#include <pwd.h>
#include <strings.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace {

// Larger than any list of feeds a person keeps; a mistaken path to a huge file fails fast.
constexpr std::uintmax_t maxFileSize = 16 * 1024 * 1024;

// Quoted in the message for an unknown setting; it names each key that Read accepts.
constexpr const char* knownKeys =
    "refresh_interval, max_items, listen, mark_seen, notify, proxy, no_proxy, sources and filters";

// Holds the file name, the text and the URL reader for one Read. text_ is a reference, so the text
// must outlive the reader, as it does in ParseAggregatorConfig.
class ConfigReader {
public:
    ConfigReader(std::string file, const std::string& text, const FeedUrlReader& readUrl)
        : file_(std::move(file)), text_(text), readUrl_(readUrl)
    {
    }

    AggregatorConfig Read(const toml::table& root) const;

private:
    [[noreturn]] void Fail(const toml::source_region& where, const std::string& what) const;
    std::chrono::seconds Interval(const toml::node& node) const;
    std::size_t MaxItems(const toml::node& node) const;
    void Listen(const toml::node& node, AggregatorConfig& config) const;
    void Sources(const toml::node& node, AggregatorConfig& config) const;
    // The built-in name key stands for, or a failure that names the right spelling.
    std::string KnownName(const std::string& key, const toml::source_region& where) const;
    std::vector<std::string> Words(const toml::node& node, const std::string& what) const;
    void Filters(const toml::node& node, AggregatorConfig& config) const;
    void Notify(const toml::node& node, AggregatorConfig& config) const;
    void Proxy(const toml::node& node, AggregatorConfig& config) const;
    void NoProxy(const toml::node& node, AggregatorConfig& config) const;

    std::string file_;
    const std::string& text_;
    const FeedUrlReader& readUrl_;
};

// Names a node's kind for the messages that say what was found instead of what was expected.
std::string TypeName(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "a list";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a decimal number";
    case toml::node_type::boolean:
        return "true or false";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        return "a date or time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

std::string NameList()
{
    std::string list;
    for (const char* name : BuiltInFeedNames())
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// Writes seconds back in ParseInterval's form and leaves out zero units: 5400 gives 1h30m, 3661
// gives 1h1m1s, and 0 gives 0s.
std::string FormatInterval(std::chrono::seconds interval)
{
    const auto count = interval.count();
    std::string text;
    if (count / 3600)
        text += std::to_string(count / 3600) + "h";
    if (count % 3600 / 60)
        text += std::to_string(count % 3600 / 60) + "m";
    if (count % 60 || text.empty())
        text += std::to_string(count % 60) + "s";
    return text;
}

// "15m", "90s", "1h30m": digits and a unit, s, m or h, one or more times.
std::optional<std::chrono::seconds> ParseInterval(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t total = 0;
    std::size_t i = 0;
    // Each pass reads one group of digits and its unit and adds them to the total: 1h30m gives
    // 3600 + 1800 = 5400 seconds. Units may repeat, so 1m1m gives 120.
    while (i < text.size()) {
        std::int64_t number = 0;
        const std::size_t start = i;
        // Seven digits of hours still fit; more cannot be meant.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 7; ++i)
            number = number * 10 + (text[i] - '0');
        // No digits, or digits at the end with no unit, as in "30", fail. An eighth digit stops
        // the digit loop and then fails as an unknown unit.
        if (i == start || i == text.size())
            return std::nullopt;
        switch (text[i++]) {
        case 'h':
            total += number * 3600;
            break;
        case 'm':
            total += number * 60;
            break;
        case 's':
            total += number;
            break;
        default:
            return std::nullopt;
        }
    }
    return std::chrono::seconds(total);
}

// A name to look up, or an IPv4 address (which a name made of digits and dots must be).
bool IsHostName(const std::string& host)
{
    // 253 characters is the longest a DNS name can be written.
    if (host.empty() || host.size() > 253)
        return false;
    bool numeric = true;
    for (const char c : host) {
        const bool digit = c >= '0' && c <= '9';
        if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
            return false;
        // A host of digits and dots alone must be an IPv4 address that inet_pton accepts, so 1.2.3
        // fails. A host with any letter or hyphen passes on its characters alone.
        numeric = numeric && (digit || c == '.');
    }
    in_addr address{};
    return !numeric || ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The setting that line (from 1) of text is part of, as its key is written ("max_items",
// "sources.Biztech"); empty when none can be told.
std::string SettingAt(std::string_view text, std::size_t line)
{
    std::vector<std::string_view> lines;
    // Only the lines up to the one asked for are kept. A text that ends early gives fewer, and the
    // search starts from the last of them.
    for (std::size_t start = 0; start <= text.size() && lines.size() < line;) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto bareKey = [](std::string_view key) {
        return !key.empty() &&
               key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789_-. ") == std::string_view::npos;
    };
    // The key of the line or of a value that began above it, and the table it is in.
    std::string key;
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::string_view trimmed = Trimmed(lines[i]);
        if (!trimmed.empty() && trimmed.front() == '[') {
            std::string_view table = trimmed;
            // Leading brackets are dropped, so [[name]] and [name] give the same table name.
            table.remove_prefix(std::min(table.find_first_not_of('['), table.size()));
            table = Trimmed(table.substr(0, table.find(']')));
            if (!bareKey(table))
                return key;
            return key.empty() ? std::string(table) : std::string(table) + "." + key;
        }
        if (!key.empty())
            continue;
        const auto equals = trimmed.find('=');
        if (equals != std::string_view::npos && bareKey(Trimmed(trimmed.substr(0, equals))))
            key = Trimmed(trimmed.substr(0, equals));
    }
    return key;
}

// "設定ファイル FILE の LINE 行目 (SETTING) に誤りがあります。詳細: LINE:COLUMN: what": where,
// in the person's words, then what the reader or toml++ found, as it says it.
std::string PositionedError(const std::string& file, std::string_view text,
                            const toml::source_position& where, const std::string& what)
{
    // The line is stated twice: once in the person's words, with the setting when one is found,
    // and once as line:column before the detail.
    const std::string setting = SettingAt(text, where.line);
    return "設定ファイル " + file + " の " + std::to_string(where.line) + " 行目" +
           (setting.empty() ? "" : " (" + setting + ") ") +
           "に誤りがあります。詳細: " + std::to_string(where.line) + ":" +
           std::to_string(where.column) + ": " + what;
}

void ConfigReader::Fail(const toml::source_region& where, const std::string& what) const
{
    throw ConfigError(PositionedError(file_, text_, where.begin, what));
}

std::chrono::seconds ConfigReader::Interval(const toml::node& node) const
{
    const auto* text = node.as_string();
    if (!text)
        Fail(node.source(), "refresh_interval must be a string such as \"15m\", \"90s\" or "
                            "\"1h30m\", not " +
                                TypeName(node));
    const auto interval = ParseInterval(text->get());
    if (!interval)
        Fail(node.source(), "refresh_interval " + Quoted(text->get()) +
                                " is not a duration such as \"15m\", \"90s\" or \"1h30m\"");
    // The message prints the bounds with FormatInterval, in the same form the setting is written
    // in.
    if (*interval < minRefreshInterval || *interval > maxRefreshInterval)
        Fail(node.source(), "refresh_interval " + Quoted(text->get()) + " is out of range (" +
                                FormatInterval(minRefreshInterval) + " to " +
                                FormatInterval(maxRefreshInterval) + ")");
    return *interval;
}

std::size_t ConfigReader::MaxItems(const toml::node& node) const
{
    const auto* number = node.as_integer();
    if (!number)
        Fail(node.source(), "max_items must be an integer, not " + TypeName(node));
    const std::int64_t value = number->get();
    // The check runs on the 64-bit value before the cast, so a negative number cannot wrap into a
    // large size_t.
    if (value < 1 || value > static_cast<std::int64_t>(maxItemsLimit))
        Fail(node.source(), "max_items " + std::to_string(value) + " is out of range (1 to " +
                                std::to_string(maxItemsLimit) + ")");
    return static_cast<std::size_t>(value);
}

void ConfigReader::Listen(const toml::node& node, AggregatorConfig& config) const
{
    const auto* value = node.as_string();
    if (!value)
        Fail(node.source(),
             "listen must be a string such as \"127.0.0.1:8315\", not " + TypeName(node));
    // SetListenAddress's message carries no position. It is thrown again through Fail to gain one.
    try {
        SetListenAddress(config, value->get());
    } catch (const ConfigError& e) {
        Fail(node.source(), e.what());
    }
}

std::string ConfigReader::KnownName(const std::string& key,
                                    const toml::source_region& where) const
{
    // An exact match passes. A match that differs only in letter case fails with the right
    // spelling suggested. Anything else fails with every name listed.
    for (const char* name : BuiltInFeedNames())
        if (key == name)
            return key;
    for (const char* name : BuiltInFeedNames())
        if (::strcasecmp(name, key.c_str()) == 0)
            Fail(where, "unknown name " + Quoted(key) + "; did you mean " + Quoted(name) + "?");
    Fail(where, "unknown name " + Quoted(key) + "; the names are " + NameList());
}

void ConfigReader::Sources(const toml::node& node, AggregatorConfig& config) const
{
    const auto* table = node.as_table();
    if (!table)
        Fail(node.source(), "sources must be a table of names, not " + TypeName(node));
    for (const auto& [key, value] : *table) {
        // KnownName returns only names from BuiltInFeedNames, and Read seeded config.sources with
        // each of them, so entry always points at an element.
        const std::string name = KnownName(std::string(key.str()), key.source());
        auto entry = std::find_if(config.sources.begin(), config.sources.end(),
                                  [&](const auto& source) { return source.first == name; });
        const auto* urls = value.as_array();
        if (!urls)
            Fail(value.source(), name +
                                     " must be a list of feed URLs, as in [\"https://"
                                     "example.org/feed.xml\"], not " +
                                     TypeName(value));
        for (const toml::node& item : *urls) {
            const auto* url = item.as_string();
            if (!url)
                Fail(item.source(), "a feed URL must be a string, not " + TypeName(item));
            // One bad URL is reported against its feed, and the others are served.
            auto normalized = readUrl_(url->get());
            // readUrl_ gives the normalized form, or nothing for a URL it rejects; the text as
            // written is kept then.
            entry->second.push_back(normalized ? std::move(*normalized) : url->get());
        }
    }
}

std::vector<std::string> ConfigReader::Words(const toml::node& node, const std::string& what) const
{
    const auto* list = node.as_array();
    if (!list)
        Fail(node.source(), what + " must be a list of words, as in [\"PR\"], not " +
                                TypeName(node));
    // The list's size is checked before any word, so an oversized list fails at the list itself.
    if (const std::string problem = FilterListProblem(what, list->size()); !problem.empty())
        Fail(node.source(), problem);
    std::vector<std::string> words;
    for (const toml::node& item : *list) {
        const auto* word = item.as_string();
        if (!word)
            Fail(item.source(), "a filter word must be a string, not " + TypeName(item));
        // An empty word is in every headline: it would hide them all, or filter nothing.
        if (Trimmed(word->get()).empty())
            Fail(item.source(), "a filter word cannot be empty");
        if (const std::string problem = FilterWordProblem(word->get()); !problem.empty())
            Fail(item.source(), problem);
        words.push_back(word->get());
    }
    return words;
}

void ConfigReader::Filters(const toml::node& node, AggregatorConfig& config) const
{
    const auto* table = node.as_table();
    if (!table)
        Fail(node.source(), "filters must be a table of names, not " + TypeName(node));
    for (const auto& [key, value] : *table) {
        const std::string name = KnownName(std::string(key.str()), key.source());
        const auto* entry = value.as_table();
        if (!entry)
            Fail(value.source(), name + " must be a table such as { hide = [\"PR\"], only = [] }, "
                                        "not " +
                                     TypeName(value));
        // operator[] makes an entry for name even from an empty table. A table that sets neither
        // hide nor only leaves both lists empty.
        HeadlineFilterWords& words = config.filters[name];
        for (const auto& [field, list] : *entry) {
            if (field == "hide")
                words.hide = Words(list, "hide");
            else if (field == "only")
                words.only = Words(list, "only");
            else
                Fail(field.source(), "unknown filter " + Quoted(field.str()) +
                                         "; a filter has hide and only");
        }
    }
}

void ConfigReader::Notify(const toml::node& node, AggregatorConfig& config) const
{
    const auto* list = node.as_array();
    if (!list)
        Fail(node.source(),
             "notify must be a list of names, as in [\"InternetWatch\"], not " + TypeName(node));
    for (const toml::node& item : *list) {
        const auto* name = item.as_string();
        if (!name)
            Fail(item.source(), "a name in notify must be a string, not " + TypeName(item));
        // Called only for its failure, so a name must match a built-in one exactly.
        KnownName(name->get(), item.source());
        if (std::find(config.notify.begin(), config.notify.end(), name->get()) ==
            config.notify.end())
            config.notify.push_back(name->get());
    }
    // Duplicates were dropped above. This step puts the names in BuiltInFeedNames order, whatever
    // order they were written in: B, A, B gives A, B when A comes first among the built-in names.
    std::vector<std::string> ordered;
    for (const char* name : BuiltInFeedNames())
        if (std::find(config.notify.begin(), config.notify.end(), name) != config.notify.end())
            ordered.emplace_back(name);
    config.notify = std::move(ordered);
}

void ConfigReader::Proxy(const toml::node& node, AggregatorConfig& config) const
{
    const auto* value = node.as_string();
    if (!value)
        Fail(node.source(),
             "proxy must be a string such as \"http://proxy.example:8080\", not " + TypeName(node));
    // A blank or whitespace-only value leaves config.proxy as it was. Otherwise the trimmed
    // address is checked and stored.
    const std::string address(Trimmed(value->get()));
    if (address.empty())
        return;
    // The address may hold a password: it is shown only without it.
    if (const std::string problem = ProxyAddressProblem(address); !problem.empty())
        Fail(node.source(), "proxy " + Quoted(ProxyAddressForDisplay(address)) + ": " + problem);
    config.proxy = address;
}

void ConfigReader::NoProxy(const toml::node& node, AggregatorConfig& config) const
{
    std::vector<std::string> written;
    if (const auto* text = node.as_string()) {
        // As in the no_proxy variable: hosts separated by commas.
        std::string_view rest = text->get();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            written.emplace_back(Trimmed(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    } else if (const auto* list = node.as_array()) {
        for (const toml::node& item : *list) {
            const auto* host = item.as_string();
            if (!host)
                Fail(item.source(), "a host in no_proxy must be a string, not " + TypeName(item));
            written.emplace_back(Trimmed(host->get()));
        }
    } else {
        Fail(node.source(), "no_proxy must be a list of hosts, as in [\"intranet.example\"], not " +
                                TypeName(node));
    }
    for (std::string& host : written) {
        if (host.empty())
            continue;
        // A host with a space, quote or comma inside fails. A comma can remain only in the list
        // form, since the string form was split on commas.
        if (host.find_first_of(" \t\r\n\",") != std::string::npos)
            Fail(node.source(), "no_proxy: " + Quoted(host) + " is not a host name");
        config.noProxy.push_back(std::move(host));
    }
}

AggregatorConfig ConfigReader::Read(const toml::table& root) const
{
    AggregatorConfig config;
    // Every built-in name gets a source, empty until sources names it, in BuiltInFeedNames order.
    // Sources, FormatAggregatorConfig and EditAggregatorConfig rely on that order and on every
    // name being present.
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    for (const auto& [key, value] : root) {
        if (key == "refresh_interval")
            config.refreshInterval = Interval(value);
        else if (key == "max_items")
            config.maxItems = MaxItems(value);
        else if (key == "listen")
            Listen(value, config);
        else if (key == "sources")
            Sources(value, config);
        else if (key == "mark_seen") {
            const auto* flag = value.as_boolean();
            if (!flag)
                Fail(value.source(), "mark_seen must be true or false, not " + TypeName(value));
            config.markSeen = flag->get();
        } else if (key == "filters")
            Filters(value, config);
        else if (key == "notify")
            Notify(value, config);
        else if (key == "proxy")
            Proxy(value, config);
        else if (key == "no_proxy")
            NoProxy(value, config);
        else
            Fail(key.source(),
                 "unknown setting " + Quoted(key.str()) + "; the settings are " + knownKeys);
    }
    return config;
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

std::string ListenText(const AggregatorConfig& config)
{
    // A colon in the host means IPv6, which needs brackets before the port: ::1 with 8315 gives
    // [::1]:8315.
    const bool bracketed = config.listenHost.find(':') != std::string::npos;
    return (bracketed ? "[" + config.listenHost + "]" : config.listenHost) + ":" +
           std::to_string(config.listenPort);
}

void WriteComment(std::ostringstream& out, const std::string& text)
{
    // Each line of a note becomes a comment line. Control characters, tabs and carriage returns
    // included, become spaces, so a note cannot end the comment and start a setting.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        out << "# " << line << "\n";
    }
}

} // namespace

void SetListenAddress(AggregatorConfig& config, const std::string& text)
{
    const auto bad = [&](const std::string& why) {
        throw ConfigError("listen " + Quoted(text) + ": " + why);
    };

    std::string host;
    std::string_view rest;
    // Bracketed form: "[::1]:8315" gives host ::1 and rest ":8315". "[::1]" leaves rest empty and
    // the port unchanged.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            bad("no \"]\" after the IPv6 address");
        host = text.substr(1, close - 1);
        in6_addr address{};
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1)
            bad(Quoted(host) + " is not an IPv6 address");
        rest = std::string_view(text).substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            bad("expected \":port\" after \"]\"");
    } else {
        const auto colon = text.find(':');
        // More than one colon outside brackets can only be an IPv6 address written without them.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            bad("an IPv6 address goes in brackets, as in \"[::1]:8315\"");
        host = text.substr(0, colon);
        if (!IsHostName(host))
            bad(host.empty() ? "no host" : Quoted(host) + " is not a host name or address");
        // rest keeps the colon and digits below skips it, so "host:" gives no digits and fails.
        if (colon != std::string::npos)
            rest = std::string_view(text).substr(colon);
    }

    std::uint16_t port = config.listenPort;
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        std::uint32_t number = 0;
        // There are at most five digits, so number stays far below the uint32 limit. 99999 passes
        // this test and then fails the range check.
        bool valid = !digits.empty() && digits.size() <= 5;
        for (const char c : digits) {
            valid = valid && c >= '0' && c <= '9';
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!valid || number < 1 || number > 65535)
            bad("the port must be a number from 1 to 65535");
        port = static_cast<std::uint16_t>(number);
    }
    // Host and port are stored together only after every check has passed, so a failing address
    // leaves config unchanged. Without a port, the previous one stays.
    config.listenHost = host;
    config.listenPort = port;
}

std::filesystem::path DefaultConfigPath()
{
    // Relative values are to be ignored, as the base directory rules say.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An absolute XDG_CONFIG_HOME wins. Otherwise an absolute HOME is used, and then the password
    // database entry for the real user id.
    if (configHome && configHome[0] == '/')
        return std::filesystem::path(configHome) / "ombrel" / "aggregator.toml";
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') {
        home = variable;
    } else {
        std::vector<char> buffer(16 * 1024);
        passwd entry{};
        passwd* found = nullptr;
        // When the entry does not fit the 16 KiB buffer or cannot be found, home stays empty and
        // the check below fails.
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
    // Checked before error, since a missing file also sets error and must read as no
    // configuration.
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
    // read fails on the last partial chunk, but gcount still holds its bytes, so they are appended
    // before the loop ends. The size is checked after each chunk, so at most 64 KiB beyond the
    // limit is read.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxFileSize)
            throw ConfigError(name + ": is larger than " + std::to_string(maxFileSize >> 20) +
                              " MiB; is it the right file?");
    }
    if (in.bad())
        throw ConfigError(name + ": cannot be read: " + ErrnoText(errno));
    return text;
}

AggregatorConfig ParseAggregatorConfig(const std::string& text, const std::string& name,
                                       const FeedUrlReader& readUrl)
{
    toml::table root;
    try {
        // Syntax errors from toml++ become the same positioned message as the reader's own checks.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        throw ConfigError(
            PositionedError(name, text, e.source().begin, std::string(e.description())));
    }
    return ConfigReader(name, text, readUrl).Read(root);
}

std::string FormatAggregatorConfig(const AggregatorConfig& config,
                                   const std::vector<std::string>& notes)
{
    std::ostringstream out;
    out << "# Ombrel aggregation service; aggregator.toml.example explains every setting.\n\n"
        << "refresh_interval = " << TomlString(FormatInterval(config.refreshInterval)) << "\n"
        << "max_items = " << config.maxItems << "\n";
    out << "listen = " << TomlString(ListenText(config)) << "\n";
    // Written only when false. EditAggregatorConfig likewise removes the key when it becomes true.
    if (!config.markSeen)
        out << "mark_seen = false\n";
    const auto writeList = [&out](const std::vector<std::string>& items) {
        out << "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out << (i ? ", " : "") << TomlString(items[i]);
        out << "]";
    };
    if (!config.notify.empty()) {
        out << "notify = ";
        writeList(config.notify);
        out << "\n";
    }
    if (!config.proxy.empty())
        out << "proxy = " << TomlString(config.proxy) << "\n";
    if (!config.noProxy.empty()) {
        out << "no_proxy = ";
        writeList(config.noProxy);
        out << "\n";
    }
    out << "\n[sources]\n";
    // notes pairs with sources by index, and sources beyond the end of notes get no comment.
    for (std::size_t i = 0; i < config.sources.size(); ++i) {
        const auto& [name, urls] = config.sources[i];
        if (i < notes.size())
            WriteComment(out, notes[i]);
        out << name << " = " << TomlStringList(urls) << "\n";
    }
    bool filtered = false;
    // Filters are written in sources order, only for names that have some words, and the [filters]
    // header is written only before the first of them.
    for (const auto& [name, urls] : config.sources) {
        const auto found = config.filters.find(name);
        if (found == config.filters.end() ||
            (found->second.hide.empty() && found->second.only.empty()))
            continue;
        const HeadlineFilterWords& words = found->second;
        if (!filtered)
            out << "\n[filters]\n";
        filtered = true;
        out << name << " = { hide = ";
        writeList(words.hide);
        out << ", only = ";
        writeList(words.only);
        out << " }\n";
    }
    return out.str();
}

std::string OwnServiceAuthority(const AggregatorConfig& config)
{
    std::string host = config.listenHost;
    // A service listening on every address answers on loopback too.
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return host + ":" + std::to_string(config.listenPort);
}

std::string EditAggregatorConfig(const std::string& text, const std::string& name,
                                 const AggregatorConfig& config, const FeedUrlReader& readUrl)
{
    // The text is parsed again to learn what it now says. Only settings whose value differs from
    // it are passed to ConfigEditor, so untouched settings stay as written.
    const AggregatorConfig before = ParseAggregatorConfig(text, name, readUrl);
    ConfigEditor editor(text, name);
    if (before.refreshInterval != config.refreshInterval)
        editor.Set({"refresh_interval"}, TomlString(FormatInterval(config.refreshInterval)));
    if (before.maxItems != config.maxItems)
        editor.Set({"max_items"}, std::to_string(config.maxItems));
    if (ListenText(before) != ListenText(config))
        editor.Set({"listen"}, TomlString(ListenText(config)));
    // Sources are matched by index, which holds because both configurations were seeded in
    // BuiltInFeedNames order.
    for (std::size_t i = 0; i < config.sources.size() && i < before.sources.size(); ++i)
        if (before.sources[i].second != config.sources[i].second)
            editor.SetStrings({"sources", config.sources[i].first}, config.sources[i].second,
                              readUrl);
    if (before.markSeen != config.markSeen) {
        if (config.markSeen)
            editor.Remove({"mark_seen"});
        else
            editor.Set({"mark_seen"}, "false");
    }
    if (before.notify != config.notify) {
        if (config.notify.empty())
            editor.Remove({"notify"});
        else
            editor.SetStrings({"notify"}, config.notify);
    }
    if (before.proxy != config.proxy) {
        if (config.proxy.empty())
            editor.Remove({"proxy"});
        else
            editor.Set({"proxy"}, TomlString(config.proxy));
    }
    if (before.noProxy != config.noProxy) {
        if (config.noProxy.empty())
            editor.Remove({"no_proxy"});
        else
            editor.SetStrings({"no_proxy"}, config.noProxy);
    }
    // A name with no filter entry counts as one with empty lists, so a missing entry and an empty
    // one compare equal.
    const auto wordsOf = [](const AggregatorConfig& from, const std::string& name) {
        const auto found = from.filters.find(name);
        return found == from.filters.end() ? HeadlineFilterWords{} : found->second;
    };
    for (const auto& [name, urls] : config.sources) {
        const HeadlineFilterWords words = wordsOf(config, name);
        if (wordsOf(before, name) == words)
            continue;
        if (words.hide.empty() && words.only.empty())
            editor.Remove({"filters", name});
        else
            editor.Set({"filters", name}, "{ hide = " + TomlStringList(words.hide) +
                                              ", only = " + TomlStringList(words.only) + " }");
    }
    return editor.Text();
}

namespace {

// Whether the configuration in text names a proxy with a user name or password; also when text
// cannot be read, as it may.
bool HoldsProxyCredentialsIn(const std::string& text)
{
    try {
        // Only the top-level proxy string is examined. A missing or non-string value counts as
        // none.
        const toml::table root = toml::parse(text);
        const auto proxy = root["proxy"].value<std::string>();
        return proxy && HoldsProxyCredentials(*proxy);
    } catch (const toml::parse_error&) {
        // What cannot be read may hold one all the same.
        return true;
    }
}

// A std::system_error from the write becomes a ConfigError with the same message, so callers catch
// one type.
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

ConfigSave SaveAggregatorConfig(const std::filesystem::path& file,
                                const std::optional<std::string>& read, const std::string& text)
{
    // The file is read again just before writing. If it no longer holds what the caller read,
    // another writer changed it and nothing is written. A file absent both times counts as
    // unchanged.
    const std::optional<std::string> now = ReadAggregatorConfigText(file);
    if (now != read)
        return ConfigSave::ChangedOnDisk;
    // Text already on disk is not written again, so no backup replaces the previous one.
    if (now == text)
        return ConfigSave::Saved;
    // The old text goes to the backup first, so a failure there leaves the configuration
    // untouched.
    if (now)
        WriteOrFail(BackupPath(file), *now);
    WriteOrFail(file, text);
    return ConfigSave::Saved;
}

std::filesystem::path BackupPath(const std::filesystem::path& file)
{
    // The suffix goes on the whole name: aggregator.toml gives aggregator.toml.bak.
    return file.string() + ".bak";
}

std::filesystem::path SetAsideConfig(const std::filesystem::path& file)
{
    // An absent file gives an empty path. Otherwise its text is copied, and the original stays
    // where it is.
    const std::optional<std::string> text = ReadAggregatorConfigText(file);
    if (!text)
        return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // The stamp is local time from year to second, in digits with one hyphen between date and
    // time.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path aside = file.string() + ".unreadable-" + stamp;
    // A name already taken, even by a dangling link since symlink_status does not follow it, gets
    // -2, -3 and so on appended until one is free.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n)
        aside = file.string() + ".unreadable-" + stamp + "-" + std::to_string(n);
    WriteOrFail(aside, *text);
    return aside;
}
