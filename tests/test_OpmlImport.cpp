/*
 * Tests ImportOpml and ReadOpml, which turn an OPML subscription list into the eight named feed
 * lists of an aggregator configuration. Import runs the import and reads the written file back
 * with LoadAggregatorConfig, ImportError returns the ConfigError message instead, and Lines splits
 * a report for comparison. The cases cover how folders and loose feeds map onto the names and how
 * every drop is reported, along with titles and site addresses and files that are not OPML. They
 * also cover --force replacing only the feeds of an existing configuration, writing through a
 * symbolic link, URL normalisation under deep nesting, and failed writes. Several tests write to
 * relative paths after creating a ScratchFolder.
 */
#include "AggregatorConfig.h"
#include "AtomicFile.h"
#include "FileText.h"
#include "OpmlImport.h"
#include "ScratchFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include <sys/stat.h>
#include <sstream>

namespace {

using Sources = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Fixture("") yields the fixture folder itself, which one refusal case relies on.
std::filesystem::path Fixture(const std::string& name)
{
    return std::filesystem::path(OMBREL_TEST_DATA) / "aggregator" / name;
}

// The import's report, and the configuration it wrote as LoadAggregatorConfig reads it.
struct Imported {
    std::string report;
    AggregatorConfig config;
};

// Runs without force, and throws when LoadAggregatorConfig returns nothing, so a test expecting a
// written file fails loudly rather than reading an empty result.
Imported Import(const std::filesystem::path& opml, const std::filesystem::path& config)
{
    std::ostringstream report;
    ImportOpml(opml, config, false, report);
    const auto loaded = LoadAggregatorConfig(config);
    if (!loaded)
        throw std::runtime_error("no configuration written");
    return {report.str(), *loaded};
}

// Only ConfigError is caught; "(no error)" is returned when nothing was thrown, and any other
// exception escapes to the test.
std::string ImportError(const std::filesystem::path& opml, const std::filesystem::path& config,
                        bool force = false)
{
    std::ostringstream report;
    try {
        ImportOpml(opml, config, force, report);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(no error)";
}

// std::getline drops each LF, and a final line feed gives no empty last line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(OpmlImport, FoldersMapToNamesAndEveryDropIsReported)
{
    ScratchFolder scratch("opml-folders");
    // The configuration goes into folders that do not exist yet, so the import has to create them.
    const auto config = scratch.Path() / "new" / "folder" / "aggregator.toml";
    const auto imported = Import(Fixture("folders.opml"), config);

    const Sources expected = {
        {"InternetWatch",
         {"https://alpha.example/feed.xml", "http://beta.example/rss",
          "https://loose.example/atom"}},
        {"Biztech", {"https://delta.example/feed"}},
        {"NikkeiIT", {}},
        {"HotWired", {}},
        {"ZDNet", {}},
        {"InternetCom", {}},
        {"Linux24", {}},
        {"Ascii24", {}},
    };
    EXPECT_EQ(imported.config.sources, expected);
    // The totals count 4 feeds kept, and 5 dropped outlines: No address, Old scheme, Alpha again,
    // Mail and Gopher; the empty folders are not counted as drops.
    const std::vector<std::string> report = {
        R"(dropped "No address" in folder "Tech": no xmlUrl)",
        R"(folder "Nothing yet" in folder "Tech": empty)",
        R"(dropped "Old scheme" (feed://gamma.example/rss) in folder "Tech": not an http or https URL)",
        R"(folder "Tech" -> InternetWatch (2 feed(s)))",
        R"(feed "Loose one" (https://loose.example/atom) (outside folders) -> InternetWatch)",
        R"(dropped "Alpha again" (HTTPS://ALPHA.example/feed.xml) in folder "World": a duplicate of a feed already in InternetWatch)",
        R"(folder "World" -> Biztech (1 feed(s)))",
        R"(dropped "Mail" (mailto:someone@example.org) in folder "Only dead feeds": not an http or https URL)",
        R"(folder "Only dead feeds": no feed left to take)",
        R"(folder "A note": empty)",
        R"-(dropped "Gopher" (gopher://old.example/) in folder "(untitled)": not an http or https URL)-",
        R"-(folder "(untitled)": no feed left to take)-",
        "wrote " + config.string() + ": 4 feed(s), 5 dropped",
    };
    EXPECT_EQ(Lines(imported.report), report);
    // The written file names, in a comment, the OPML folder each name came from.
    EXPECT_NE(ReadFile(config).find("# From the folder \"Tech\"\n"), std::string::npos);
}

// A kept feed keeps its outline's title and its site's address, under the URL it is kept as.
TEST(OpmlImport, TitlesAndSitesGoWithTheFeedsKept)
{
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* outlines;
        Map titles;
        Map sites;
    };
    const Case cases[] = {
        {"title before text, blanks collapsed",
         R"(<outline type="rss" title=" Morning
              news " text="ignored" xmlUrl="https://a.example/rss" htmlUrl=" https://a.example/ "/>)",
         {{"https://a.example/rss", "Morning news"}},
         {{"https://a.example/rss", "https://a.example/"}}},
        {"text alone, names in any case, by the normalised URL",
         R"(<outline TEXT="Caps" XMLURL="HTTP://B.Example/Feed" HtmlUrl="http://b.example/"/>)",
         {{"http://b.example/Feed", "Caps"}},
         {{"http://b.example/Feed", "http://b.example/"}}},
        {"neither", R"(<outline type="rss" xmlUrl="https://c.example/rss" htmlUrl=""/>)", {}, {}},
        {"inside nested folders",
         R"(<outline text="News"><outline text="Deeper">
              <outline text="Inner" xmlUrl="https://d.example/rss" htmlUrl="https://d.example/"/>
            </outline></outline>)",
         {{"https://d.example/rss", "Inner"}},
         {{"https://d.example/rss", "https://d.example/"}}},
        {"a duplicate or a dropped feed brings none",
         R"(<outline text="First" xmlUrl="https://e.example/rss"/>
            <outline text="Again" xmlUrl="HTTPS://E.example/rss" htmlUrl="https://e.example/"/>
            <outline text="Mail" xmlUrl="mailto:x@example.org" htmlUrl="https://x.example/"/>)",
         {{"https://e.example/rss", "First"}},
         {}},
    };
    ScratchFolder scratch("opml-titles");
    for (const Case& c : cases) {
        // The same relative list.opml is rewritten for each case; the temporary stream is flushed
        // and closed at the end of the statement, before ReadOpml reads it.
        std::ofstream("list.opml")
            << "<opml version=\"2.0\"><body>" << c.outlines << "</body></opml>";
        const OpmlSubscriptions read = ReadOpml("list.opml");
        EXPECT_EQ(read.titles, c.titles) << c.what;
        EXPECT_EQ(read.siteUrls, c.sites) << c.what;
    }
}

