/*
 * Reads an OPML subscription list into the built-in source names and writes a configuration file
 * from the result. ReadOpml loads and parses the file, finds <body>, and lets an Importer walk the
 * top-level outlines. Each folder's feeds, however nested, go together to one name: either the
 * name the folder bears or the next unused name in order. Loose feeds, and folders that find no
 * free name, are dealt round-robin over all names. Every URL is normalized and checked for
 * duplicates before it is kept, and every decision becomes a report entry that WriteOpmlReport
 * prints. ImportOpml either edits an existing file's sources or formats a fresh file.
 */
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

// One feed outline as read. key stays empty until Keep accepts the URL, and Assign stores that
// key, not the URL as written.
struct Feed {
    std::string title;
    std::string url;     // as the file gives it, white space trimmed
    std::string siteUrl; // htmlUrl, white space trimmed
    std::string key;     // the URL as NormalizedFeedUrl gives it, once it passed
};

// A top-level folder, holding every feed found beneath it in document order.
struct Folder {
    std::string title; // empty when it has none
    std::vector<Feed> feeds;
};

using Kind = OpmlReportEntry::Kind;

// Attribute names compared without case: exporters disagree on "xmlUrl" and "xmlurl".
std::string_view Attribute(const FeedTree& tree, Node element, std::string_view lowerName)
{
    return tree.AttributeIgnoringCase(element, lowerName);
}

bool Named(const FeedTree& tree, Node node, std::string_view name)
{
    return tree.IsElement(node) && tree.Value(node) == name;
}

// Collects only direct children that are outline elements; text and other elements are skipped.
std::vector<Node> Outlines(const FeedTree& tree, Node parent)
{
    std::vector<Node> outlines;
    for (Node child = tree.FirstChild(parent); child != FeedTree::none;
         child = tree.NextSibling(child))
        if (Named(tree, child, "outline"))
            outlines.push_back(child);
    return outlines;
}

// Takes the title attribute first and falls back to text, both with white space collapsed, so a
// blank title also falls back.
std::string Title(const FeedTree& tree, Node outline)
{
    std::string title = CollapseWhiteSpace(Attribute(tree, outline, "title"));
    if (title.empty())
        title = CollapseWhiteSpace(Attribute(tree, outline, "text"));
    return title;
}

Feed FeedOf(const FeedTree& tree, Node outline)
{
    return {Title(tree, outline),
            CollapseWhiteSpace(Attribute(tree, outline, "xmlurl")),
            CollapseWhiteSpace(Attribute(tree, outline, "htmlurl")),
            {}};
}

// Builds a label for report lines: a quoted title with the URL in brackets, the bare URL when
// there is no title, or a fixed phrase when both are empty.
std::string FeedLabel(const std::string& title, const std::string& url)
{
    if (title.empty())
        return url.empty() ? "a feed without a title" : url;
    return Quoted(title) + (url.empty() ? "" : " (" + url + ")");
}

std::string FolderLabel(const std::string& title)
{
    return "folder " + Quoted(title.empty() ? "(untitled)" : title);
}

// Holds the state of one Read. result_ starts with every built-in name, each with no URLs and an
// empty note, so an index into sources always has a matching note. nextFolder_ and nextSpread_
// advance as folders and loose feeds are placed.
class Importer {
public:
    explicit Importer(const FeedTree& tree) : tree_(tree)
    {
        for (const char* name : BuiltInFeedNames()) {
            result_.sources.emplace_back(name, std::vector<std::string>());
            result_.notes.emplace_back();
        }
    }

    void Read(Node body);
    OpmlSubscriptions& Result() { return result_; }

private:
    void Collect(Node outline, Folder& folder);
    void AddFolder(const Folder& folder);
    void Spread(const Feed& feed, const std::optional<std::string>& folder);
    void Assign(const Feed& feed, std::size_t index);
    bool Keep(Feed& feed, const std::optional<std::string>& folder);
    void Report(Kind kind, const std::string& title, const std::string& url = {},
                const std::optional<std::string>& folder = std::nullopt,
                const std::string& name = {}, std::size_t count = 0);
    // Of the built-in name title, or the number of names when it is none.
    std::size_t NameIndex(const std::string& title) const;

