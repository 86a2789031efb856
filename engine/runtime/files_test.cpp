#include "engine/runtime/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/testing/fault_injection.h"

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

// A path that climbs out of the device root reaches nothing: no file is
// made beside the root.
TEST_F(Files, PathsClimbingOutOfTheRootAreRefused)
{
    const std::string beside = "escape-" + fs::path(DeviceRoot().Root()).filename().string();
    const std::string outside = (fs::path(DeviceRoot().Root()).parent_path() / beside).string();
    for (const std::string& path : {"/../" + beside, "/data/../../" + beside, "/data/vl/../../../" + beside}) {
        VlFileHandle f = nullptr;
        EXPECT_EQ(VlFileOpen(path.c_str(), &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_ERR_FILE_OPEN) << path;
        EXPECT_EQ(f, nullptr);
        EXPECT_FALSE(fs::exists(outside)) << path;
        EXPECT_LT(VlFileMkDir((path + "/").c_str()), 0) << path;
        EXPECT_FALSE(fs::exists(outside)) << path;
    }
    WriteFile("/data/vl/inside", "x");
    EXPECT_LT(VlFileRename("/data/vl/inside", ("/data/../../" + beside).c_str()), 0);
    EXPECT_TRUE(fs::exists(Real("/data/vl/inside")));
    EXPECT_FALSE(fs::exists(outside));
}

// A close that fails (a full disk showing at the last flush) still releases
// the stream: the handle is gone and nobody closes it again; a save whose
// close fails keeps the old file and leaves no temporary one.
TEST_F(Files, AFailedCloseReleasesTheHandle)
{
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/c.txt", &f, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE), VL_OK);
    {
        VlScopedFault fail(VL_OS_FAULT_CLOSE, 1);
        EXPECT_EQ(VlFileClose(&f), VL_ERR_FAILED);
        EXPECT_EQ(fail.Hits(), 1u);
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(VlFileClose(&f), VL_OK) << "nothing left to close";

    WriteFile("/data/vl/state.xml", "old");
    ASSERT_EQ(VlFileSaveBegin("/data/vl/state.xml", &f, VLFILE_TYPE_TEXT), VL_OK);
    VlFileWrite("new", 1, 3, f);
    {
        VlScopedFault fail(VL_OS_FAULT_CLOSE, 1);
        EXPECT_EQ(VlFileSaveCommit("/data/vl/state.xml", &f), VL_ERR_FAILED);
        EXPECT_EQ(fail.Hits(), 1u) << "closed once";
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ReadFile("/data/vl/state.xml"), "old");
    EXPECT_FALSE(fs::exists(Real("/data/vl/state.xml.tmp")));
}

// Names of the files in the test's /data/vl, sorted.
std::vector<std::string> Listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every open, write, close and rename of a save, failed one at a time: each
// run reports an error, leaks nothing and leaves exactly the old file.
TEST_F(Files, SavesFailCleanlyAtEveryCall)
{
    for (const VlOsFaultKind kind : {VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE, VL_OS_FAULT_RENAME}) {
        WriteFile("/data/vl/state.bin", "old");
        const auto before = Listing(Real("/data/vl"));
        const std::string content(3 * VLFILE_COPY_BLOCK, 'n');
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                VlFileHandle f = nullptr;
                int32_t result = VlFileSaveBegin("/data/vl/state.bin", &f, VLFILE_TYPE_BINARY);
                if (result < 0) return result;
                for (uint32_t at = 0; at < content.size(); at += 1000) {
                    const uint32_t n = std::min<uint32_t>(1000, static_cast<uint32_t>(content.size()) - at);
                    if (VlFileWrite(content.data() + at, 1, n, f) != n) {
                        VlFileSaveAbort("/data/vl/state.bin", &f);
                        return VL_ERR_FAILED;
                    }
                }
                return VlFileSaveCommit("/data/vl/state.bin", &f);
            },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0) << VlFaultKindName(kind) << " " << run.nth;
                if (run.injected) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(ReadFile("/data/vl/state.bin"), "old") << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_EQ(Listing(Real("/data/vl")), before) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK) << VlFaultKindName(kind);
                    EXPECT_EQ(ReadFile("/data/vl/state.bin"), content) << VlFaultKindName(kind);
                }
            });
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

// Copies: a failed open, write or close is an error and leaves no half copy.
TEST_F(Files, CopiesFailCleanlyAtEveryCall)
{
    const std::string content(3 * VLFILE_COPY_BLOCK + 5, 'c');
    WriteFile("/data/vl/source", content);
    for (const VlOsFaultKind kind : {VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD, [&] { return VlFileCopy("/data/vl/source", "/data/vl/copy"); },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0);
                // The source is closed first: its close has nothing to lose.
                const bool sourceClose = kind == VL_OS_FAULT_CLOSE && run.nth == 1;
                if (run.injected && !sourceClose) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_FALSE(fs::exists(Real("/data/vl/copy"))) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK);
                    EXPECT_EQ(ReadFile("/data/vl/copy"), content);
                    fs::remove(Real("/data/vl/copy"));
                }
            });
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

// Opens, searches and the identification read under failed opens and
// allocations: errors, never a handle or a block left behind.
TEST_F(Files, OpensAndSearchesFailCleanly)
{
    WriteFile("/data/vl/a.zip", "z");
    WriteFile("/data/vl/id", "ID");
    ASSERT_EQ(VlSystemIdSetPath("/data/vl/id"), VL_OK);
    struct Case {
        const char* what;
        VlOsFaultKind kind;
        std::function<int32_t()> attempt;
    };
    char name[64];
    char id[8];
    const Case cases[] = {
        {"open", VL_OS_FAULT_OPEN,
         [] {
             VlFileHandle f = nullptr;
             const int32_t r = VlFileOpen("/data/vl/a.zip", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
             if (r == VL_OK) return VlFileClose(&f);
             return f == nullptr ? r : VL_ERR_FAILED;
         }},
        {"search", VL_OS_FAULT_ALLOC,
         [&] {
             VlFileFind* find = nullptr;
             const int32_t r = VlFileFindCreate(&find, "/data/vl/", "*.zip", name, sizeof name);
             if (r == VL_OK) return VlFileFindDestroy(&find);
             return find == nullptr ? r : VL_ERR_FAILED;
         }},
        {"identification", VL_OS_FAULT_OPEN, [&] { return VlSystemIdGet(id, sizeof id); }},
    };
    for (const Case& c : cases) {
        VlFailEachCall(c.kind, VL_OS_FAULT_THIS_THREAD, c.attempt, [&](const VlFaultRun& run) {
            EXPECT_EQ(run.blocksLeak, 0) << c.what;
            if (run.injected) {
                EXPECT_LT(run.result, 0) << c.what << " " << run.nth;
            } else {
                EXPECT_EQ(run.result, VL_OK) << c.what;
            }
        });
    }
    VlSystemIdSetPath("");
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
