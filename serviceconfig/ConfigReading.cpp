/*
 * Turns the text of the aggregator's TOML configuration into an AggregatorConfig, rejecting
 * anything it cannot use with a ConfigError that says where. ParseAggregatorConfig parses with
 * toml++ and hands the root table to a ConfigReader. Its Read walks the top-level keys and sends
 * each to a method that checks its type and range and fills in the config. Every failure goes
 * through Fail, which builds the message from the position toml++ reports and from the setting
 * SettingAt finds by scanning the lines above it. SetListenAddress can also be called alone;
 * Listen rethrows its errors with a position.
 */
#include "AggregatorConfig.h"

#include "BuiltInFeedNames.h"
#include "HeadlineFilter.h"
#include "IntervalText.h"
#include "ProxyAddress.h"
#include "Text.h"

#include <algorithm>

#include <arpa/inet.h>
#include <strings.h>
#include <toml++/toml.h>

namespace {

// Quoted in the message for an unknown top-level setting, so it has to name the same keys Read
// accepts.
constexpr const char* knownKeys =
    "refresh_interval, max_items, listen, mark_seen, notify, proxy, no_proxy, sources and filters";

// Holds references to the text and to the URL reader, so it must not outlive them;
// ParseAggregatorConfig uses one only for a single Read.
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
    // Used only to find the setting name for an error message.
    const std::string& text_;
    // Gives a normalized URL, or nullopt when it cannot, in which case Sources keeps the URL as
    // written.
    const FeedUrlReader& readUrl_;
};

// Names a node's type in the words the error messages put after "not".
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

