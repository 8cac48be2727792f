/*
 * Turns an AggregatorConfig into configuration text, either as a whole new file or as edits to an
 * existing one. FormatAggregatorConfig writes the top-level settings first. It then writes a
 * [sources] table in source order, each entry optionally preceded by comment notes, and a
 * [filters] table only for sources that have filter words. EditAggregatorConfig instead parses the
 * existing text again and compares each setting with the wanted configuration. It hands only the
 * differences to a ConfigEditor, so untouched settings, comments and layout remain.
 * OwnServiceAuthority gives an address that a local client can use to reach the configured
 * listener.
 */
#include "AggregatorConfig.h"

#include "ConfigEditor.h"
#include "IntervalText.h"
#include "Url.h"

#include <sstream>

namespace {

// Host and port are joined into one authority string, so listen is written and compared as a
// single value rather than as two fields.
std::string ListenText(const AggregatorConfig& config)
{
    return FormatAuthority(config.listenHost, config.listenPort);
}

// Each line of text becomes its own "# " line. Control characters, including a stray carriage
// return, become spaces so that nothing ends the comment early. Empty text writes nothing, because
// getline yields no line.
void WriteComment(std::ostringstream& out, const std::string& text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        out << "# " << line << "\n";
    }
}

} // namespace

std::string FormatAggregatorConfig(const AggregatorConfig& config,
                                   const std::vector<std::string>& notes)
{
    std::ostringstream out;
    // Interval, item limit and listen address are always written. The other settings appear only
    // when they differ from their empty or true state, which keeps a fresh file short.
    out << "# Ombrel aggregation service; aggregator.toml.example explains every setting.\n\n"
        << "refresh_interval = " << TomlString(FormatInterval(config.refreshInterval)) << "\n"
        << "max_items = " << config.maxItems << "\n";
    out << "listen = " << TomlString(ListenText(config)) << "\n";
    if (!config.markSeen)
        out << "mark_seen = false\n";
    // Writes a TOML inline array of quoted strings, so {"a", "b"} becomes ["a", "b"] and an empty
    // list becomes [].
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
    for (std::size_t i = 0; i < config.sources.size(); ++i) {
        const auto& [name, urls] = config.sources[i];
        // Notes pair with sources by position. A source past the end of notes gets no comment.
        if (i < notes.size())
            WriteComment(out, notes[i]);
        out << name << " = " << TomlStringList(urls) << "\n";
    }
    // The [filters] header is written once, before the first source with any hide or only words.
    // Filters for names that are not among the sources are never written, because the loop walks
    // the sources.
    bool filtered = false;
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
    return FormatAuthority(host, config.listenPort);
}

std::string EditAggregatorConfig(const std::string& text, const std::string& name,
                                 const AggregatorConfig& config, const FeedUrlReader& readUrl)
{
    // The current text is parsed again so that every setting can be compared with its wanted
    // value. Only changed keys are edited, which leaves comments and the layout of unchanged parts
    // as they were.
    const AggregatorConfig before = ParseAggregatorConfig(text, name, readUrl);
    ConfigEditor editor(text, name);
    if (before.refreshInterval != config.refreshInterval)
        editor.Set({"refresh_interval"}, TomlString(FormatInterval(config.refreshInterval)));
    if (before.maxItems != config.maxItems)
        editor.Set({"max_items"}, std::to_string(config.maxItems));
    if (ListenText(before) != ListenText(config))
        editor.Set({"listen"}, TomlString(ListenText(config)));
    // Sources are matched by position, over the positions both configurations have. A changed URL
    // list is written under the wanted configuration's name for that position.
    for (std::size_t i = 0; i < config.sources.size() && i < before.sources.size(); ++i)
        if (before.sources[i].second != config.sources[i].second)
            editor.SetStrings({"sources", config.sources[i].first}, config.sources[i].second,
                              readUrl);
    // mark_seen is removed rather than set to true, matching a fresh file, which writes it only
    // when false.
    if (before.markSeen != config.markSeen) {
        if (config.markSeen)
            editor.Remove({"mark_seen"});
        else
            editor.Set({"mark_seen"}, "false");
    }
    // A list or string that became empty removes its key instead of writing an empty value.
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
    const auto wordsOf = [](const AggregatorConfig& from, const std::string& name) {
        const auto found = from.filters.find(name);
        return found == from.filters.end() ? HeadlineFilterWords{} : found->second;
    };
    // Only filters of names among the wanted sources are compared. A name without an entry counts
    // as empty words, so clearing both lists removes its filters line.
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
