// The headline cache on a full disk.

#include "Exception.h"
#include "FileText.h"
#include "HeadlineCache.h"
#include "ScratchFolder.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/resource.h>

namespace fs = std::filesystem;
TEST(HeadlineCache, FullDiskLeavesThePreviousCopy)
{
    ScratchFolder folder("aggregator-full");
    const fs::path file = folder.Path() / "cache.toml";
    CacheContents contents;
    contents["http://a/feed"] = {
        "\"e\"",
        "Wed, 01 May 2024 10:00:00 GMT",
        1714557600,
        {{"タイトル \"quoted\"\n", "http://a/1", "d", 42, false, "urn:id:1"},
         {"t2", "http://a/", "", std::nullopt, true, {}}},
        "Feed title"};
    // Saves one upstream whose headlines have a quoted, multi-line title, a set and an unset date,
    // a shared link, and a set and an empty guid.
    SaveCache(file, contents);
    // The exact bytes of the good copy, compared after the failed save.
    const std::string before = ReadFile(file);

    CacheContents bigger = contents;
    // 2000 titles of 100 characters each take bigger's file far past the 4096-byte limit set
    // below.
    bigger["http://b/feed"].headlines.assign(
        2000, Headline{std::string(100, 'x'), "http://b/1", "", std::nullopt, false, {}});
    bigger["http://b/feed"].refreshed = 1;
    {
        // A file size limit fails the write as a full disk would.
        struct Limit {
            rlimit saved{};
            Limit()
            {
                // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process;
                // with it ignored, the write fails with EFBIG instead.
                std::signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &saved);
                rlimit small = saved;
                // Only the soft limit is lowered, so the destructor can raise it back.
                small.rlim_cur = 4096;
                setrlimit(RLIMIT_FSIZE, &small);
            }
            ~Limit()
            {
                // Runs at the end of the block, before the reads below that need normal limits.
                setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, SIG_DFL);
            }
        } limit;
        try {
            SaveCache(file, bigger);
            // Reached only if SaveCache returned without throwing.
            ADD_FAILURE() << "the write did not fail";
        } catch (const Exception& e) {
            EXPECT_NE(std::string::npos, e.Message.find("the previous copy stays")) << e.Message;
        }
    }
    // The file is unchanged byte for byte, and the folder holds only it, so nothing is left over
    // from the failed save.
    EXPECT_EQ(before, ReadFile(file));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()));

    const CacheContents read = LoadCache(file);
    ASSERT_EQ(1u, read.size());
    const CachedUpstream& upstream = read.at("http://a/feed");
    EXPECT_EQ("\"e\"", upstream.etag);
    EXPECT_EQ(1714557600, upstream.refreshed);
    ASSERT_EQ(2u, upstream.headlines.size());
    EXPECT_EQ("タイトル \"quoted\"\n", upstream.headlines[0].title);
    EXPECT_EQ(42, upstream.headlines[0].date);
    EXPECT_EQ("urn:id:1", upstream.headlines[0].guid);
    EXPECT_TRUE(upstream.headlines[1].sharedLink);
    // A missing cache file loads as empty contents rather than throwing.
    EXPECT_TRUE(LoadCache(folder.Path() / "none.toml").empty());

    std::ofstream(folder.Path() / "bad.toml") << "[[upstream]\nurl = 1\n";
    try {
        LoadCache(folder.Path() / "bad.toml");
        ADD_FAILURE() << "a broken cache was read";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, e.Message.find("bad.toml:1:")) << e.Message;
    }
}