// The first eight folders take one name each; the feeds of later folders, f9 and f10 here, go one
// per name from the first, so the first two names hold two feeds each.
TEST(OpmlImport, FoldersBeyondTheEighthAreSpread)
{
    ScratchFolder scratch("opml-many");
    const auto imported = Import(Fixture("many-folders.opml"), scratch.Path() / "a.toml");
    const auto& sources = imported.config.sources;
    ASSERT_EQ(sources.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        std::vector<std::string> urls = {"https://f" + std::to_string(i + 1) + ".example/rss"};
        if (i < 2)
            urls.push_back("https://f" + std::to_string(i + 9) + ".example/rss");
        EXPECT_EQ(sources[i].second, urls) << sources[i].first;
    }
    EXPECT_NE(imported.report.find("folder \"Folder 9\": all eight names have a folder; its 1 "
                                   "feed(s) are spread over the names\n"
                                   "feed \"F9\" (https://f9.example/rss) in folder \"Folder 9\" "
                                   "-> InternetWatch\n"),
              std::string::npos)
        << imported.report;
}

// Ten feeds outside any folder go round the names in turn: the ninth comes back to the first name
// and the tenth to the second, and the ISO-8859-1 title is written to the report in UTF-8.
TEST(OpmlImport, LooseFeedsGoRoundTheNames)
{
    // OPML 1.0 in ISO-8859-1.
    ScratchFolder scratch("opml-loose");
    const auto imported = Import(Fixture("loose-latin1.opml"), scratch.Path() / "a.toml");
    const auto& sources = imported.config.sources;
    ASSERT_EQ(sources.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        std::vector<std::string> urls = {"http://loose" + std::to_string(i + 1) + ".example/rss"};
        if (i < 2)
            urls.push_back("http://loose" + std::to_string(i + 9) + ".example/rss");
        EXPECT_EQ(sources[i].second, urls) << sources[i].first;
    }
    EXPECT_NE(imported.report.find("feed \"Caf\xC3\xA9 10\" (http://loose10.example/rss) "
                                   "(outside folders) -> Biztech\n"),
              std::string::npos)
        << imported.report;
}

