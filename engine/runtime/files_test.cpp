/*
 * Runs the file helpers on real files below a temporary device root and checks result codes, file
 * contents and what stays in the folder. Engine paths such as /data/vl/a.txt go to the Vl
 * functions, while Real, WriteFile and ReadFile prepare and inspect the same files from outside
 * them. The token tests keep one open text file in their fixture, and the history tests first
 * register "PATH" in the context. Fault injection makes single opens, writes, closes, renames or
 * allocations fail, to show that an error leaves neither leaks nor half-written files. The name
 * tests at the end touch no files and use no fixture.
 */
#include "engine/runtime/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/context.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/status.h"
#include "engine/runtime/testdata/temp_root.h"
#include "engine/testing/fault_injection.h"

namespace fs = std::filesystem;

namespace {

using Files = RtDataTempRoot;

// A path that ends in "/" is created whole, and the result reports on its last folder.
TEST_F(Files, MkDirCreatesEveryFolderAndReportsTheLastExisting)
{
    // With /data gone, one call has to make three levels: /data, /data/vl and /data/vl/online.
    fs::remove_all(Real("/data"));
    EXPECT_EQ(VlFileMkDir("/data/vl/online/"), VL_OK);
    EXPECT_TRUE(fs::is_directory(Real("/data/vl/online")));
    EXPECT_EQ(VlFileMkDir("/data/vl/online/"), VL_ERR_EXISTS);
}

// Text after the last "/" counts as a file name, so a caller can pass a full file path to prepare
// its folder. To create "second" as well, the path would need a closing "/".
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
    // 6 + 300 + 1 = 307 characters, more than the 260 bytes of an engine path buffer.
    const std::string longPath = "/data/" + std::string(300, 'a') + "/";
    EXPECT_EQ(VlFileMkDir(longPath.c_str()), VL_ERR_ARGUMENT);
}

TEST_F(Files, WriteTruncatesAndAppendAppends)
{
    WriteFile("/data/vl/a.txt", "old content");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/a.txt", &f, VLFILE_TYPE_TEXT, VLFILE_ACCESS_WRITE), VL_OK);
    // The result counts items, not bytes; with an item size of 1 the two are the same.
    EXPECT_EQ(VlFileWrite("ab", 1, 2, f), 2u);
    ASSERT_EQ(VlFileClose(&f), VL_OK);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(ReadFile("/data/vl/a.txt"), "ab");

    ASSERT_EQ(VlFileOpen("/data/vl/a.txt", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_APPEND), VL_OK);
    // The result is the number of characters written, here "c" and "7". They land behind the "ab"
    // of the first open, which had already dropped "old content".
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
    // The type codes end at 2 and the access codes at 3, so 3 here and 4 in the next call are the
    // first values outside each range.
    EXPECT_EQ(VlFileOpen("/data/vl/x", &f, 3, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileOpen("/data/vl/x", &f, 0, 4), VL_ERR_ARGUMENT);
    // The arguments are valid here, so the failure comes from the open itself and has the module's
    // own code -12 instead of the argument error.
    EXPECT_EQ(VlFileOpen("/data/vl/missing", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ), VL_ERR_FILE_OPEN);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(VlFileClose(&f), VL_OK) << "closing a null handle is harmless";
    EXPECT_EQ(VlFileClose(nullptr), VL_ERR_ARGUMENT);
}

// Longer output is cut without an error code: 600 characters go in, 511 are written and returned.
// A caller can't tell a cut text from one of exactly 511 characters by the result.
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

// Each read moves the position by one, so every relative seek below starts one past the character
// just read.
TEST_F(Files, ReadAndUpdateSeeksFromEveryOrigin)
{
    WriteFile("/data/vl/s.bin", "0123456789");
    VlFileHandle f = nullptr;
    ASSERT_EQ(VlFileOpen("/data/vl/s.bin", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_UPDATE), VL_OK);
    char c = 0;
    ASSERT_EQ(VlFileSeek(f, 0, VLFILE_SEEK_END), VL_OK);
    EXPECT_EQ(VlFileRead(&c, 1, 1, f), 0u) << "at the end";
    // The file has 10 bytes, so 3 back from the end is position 7. The read leaves position 8, and
    // the seek by -2 from there arrives at 6.
    ASSERT_EQ(VlFileSeek(f, -3, VLFILE_SEEK_END), VL_OK);
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '7');
    ASSERT_EQ(VlFileSeek(f, -2, VLFILE_SEEK_CURRENT), VL_OK);
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '6');
    ASSERT_EQ(VlFileSeek(f, 2, 9), VL_OK) << "other origins seek from the start";
    ASSERT_EQ(VlFileRead(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '2');
    // C streams opened for update need a seek between a read and a following write. This one also
    // puts the write on the first byte; the other nine stay, as update access does not truncate.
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
    // Three bytes hold one whole item of 2 bytes. The odd third byte is not counted, so the result
    // is 1 although two items were asked for.
    EXPECT_EQ(VlFileRead(buffer, 2, 2, f), 1u) << "whole items only";
    VlFileClose(&f);
}

