#include "OpmlImport.h"

#include "AggregatorConfig.h"
#include "BuiltInFeedNames.h"
#include "Exception.h"
#include "FeedTree.h"
#include "FeedUrl.h"
#include "Text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using Node = FeedTree::Node;

struct Feed {
    std::string title;
    std::string url; // as the file gives it, white space trimmed
    std::string key; // the URL as NormalizedFeedUrl gives it, once it passed
};

struct Folder {
    std::string title;
    std::vector<Feed> feeds;
};

// Attribute names compared without case: exporters disagree on "xmlUrl" and "xmlurl".
std::string_view Attribute(const FeedTree& tree, Node element, std::string_view lowerName)
{
    return tree.AttributeIgnoringCase(element, lowerName);
}

bool Named(const FeedTree& tree, Node node, std::string_view name)
{
    return tree.IsElement(node) && tree.Value(node) == name;
}

std::vector<Node> Outlines(const FeedTree& tree, Node parent)
{
    std::vector<Node> outlines;
    for (Node child = tree.FirstChild(parent); child != FeedTree::none;
         child = tree.NextSibling(child))
        if (Named(tree, child, "outline"))
            outlines.push_back(child);
    return outlines;
}

std::string Title(const FeedTree& tree, Node outline)
{
    std::string title = CollapseWhiteSpace(Attribute(tree, outline, "title"));
    if (title.empty())
        title = CollapseWhiteSpace(Attribute(tree, outline, "text"));
    return title;
}

class Importer {
public:
    Importer(const FeedTree& tree, std::ostream& report) : tree_(tree), report_(report)
    {
        for (const char* name : BuiltInFeedNames()) {
            config_.sources.emplace_back(name, std::vector<std::string>());
            notes_.emplace_back();
        }
    }

    void Read(Node body);
    std::size_t Kept() const { return kept_; }
    std::size_t Dropped() const { return dropped_; }
    const AggregatorConfig& Config() const { return config_; }
    const std::vector<std::string>& Notes() const { return notes_; }

private:
    void Collect(Node outline, Folder& folder);
    void AddFolder(const Folder& folder);
    void Spread(const Feed& feed, const std::string& from);
    void Assign(const Feed& feed, std::size_t index);
    bool Keep(Feed& feed, const std::string& where, const std::string& goesTo);
    std::string FeedLabel(const Feed& feed) const;
    // Of the built-in name title, or the number of names when it is none.
    std::size_t NameIndex(const std::string& title) const;

    const FeedTree& tree_;
    std::ostream& report_;
    AggregatorConfig config_;
    std::vector<std::string> notes_;
    std::map<std::string, std::string> seen_; // key -> where the feed went
    std::size_t nextFolder_ = 0;
    std::size_t nextSpread_ = 0;
    bool byName_ = false; // folders go to the name they bear, not by their order
    std::size_t kept_ = 0;
    std::size_t dropped_ = 0;
};

std::string Importer::FeedLabel(const Feed& feed) const
{
    if (feed.title.empty())
        return feed.url.empty() ? "a feed without a title" : feed.url;
    return Quoted(feed.title) + (feed.url.empty() ? "" : " (" + feed.url + ")");
}

// An outline without an address or outlines inside: a feed that lost its address when its type
// says it is a feed, else an empty folder.
bool IsFeed(const FeedTree& tree, Node outline)
{
    const std::string type = LowerAscii(std::string(Attribute(tree, outline, "type")));
    return type == "rss" || type == "atom" || !Attribute(tree, outline, "xmlurl").empty();
}

