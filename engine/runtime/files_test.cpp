#include "engine/runtime/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"

namespace fs = std::filesystem;

namespace {

using Files = RtDataTempRoot;

TEST_F(Files, MkDirCreatesEveryFolderAndReportsTheLastExisting)
{
    fs::remove_all(Real("/data"));
    EXPECT_EQ(VlFileMkDir("/data/vl/online/"), VL_OK);
    EXPECT_TRUE(fs::is_directory(Real("/data/vl/online")));
    EXPECT_EQ(VlFileMkDir("/data/vl/online/"), VL_ERR_EXISTS);
}

TEST_F(Files, MkDirLeavesTheNameBehindTheLastDelimiter)
{
    EXPECT_EQ(VlFileMkDir("/data/first/second"), VL_OK);
    EXPECT_TRUE(fs::is_directory(Real("/data/first")));
    EXPECT_FALSE(fs::exists(Real("/data/first/second")));
}

TEST_F(Files, MkDirRefusesEmptyAndOverlongPaths)
{
    EXPECT_EQ(VlFileMkDir(""), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileMkDir(nullptr), VL_ERR_ARGUMENT);
    const std::string longPath = "/data/" + std::string(300, 'a') + "/";
    EXPECT_EQ(VlFileMkDir(longPath.c_str()), VL_ERR_ARGUMENT);
}

TEST_F(Files, WriteTruncatesAndAppendAppends)
{
    WriteFile("/data/vl/a.txt", "old content");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/a.txt", &f, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE), VL_OK);
    EXPECT_EQ(VlFileWrite("ab", 1, 2, f), 2u);
    ASSERT_EQ(VlFileClose(&f), VL_OK);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ReadFile("/data/vl/a.txt"), "ab");