// Only the start of each message is compared, which begins with the path and ": ", since the rest
// may hold the XML parser's own text; no case may leave a configuration written.
TEST(OpmlImport, FilesThatAreNotOpmlAreRefused)
{
    const struct {
        std::filesystem::path file;
        std::string error; // after "FILE: "
    } cases[] = {
        {Fixture("not-xml.opml"), "not an OPML file: "},
        {Fixture("empty.opml"), "not an OPML file: no element found"},
        {std::filesystem::path(OMBREL_TEST_DATA) / "not-well-formed.xml", "not an OPML file: "},
        {std::filesystem::path(OMBREL_TEST_DATA) / "entity-bomb.xml", "not an OPML file: "},
        {std::filesystem::path(OMBREL_TEST_DATA) / "rss10.rdf",
         "not an OPML file: the root element is <rdf:RDF>, not <opml>"},
        {Fixture("no-body.opml"), "not an OPML file: <opml> holds no <body>"},
        {Fixture("no-feeds.opml"), "holds no feed to import"},
        {Fixture("missing.opml"), "cannot be read: No such file or directory"},
        {Fixture(""), "is a folder, not an OPML file"},
    };
    ScratchFolder scratch("opml-bad");
    for (const auto& c : cases) {
        const std::string expected = c.file.string() + ": " + c.error;
        EXPECT_EQ(ImportError(c.file, "aggregator.toml").substr(0, expected.size()), expected);
        EXPECT_FALSE(std::filesystem::exists("aggregator.toml")) << c.file;
    }
}

// Without force an existing configuration is left as it is and the error mentions --force. With
// force only the [sources] section changes. Settings and comments above it stay byte for byte, a
// name the OPML gives no feed keeps its trailing comment beside an empty list, the file mode stays
// 0644, and the old file is kept at BackupPath.
TEST(OpmlImport, ForceReplacesTheFeedsAndKeepsTheSettings)
{
    ScratchFolder scratch("opml-force");
    const auto config = scratch.Path() / "aggregator.toml";
    const std::string existing =
        "# mine\nmax_items = 5\nrefresh_interval = \"1h\"\nlisten = "
        "\"0.0.0.0:9000\"\n[sources]\nZDNet = [\"https://old.example/\"] # old one\n";
    std::ofstream(config) << existing;
    ::chmod(config.c_str(), 0644);

    EXPECT_EQ(ImportError(Fixture("folders.opml"), config),
              config.string() + ": exists already and is left as it is; --force replaces it");
    EXPECT_EQ(ReadFile(config), existing);

    std::ostringstream report;
    ImportOpml(Fixture("folders.opml"), config, true, report);
    const auto loaded = LoadAggregatorConfig(config);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->maxItems, 5u);
    EXPECT_EQ(loaded->refreshInterval, std::chrono::hours(1));
    EXPECT_EQ(loaded->listenHost, "0.0.0.0");
    EXPECT_EQ(loaded->listenPort, 9000);
    EXPECT_EQ(loaded->sources[1].second, std::vector<std::string>{"https://delta.example/feed"});
    EXPECT_TRUE(loaded->sources[4].second.empty());
    EXPECT_NE(report.str().find("replacing the 1 feed(s) of " + config.string() +
                                "; its other settings and its comments stay\n"),
              std::string::npos)
        << report.str();
    const std::string written = ReadFile(config);
    EXPECT_EQ(written.substr(0, written.find("[sources]")),
              existing.substr(0, existing.find("[sources]")))
        << "the settings' lines stay as they were written";
    EXPECT_NE(written.find("ZDNet = [] # old one\n"), std::string::npos) << written;
    struct stat status {};
    ASSERT_EQ(::stat(config.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(BackupPath(config)), existing);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path()), {}), 2)
        << "the file and its backup; no temporary file stays behind";

    // A file that cannot be read is replaced whole, and the report says so.
    std::ofstream(config) << "max_items = \n";
    std::ostringstream again;
    ImportOpml(Fixture("folders.opml"), config, true, again);
    // 50 is the max_items the replacement carries, since no setting of the unreadable file is
    // kept.
    EXPECT_EQ(LoadAggregatorConfig(config)->maxItems, 50u);
    EXPECT_NE(again.str().find("replacing all of " + config.string() + ", which cannot be read"),
              std::string::npos)
        << again.str();
    bool kept = false;
    // The unreadable file must be found under a name containing ".unreadable-", with its content
    // unchanged.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path()))
        kept = kept || (entry.path().filename().string().find(".unreadable-") !=
                            std::string::npos &&
                        ReadFile(entry.path()) == "max_items = \n");
    EXPECT_TRUE(kept) << "the file it could not read is kept beside it";
}