    const FeedTree& tree_;
    OpmlSubscriptions result_;
    // key -> the name the feed went to; empty while its folder is being read
    std::map<std::string, std::string> seen_;
    std::size_t nextFolder_ = 0;
    std::size_t nextSpread_ = 0;
    bool byName_ = false; // folders go to the name they bear, not by their order
};

// Every decision is recorded. Only the three kinds that lose a feed count toward dropped;
// folder-level entries do not.
void Importer::Report(Kind kind, const std::string& title, const std::string& url,
                      const std::optional<std::string>& folder, const std::string& name,
                      std::size_t count)
{
    result_.report.push_back({kind, title, url, folder, name, count});
    if (kind == Kind::NoAddress || kind == Kind::NotHttp || kind == Kind::Duplicate)
        ++result_.dropped;
}

// An outline without an address or outlines inside: a feed that lost its address when its type
// says it is a feed, else an empty folder.
bool IsFeed(const FeedTree& tree, Node outline)
{
    // type is compared in lower case, so "RSS" counts. The raw xmlurl is tested before trimming,
    // so xmlUrl="  " marks a feed whose address trims to empty and is reported as NoAddress.
    const std::string type = LowerAscii(std::string(Attribute(tree, outline, "type")));
    return type == "rss" || type == "atom" || !Attribute(tree, outline, "xmlurl").empty();
}

