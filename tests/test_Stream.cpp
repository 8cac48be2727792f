/*
 * Checks that a MemoryStream's position follows its reads and writes, and that CopyFrom appends
 * the whole source no matter where the source stands. Also checks that FileStream's Create mode
 * truncates, refuses a symbolic link and leaves the link's target alone, and that OpenRead refuses
 * both missing paths and folders with an Exception naming the path.
 */
#include "Stream.h"

#include "Exception.h"
#include "ScratchFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(MemoryStream, PositionFollowsReadsAndWrites)
{
    MemoryStream stream;
    stream.Write("abcdef", 6);
    EXPECT_EQ(stream.Position(), 6);
    EXPECT_EQ(stream.Size(), 6);
    stream.SetPosition(2);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer), "cde");
    // After reading from 2 to 5 in six bytes, one byte is left, so asking for 8 returns 1 and the
    // next read returns 0.
    EXPECT_EQ(stream.Read(buffer, 8), 1u);
    EXPECT_EQ(stream.Read(buffer, 8), 0u);
}

TEST(Stream, CopyFromTakesTheWholeSourceFromItsStart)
{
    MemoryStream source;
    source.Write("0123456789", 10);
    source.SetPosition(7);
    MemoryStream target;
    target.Write("x", 1);
    target.CopyFrom(source);
    // The source's position 7 is ignored: all ten bytes land after the "x" already written.
    EXPECT_EQ(target.Text(), "x0123456789");
    EXPECT_EQ(source.Position(), 10);
}

TEST(FileStream, CreateTruncatesAndRefusesSymbolicLinks)
{
    ScratchFolder scratch("stream");
    {
        FileStream file("a.txt", FileStream::Mode::Create);
        file.Write("long content", 12);
    }
    {
        FileStream file("a.txt", FileStream::Mode::Create);
        file.Write("new", 3);
    }
    // Twelve bytes are cut down to the three that the second Create wrote.
    EXPECT_EQ(fs::file_size("a.txt"), 3u);

    fs::create_symlink("a.txt", "link.txt");
    try {
        FileStream file("link.txt", FileStream::Mode::Create);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, "ファイル link.txt を作成できません");
    }
    // The refused Create through the link leaves a.txt at its three bytes.
    EXPECT_EQ(fs::file_size("a.txt"), 3u);
}

TEST(FileStream, OpenReadRefusesMissingFilesAndFolders)
{
    ScratchFolder scratch("stream");
    fs::create_directory("folder");
    // A missing name and a folder must both fail with the same message pattern.
    for (const char* name : {"missing", "folder"}) {
        try {
            FileStream file(name, FileStream::Mode::OpenRead);
            FAIL() << name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, std::string("ファイル ") + name + " は開けません");
        }
    }
}
