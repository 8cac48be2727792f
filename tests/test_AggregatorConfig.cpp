#include "AggregatorConfig.h"
#include "AtomicFile.h"
#include "EnvironmentGuard.h"
#include "ProxyAddress.h"
#include "ScratchFolder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNames = {"InternetWatch", "Biztech",     "NikkeiIT", "HotWired",
                                         "ZDNet",         "InternetCom", "Linux24",  "Ascii24"};

std::filesystem::path WriteFile(const std::string& name, const std::string& text)
{
    std::ofstream(name, std::ios::binary) << text;
    return std::filesystem::absolute(name);
}

std::string LoadError(const std::filesystem::path& file)
{
    try {
        LoadAggregatorConfig(file);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<std::string> NamesOf(const AggregatorConfig& config)
{
    std::vector<std::string> names;
    for (const auto& source : config.sources)
        names.push_back(source.first);
    return names;
}

TEST(AggregatorConfig, MissingFileIsNoConfiguration)
{
    ScratchFolder scratch("config-missing");
    EXPECT_FALSE(LoadAggregatorConfig(scratch.Path() / "aggregator.toml"));
}

TEST(AggregatorConfig, EmptyFileKeepsEveryDefault)
{
    ScratchFolder scratch("config-defaults");
    const auto config = LoadAggregatorConfig(WriteFile("aggregator.toml", ""));
    ASSERT_TRUE(config);
    EXPECT_EQ(NamesOf(*config), kNames);
    for (const auto& source : config->sources)
        EXPECT_TRUE(source.second.empty()) << source.first;
    EXPECT_EQ(config->refreshInterval, 15min);
    EXPECT_EQ(config->maxItems, 50u);
    EXPECT_EQ(config->listenHost, "127.0.0.1");
    EXPECT_EQ(config->listenPort, 8315);
}

TEST(AggregatorConfig, ExampleFileReads)
{
    const auto config =
        LoadAggregatorConfig(OMBREL_SOURCE_DIR "/aggregator/aggregator.toml.example");
    ASSERT_TRUE(config);
    EXPECT_EQ(NamesOf(*config), kNames);
    EXPECT_EQ(config->sources[0].second,
              (std::vector<std::string>{"https://example.org/news/feed.xml",
                                        "https://example.net/atom.xml"}));
    EXPECT_EQ(config->refreshInterval, AggregatorConfig().refreshInterval);
    EXPECT_EQ(config->maxItems, AggregatorConfig().maxItems);
    EXPECT_EQ(config->listenHost, AggregatorConfig().listenHost);
    EXPECT_EQ(config->listenPort, AggregatorConfig().listenPort);
}

TEST(AggregatorConfig, SettingsAreRead)
{
    ScratchFolder scratch("config-settings");
    const auto config = LoadAggregatorConfig(WriteFile("aggregator.toml", R"(
refresh_interval = "1h30m"
max_items = 1000
listen = "[::1]:9000"
sources.ZDNet = ["HTTPS://example.org/a", "http://example.org:8080/b?x=1"]
sources.Biztech = ["ftp://example.org/feed", "example.org/feed", "https://exa mple.org/"]
)"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->refreshInterval, 90min);
    EXPECT_EQ(config->maxItems, 1000u);
    EXPECT_EQ(config->listenHost, "::1");
    EXPECT_EQ(config->listenPort, 9000);
    EXPECT_EQ(NamesOf(*config), kNames) << "names keep the built-in order";
    EXPECT_EQ(config->sources[4].second,
              (std::vector<std::string>{"https://example.org/a", "http://example.org:8080/b?x=1"}))
        << "URLs as they will be fetched";
    EXPECT_EQ(config->sources[1].second,
              (std::vector<std::string>{"ftp://example.org/feed", "example.org/feed",
                                        "https://exa mple.org/"}))
        << "URLs that cannot be fetched as written, for the service to report";
}

struct ListenCase {
    const char* text;
    const char* host;
    int port;
};

TEST(AggregatorConfig, ListenAddresses)
{
    const ListenCase cases[] = {
        {"127.0.0.1:8315", "127.0.0.1", 8315},
        {"0.0.0.0", "0.0.0.0", 8315},
        {"localhost:1", "localhost", 1},
        {"[::]:65535", "::", 65535},
        {"[::1]", "::1", 8315},
        {"news.home.arpa:80", "news.home.arpa", 80},
    };
    ScratchFolder scratch("config-listen");
    for (const auto& c : cases) {
        const auto config = LoadAggregatorConfig(
            WriteFile("aggregator.toml", std::string("listen = \"") + c.text + "\"\n"));
        ASSERT_TRUE(config);
        EXPECT_EQ(config->listenHost, c.host) << c.text;
        EXPECT_EQ(config->listenPort, c.port) << c.text;
    }
}

struct BadCase {
    const char* text;
    const char* error; // after "詳細: "
};

TEST(AggregatorConfig, BadFilesNameFileLineAndFault)
{
    const BadCase cases[] = {
        // Not TOML at all.
        {"max_items = \n", "1:13: "},
        {"title = \"caf\xE9\"\n", "1:"},
        {"max_items = 5\nmax_items = 6\n", "2:"},
        // Unknown settings and names.
        {"\n\nmax_item = 5\n",
         "3:1: unknown setting \"max_item\"; the settings are refresh_interval, max_items, listen, "
         "mark_seen, notify, proxy, no_proxy, sources and filters"},
        {"[source]\n", "1:2: unknown setting \"source\""},
        {"[sources]\ninternetwatch = []\n",
         "2:1: unknown name \"internetwatch\"; did you mean \"InternetWatch\"?"},
        {"[sources]\nSlashdot = []\n",
         "2:1: unknown name \"Slashdot\"; the names are InternetWatch, Biztech, NikkeiIT, "
         "HotWired, ZDNet, InternetCom, Linux24, Ascii24"},
        // Wrong types.
        {"max_items = \"50\"\n", "1:13: max_items must be an integer, not a string"},
        {"refresh_interval = 15\n",
         "1:20: refresh_interval must be a string such as \"15m\", \"90s\" or \"1h30m\", not an "
         "integer"},
        {"listen = 8315\n", "1:10: listen must be a string such as \"127.0.0.1:8315\", not an "
                            "integer"},
        {"sources = [\"https://example.org/\"]\n",
         "1:11: sources must be a table of names, not a list"},
        {"[sources]\nBiztech = \"https://example.org/feed\"\n",
         "2:11: Biztech must be a list of feed URLs"},
        {"[sources.Biztech]\n", "1:1: Biztech must be a list of feed URLs"},
        {"[sources]\nBiztech = [\"https://example.org/feed\", 42]\n",
         "2:40: a feed URL must be a string, not an integer"},
        // Bounds.
        {"max_items = 0\n", "1:13: max_items 0 is out of range (1 to 1000)"},
        {"max_items = 1001\n", "1:13: max_items 1001 is out of range (1 to 1000)"},
        {"max_items = -1\n", "1:13: max_items -1 is out of range"},
        {"refresh_interval = \"59s\"\n",
         "1:20: refresh_interval \"59s\" is out of range (1m to 24h)"},
        {"refresh_interval = \"24h1s\"\n", "1:20: refresh_interval \"24h1s\" is out of range"},
        {"refresh_interval = \"99999999h\"\n", "1:20: refresh_interval \"99999999h\" is not a"},
        {"refresh_interval = \"15\"\n",
         "1:20: refresh_interval \"15\" is not a duration such as \"15m\", \"90s\" or \"1h30m\""},
        {"refresh_interval = \"15 m\"\n", "1:20: refresh_interval \"15 m\" is not a duration"},
        {"refresh_interval = \"m\"\n", "1:20: refresh_interval \"m\" is not a duration"},
        {"refresh_interval = \"1d\"\n", "1:20: refresh_interval \"1d\" is not a duration"},
        // Listen addresses.
        {"listen = \"::1:8315\"\n",
         "1:10: listen \"::1:8315\": an IPv6 address goes in brackets, as in \"[::1]:8315\""},
        {"listen = \"[::1:8315\"\n", "1:10: listen \"[::1:8315\": no \"]\" after the IPv6 address"},
        {"listen = \"[::1]8315\"\n", "1:10: listen \"[::1]8315\": expected \":port\" after \"]\""},
        {"listen = \"[nohost]:80\"\n", "1:10: listen \"[nohost]:80\": \"nohost\" is not an IPv6"},
        {"listen = \":8315\"\n", "1:10: listen \":8315\": no host"},
        {"listen = \"300.1.1.1:80\"\n",
         "1:10: listen \"300.1.1.1:80\": \"300.1.1.1\" is not a host name or address"},
        {"listen = \"my host:80\"\n", "1:10: listen \"my host:80\": \"my host\" is not a host"},
        {"listen = \"localhost:0\"\n",
         "1:10: listen \"localhost:0\": the port must be a number from 1 to 65535"},
        {"listen = \"localhost:65536\"\n", "1:10: listen \"localhost:65536\": the port must be"},
        {"listen = \"localhost:\"\n", "1:10: listen \"localhost:\": the port must be"},
        {"listen = \"localhost:80a\"\n", "1:10: listen \"localhost:80a\": the port must be"},
        // What is new, filters, notifications.
        {"mark_seen = \"yes\"\n", "1:13: mark_seen must be true or false, not a string"},
        {"[filters]\nbiztech = { hide = [\"PR\"] }\n",
         "2:1: unknown name \"biztech\"; did you mean \"Biztech\"?"},
        {"[filters]\nBiztech = [\"PR\"]\n",
         "2:11: Biztech must be a table such as { hide = [\"PR\"], only = [] }, not a list"},
        {"[filters]\nBiztech = { hide = \"PR\" }\n",
         "2:20: hide must be a list of words, as in [\"PR\"], not a string"},
        {"[filters]\nBiztech = { hide = [\" \"] }\n", "2:21: a filter word cannot be empty"},
        {"[filters]\nBiztech = { show = [] }\n",
         "2:13: unknown filter \"show\"; a filter has hide and only"},
        {"notify = \"ZDNet\"\n", "1:10: notify must be a list of names"},
        {"notify = [\"Slashdot\"]\n", "1:11: unknown name \"Slashdot\"; the names are"},
        // Proxies; a password is never repeated.
        {"proxy = \"proxy.example:8080\"\n",
         "1:9: proxy \"proxy.example:8080\": a proxy address starts with its scheme"},
        {"proxy = \"ftp://me:s3cret@proxy.example:21\"\n",
         "1:9: proxy \"ftp://***@proxy.example:21\": the proxy scheme \"ftp\" is none of"},
        {"proxy = \"http://me:s3cret@:8080\"\n",
         "1:9: proxy \"http://***@:8080\": the proxy address names no host"},
        {"proxy = \"socks5://proxy.example:0\"\n",
         "1:9: proxy \"socks5://proxy.example:0\": the proxy port must be a number from 1 to"},
        {"no_proxy = 3\n", "1:12: no_proxy must be a list of hosts"},
    };
    ScratchFolder scratch("config-bad");
    for (const auto& c : cases) {
        const auto file = WriteFile("aggregator.toml", c.text);
        const std::string error = LoadError(file);
        const std::string lead = "設定ファイル " + file.string() + " の ";
        EXPECT_EQ(error.substr(0, lead.size()), lead) << c.text;
        const std::string expected = std::string("詳細: ") + c.error;
        const auto details = error.find("詳細: ");
        EXPECT_EQ(error.substr(details, expected.size()), expected) << c.text;
    }
}

// What the settings window's banner and the status page show: the file, the line and the
// setting in Japanese, toml++'s own words after them.
TEST(AggregatorConfig, ErrorsSayWhereInJapanese)
{
    const std::pair<const char*, const char*> cases[] = {
        {"max_items = 5O\n",
         "の 1 行目 (max_items) に誤りがあります。詳細: 1:14: Error while parsing decimal integer: "
         "expected digit, saw 'O'"},
        {"mark_seen = true\n[sources]\nBiztech = [\n  \"https://a.example/\",\n  42x\n]\n",
         "の 5 行目 (sources.Biztech) に誤りがあります。詳細: 5:"},
        {"[filters.Linux24]\nonly = 3\n", "の 2 行目 (filters.Linux24.only) に誤りがあります。"},
        {"[sources]\nbiztech = []\n", "の 2 行目 (sources.biztech) に誤りがあります。"},
        {"= 5\n", "の 1 行目に誤りがあります。詳細: 1:1: "},
    };
    ScratchFolder scratch("config-japanese");
    for (const auto& [text, words] : cases) {
        const auto file = WriteFile("aggregator.toml", text);
        const std::string expected = "設定ファイル " + file.string() + " " + words;
        const std::string error = LoadError(file);
        EXPECT_EQ(error.substr(0, expected.size()), expected) << text;
    }
}

// A character that would end the user name or password early is refused with how to write it;
// the password is never repeated.
TEST(AggregatorConfig, ProxyCredentialsWithReservedCharactersAreRefused)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://me:se@cret@proxy.example:3128", "パスワードに 「@」 がそのまま書かれています。"},
        {"http://me:se#cret@proxy.example:3128", "パスワードに 「#」"},
        {"http://me:se?cret@proxy.example:3128", "パスワードに 「?」"},
        {"http://me:se/cret@proxy.example:3128", "パスワードに 「/」"},
        {"http://me:se%zzcret@proxy.example:3128", "パスワードに 「%」"},
        {"http://me:se cret@proxy.example:3128", "パスワードに 空白か制御文字"},
        {"socks5://m/e:secret@proxy.example:1080", "ユーザー名に 「/」"},
    };
    ScratchFolder scratch("config-reserved");
    for (const auto& [address, words] : cases) {
        const auto file =
            WriteFile("aggregator.toml", std::string("proxy = \"") + address + "\"\n");
        const std::string error = LoadError(file);
        EXPECT_NE(error.find("の 1 行目 (proxy) に誤りがあります。"), std::string::npos) << error;
        EXPECT_NE(error.find(words), std::string::npos) << error;
        EXPECT_NE(error.find("パーセントエンコード"), std::string::npos) << error;
        EXPECT_EQ(error.find("cret"), std::string::npos) << error;
    }
    const auto config = LoadAggregatorConfig(WriteFile(
        "aggregator.toml", "proxy = \"http://m%2Fe:p%40s%23s%3F%2F:x@proxy.example:3128\"\n"));
    ASSERT_TRUE(config) << "encoded, every character is taken, and \":\" as it is";
}

// Whatever a user name or password holds, nothing of it shows.
TEST(AggregatorConfig, ProxyAddressesShowNoCredentials)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://me:s3cret@proxy.example:3128", "http://***@proxy.example:3128"},
        {"http://me:pa/ss@proxy.example:3128", "http://***@proxy.example:3128"},
        {"http://me:p@ss@proxy.example:3128", "http://***@proxy.example:3128"},
        {"http://me:a/b@c/d@proxy.example:3128/", "http://***@proxy.example:3128/"},
        {"http://token@proxy.example", "http://***@proxy.example"},
        {"me:pw@proxy.example:3128", "***@proxy.example:3128"},
        {"http://proxy.example:3128", "http://proxy.example:3128"},
    };
    for (const auto& [address, shown] : cases) {
        EXPECT_EQ(ProxyAddressForDisplay(address), shown) << address;
        EXPECT_EQ(HoldsProxyCredentials(address), std::string(address) != shown) << address;
    }
}

