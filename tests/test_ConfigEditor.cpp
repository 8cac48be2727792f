/*
 * Tests editing a TOML config in place. ParseAggregatorConfig reads the text into an
 * AggregatorConfig, each case changes that struct, and EditAggregatorConfig writes back only the
 * values that differ, keeping comments, spacing and line ends. ConfigEditor is tested on its own:
 * it sets, replaces and removes keys given as paths, and refuses edits it cannot make without
 * touching the text. SaveAggregatorConfig is tested against the disk: it compares the file with
 * the text last read, keeps a single backup and the file's permissions, and leaves no temporary
 * file. SetAsideConfig copies a file away under a new name each time.
 */
#include "AggregatorConfig.h"
#include "ConfigEditor.h"
#include "FileText.h"
#include "ScratchFolder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// One scenario: the text to start from, a change made to the parsed config, and the exact text the
// edit must produce.
struct EditCase {
    const char* name;
    std::string original;
    std::function<void(AggregatorConfig&)> change;
    std::string expected;
};

// Written as a person might write it: comments above and after lines, a single-quoted duration, a
// hex number, a multi-line list whose last item has no comma, and a one-line list after multibyte
// characters, so each case meets one of these.
const std::string handMade = R"(# Feeds I read.

refresh_interval = '45m' # slow
max_items = 0x14

[sources]
# Tech first.
InternetWatch = [
  # the big one
  "HTTPS://Example.org/a",   # keep
  "https://example.org/b"
]
Biztech = ["https://biz.example/日本/", "https://biz.example/x"]
)";

// Replaces only the first occurrence, and throws when it is absent, so a mistyped expectation
// cannot pass by equalling the original.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("not in the text: " + from);
    return text.replace(at, from.size(), to);
}