// One file moves through rename, copy and delete, so each check depends on the calls before it.
TEST_F(Files, RenameCopyDeleteAndSize)
{
    // 10000 bytes make two full copy blocks of 4096 and a last one of 1808, so the copy has to
    // handle a partial block too.
    WriteFile("/data/vl/a", std::string(10000, 'z'));
    // Renaming a file to its own name succeeds and keeps the file, whereas copying a file onto
    // itself is refused further down.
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
    // Size and delete answer an empty path with the general failure code, while rename answers it
    // with the argument error.
    EXPECT_EQ(VlFileSize("", &size), VL_ERR_FAILED);
    EXPECT_EQ(VlFileDelete(""), VL_ERR_FAILED);
    // Opening the destination for writing truncates it, which would empty the source if both were
    // the same file.
    EXPECT_EQ(VlFileCopy("/data/vl/a", "/data/vl/a"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileCopy("/data/vl/none", "/data/vl/d"), VL_ERR_FILE_OPEN);
    EXPECT_EQ(VlFileRename("", "/data/vl/d"), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileRename("/data/vl/none", "/data/vl/d"), VL_ERR_FILE_NOT_FOUND);
}

// Only the result codes are checked, because the number of free bytes depends on the disk the test
// runs on.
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
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // real path begins with the root.
    EXPECT_EQ(Real("/data/vl/rooted").string().rfind(DeviceRoot().Root(), 0), 0u);
    EXPECT_TRUE(fs::exists(Real("/data/vl/rooted")));
    EXPECT_FALSE(fs::exists("/data/vl/rooted"));
}

// The create call already delivers the first match, and each next call delivers one more.
// "b.zip.old" is found as well, so ".zip" need not end the name.
TEST_F(Files, SearchFindsZipNamesInAlphabeticalOrder)
{
    // The names are written out of order, so the sorted results can't come from the order of
    // creation.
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
    // Running out of matches does not release the search; the caller still has to destroy it.
    EXPECT_EQ(VlFileFindNext(find, name, sizeof name), VL_ERR_FILE_NO_MATCH);
    EXPECT_EQ(VlFileFindDestroy(&find), VL_OK);
    EXPECT_EQ(find, nullptr);
    // Destroying a search that is already null is an argument error, unlike closing a null file
    // handle, which succeeds.
    EXPECT_EQ(VlFileFindDestroy(&find), VL_ERR_ARGUMENT);
}