// Filter words that fold to blanks or to nothing would hide every headline or keep all, and a
// filter beyond its bounds would make each refresh of a large feed costly: both are refused
// where they are written, saying why.
TEST(AggregatorConfig, FilterWordsAreRefusedWhenTheyCannotWork)
{
    // count words of length characters each (digits, then "あ").
    const auto words = [](std::size_t count, std::size_t characters) {
        std::string list;
        for (std::size_t k = 0; k < count; ++k) {
            std::string word = std::to_string(k);
            for (std::size_t length = word.size(); length < characters; ++length)
                word += "あ";
            list += (k ? ", \"" : "\"") + word + "\"";
        }
        return list;
    };
    struct Row {
        const char* list;
        std::string words;
        std::string error; // after "FILE:2:", empty when the words are taken
    };
    const Row rows[] = {
        {"hide", "\"\\u200B\"", "21: フィルターの語 (U+200B) は空白か見えない文字だけで"},
        {"hide", "\"\\uFE0F\"", "21: フィルターの語 (U+FE0F) は空白か見えない文字だけで"},
        {"only", "\"\\u00AD\"", "21: フィルターの語 (U+00AD) は空白か見えない文字だけで"},
        {"only", "\"\\u3000\"", "21: フィルターの語 (U+3000) は空白か見えない文字だけで"},
        {"hide", "\"PR\", \" \\u200D\\u3000\\t\"",
         "27: フィルターの語 (U+0020 U+200D U+3000 U+0009) は空白か見えない文字だけで"},
        {"only", "\"ＰＲ\\u200B\", \"\\u3000広告\"", ""},
        {"hide", words(1, 101), "21: フィルターの語 \"0ああああ"},
        {"only", words(1, 101), "は長すぎます (101 文字)。1 語は 100 文字までにしてください"},
        {"hide", words(201, 1), "20: hide の語が 201 個あります。hide に書ける語は 200 個まで"},
        // The largest filter taken.
        {"hide", words(200, 100), ""},
        {"only", words(200, 100), ""},
    };
    ScratchFolder scratch("config-filter-words");
    for (const Row& row : rows) {
        const std::string text =
            "[filters]\nBiztech = { " + std::string(row.list) + " = [" + row.words + "] }\n";
        const auto file = WriteFile("aggregator.toml", text);
        const std::string error = LoadError(file);
        if (row.error.empty()) {
            EXPECT_EQ("(no error)", error) << text.substr(0, 200);
        } else {
            const std::string at = "設定ファイル " + file.string() + " の 2 行目";
            EXPECT_EQ(at, error.substr(0, at.size())) << error;
            EXPECT_NE(std::string::npos, error.find(row.error)) << error;
        }
    }
}