// The built-in names in their own order, joined with ", ", for the message about an unknown name.
std::string NameList()
{
    std::string list;
    for (const char* name : BuiltInFeedNames())
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// A name to look up, or an IPv4 address (which a name made of digits and dots must be).
bool IsHostName(const std::string& host)
{
    // 253 characters is the longest DNS name; any character other than letters, digits, '-' and
    // '.' rejects the host outright.
    if (host.empty() || host.size() > 253)
        return false;
    bool numeric = true;
    for (const char c : host) {
        const bool digit = c >= '0' && c <= '9';
        if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
            return false;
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
    // Only the first line lines are kept, so the upward walk below starts at the line of the
    // fault.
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
    // Walking upward, the first line with a bare key before '=' gives the setting, and later lines
    // are passed over until a table header supplies its table. Example: a fault on a URL line
    // inside Biztech = [ ... ] under [sources] gives "sources.Biztech". An '=' inside a quoted URL
    // leaves a key part with quotes, which is not bare and is skipped.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::string_view trimmed = Trimmed(lines[i]);
        if (!trimmed.empty() && trimmed.front() == '[') {
            std::string_view table = trimmed;
            // Leading brackets are dropped, so an [[x]] header is read like [x].
            table.remove_prefix(std::min(table.find_first_not_of('['), table.size()));
            table = Trimmed(table.substr(0, table.find(']')));
            // A table name with quotes or other characters cannot be given back as written, so
            // only the key is returned.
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
    // With no header above, the key is top-level; it is empty when no key line was found either.
    return key;
}

// "設定ファイル FILE の LINE 行目 (SETTING) に誤りがあります。詳細: LINE:COLUMN: what": where,
// in the person's words, then what the reader or toml++ found, as it says it.
std::string PositionedError(const std::string& file, std::string_view text,
                            const toml::source_position& where, const std::string& what)
{
    // The setting appears only when SettingAt finds one, giving "3 行目 (max_items) に誤り…" or else "3
    // 行目に誤り…".
    const std::string setting = SettingAt(text, where.line);
    return "設定ファイル " + file + " の " + std::to_string(where.line) + " 行目" +
           (setting.empty() ? "" : " (" + setting + ") ") +
           "に誤りがあります。詳細: " + std::to_string(where.line) + ":" +
           std::to_string(where.column) + ": " + what;
}

void ConfigReader::Fail(const toml::source_region& where, const std::string& what) const
{
    // Always throws; the position is the start of the region toml++ gives the node or key.
    throw ConfigError(PositionedError(file_, text_, where.begin, what));
}

std::chrono::seconds ConfigReader::Interval(const toml::node& node) const
{
    const auto* text = node.as_string();
    if (!text)
        Fail(node.source(), "refresh_interval must be a string such as \"15m\", \"90s\" or "
                            "\"1h30m\", not " +
                                TypeName(node));
    // ParseInterval gives nullopt for text that is not a duration; a readable one is then held to
    // the min and max refresh bounds, and both bounds are shown in the message.
    const auto interval = ParseInterval(text->get());
    if (!interval)
        Fail(node.source(), "refresh_interval " + Quoted(text->get()) +
                                " is not a duration such as \"15m\", \"90s\" or \"1h30m\"");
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
    // The range is checked on the 64-bit value before the cast, so a negative number cannot wrap
    // to a huge size.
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
    // SetListenAddress reports without a position; its message is rethrown at the place of the
    // listen value.
    try {
        SetListenAddress(config, value->get());
    } catch (const ConfigError& e) {
        Fail(node.source(), e.what());
    }
}

std::string ConfigReader::KnownName(const std::string& key,
                                    const toml::source_region& where) const
{
    // Only an exact, case-sensitive match is accepted. A key that differs from a built-in name
    // only in letter case is told that name; any other key gets the full list.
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
        // KnownName returns only built-in names, and Read added an entry for each of them to
        // config.sources beforehand, so the find_if below always finds one.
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
    // The list size is judged before any item, so a list that is too long fails at the list
    // itself.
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
        // The entry is created on first use; hide and only each replace their own field, and a
        // field left out keeps what the entry held.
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
        // Called only for its failure on an unknown name; exact spelling is required, so the value
        // kept is the one written.
        KnownName(name->get(), item.source());
        // A repeated name is kept once, and then the list is rebuilt in built-in order. Example:
        // with built-ins A, B, C, notify = ["C", "A", "C"] gives ["A", "C"].
        if (std::find(config.notify.begin(), config.notify.end(), name->get()) ==
            config.notify.end())
            config.notify.push_back(name->get());
    }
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
    // Whitespace around the address is dropped; an empty or blank value returns without touching
    // config.proxy.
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
    // Accepts either one comma-separated string or a list of strings.
    if (const auto* text = node.as_string()) {
        // As in the no_proxy variable: hosts separated by commas.
        std::string_view rest = text->get();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            written.emplace_back(Trimmed(rest.substr(0, comma)));
            // After the last comma the rest becomes empty and the loop ends, so "a, ,b," yields
            // "a", "" and "b", and the blank one is skipped below.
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
        // A host with whitespace, a quote or a comma fails against the whole no_proxy value; in
        // list form this catches an item such as "a,b".
        if (host.find_first_of(" \t\r\n\",") != std::string::npos)
            Fail(node.source(), "no_proxy: " + Quoted(host) + " is not a host name");
        // Hosts are appended, so anything already in config.noProxy stays.
        config.noProxy.push_back(std::move(host));
    }
}

AggregatorConfig ConfigReader::Read(const toml::table& root) const
{
    AggregatorConfig config;
    // Every built-in name gets an entry first, in built-in order, even when there is no sources
    // key; Sources relies on this.
    for (const char* name : BuiltInFeedNames())
        config.sources.emplace_back(name, std::vector<std::string>());
    // Keys are handled in the order toml++ yields them; a key not listed here fails at its own
    // position.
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

} // namespace

void SetListenAddress(AggregatorConfig& config, const std::string& text)
{
    const auto bad = [&](const std::string& why) {
        throw ConfigError("listen " + Quoted(text) + ": " + why);
    };

    std::string host;
    std::string_view rest;
    // A bracketed host must be an IPv6 address: "[::1]:8315" gives host "::1" and rest ":8315",
    // and "[]" fails because an empty host does not parse.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            bad("no \"]\" after the IPv6 address");
        host = text.substr(1, close - 1);
        in6_addr address{};
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1)
            bad(Quoted(host) + " is not an IPv6 address");
        rest = std::string_view(text).substr(close + 1);
        // "[::1]" alone leaves rest empty, so the current port is kept.
        if (!rest.empty() && rest.front() != ':')
            bad("expected \":port\" after \"]\"");
    } else {
        const auto colon = text.find(':');
        // Two colons without brackets can only be an IPv6 address written bare, so the message
        // asks for brackets.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
            bad("an IPv6 address goes in brackets, as in \"[::1]:8315\"");
        // With no colon, npos takes the whole text as the host, so "localhost" has no port part.
        host = text.substr(0, colon);
        if (!IsHostName(host))
            bad(host.empty() ? "no host" : Quoted(host) + " is not a host name or address");
        if (colon != std::string::npos)
            rest = std::string_view(text).substr(colon);
    }

    // Without a port, the listenPort already in config stays.
    std::uint16_t port = config.listenPort;
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        std::uint32_t number = 0;
        // At most five digits keeps number well within uint32. Example: ":8315" gives 8315, while
        // ":0", ":70000", ":+80" and ":" fail.
        bool valid = !digits.empty() && digits.size() <= 5;
        for (const char c : digits) {
            valid = valid && c >= '0' && c <= '9';
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!valid || number < 1 || number > 65535)
            bad("the port must be a number from 1 to 65535");
        port = static_cast<std::uint16_t>(number);
    }
    // Host and port are assigned only after every check has passed, so a failure leaves config
    // unchanged.
    config.listenHost = host;
    config.listenPort = port;
}

AggregatorConfig ParseAggregatorConfig(const std::string& text, const std::string& name,
                                       const FeedUrlReader& readUrl)
{
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // A syntax fault gets the same message form as a reader fault, built from the position
        // toml++ reports.
        throw ConfigError(
            PositionedError(name, text, e.source().begin, std::string(e.description())));
    }
    return ConfigReader(name, text, readUrl).Read(root);
}