// Every outline beneath a top-level folder joins it, however deeply nested: walked without
// recursion, so that no depth of nesting exhausts the stack.
void Importer::Collect(Node top, Folder& folder)
{
    // Pending outlines form a stack. Children are pushed in reverse so that the next pop takes the
    // first child, which keeps the folder's feeds in document order.
    std::vector<Node> pending = {top};
    while (!pending.empty()) {
        const Node outline = pending.back();
        pending.pop_back();
        const auto children = Outlines(tree_, outline);
        const Feed feed = FeedOf(tree_, outline);
        // An outline with an address is taken as a feed even if it also has children, and those
        // children are still walked. An outline without an address but with children is only a
        // container and is not reported.
        if (!feed.url.empty())
            folder.feeds.push_back(feed);
        else if (children.empty() && IsFeed(tree_, outline))
            Report(Kind::NoAddress, feed.title, {}, folder.title);
        else if (children.empty())
            Report(Kind::EmptyFolder, feed.title, {}, folder.title);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// Checks the feed's URL against the rule and the feeds kept before it.
bool Importer::Keep(Feed& feed, const std::optional<std::string>& folder)
{
    // Duplicates are judged on the normalized form of the URL, not on the text as written.
    const auto normalized = NormalizedFeedUrl(feed.url);
    if (!normalized) {
        Report(Kind::NotHttp, feed.title, feed.url, folder);
        return false;
    }
    if (const auto earlier = seen_.find(*normalized); earlier != seen_.end()) {
        Report(Kind::Duplicate, feed.title, feed.url, folder, earlier->second);
        return false;
    }
    feed.key = *normalized;
    // The key is recorded at once with an empty name, so later feeds of the same folder are caught
    // as duplicates even though none has been assigned yet. The report then names the folder
    // instead of a source name.
    seen_.emplace(feed.key, std::string());
    return true;
}

void Importer::Assign(const Feed& feed, std::size_t index)
{
    auto& [name, urls] = result_.sources[index];
    urls.push_back(feed.key);
    // Replaces the empty placeholder left by Keep with the name the feed went to, so that later
    // duplicates can report it.
    seen_[feed.key] = name;
    if (!feed.title.empty())
        result_.titles[feed.key] = feed.title;
    if (!feed.siteUrl.empty())
        result_.siteUrls[feed.key] = feed.siteUrl;
    ++result_.kept;
}

void Importer::AddFolder(const Folder& folder)
{
    std::vector<Feed> feeds;
    // Every feed is checked before any is assigned, so the folder takes a name only if at least
    // one feed survives.
    for (Feed feed : folder.feeds)
        if (Keep(feed, folder.title))
            feeds.push_back(feed);
    if (feeds.empty()) {
        Report(folder.feeds.empty() ? Kind::FolderWithoutFeeds : Kind::FolderAllDropped,
               folder.title);
        return;
    }
    // In by-name mode the folder's title finds its name. Otherwise the next unused name is taken.
    // Once as many folders as there are names have been placed, nextFolder_ equals sources.size(),
    // and each further folder is spread.
    const std::size_t target = byName_ ? NameIndex(folder.title) : nextFolder_;
    if (target == result_.sources.size()) {
        Report(Kind::FolderSpread, folder.title, {}, std::nullopt, {}, feeds.size());
        for (const Feed& feed : feeds)
            Spread(feed, folder.title);
        return;
    }
    for (const Feed& feed : feeds)
        Assign(feed, target);
    const std::string& name = result_.sources[target].first;
    // The note becomes a comment above this source when a fresh file is written.
    result_.notes[target] += "From the " + FolderLabel(folder.title) + "\n";
    Report(Kind::FolderTaken, folder.title, {}, std::nullopt, name, feeds.size());
    if (!byName_)
        ++nextFolder_;
}

void Importer::Spread(const Feed& feed, const std::optional<std::string>& folder)
{
    // Deals feeds round-robin over all names, counting across the whole import. The first spread
    // feed goes to the first name and the second to the second, wrapping after the last name.
    const std::size_t index = nextSpread_++ % result_.sources.size();
    Assign(feed, index);
    const std::string& name = result_.sources[index].first;
    result_.notes[index] += "Spread here: " + FeedLabel(feed.title, feed.url) +
                            (folder ? " in " + FolderLabel(*folder) : " (outside folders)") + "\n";
    Report(Kind::FeedSpread, feed.title, feed.url, folder, name);
}

std::size_t Importer::NameIndex(const std::string& title) const
{
    std::size_t index = 0;
    while (index < result_.sources.size() && result_.sources[index].first != title)
        ++index;
    return index;
}

void Importer::Read(Node body)
{
    // A list whose folders all bear the eight names (as Ombrel exports it) goes back by name,
    // so that a name without feeds moves no folder to the next name.
    byName_ = true;
    // By-name mode needs every top-level outline to be without its own xmlUrl and to have a title
    // that matches a built-in name exactly; a single exception switches the whole list to
    // ordering. In by-name mode every folder therefore finds its name and is never spread.
    for (const Node outline : Outlines(tree_, body))
        byName_ = byName_ && Attribute(tree_, outline, "xmlurl").empty() &&
                  NameIndex(Title(tree_, outline)) < result_.sources.size();
    for (const Node outline : Outlines(tree_, body)) {
        if (byName_ && Outlines(tree_, outline).empty())
            continue; // a name without feeds
        // A top-level outline with children is a folder. Any other outline is a loose feed, which
        // goes straight to the round-robin once kept.
        if (!Outlines(tree_, outline).empty()) {
            Folder folder{Title(tree_, outline), {}};
            Collect(outline, folder);
            AddFolder(folder);
            continue;
        }
        Feed feed = FeedOf(tree_, outline);
        if (feed.url.empty() && !IsFeed(tree_, outline))
            Report(Kind::EmptyFolder, feed.title);
        else if (feed.url.empty())
            Report(Kind::NoAddress, feed.title);
        else if (Keep(feed, std::nullopt))
            Spread(feed, std::nullopt);
    }
}

// Node 0 of the tree is taken as the root element. The first <body> child is used and any later
// one is ignored.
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

OpmlSubscriptions ReadOpml(const std::filesystem::path& opmlFile)
{
    const std::string name = opmlFile.string();
    std::error_code error;
    // The error_code form stops a missing or unreadable path from throwing here. The open below
    // reports it with the system's reason instead.
    if (std::filesystem::is_directory(opmlFile, error))
        throw ConfigError(name + ": is a folder, not an OPML file");
    std::ifstream file(opmlFile, std::ios::binary);
    if (!file)
        throw ConfigError(name + ": cannot be read: " + std::strerror(errno));
    // Reads the whole file into one string. bad() afterwards catches a failure partway through the
    // read, which a plain end of file does not set.
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw ConfigError(name + ": cannot be read: " + std::strerror(errno));

    // The tree is sized from the byte count. Parse errors are rethrown with the file's name in the
    // message.
    FeedTree tree(bytes.size());
    try {
        ReadXmlStream(bytes, tree);
    } catch (const Exception& e) {
        throw ConfigError(name + ": not an OPML file: " + e.Message);
    }

    Importer importer(tree);
    importer.Read(Body(tree, name));
    // A list that yields no kept feed is refused, rather than producing a configuration in which
    // every name is empty.
    if (importer.Result().kept == 0)
        throw ConfigError(name + ": holds no feed to import");
    return std::move(importer.Result());
}

void WriteOpmlReport(const std::vector<OpmlReportEntry>& report, std::ostream& out)
{
    for (const OpmlReportEntry& entry : report) {
        const std::string where =
            entry.folder ? " in " + FolderLabel(*entry.folder) : " (outside folders)";
        const std::string feed = FeedLabel(entry.title, entry.url);
        switch (entry.kind) {
        case Kind::FolderTaken:
            out << FolderLabel(entry.title) << " -> " << entry.name << " (" << entry.count
                << " feed(s))";
            break;
        case Kind::FolderSpread:
            out << FolderLabel(entry.title) << ": all eight names have a folder; its "
                << entry.count << " feed(s) are spread over the names";
            break;
        case Kind::FeedSpread:
            out << "feed " << feed << where << " -> " << entry.name;
            break;
        case Kind::EmptyFolder:
            out << FolderLabel(entry.title) << (entry.folder ? where : "") << ": empty";
            break;
        case Kind::FolderWithoutFeeds:
            out << FolderLabel(entry.title) << ": no feed in it";
            break;
        case Kind::FolderAllDropped:
            out << FolderLabel(entry.title) << ": no feed left to take";
            break;
        case Kind::NoAddress:
            out << "dropped " << feed << where << ": no xmlUrl";
            break;
        case Kind::NotHttp:
            out << "dropped " << feed << where << ": not an http or https URL";
            break;
        case Kind::Duplicate:
            // An empty name means the earlier copy was in the same folder, which was still being
            // read, so that folder is named instead.
            out << "dropped " << feed << where << ": a duplicate of a feed already in "
                << (entry.name.empty() ? FolderLabel(entry.folder.value_or("")) : entry.name);
            break;
        }
        out << "\n";
    }
}

void ImportOpml(const std::filesystem::path& opmlFile, const std::filesystem::path& configFile,
                bool force, std::ostream& report)
{
    std::error_code error;
    // symlink_status makes even a dangling link count as existing, so without --force it is not
    // replaced either.
    if (!force && std::filesystem::exists(std::filesystem::symlink_status(configFile, error)))
        throw ConfigError(configFile.string() +
                          ": exists already and is left as it is; --force replaces it");

    // The OPML is read and its report printed before the configuration is touched, so an OPML file
    // that fails to read leaves the configuration as it was.
    const OpmlSubscriptions subscriptions = ReadOpml(opmlFile);
    WriteOpmlReport(subscriptions.report, report);
    AggregatorConfig config;
    config.sources = subscriptions.sources;
    const std::string name = configFile.string();
    // Existing text is read only with force. It is also passed to the save, which reports when the
    // file changed on disk after this read.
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
    // Editing keeps the file's comments but adds none, so the import's notes appear only in a
    // freshly formatted file.
    if (old) {
        // Only the feeds are the import's: the file's other settings, comments and layout stay.
        std::size_t feeds = 0;
        // The old feed count is taken before the sources are replaced, for the report line below.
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