// Every outline beneath a top-level folder joins it, however deeply nested: walked without
// recursion, so that no depth of nesting exhausts the stack.
void Importer::Collect(Node top, Folder& folder)
{
    std::vector<Node> pending = {top};
    while (!pending.empty()) {
        const Node outline = pending.back();
        pending.pop_back();
        const auto children = Outlines(tree_, outline);
        const Feed feed{Title(tree_, outline),
                        CollapseWhiteSpace(Attribute(tree_, outline, "xmlurl")), {}};
        if (!feed.url.empty()) {
            folder.feeds.push_back(feed);
        } else if (children.empty() && IsFeed(tree_, outline)) {
            report_ << "dropped " << FeedLabel(feed) << " in folder " << Quoted(folder.title)
                    << ": no xmlUrl\n";
            ++dropped_;
        } else if (children.empty()) {
            report_ << "folder " << Quoted(feed.title.empty() ? "(untitled)" : feed.title)
                    << " in folder " << Quoted(folder.title) << ": empty\n";
        }
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// Checks the feed's URL against the rule and the feeds kept before it, and records it as kept
// in goesTo.
bool Importer::Keep(Feed& feed, const std::string& where, const std::string& goesTo)
{
    const auto normalized = NormalizedFeedUrl(feed.url);
    if (!normalized) {
        report_ << "dropped " << FeedLabel(feed) << where << ": not an http or https URL\n";
        ++dropped_;
        return false;
    }
    if (const auto earlier = seen_.find(*normalized); earlier != seen_.end()) {
        report_ << "dropped " << FeedLabel(feed) << where << ": a duplicate of a feed already in "
                << earlier->second << "\n";
        ++dropped_;
        return false;
    }
    feed.key = *normalized;
    seen_.emplace(feed.key, goesTo);
    return true;
}

void Importer::Assign(const Feed& feed, std::size_t index)
{
    auto& [name, urls] = config_.sources[index];
    urls.push_back(feed.key);
    seen_[feed.key] = name;
    ++kept_;
}

void Importer::AddFolder(const Folder& folder)
{
    const std::string where = " in folder " + Quoted(folder.title);
    std::vector<Feed> feeds;
    for (Feed feed : folder.feeds)
        if (Keep(feed, where, "folder " + Quoted(folder.title)))
            feeds.push_back(feed);
    if (feeds.empty()) {
        report_ << "folder " << Quoted(folder.title)
                << (folder.feeds.empty() ? ": no feed in it\n" : ": no feed left to take\n");
        return;
    }
    const std::size_t target = byName_ ? NameIndex(folder.title) : nextFolder_;
    if (target == config_.sources.size()) {
        report_ << "folder " << Quoted(folder.title) << ": all eight names have a folder; its "
                << feeds.size() << " feed(s) are spread over the names\n";
        for (const Feed& feed : feeds)
            Spread(feed, where);
        return;
    }
    for (const Feed& feed : feeds)
        Assign(feed, target);
    const std::string& name = config_.sources[target].first;
    notes_[target] += "From the folder " + Quoted(folder.title) + "\n";
    report_ << "folder " << Quoted(folder.title) << " -> " << name << " (" << feeds.size()
            << " feed(s))\n";
    if (!byName_)
        ++nextFolder_;
}

void Importer::Spread(const Feed& feed, const std::string& from)
{
    const std::size_t index = nextSpread_++ % config_.sources.size();
    Assign(feed, index);
    notes_[index] += "Spread here: " + FeedLabel(feed) + from + "\n";
    report_ << "feed " << FeedLabel(feed) << from << " -> " << config_.sources[index].first << "\n";
}

std::size_t Importer::NameIndex(const std::string& title) const
{
    std::size_t index = 0;
    while (index < config_.sources.size() && config_.sources[index].first != title)
        ++index;
    return index;
}

void Importer::Read(Node body)
{
    // A list whose folders all bear the eight names (as Ombrel exports it) goes back by name,
    // so that a name without feeds moves no folder to the next name.
    byName_ = true;
    for (const Node outline : Outlines(tree_, body))
        byName_ = byName_ && Attribute(tree_, outline, "xmlurl").empty() &&
                  NameIndex(Title(tree_, outline)) < config_.sources.size();
    for (const Node outline : Outlines(tree_, body)) {
        if (byName_ && Outlines(tree_, outline).empty())
            continue; // a name without feeds
        if (!Outlines(tree_, outline).empty()) {
            Folder folder{Title(tree_, outline), {}};
            if (folder.title.empty())
                folder.title = "(untitled)";
            Collect(outline, folder);
            AddFolder(folder);
            continue;
        }
        const std::string where = " (outside folders)";
        Feed feed{Title(tree_, outline), CollapseWhiteSpace(Attribute(tree_, outline, "xmlurl")),
                  {}};
        if (feed.url.empty() && !IsFeed(tree_, outline)) {
            report_ << "folder " << Quoted(feed.title.empty() ? "(untitled)" : feed.title)
                    << ": empty\n";
        } else if (feed.url.empty()) {
            report_ << "dropped " << FeedLabel(feed) << ": no xmlUrl\n";
            ++dropped_;
        } else if (Keep(feed, where, "the feeds outside folders")) {
            Spread(feed, where);
        }
    }
}

Node Body(const FeedTree& tree, const std::string& file)
{
    const Node root = 0;
    if (!Named(tree, root, "opml"))
        throw ConfigError(file + ": not an OPML file: the root element is <" +
                          std::string(tree.Value(root)) + ">, not <opml>");
    for (Node child = tree.FirstChild(root); child != FeedTree::none;
         child = tree.NextSibling(child))
        if (Named(tree, child, "body"))
            return child;
    throw ConfigError(file + ": not an OPML file: <opml> holds no <body>");
}

} // namespace

OpmlSubscriptions ReadOpml(const std::filesystem::path& opmlFile, std::ostream& report)
{
    const std::string name = opmlFile.string();
    std::error_code error;
    if (std::filesystem::is_directory(opmlFile, error))
        throw ConfigError(name + ": is a folder, not an OPML file");
    std::ifstream file(opmlFile, std::ios::binary);
    if (!file)
        throw ConfigError(name + ": cannot be read: " + std::strerror(errno));
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw ConfigError(name + ": cannot be read: " + std::strerror(errno));

    FeedTree tree(bytes.size());
    try {
        ReadXmlStream(bytes, tree);
    } catch (const Exception& e) {
        throw ConfigError(name + ": not an OPML file: " + e.Message);
    }

    Importer importer(tree, report);
    importer.Read(Body(tree, name));
    if (importer.Kept() == 0)
        throw ConfigError(name + ": holds no feed to import");
    return {importer.Config().sources, importer.Notes(), importer.Kept(), importer.Dropped()};
}

void ImportOpml(const std::filesystem::path& opmlFile, const std::filesystem::path& configFile,
                bool force, std::ostream& report)
{
    std::error_code error;
    if (!force && std::filesystem::exists(std::filesystem::symlink_status(configFile, error)))
        throw ConfigError(configFile.string() +
                          ": exists already and is left as it is; --force replaces it");

    const OpmlSubscriptions subscriptions = ReadOpml(opmlFile, report);
    AggregatorConfig config;
    config.sources = subscriptions.sources;
    const std::string name = configFile.string();
    const std::optional<std::string> existing =
        force ? ReadAggregatorConfigText(configFile) : std::nullopt;
    std::optional<AggregatorConfig> old;
    if (existing) {
        try {
            old = ParseAggregatorConfig(*existing, name);
        } catch (const ConfigError& e) {
            report << "replacing all of " << name << ", which cannot be read (" << e.what()
                   << "); it is kept as " << SetAsideConfig(configFile).string() << "\n";
        }
    }
    std::string text;
    if (old) {
        // Only the feeds are the import's: the file's other settings, comments and layout stay.
        std::size_t feeds = 0;
        for (const auto& source : old->sources)
            feeds += source.second.size();
        old->sources = config.sources;
        text = EditAggregatorConfig(*existing, name, *old);
        report << "replacing the " << feeds << " feed(s) of " << name
               << "; its other settings and its comments stay\n";
    } else {
        text = FormatAggregatorConfig(config, subscriptions.notes);
    }
    if (SaveAggregatorConfig(configFile, existing, text) == ConfigSave::ChangedOnDisk)
        throw ConfigError(name + ": changed while the import read it, and is left as it is");
    report << "wrote " << name << ": " << subscriptions.kept << " feed(s), "
           << subscriptions.dropped << " dropped";
    if (existing)
        report << "; the previous file is kept as " << BackupPath(configFile).string();
    report << "\n";
}