TEST(AggregatorConfig, WhatIsNewFiltersNotificationsAndProxyAreRead)
{
    ScratchFolder scratch("config-features");
    const auto config = LoadAggregatorConfig(WriteFile("aggregator.toml", R"(
mark_seen = false
notify = ["ZDNet", "InternetWatch", "ZDNet"]
proxy = "socks5h://me:p%40ss@proxy.example:1080"
no_proxy = "intranet.example, .corp.example,"
[filters]
Biztech = { hide = ["PR", "広告"], only = [] }
[filters.Linux24]
only = ["ｶｰﾈﾙ"]
)"));
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->markSeen);
    EXPECT_EQ(config->notify, (std::vector<std::string>{"InternetWatch", "ZDNet"}))
        << "once each, in the names' order";
    EXPECT_EQ(config->proxy, "socks5h://me:p%40ss@proxy.example:1080");
    EXPECT_EQ(config->noProxy, (std::vector<std::string>{"intranet.example", ".corp.example"}));
    EXPECT_EQ(config->filters.at("Biztech"), (HeadlineFilterWords{{"PR", "広告"}, {}}));
    EXPECT_EQ(config->filters.at("Linux24"), (HeadlineFilterWords{{}, {"ｶｰﾈﾙ"}}));
    EXPECT_TRUE(AggregatorConfig().markSeen);
}