// With force, a configuration reached through a symbolic link is replaced at the link's target.
// The link stays a link, and the target keeps its max_items of 7 while getting the new feeds.
TEST(OpmlImport, ASymbolicLinkIsWrittenThrough)
{
    ScratchFolder scratch("opml-link");
    std::filesystem::create_directories("dotfiles");
    std::ofstream("dotfiles/aggregator.toml") << "max_items = 7\n";
    std::filesystem::create_directories("config");
    std::filesystem::create_symlink("../dotfiles/aggregator.toml", "config/aggregator.toml");

    std::ostringstream report;
    ImportOpml(Fixture("folders.opml"), "config/aggregator.toml", true, report);
    EXPECT_TRUE(std::filesystem::is_symlink("config/aggregator.toml"));
    const auto loaded = LoadAggregatorConfig("dotfiles/aggregator.toml");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->maxItems, 7u);
    EXPECT_EQ(loaded->sources[1].second, std::vector<std::string>{"https://delta.example/feed"});
}

// Feeds are written as they will be fetched; a nesting of any depth is read.
TEST(OpmlImport, UrlsAreNormalisedAndDeepNestingIsRead)
{
    ScratchFolder scratch("opml-deep");
    // 50000 levels of folders wrap a single feed, which lands in the first name.
    constexpr int depth = 50000;
    std::string opml = "<opml version=\"2.0\"><body>";
    for (int i = 0; i < depth; ++i)
        opml += "<outline text=\"level\">";
    opml += "<outline type=\"rss\" text=\"Deep\" xmlUrl=\"HTTP://Deep.Example/Feed\"/>";
    for (int i = 0; i < depth; ++i)
        opml += "</outline>";
    opml += "</body></opml>";
    std::ofstream("deep.opml") << opml;

    const auto imported = Import("deep.opml", "aggregator.toml");
    // Scheme and host are lower-cased while the path keeps its case.
    EXPECT_EQ(imported.config.sources[0].second,
              std::vector<std::string>{"http://deep.example/Feed"});
}

TEST(OpmlImport, FailedWriteLeavesNothingBehind)
{
    ScratchFolder scratch("opml-write");
    // A folder where the file should go: the rename fails after the data was written.
    std::filesystem::create_directories("taken/aggregator.toml");
    EXPECT_EQ(ImportError(Fixture("folders.opml"), "taken/aggregator.toml", true),
              "taken/aggregator.toml: is a folder, not a configuration file");
    try {
        // WriteFileAtomically reports the failure as std::system_error, with the path and the
        // system's reason in its message.
        WriteFileAtomically("taken/aggregator.toml", "max_items = 1\n");
        ADD_FAILURE() << "written over a folder";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "taken/aggregator.toml: cannot be written: Is a directory");
    }
    // Only the folder itself stays in "taken": no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("taken"), {}), 1);
    // A file where the folder should go.
    std::ofstream("plain") << "x";
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the system's reason
    // after it is not compared.
    EXPECT_EQ(ImportError(Fixture("folders.opml"), "plain/aggregator.toml")
                  .rfind("plain/aggregator.toml: cannot be written: ", 0),
              0u);
}

} // namespace