// A save changes the values that changed, in place, and not one byte more.
TEST(EditAggregatorConfig, ChangesOnlyWhatChanged)
{
    // sources is indexed in a fixed order of names whether or not the file lists them: 0
    // InternetWatch, 1 Biztech, 2 NikkeiIT, 3 HotWired and 4 ZDNet, as the expected texts show. A
    // name the text lacks still has a slot to fill.
    const EditCase cases[] = {
        {"a feed added to a list without a trailing comma", handMade,
         [](AggregatorConfig& c) { c.sources[0].second.push_back("https://example.org/c"); },
         Replaced(handMade, "  \"https://example.org/b\"\n",
                  "  \"https://example.org/b\",\n  \"https://example.org/c\"\n")},
        {"a feed removed with its comments", handMade,
         [](AggregatorConfig& c) { c.sources[0].second.erase(c.sources[0].second.begin()); },
         Replaced(handMade, "  # the big one\n  \"HTTPS://Example.org/a\",   # keep\n", "")},
        {"a feed moved up keeps its neighbours' lines", handMade,
         [](AggregatorConfig& c) { std::swap(c.sources[0].second[0], c.sources[0].second[1]); },
         Replaced(Replaced(handMade, "  # the big one\n",
                           "  \"https://example.org/b\",\n  # the big one\n"),
                  "  \"https://example.org/b\"\n", "")},
        {"a one-line list after wide characters", handMade,
         [](AggregatorConfig& c) { c.sources[1].second.pop_back(); },
         Replaced(handMade, ", \"https://biz.example/x\"]", "]")},
        {"numbers and durations, comments kept", handMade,
         [](AggregatorConfig& c) {
             // 30 replaces the hex 0x14 as plain decimal, and one hour becomes the double-quoted
             // "1h". The trailing comment stays in both cases.
             c.maxItems = 30;
             c.refreshInterval = 1h;
         },
         Replaced(Replaced(handMade, "'45m' # slow", "\"1h\" # slow"), "0x14", "30")},
        {"a name the file does not have yet", handMade,
         [](AggregatorConfig& c) { c.sources[2].second = {"https://n.example/"}; },
         handMade + "NikkeiIT = [\n    \"https://n.example/\",\n]\n"},
        {"dotted keys", "sources.ZDNet = [\"https://z.example/\"]\n",
         [](AggregatorConfig& c) { c.sources[3].second = {"https://h.example/"}; },
         "sources.ZDNet = [\"https://z.example/\"]\n"
         "sources.HotWired = [\n    \"https://h.example/\",\n]\n"},
        {"no sources table", "max_items = 5", [](AggregatorConfig& c) {
             // With no sources table at all, a new [sources] is appended after a blank line. A new
             // list is written multi-line, with a four-space indent and a trailing comma.
             c.sources[4].second = {"https://z.example/"};
         },
         "max_items = 5\n\n[sources]\nZDNet = [\n    \"https://z.example/\",\n]\n"},
        {"an inline table", "sources = { ZDNet = [] } # all\n",
         [](AggregatorConfig& c) { c.sources[4].second = {"https://z.example/"}; },
         "sources = { ZDNet = [\"https://z.example/\"] } # all\n"},
        {"a setting the file leaves out goes above the tables' comments",
         "# heading\n\n# what each name shows\n[sources]\nZDNet = []\n",
         [](AggregatorConfig& c) { c.maxItems = 30; },
         "# heading\n\nmax_items = 30\n\n# what each name shows\n[sources]\nZDNet = []\n"},
        {"an empty file", "", [](AggregatorConfig& c) { c.maxItems = 30; }, "max_items = 30\n"},
        {"Windows line ends", "max_items = 5\r\n[sources]\r\nZDNet = [\r\n  \"https://a.example/\",\r\n]\r\n",
         [](AggregatorConfig& c) { c.maxItems = 6; },
         "max_items = 6\r\n[sources]\r\nZDNet = [\r\n  \"https://a.example/\",\r\n]\r\n"},
    };
    for (const EditCase& c : cases) {
        // Parsing the original first gives the config that the change starts from, so the edit
        // sees only that one difference.
        AggregatorConfig config = ParseAggregatorConfig(c.original, "aggregator.toml");
        c.change(config);
        std::string edited;
        try {
            // A ConfigError means the edit could not be made in place. It is reported for this
            // case alone and the rest still run.
            edited = EditAggregatorConfig(c.original, "aggregator.toml", config);
        } catch (const ConfigError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(edited, c.expected) << c.name;
        // Reparsing the result must give back the same sources, so the text not only looks right
        // but also means what the config holds.
        EXPECT_EQ(ParseAggregatorConfig(edited, "aggregator.toml").sources, config.sources)
            << c.name;
    }
}

// What the window and the service's import write through for keys of their own.
TEST(ConfigEditor, AddsReplacesAndRemovesAnyKey)
{
    struct Case {
        const char* name;
        std::string original;
        std::function<void(ConfigEditor&)> edit;
        std::string expected;
    };
    // Each key is a path of table names ending in a key, and each value is raw TOML text written
    // as it is. A key with a space, such as Biz tech, comes out quoted.
    const Case cases[] = {
        {"a root key after the last one", "a = 1 # one\n\n[t]\nk = 2\n",
         [](ConfigEditor& e) { e.Set({"flag"}, "true"); },
         "a = 1 # one\nflag = true\n\n[t]\nk = 2\n"},
        {"a table of its own", "a = 1\n",
         [](ConfigEditor& e) { e.Set({"filters", "Biz tech"}, "[\"x\"]"); },
         "a = 1\n\n[filters]\n\"Biz tech\" = [\"x\"]\n"},
        {"a key in a table that has only a header", "[filters]\n# none yet\n[other]\nk = 1\n",
         [](ConfigEditor& e) { e.Set({"filters", "ZDNet"}, "1"); },
         "[filters]\nZDNet = 1\n# none yet\n[other]\nk = 1\n"},
        {"an indented table", "[t]\n  a = 1\n  b = 2\n",
         [](ConfigEditor& e) { e.Set({"t", "c"}, "3"); }, "[t]\n  a = 1\n  b = 2\n  c = 3\n"},
        {"a value replaced, a multi-line one too", "a = [\n  1,\n  2,\n] # list\nb = 'x'\n",
         [](ConfigEditor& e) {
             // A one-line value over a multi-line list replaces all of its lines but keeps the
             // comment after the closing bracket.
             e.Set({"a"}, "\"one\"");
             e.Set({"b"}, "false");
         },
         "a = \"one\" # list\nb = false\n"},
        {"a key removed with its line", "a = 1\nproxy = \"http://p:3128\" # office\nb = 2\n",
         [](ConfigEditor& e) {
             e.Remove({"proxy"});
             // Removing a key that is not there raises no error and changes nothing.
             e.Remove({"missing"});
         },
         "a = 1\nb = 2\n"},
        {"a list emptied", "[s]\nk = [\n  \"a\", # first\n  \"b\",\n]\n",
         [](ConfigEditor& e) { e.SetStrings({"s", "k"}, {}); }, "[s]\nk = [\n]\n"},
    };
    for (const Case& c : cases) {
        // The constructor parses the text at once, so invalid TOML fails here, as the next test
        // shows.
        ConfigEditor editor(c.original, "f.toml");
        try {
            c.edit(editor);
        } catch (const ConfigError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(editor.Text(), c.expected) << c.name;
    }
}

TEST(ConfigEditor, RefusesWhatItCannotDoInPlace)
{
    // Two equals signs are not TOML, so construction refuses the text.
    EXPECT_THROW(ConfigEditor("a = = 1\n", "f.toml"), ConfigError);
    ConfigEditor editor("[t]\nk = 1\n", "f.toml");
    EXPECT_THROW(editor.Set({"t"}, "1"), ConfigError) << "a table is not a value";
    EXPECT_THROW(editor.Set({"t", "k", "x"}, "1"), ConfigError) << "k is not a table";
    // The value text must itself parse as TOML.
    EXPECT_THROW(editor.Set({"t", "k"}, "not toml"), ConfigError);
    // None of the refused calls above changed the text.
    EXPECT_EQ(editor.Text(), "[t]\nk = 1\n") << "left as it was";
}

// The file on disk: one backup, nothing written over a file another program changed, the
// permissions the person gave it.
TEST(SaveAggregatorConfig, KeepsOneBackupAndRefusesAChangedFile)
{
    ScratchFolder scratch("config-save");
    const auto file = scratch.Path() / "aggregator.toml";
    // The second argument is the text last read. nullopt means there was no file, so the first
    // save creates one and makes no backup.
    EXPECT_EQ(SaveAggregatorConfig(file, std::nullopt, "max_items = 1\n"), ConfigSave::Saved);
    EXPECT_EQ(ReadFile(file), "max_items = 1\n");
    EXPECT_FALSE(std::filesystem::exists(BackupPath(file)));
    // The file now exists, so nullopt no longer matches it and the save is refused.
    EXPECT_EQ(SaveAggregatorConfig(file, std::nullopt, "max_items = 9\n"),
              ConfigSave::ChangedOnDisk)
        << "created meanwhile";

    ::chmod(file.c_str(), 0640);
    // The chmod above sets 0640 first, so the check further down shows that saves keep the mode.
    EXPECT_EQ(SaveAggregatorConfig(file, "max_items = 1\n", "max_items = 2\n"), ConfigSave::Saved);
    EXPECT_EQ(SaveAggregatorConfig(file, "max_items = 2\n", "max_items = 3\n"), ConfigSave::Saved);
    EXPECT_EQ(ReadFile(file), "max_items = 3\n");
    // Two saves were made, but the backup holds only the text that the latest one replaced.
    EXPECT_EQ(ReadFile(BackupPath(file)), "max_items = 2\n") << "one backup, the latest";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // The expected text 2 no longer matches the 3 on disk, so nothing is written and the backup
    // stays as it was.
    EXPECT_EQ(SaveAggregatorConfig(file, "max_items = 2\n", "max_items = 4\n"),
              ConfigSave::ChangedOnDisk);
    EXPECT_EQ(ReadFile(file), "max_items = 3\n");
    EXPECT_EQ(ReadFile(BackupPath(file)), "max_items = 2\n");
    // Only the file and its backup remain: two entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path()), {}), 2)
        << "no temporary file stays behind";
}

TEST(SaveAggregatorConfig, AnUnreadableFileIsSetAsideUnderANameOfItsOwn)
{
    ScratchFolder scratch("config-aside");
    const auto file = scratch.Path() / "aggregator.toml";
    // A missing file gives an empty path.
    EXPECT_EQ(SetAsideConfig(file), std::filesystem::path()) << "no file, nothing to keep";
    std::ofstream(file) << "refresh_interval2 = oops\n";
    const auto first = SetAsideConfig(file);
    const auto second = SetAsideConfig(file);
    EXPECT_NE(first, second) << "a second copy never replaces the first";
    for (const auto& aside : {first, second}) {
        EXPECT_EQ(aside.parent_path(), scratch.Path());
        // rfind at position 0 checks that the name begins with the prefix.
        EXPECT_EQ(aside.filename().string().rfind("aggregator.toml.unreadable-", 0), 0u);
        EXPECT_EQ(ReadFile(aside), "refresh_interval2 = oops\n");
    }
}

} // namespace