TEST(AggregatorConfig, UnreadableFileIsAnError)
{
    ScratchFolder scratch("config-unreadable");
    std::filesystem::create_directory("aggregator.toml");
    const auto folder = std::filesystem::absolute("aggregator.toml");
    EXPECT_EQ(LoadError(folder), folder.string() + ": is a folder, not a configuration file");
}

TEST(AggregatorConfig, WrittenFileReadsBack)
{
    AggregatorConfig config;
    for (const auto& name : kNames)
        config.sources.emplace_back(name, std::vector<std::string>());
    config.sources[0].second = {"https://example.org/a", "http://example.org/b?c=\"d\"&e=\\f"};
    config.sources[7].second = {
        "https://example.org/\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9"};
    config.refreshInterval = 5430s;
    config.maxItems = 7;
    config.listenHost = "::1";
    config.listenPort = 1234;
    config.markSeen = false;
    config.filters["Ascii24"] = {{"P\"R\"", "広告"}, {"Linux"}};
    config.filters["Biztech"] = {{}, {}};
    config.notify = {"Biztech", "Ascii24"};
    config.proxy = "http://me:pw@proxy.example:3128";
    config.noProxy = {"intranet.example"};
    const std::vector<std::string> notes = {"two lines\nof note", "a \"quoted\" \x01 note"};

    ScratchFolder scratch("config-roundtrip");
    const auto text = FormatAggregatorConfig(config, notes);
    const auto back = LoadAggregatorConfig(WriteFile("aggregator.toml", text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->sources, config.sources) << text;
    EXPECT_EQ(back->refreshInterval, config.refreshInterval);
    EXPECT_EQ(back->maxItems, config.maxItems);
    EXPECT_EQ(back->listenHost, config.listenHost);
    EXPECT_EQ(back->listenPort, config.listenPort);
    EXPECT_EQ(back->markSeen, config.markSeen);
    EXPECT_EQ(back->filters.at("Ascii24"), config.filters.at("Ascii24"));
    EXPECT_EQ(back->notify, config.notify);
    EXPECT_EQ(back->proxy, config.proxy);
    EXPECT_EQ(back->noProxy, config.noProxy);
    EXPECT_NE(text.find("# two lines\n# of note\nInternetWatch = ["), std::string::npos) << text;
}

// The writer that the settings window saves through: a file, or a backup, that holds a proxy
// password is its owner's alone, also when the file it replaces was readable by others.
TEST(AggregatorConfig, SavedPasswordsAreTheOwnersAlone)
{
    struct Row {
        const char* how;
        const char* before; // written 0644
        const char* after;
        unsigned fileMode;
        unsigned backupMode;
    };
    const Row rows[] = {
        {"a password added", "max_items = 5\n", "proxy = \"http://me:pw@proxy.example:3128\"\n",
         0600, 0644},
        {"a password removed", "proxy = \"http://me:pw@proxy.example:3128\"\n", "max_items = 5\n",
         0644, 0600},
        {"no password", "max_items = 5\n", "max_items = 6\n", 0644, 0644},
    };
    ScratchFolder scratch("config-private");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        const auto file = scratch.Path() / row.how / "aggregator.toml";
        std::filesystem::create_directories(file.parent_path());
        WriteFile(file, row.before);
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0644));
        std::filesystem::permissions(WriteFile(BackupPath(file), ""),
                                     static_cast<std::filesystem::perms>(0644));
        ASSERT_EQ(SaveAggregatorConfig(file, std::string(row.before), row.after),
                  ConfigSave::Saved);
        const auto modeOf = [](const std::filesystem::path& path) {
            return static_cast<unsigned>(std::filesystem::status(path).permissions());
        };
        EXPECT_EQ(modeOf(file), row.fileMode);
        EXPECT_EQ(modeOf(BackupPath(file)), row.backupMode);
    }
    // A new folder for the file is its owner's alone too.
    const auto fresh = scratch.Path() / "new" / "ombrel" / "aggregator.toml";
    ASSERT_EQ(SaveAggregatorConfig(fresh, std::nullopt, "max_items = 5\n"), ConfigSave::Saved);
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(fresh.parent_path()).permissions()),
              0700u);
}

TEST(AggregatorConfig, DefaultPathFollowsBaseDirectories)
{
    EnvironmentGuard environment;
    environment.Set("HOME", "/home/reader");
    environment.Set("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(DefaultConfigPath(), "/srv/config/ombrel/aggregator.toml");
    environment.Set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(DefaultConfigPath(), "/home/reader/.config/ombrel/aggregator.toml");
    environment.Unset("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultConfigPath(), "/home/reader/.config/ombrel/aggregator.toml");
}

} // namespace