// Five bytes hold four characters and the terminator. The cut is not reported, so a caller who
// wants to open the result needs a buffer large enough for the whole name.
TEST_F(Files, SearchTruncatesToTheCallersBuffer)
{
    WriteFile("/data/vl/find/longname.vlb", "x");
    VlFileFind* find = nullptr;
    char name[5];
    ASSERT_EQ(VlFileFindCreate(&find, "/data/vl/find/", "*.vlb", name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "long");
    VlFileFindDestroy(&find);
}

// Three ways to find nothing, each with its own code: no match, no such folder, and a pattern that
// is too long.
TEST_F(Files, SearchWithUnknownPatternOrEmptyFolderFindsNothing)
{
    WriteFile("/data/vl/find/a.vl", "x");
    VlFileFind* find = nullptr;
    char name[64];
    // The folder does hold a.vl, yet "*.vl" finds nothing: the pattern is not treated as a general
    // wildcard.
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/find/", "*.vl", name, sizeof name), VL_ERR_FILE_NO_MATCH);
    EXPECT_EQ(find, nullptr) << "a search that found nothing is released";
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/nofolder/", "*.zip", name, sizeof name), VL_ERR_FAILED);
    // 300 characters do not fit the 260-byte pattern field of the search.
    const std::string longPattern(300, '*');
    EXPECT_EQ(VlFileFindCreate(&find, "/data/vl/find/", longPattern.c_str(), name, sizeof name), VL_ERR_NO_MEMORY);
}

TEST_F(Files, SystemIdWithoutFilesGivesTheOpenErrorAndZeros)
{
    VlSystemIdSetPath("");
    char id[32];
    // The fill pattern makes sure that the zeros checked below were written by the call and were
    // not there before.
    memset(id, 0x55, sizeof id);
    // The default name is relative: the test runs in its build folder, where no VLSYS.ID lies.
    ASSERT_FALSE(fs::exists("VLSYS.ID"));
    EXPECT_EQ(VlSystemIdGet(id, sizeof id), VL_ERR_FILE_NOT_FOUND);
    for (char c : id) EXPECT_EQ(c, 0);
}

// The 20-character file is cut to 7 characters, which leaves the eighth byte for the terminator.
// The call still returns VL_OK.
TEST_F(Files, SystemIdReadsAtMostLengthMinusOne)
{
    WriteFile("/productinfo/id.txt", "0123456789ABCDEFGHIJ");
    ASSERT_EQ(VlSystemIdSetPath("/productinfo/id.txt"), VL_OK);
    char id[8];
    EXPECT_EQ(VlSystemIdGet(id, sizeof id), VL_OK);
    EXPECT_STREQ(id, "0123456");
    // The path set above would otherwise stay in force for later tests in the same process.
    VlSystemIdSetPath("");
}

// One save is aborted and a second one committed. Until the commit, all writes go to
// state.xml.tmp, so readers of state.xml see the old content.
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

    // The abort has set the handle to null and deleted the temporary file, so a new save has to
    // begin from the start.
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
    // The root's own folder name is part of this name, so runs with different roots do not look at
    // the same file.
    const std::string beside = "escape-" + fs::path(DeviceRoot().Root()).filename().string();
    // The real place where the file would appear if a climbing path were followed.
    const std::string outside = (fs::path(DeviceRoot().Root()).parent_path() / beside).string();
    // Each path ends one level above the root: none down and one up, one down and two up, two down
    // and three up.
    for (const std::string& path : {"/../" + beside, "/data/../../" + beside, "/data/vl/../../../" + beside}) {
        VlFileHandle f = nullptr;
        EXPECT_EQ(VlFileOpen(path.c_str(), &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE), VL_ERR_FILE_OPEN) << path;
        EXPECT_EQ(f, nullptr);
        EXPECT_FALSE(fs::exists(outside)) << path;
        // The added "/" matters: without it the last name would be taken for a file and the folder
        // never tried.
        EXPECT_LT(VlFileMkDir((path + "/").c_str()), 0) << path;
        EXPECT_FALSE(fs::exists(outside)) << path;
    }
    WriteFile("/data/vl/inside", "x");
    // Only the target climbs out here. The source is valid and has to stay in place when the
    // rename is refused.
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
        // The fault applies to the first close and ends with this block, so the close after it
        // runs normally.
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
        // The close inside the commit fails before the rename, so the old file is never replaced.
        // One hit shows that the stream was not closed again during the cleanup; closing a C
        // stream twice is undefined behaviour.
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
    // A directory iterator has no defined order, so two listings can be compared only after
    // sorting.
    std::sort(names.begin(), names.end());
    return names;
}