    ASSERT_EQ(VlFileOpen("/data/vl/a.txt", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_APPEND), VL_OK);
    EXPECT_EQ(VlFprintf(f, "%s%d", "c", 7), 2);
    ASSERT_EQ(VlFileClose(&f), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/a.txt"), "abc7");
}

TEST_F(Files, OpenRefusesBadArgumentsAndReportsFailedOpens)
{
    VlFileHandle f = nullptr;
    EXPECT_EQ(VlFileOpen(nullptr, &f, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("", &f, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("/data/vl/x", nullptr, 0, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("/data/vl/x", &f, 3, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("/data/vl/x", &f, 0, 4), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("/data/vl/missing", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_ERR_FILE_OPEN);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(VlFileClose(&f), VL_OK) << "closing a null handle is harmless";
    EXPECT_EQ(VlFileClose(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(Files, FprintfWritesAtMost511Characters)
{
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/p.txt", &f, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE), VL_OK);
    const std::string text(600, 'q');
    EXPECT_EQ(VlFprintf(f, "%s", text.c_str()), 511);
    EXPECT_EQ(VlFprintf(f, "%s", ""), 0);
    EXPECT_EQ(VlFprintf(nullptr, "%s", "x"), 0);
    VlFileClose(&f);
    EXPECT_EQ(ReadFile("/data/vl/p.txt"), std::string(511, 'q'));
}

TEST_F(Files, ReadAndUpdateSeeksFromEveryOrigin)
{
    WriteFile("/data/vl/s.bin", "0123456789");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/s.bin", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_UPDATE), VL_OK);
    char c = 0;
    ASSERT_EQ(VlFileSeek(f, 0, VLFILE_SEEK_END), VL_OK);
    EXPECT_EQ(VlFileRead(&c, 1, 1, f), 0u) << "at the end";
    ASSERT_EQ(VlFileSeek(f, -3, VLFILE_SEEK_END), VL_OK);
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '7');
    ASSERT_EQ(VlFileSeek(f, -2, VLFILE_SEEK_CURRENT), VL_OK);
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '6');
    ASSERT_EQ(VlFileSeek(f, 2, 9), VL_OK) << "other origins seek from the start";
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '2');
    ASSERT_EQ(VlFileSeek(f, 0, VLFILE_SEEK_START), VL_OK);
    EXPECT_EQ(VlFileWrite("X", 1, 1, f), 1u);
    VlFileClose(&f);
    EXPECT_EQ(ReadFile("/data/vl/s.bin"), "X123456789");
    EXPECT_EQ(VlFileSeek(nullptr, 0, 0), VL_ERR_ARGUMENT);
}

TEST_F(Files, ReadAndWriteOfNothingMoveNothing)
{
    WriteFile("/data/vl/n.bin", "abc");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/n.bin", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_OK);
    char buffer[4];
    EXPECT_EQ(VlFileRead(nullptr, 1, 1, f), 0u);
    EXPECT_EQ(VlFileRead(buffer, 0, 1, f), 0u);
    EXPECT_EQ(VlFileRead(buffer, 1, 0, f), 0u);
    EXPECT_EQ(VlFileRead(buffer, 1, 1, nullptr), 0u);
    EXPECT_EQ(VlFileRead(buffer, 2, 2, f), 1u) << "whole items only";
    VlFileClose(&f);
}

TEST_F(Files, RenameCopyDeleteAndSize)
{
    WriteFile("/data/vl/a", std::string(10000, 'z'));
    EXPECT_EQ(VlFileRename("/data/vl/a", "/data/vl/a"), VL_OK);
    EXPECT_TRUE(fs::exists(Real("/data/vl/a")));
    EXPECT_EQ(VlFileCopy("/data/vl/a", "/data/vl/b"), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/b"), std::string(10000, 'z')) << "several 4096-byte blocks";
    EXPECT_EQ(VlFileRename("/data/vl/b", "/data/vl/c"), VL_OK);
    EXPECT_EQ(VlFileIsExists("/data/vl/b"), 0);
    EXPECT_EQ(VlFileIsExists("/data/vl/c"), 1);
    uint32_t size = 0;
    EXPECT_EQ(VlFileSize("/data/vl/c", &size), VL_OK);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(VlFileDelete("/data/vl/c"), VL_OK);
    EXPECT_EQ(VlFileDelete("/data/vl/c"), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlFileSize("/data/vl/c", &size), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlFileSize("", &size), VL_ERR_FAILED);
    EXPECT_EQ(VlFileDelete(""), VL_ERR_FAILED);
    EXPECT_EQ(VlFileCopy("/data/vl/a", "/data/vl/a"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileCopy("/data/vl/none", "/data/vl/d"), VL_ERR_FILE_OPEN);
    EXPECT_EQ(VlFileRename("", "/data/vl/d"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileRename("/data/vl/none", "/data/vl/d"), VL_ERR_FILE_NOT_FOUND);
}

TEST_F(Files, FreeSpaceOfTheRoot)
{
    uint32_t bytes = 0;
    EXPECT_EQ(VlFileGetFreeSpace("/data/vl/", &bytes), VL_OK);
    EXPECT_EQ(VlFileGetFreeSpace("/no/such/folder", &bytes), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VlFileGetFreeSpace(nullptr, &bytes), VL_ERR_ARGUMENT);
}

TEST_F(Files, EveryAbsolutePathLandsUnderTheRoot)
{
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/rooted", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_OK);
    VlFileClose(&f);
    EXPECT_EQ(Real("/data/vl/rooted").string().rfind(DeviceRoot().Root(), 0), 0u);
    EXPECT_TRUE(fs::exists(Real("/data/vl/rooted")));
    EXPECT_FALSE(fs::exists("/data/vl/rooted"));
}

TEST_F(Files, SearchFindsZipNamesInAlphabeticalOrder)
{
    for (const char* name : {"c.zip", "a.zip", "b.txt", "b.zip.old", "fs_none.xml"}) {
        WriteFile(std::string("/data/vl/find/") + name, "x");
    }
    VlFileFind* find = nullptr;
    char name[64];
    ASSERT_EQ(VlFileFindCreate(&find, "/data/vl/find/", "*.zip", name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "a.zip");
    ASSERT_EQ(VlFileFindNext(find, name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "b.zip.old");
    ASSERT_EQ(VlFileFindNext(find, name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "c.zip");
    EXPECT_EQ(VlFileFindNext(find, name, sizeof name), VL_ERR_FILE_NO_MATCH);
    EXPECT_EQ(VlFileFindDestroy(&find), VL_OK);
    EXPECT_EQ(find, nullptr);
    EXPECT_EQ(VlFileFindDestroy(&find), VL_ERR_ARGUMENT);
}

TEST_F(Files, SearchTruncatesToTheCallersBuffer)
{
    WriteFile("/data/vl/find/longname.vlb", "x");
    VlFileFind* find = nullptr;
    char name[5];
    ASSERT_EQ(VlFileFindCreate(&find, "/data/vl/find/", "*.vlb", name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "long");
    VlFileFindDestroy(&find);
}

TEST_F(Files, SearchWithUnknownPatternOrEmptyFolderFindsNothing)
{
    WriteFile("/data/vl/find/a.vl", "x");
    VlFileFind* find = nullptr;
    char name[64];
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/find/", "*.vl", name, sizeof name), VL_ERR_FILE_NO_MATCH);
    EXPECT_EQ(find, nullptr) << "a search that found nothing is released";
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/nofolder/", "*.zip", name, sizeof name), VL_ERR_FAILED);
    const std::string longPattern(300, '*');
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/find/", longPattern.c_str(), name, sizeof name), VL_ERR_NO_MEMORY);
}

TEST_F(Files, SystemIdWithoutFilesGivesTheOpenErrorAndZeros)
{
    VlSystemIdSetPath("");
    char id[32];
    memset(id, 0x55, sizeof id);
    // The default name is relative: the test runs in its build folder, where no VLSYS.ID lies.
    ASSERT_FALSE(fs::exists("VLSYS.ID"));
    EXPECT_EQ(VlSystemIdGet(id, sizeof id), VL_ERR_FILE_NOT_FOUND);
    for (char c : id) EXPECT_EQ(c, 0);
}

TEST_F(Files, SystemIdReadsAtMostLengthMinusOne)
{
    WriteFile("/productinfo/id.txt", "0123456789ABCDEFGHIJ");
    ASSERT_EQ(VlSystemIdSetPath("/productinfo/id.txt"), VL_OK);
    char id[8];
    EXPECT_EQ(VlSystemIdGet(id, sizeof id), VL_OK);
    EXPECT_STREQ(id, "0123456");
    VlSystemIdSetPath("");
}

TEST_F(Files, SaveReplacesTheFileOnlyWhenCommitted)
{
    WriteFile("/data/vl/state.xml", "old");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileSaveBegin("/data/vl/state.xml", &f, VLFILE_TYPE_TEXT), VL_OK);
    VlFileWrite("new", 1, 3, f);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "old") << "a crash here leaves the old file";
    ASSERT_EQ(VlFileSaveAbort("/data/vl/state.xml", &f), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "old");
    EXPECT_FALSE(fs::exists(Real("/data/vl/state.xml.tmp")));

    ASSERT_EQ(VlFileSaveBegin("/data/vl/state.xml", &f, VLFILE_TYPE_TEXT), VL_OK);
    VlFileWrite("new", 1, 3, f);
    ASSERT_EQ(VlFileSaveCommit("/data/vl/state.xml", &f), VL_OK);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "new");
    EXPECT_FALSE(fs::exists(Real("/data/vl/state.xml.tmp")));
}

TEST(FileNames, CopyAddExtensionAndDelimiter)
{
    char name[VLFILE_PATH_SIZE];
    ASSERT_EQ(VlFileNameCopy(name, "/data/vl/"), VL_OK);
    ASSERT_EQ(VlFileRemovePathEndDelimiter(name), VL_OK);
    EXPECT_STREQ(name, "/data/vl");
    ASSERT_EQ(VlFileRemovePathEndDelimiter(name), VL_OK);
    EXPECT_STREQ(name, "/data/vl") << "only one trailing delimiter goes";
    ASSERT_EQ(VlFileNameAddExt(name, ".xml"), VL_OK);
    EXPECT_STREQ(name, "/data/vl.xml");
    const std::string longName(258, 'n');
    ASSERT_EQ(VlFileNameCopy(name, longName.c_str()), VL_OK);
    EXPECT_EQ(VlFileNameAddExt(name, ".xml"), VL_ERR_ARGUMENT) << "would not fit the path buffer";
    EXPECT_EQ(VlFileNameCopy(nullptr, "x"), VL_ERR_ARGUMENT);
}

TEST(FileNames, SplitTakesFolderNameAndExtension)
{
    char folder[32], name[32], ext[8];
    ASSERT_EQ(VlFileNameSplit("/data/vl/almanac.vlb", folder, sizeof folder, name, sizeof name, ext, sizeof ext),
              VL_OK);
    EXPECT_STREQ(folder, "/data/vl/");
    EXPECT_STREQ(name, "almanac");
    EXPECT_STREQ(ext, "vlb");
}

TEST(FileNames, BasePathIsTheExecutablesFolder)
{
    char base[VLFILE_PATH_SIZE];
    ASSERT_EQ(VlFileBasePath(base, sizeof base), VL_OK);
    const std::string path = base;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    EXPECT_EQ(fs::canonical(fs::path(path)), fs::canonical(fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST(FileNames, AppNameIsUnknownUntilSet)
{
    char name[16];
    ASSERT_EQ(VlFileAppName(name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "<unknown>");
}

}  // namespace