// Every open, write, close and rename of a save, failed one at a time: each
// run reports an error, leaks nothing and leaves exactly the old file.
TEST_F(Files, SavesFailCleanlyAtEveryCall)
{
    for (const VlOsFaultKind kind : {VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE, VL_OS_FAULT_RENAME}) {
        // The last run for each kind succeeds and replaces the file, so the old content has to be
        // put back before the next kind.
        WriteFile("/data/vl/state.bin", "old");
        // Comparing whole listings also catches a temporary file left behind, not just a damaged
        // state.bin.
        const auto before = Listing(Real("/data/vl"));
        const std::string content(3 * VLFILE_COPY_BLOCK, 'n');
        // The save is repeated with a different call failing in each run, and a run without an
        // injected failure has to succeed. The return value is the number of runs that were made
        // to fail.
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD,
            [&] {
                VlFileHandle f = nullptr;
                int32_t result = VlFileSaveBegin("/data/vl/state.bin", &f, VLFILE_TYPE_BINARY);
                // A failed begin leaves a null handle and no temporary file, so there is nothing
                // to abort.
                if (result < 0) return result;
                for (uint32_t at = 0; at < content.size(); at += 1000) {
                    // The 12288 bytes go out as twelve pieces of 1000 and a last one of 12288 -
                    // 12000 = 288.
                    const uint32_t n = std::min<uint32_t>(1000, static_cast<uint32_t>(content.size()) - at);
                    if (VlFileWrite(content.data() + at, 1, n, f) != n) {
                        // Without the abort, a failed write would leave the stream open and the
                        // temporary file in the folder.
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
        // If no call of this kind had been reached, the checks for failed runs would have passed
        // without testing anything.
        EXPECT_GE(failed, 1u) << VlFaultKindName(kind);
    }
}

// Copies: a failed open, write or close is an error and leaves no half copy.
TEST_F(Files, CopiesFailCleanlyAtEveryCall)
{
    // 12293 bytes: three full blocks and a tail of 5, so the short last block is part of every
    // run.
    const std::string content(3 * VLFILE_COPY_BLOCK + 5, 'c');
    WriteFile("/data/vl/source", content);
    for (const VlOsFaultKind kind : {VL_OS_FAULT_OPEN, VL_OS_FAULT_WRITE, VL_OS_FAULT_CLOSE}) {
        const uint32_t failed = VlFailEachCall(
            kind, VL_OS_FAULT_THIS_THREAD, [&] { return VlFileCopy("/data/vl/source", "/data/vl/copy"); },
            [&](const VlFaultRun& run) {
                EXPECT_EQ(run.blocksLeak, 0);
                // The source is closed first: its close has nothing to lose.
                const bool sourceClose = kind == VL_OS_FAULT_CLOSE && run.nth == 1;
                // A failed close of the source lands in the other branch: the copy has to be
                // complete and the result VL_OK.
                if (run.injected && !sourceClose) {
                    EXPECT_LT(run.result, 0) << VlFaultKindName(kind) << " " << run.nth;
                    EXPECT_FALSE(fs::exists(Real("/data/vl/copy"))) << VlFaultKindName(kind) << " " << run.nth;
                } else {
                    EXPECT_EQ(run.result, VL_OK);
                    EXPECT_EQ(ReadFile("/data/vl/copy"), content);
                    // A copy left here would still be there when the next kind fails the first
                    // open, and would look like a half copy.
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
        // A std::function lets lambdas with and without captures share one table.
        std::function<int32_t()> attempt;
    };
    char name[64];
    char id[8];
    const Case cases[] = {
        {"open", VL_OS_FAULT_OPEN,
         [] {
             VlFileHandle f = nullptr;
             const int32_t r = VlFileOpen("/data/vl/a.zip", &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
             // A successful attempt has to release what it opened, or the leak check would count
             // it.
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

// Token readers over a file of the given text.
class FileTokens : public RtDataTempRoot {
protected:
    // The fixture keeps the handle so that TearDown can close it. A second Open overwrites file_
    // without closing it, which is why tests that loop close it first.
    VlFileHandle Open(const std::string& text)
    {
        WriteFile("/data/vl/tokens.txt", text);
        EXPECT_EQ(VlFileOpen("/data/vl/tokens.txt", &file_, VLFILE_TYPE_TEXT, VLFILE_ACCESS_READ), VL_OK);
        return file_;
    }
    void TearDown() override
    {
        // Closed before the base class tears down its part. With no file open the handle is null,
        // which the close accepts.
        VlFileClose(&file_);
        RtDataTempRoot::TearDown();
    }
    VlFileHandle file_ = nullptr;
};

TEST_F(FileTokens, TokensSkipLeadingDelimitersAndStopAtTheNext)
{
    // Runs of delimiters give no empty tokens: " ,," is skipped before "alpha", and ",,\n  "
    // before "gamma". The last token ends at the end of the file and still counts as a success.
    VlFileHandle f = Open(" ,,alpha, beta,,\n  gamma");
    std::vector<std::string> tokens;
    char token[16];
    uint32_t length = 0;
    while (VlFileReadToken(f, token, sizeof token, " ,\n", &length) == VL_OK) tokens.emplace_back(token, length);
    EXPECT_EQ(tokens, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(VlFileReadToken(f, token, sizeof token, " ,\n", &length), VL_ERR_NOT_FOUND);
    // A failed read sets the length to 0, so the 5 of "gamma" does not linger.
    EXPECT_EQ(length, 0u);
}

TEST_F(FileTokens, AnOverlongTokenIsCutAtTheCapacityAndNotTerminated)
{
    VlFileHandle f = Open("abcdefg hi");
    char token[8];
    // The marks show that nothing is written past the four characters, not even a terminator.
    memset(token, '#', sizeof token);
    uint32_t length = 0;
    ASSERT_EQ(VlFileReadToken(f, token, 4, " ", &length), VL_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(token, sizeof token), "abcd####");
    // The rest of the cut token comes next: "efg" ends at the space, which is consumed with it.
    ASSERT_EQ(VlFileReadToken(f, token, 4, " ", &length), VL_OK);
    EXPECT_EQ(std::string(token, length), "efg");
    ASSERT_EQ(VlFileReadToken(f, token, 4, " "), VL_OK);  // the length is optional
    // The buffer still holds "g" and "d" from the earlier tokens behind "hi", so only the counted
    // characters may be used.
    EXPECT_EQ(std::string(token, 2), "hi");
}

TEST_F(FileTokens, EmptyOrAllDelimiterFilesHaveNoToken)
{
    char token[4];
    // The first read uses up the whole text, so the two number scans after it start at the end of
    // the file. Both have to leave their output at 5.
    for (const char* text : {"", "  \n "}) {
        SCOPED_TRACE(text);
        VlFileClose(&file_);
        VlFileHandle f = Open(text);
        EXPECT_EQ(VlFileReadToken(f, token, sizeof token, " \n"), VL_ERR_NOT_FOUND);
        int32_t i = 5;
        EXPECT_EQ(VlFileScanInt(f, &i, " \n"), VL_ERR_NOT_FOUND);
        EXPECT_EQ(i, 5);
        double d = 5.0;
        EXPECT_EQ(VlFileScanDouble(f, &d, " \n"), VL_ERR_NOT_FOUND);
        EXPECT_EQ(d, 5.0);
    }
}

// Each call lacks one argument and has to be refused before it reads; the scan at the end still
// finds the whole "12".
TEST_F(FileTokens, RefuseMissingArguments)
{
    VlFileHandle f = Open("12");
    char token[4];
    int32_t i = 0;
    double d = 0;
    EXPECT_EQ(VlFileReadToken(nullptr, token, sizeof token, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileReadToken(f, nullptr, sizeof token, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileReadToken(f, token, 0, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileReadToken(f, token, sizeof token, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileScanInt(f, nullptr, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileScanInt(nullptr, &i, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileScanDouble(f, nullptr, " "), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileScanDouble(f, &d, nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileSkip(nullptr), VL_ERR_ARGUMENT);
    // Nothing above has read from the file.
    ASSERT_EQ(VlFileScanInt(f, &i, " "), VL_OK);
    EXPECT_EQ(i, 12);
}

TEST_F(FileTokens, IntegersTakeASignAndTheLeadingDigits)
{
    struct Case {
        const char* token;
        int32_t result;
        // For a refused token this is the 99 set before the call, as the output is not touched on
        // a range error.
        int32_t value;
    };
    // Digits are taken up to the first other character, so "3.9" gives 3. "abc" and "-" give 0
    // with VL_OK, which a caller can't tell from a real zero. The limits are not symmetric:
    // 2147483648 fits only with a minus sign.
    const Case cases[] = {
        {"0", VL_OK, 0},
        {"42", VL_OK, 42},
        {"+42", VL_OK, 42},
        {"-42", VL_OK, -42},
        {"007", VL_OK, 7},
        {"12abc", VL_OK, 12},
        {"3.9", VL_OK, 3},
        {"abc", VL_OK, 0},
        {"-", VL_OK, 0},
        {"2147483647", VL_OK, 2147483647},
        {"-2147483648", VL_OK, INT32_MIN},
        {"2147483648", VL_ERR_RANGE, 99},
        {"-2147483649", VL_ERR_RANGE, 99},
        {"99999999999999999999", VL_ERR_RANGE, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        VlFileClose(&file_);
        VlFileHandle f = Open(std::string("  ") + c.token + "\n");
        int32_t value = 99;
        EXPECT_EQ(VlFileScanInt(f, &value, " \n"), c.result);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(FileTokens, NumbersFollowEachOtherAndLongTokensAreCutAt63)
{
    // 70 digits: the first 63 are one token (too big), the other 7 the next.
    VlFileHandle f = Open("1.5;-225.5;x;" + std::string(63, '1') + "1234567;8");
    double d = 0;
    ASSERT_EQ(VlFileScanDouble(f, &d, ";"), VL_OK);
    EXPECT_EQ(d, 1.5);
    ASSERT_EQ(VlFileScanDouble(f, &d, ";"), VL_OK);
    EXPECT_EQ(d, -225.5);
    // The text is consumed although it is no number, so the next scan starts at the digits behind
    // it.
    ASSERT_EQ(VlFileScanDouble(f, &d, ";"), VL_OK);
    EXPECT_EQ(d, 0.0) << "a text that is no number reads as zero";
    int32_t i = 0;
    EXPECT_EQ(VlFileScanInt(f, &i, ";"), VL_ERR_RANGE);
    // The cut happened after 63 characters, so the other 7 digits arrive as a number of their own:
    // one overlong field takes two calls.
    ASSERT_EQ(VlFileScanInt(f, &i, ";"), VL_OK);
    EXPECT_EQ(i, 1234567);
    ASSERT_EQ(VlFileScanInt(f, &i, ";"), VL_OK);
    EXPECT_EQ(i, 8);
}

// The first skip drops three signs and stops at "7". Reading that token also consumes the space,
// so the second skip starts at "++x".
TEST_F(FileTokens, SkipDropsPlusSignsOnly)
{
    VlFileHandle f = Open("+++7 ++x");
    ASSERT_EQ(VlFileSkip(f), VL_OK);
    char token[4];
    uint32_t length = 0;
    ASSERT_EQ(VlFileReadToken(f, token, sizeof token, " ", &length), VL_OK);
    EXPECT_EQ(std::string(token, length), "7");
    ASSERT_EQ(VlFileSkip(f), VL_OK);
    ASSERT_EQ(VlFileSkip(f), VL_OK);  // nothing to skip: the "x" stays
    ASSERT_EQ(VlFileReadToken(f, token, sizeof token, "", &length), VL_OK);
    EXPECT_EQ(std::string(token, length), "x");
    // The end of the file is not an error for a skip, so a loop can't use its result to find the
    // end.
    EXPECT_EQ(VlFileSkip(f), VL_OK) << "at the end of the file";
}

// Adds the "PATH" entry that a history save looks up in the context for its base folder.
class FileHistory : public RtDataTempRoot {
protected:
    void SetUp() override
    {
        RtDataTempRoot::SetUp();
        ASSERT_EQ(VlContextRegister("PATH", dataPath_), VL_OK);
    }
    void TearDown() override
    {
        // Removes the "PATH" entry so that it does not carry over into tests that follow.
        VlContextClear();
        RtDataTempRoot::TearDown();
    }
    // 27 December 2026 01:02:03 UTC (the calendar record counts month and day from 0).
    static AgpsTime When()
    {
        const VlSystemTime cal = {
            .year = 2026, .month = 11, .day = 26, .hour = 1, .minute = 2, .second = 3, .microseconds = 0};
        // A history save turns this GPS time back into UTC, so the expected file names can use the
        // calendar digits directly: 010203 for 01:02:03.
        AgpsTime t{};
        EXPECT_EQ(VlTimeSystemToGps(&cal, &t), VL_OK);
        return t;
    }
    char dataPath_[16] = "/data/vl/";
};

TEST_F(FileHistory, SavesIntoTheDatedFolderUnderThePath)
{
    const AgpsTime t = When();
    // The explicit length of 11 keeps the zero byte, where a plain C string would end after one
    // byte. The comparison below therefore shows that the data is saved by length and not as text.
    const std::string data("\x01\x00\xff payload", 11);
    ASSERT_EQ(VlFileHistorySave("Ephemeris.vl", data.data(), static_cast<uint32_t>(data.size()), &t), VL_OK);
    // The date follows "PATH" directly, so the registered folder has to end in "/".
    EXPECT_EQ(ReadFile("/data/vl/2026/12/27/010203_Ephemeris.vl"), data);
    // The same second again replaces the copy.
    ASSERT_EQ(VlFileHistorySave("Ephemeris.vl", "x", 1, &t), VL_OK);
    EXPECT_EQ(ReadFile("/data/vl/2026/12/27/010203_Ephemeris.vl"), "x");
}

TEST_F(FileHistory, RefusesBadArgumentsAndWritesNothing)
{
    const AgpsTime t = When();
    EXPECT_EQ(VlFileHistorySave(nullptr, "x", 1, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileHistorySave("", "x", 1, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileHistorySave("a", nullptr, 1, &t), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlFileHistorySave("a", "x", 1, nullptr), VL_ERR_ARGUMENT);
    // An empty record has its own code, apart from the argument errors, and makes no file.
    EXPECT_EQ(VlFileHistorySave("a", "x", 0, &t), VL_ERR_FAILED);
    // A name is a file name: it cannot lead out of the dated folder.
    EXPECT_EQ(VlFileHistorySave("../../../etc/x", "x", 1, &t), VL_ERR_ARGUMENT);
    const std::string overlong(300, 'n');
    // The name has no "/" and so passes the name check; it fails because the full path does not
    // fit 260 bytes.
    EXPECT_EQ(VlFileHistorySave(overlong.c_str(), "x", 1, &t), VL_ERR_RANGE);
    EXPECT_FALSE(DeviceRoot().Exists("/data/vl/2026/12/27/010203_a"));
    VlContextClear();
    // The arguments are the valid ones, so the missing "PATH" entry alone causes this error.
    EXPECT_EQ(VlFileHistorySave("a", "x", 1, &t), VL_ERR_NOT_FOUND);
}

TEST(FileNames, CopyAddExtensionAndDelimiter)
{
    char name[VLFILE_PATH_SIZE];
    ASSERT_EQ(VlFileNameCopy(name, "/data/vl/"), VL_OK);
    ASSERT_EQ(VlFileRemovePathEndDelimiter(name), VL_OK);
    EXPECT_STREQ(name, "/data/vl");
    ASSERT_EQ(VlFileRemovePathEndDelimiter(name), VL_OK);
    EXPECT_STREQ(name, "/data/vl") << "only one trailing delimiter goes";
    // The extension is passed with its dot, as none is added: "/data/vl" and ".xml" give
    // "/data/vl.xml".
    ASSERT_EQ(VlFileNameAddExt(name, ".xml"), VL_OK);
    EXPECT_STREQ(name, "/data/vl.xml");
    const std::string longName(258, 'n');
    // 258 characters and the terminator fit the 260-byte buffer, but with ".xml" it would be 262
    // characters plus the terminator.
    ASSERT_EQ(VlFileNameCopy(name, longName.c_str()), VL_OK);
    EXPECT_EQ(VlFileNameAddExt(name, ".xml"), VL_ERR_ARGUMENT) << "would not fit the path buffer";
    EXPECT_EQ(VlFileNameCopy(nullptr, "x"), VL_ERR_ARGUMENT);
}

// The folder keeps its final "/", but the extension loses its dot, so putting the parts together
// again means adding the dot.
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
    // Both sides are made canonical because the base path ends in "/" and either one may contain
    // links. /proc/self/exe is Linux's link to the running program.
    EXPECT_EQ(fs::canonical(fs::path(path)), fs::canonical(fs::read_symlink("/proc/self/exe").parent_path()));
}

// Holds only while nothing in the process has set a name. A missing name is not an error: the call
// returns VL_OK with a placeholder text.
TEST(FileNames, AppNameIsUnknownUntilSet)
{
    char name[16];
    ASSERT_EQ(VlFileAppName(name, sizeof name), VL_OK);
    EXPECT_STREQ(name, "<unknown>");
}

}  // namespace
