// File access tests through a temporary device root.
#include "engine/runtime/os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/runtime/os/os_root.h"
#include "engine/runtime/status.h"
#include "engine/testing/device_root.h"

namespace {

using OsFileAccess = VlDeviceRootTest;

TEST_F(OsFileAccess, AnswersThroughTheDeviceRoot)
{
    // Later cases look for lastpos.xml in the folder this creates, so there the name is missing,
    // whereas /nowhere tests a missing folder.
    ASSERT_TRUE(DeviceRoot().WriteFile("/productinfo/drift.xml", "<VORLANE/>"));
    struct Case {
        const char* path;
        uint32_t mode;
        int32_t expected;
    };
    const Case cases[] = {
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_OK},
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ, VL_OK},
        {"/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ | VL_OS_FILE_ACCESS_WRITE, VL_OK},
        {"/productinfo/", VL_OS_FILE_ACCESS_EXISTS, VL_OK},
        {"/productinfo/lastpos.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_FILE_NOT_FOUND},
        {"/productinfo/lastpos.xml", VL_OS_FILE_ACCESS_READ, VL_ERR_FILE_NOT_FOUND},
        {"/nowhere/drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_FILE_NOT_FOUND},
        // Escaping the root is refused before the file system is asked.
        {"/productinfo/../../drift.xml", VL_OS_FILE_ACCESS_EXISTS, VL_ERR_ARGUMENT},
        {nullptr, VL_OS_FILE_ACCESS_EXISTS, VL_ERR_ARGUMENT},
        {"/productinfo/drift.xml", 1, VL_ERR_ARGUMENT},  // execute is no mode of ours
        {"/productinfo/drift.xml", 0x10, VL_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        // The null case needs a printable text, since a null pointer must not be streamed as a
        // string.
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(VlOsFileAccess(c.path, c.mode), c.expected);
    }
}

TEST_F(OsFileAccess, RefusedAccessIsAnAccessError)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/productinfo/drift.xml", "<VORLANE/>"));
    ASSERT_EQ(chmod(DeviceRoot().Path("/productinfo/drift.xml").c_str(), 0400), 0);
    EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ), VL_OK);
    // The superuser may write whatever the mode bits say.
    if (geteuid() != 0) {
        EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_WRITE), VL_ERR_ACCESS);
        ASSERT_EQ(chmod(DeviceRoot().Path("/productinfo/drift.xml").c_str(), 0000), 0);
        EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_READ), VL_ERR_ACCESS);
    }
    // Existence asks nothing of the file's own mode bits. It holds at 0000 for an ordinary user
    // and at 0400 for the superuser, who skipped the branch above.
    EXPECT_EQ(VlOsFileAccess("/productinfo/drift.xml", VL_OS_FILE_ACCESS_EXISTS), VL_OK);
}

using OsFifo = VlDeviceRootTest;

TEST_F(OsFifo, IsMadeUnderTheRootWithExactlyItsModeReplacingWhatWasThere)
{
    // This mask alone would cut 0640 down to 0600, so the mode check below passes only if the bits
    // are set again after creation.
    const ::mode_t oldMask = ::umask(0077);
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/supl/s2efifo", "stale"));
    EXPECT_EQ(VlOsFifoCreate("/data/vl/supl/s2efifo", 0640), VL_OK);
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(DeviceRoot().Path("/data/vl/supl/s2efifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(VlOsFifoCreate("/data/vl/../../s2efifo", 0600), VL_ERR_ARGUMENT);
    EXPECT_LT(VlOsFifoCreate("/no/such/folder/s2efifo", 0600), 0);
}

namespace fs = std::filesystem;

// Everything under a folder: each entry's kind, mode bits and bytes.
std::map<std::string, std::string> Snapshot(const fs::path& top)
{
    // Keyed by the path relative to top, so comparing two snapshots does not depend on the order
    // of iteration. A regular file with mode 0644 holding "marker" is stored as "100644 marker".
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat info {};
        // lstat describes a link itself and not its target.
        lstat(entry.path().c_str(), &info);
        std::ostringstream text;
        text << std::oct << info.st_mode << ' ';
        // Only regular files are opened: opening a FIFO for reading would wait for a writer.
        if (S_ISREG(info.st_mode)) text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        out[fs::relative(entry.path(), top).string()] = text.str();
    }
    return out;
}

// Links planted at the fixed folders and files of the root, pointing at a
// marker tree outside it. Each case runs by openat2 and by the walk.
class OsFileLinks : public VlDeviceRootTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        // Picks the resolver for this run from the test parameter. The setting outlives the test,
        // so TearDown puts it back.
        VlOsRootWalkOnly(GetParam());
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/skytrace-outside.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        outside_ = pattern;
        fs::create_directories(outside_ / "dir/online");
        for (const char* name : {"file", "dir/victim", "dir/lastpos.xml", "dir/online/Almanac.vl"}) {
            std::ofstream(outside_ / name) << "marker";
        }
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
        ASSERT_TRUE(DeviceRoot().MakeDirs("/system/etc/"));
        ASSERT_TRUE(DeviceRoot().MakeDirs("/productinfo/"));
        const std::string dir = (outside_ / "dir").string();
        const std::string file = (outside_ / "file").string();
        // The relative link climbs out of the root as far as the outside tree.
        const std::string climb = "../../" + fs::relative(outside_ / "dir", fs::path(DeviceRoot().Root())).string();
        // A relative target starts at the folder holding the link, here /data/vl. The leading
        // "../../" reaches the root's top, and the rest leads from there to the outside tree.
        const std::pair<const char*, std::string> links[] = {
            {"/data/VorLane", dir},
            {"/data/vl/online", climb},
            {"/productinfo/drift.xml", file},
            {"/system/etc/SkytraceEngine.xml", file},
            {"/VLSYS.ID", file},
            {"/data/vl/Hypso.db", file},
        };
        for (const auto& [at, target] : links) {
            ASSERT_EQ(symlink(target.c_str(), DeviceRoot().Path(at).c_str()), 0) << at;
        }
        // Taken last, once the outside tree is complete, so any later difference comes from the
        // test body.
        before_ = Snapshot(outside_);
    }
    void TearDown() override
    {
        VlOsRootWalkOnly(false);
        // The overload with an error code does not throw, so a failed removal cannot keep the base
        // teardown from running.
        std::error_code ignored;
        fs::remove_all(outside_, ignored);
        VlDeviceRootTest::TearDown();
    }
    fs::path outside_;
    std::map<std::string, std::string> before_;
};

// What a read through the path gives: "" when it cannot be opened.
std::string ReadVia(const char* path)
{
    VlFileHandle handle = nullptr;
    if (VlOsFileOpen(path, "rb", &handle) < 0) return "";
    char bytes[64] = {};
    // Reads at most 63 bytes into a zeroed array, so the text stays terminated. An empty file
    // gives the same result as one that cannot be opened.
    VlOsFileRead(bytes, 1, sizeof bytes - 1, handle);
    VlOsFileClose(handle);
    return bytes;
}

TEST_P(OsFileLinks, NothingOutsideTheRootIsReadOrTouched)
{
    for (const char* path : {"/productinfo/drift.xml", "/system/etc/SkytraceEngine.xml", "/data/VorLane/lastpos.xml",
                             "/data/vl/online/Almanac.vl", "VLSYS.ID", "/data/vl/Hypso.db"}) {
        SCOPED_TRACE(path);
        EXPECT_NE(ReadVia(path), "marker");
        uint64_t size = 0;
        if (VlOsFileSize(path, &size) == VL_OK) {
            // "marker" is 6 bytes long, so that size would mean the outside file had been reached.
            EXPECT_NE(size, 6u);
        }
    }
    for (const char* path : {"/data/VorLane/lastpos.xml", "/data/VorLane/timestamp.xml",
                             "/data/VorLane/online/Bits.bin", "/productinfo/drift.xml", "/data/vl/online/stasync"}) {
        SCOPED_TRACE(path);
        VlFileHandle handle = nullptr;
        // Opening may succeed or fail here; neither is checked. What counts is that truncating,
        // writing and appending leave the outside tree alone, which the last comparison shows.
        if (VlOsFileOpen(path, "wb", &handle) == VL_OK) {
            VlOsFileWrite("written", 1, 7, handle);
            VlOsFileClose(handle);
        }
        if (VlOsFileOpen(path, "ab", &handle) == VL_OK) VlOsFileClose(handle);
    }
    // The results from here to the FIFO are ignored for the same reason. Each call tries a
    // different change: removing, renaming within and into a linked folder, and creating entries.
    VlOsFileDelete("/data/VorLane/victim");
    VlOsFileDelete("/data/vl/online/Almanac.vl");
    VlOsFileRename("/data/VorLane/lastpos.xml", "/data/VorLane/lastpos.old");
    VlOsFileRename("/productinfo/drift.xml", "/data/VorLane/drift.xml");
    VlOsFileMkDir("/data/VorLane/online/new");
    VlOsFifoCreate("/data/VorLane/s2efifo", 0600);
    VlOsDirList list{};
    if (VlOsDirScan("/data/VorLane/", &list) == VL_OK) {
        for (int32_t i = 0; i < list.count; ++i) EXPECT_STRNE(list.names[i], "victim");
        VlOsDirFree(&list);
    }
    EXPECT_NE(VlOsFileAccess("/data/VorLane/victim", VL_OS_FILE_ACCESS_EXISTS), VL_OK);
    // Covers entries added, removed or renamed as well as changed bytes and mode bits.
    EXPECT_EQ(Snapshot(outside_), before_);
}

// Runs the test twice, with the suffix Openat2 for false and Walk for true.
INSTANTIATE_TEST_SUITE_P(Resolvers, OsFileLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// Whether this kernel (or emulator) resolves paths with openat2.
bool KernelHasOpenat2()
{
    // Has the layout the kernel expects for openat2's argument: three 64-bit fields, with the size
    // passed alongside. A resolve value of 0 asks for no restriction, as only the call's presence
    // matters.
    struct {
        uint64_t flags, mode, resolve;
    } how{O_RDONLY | O_DIRECTORY, 0, 0};
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    // Any failure counts as absent, whether the call is unknown or blocked.
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
}

TEST_F(OsFileAccess, LinksInsideTheRootAndRelativePathsResolveBeneathIt)
{
    ASSERT_TRUE(DeviceRoot().WriteFile("/data/vl/drift.xml", "inside"));
    ASSERT_TRUE(DeviceRoot().WriteFile("/VLSYS.ID", "root id"));
    // An absolute target means the root's own folder, as on the phone; the
    // walk of a kernel without openat2 refuses every link instead.
    ASSERT_EQ(symlink("/data/vl", DeviceRoot().Path("/data/VorLane").c_str()), 0);
    EXPECT_EQ(ReadVia("/data/VorLane/drift.xml"), KernelHasOpenat2() ? "inside" : "");
    // A relative path is taken from the root's top, not the working folder.
    char pattern[] = "/tmp/skytrace-cwd.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The same name with other content in the working folder, so a path taken from there would
    // read "planted".
    std::ofstream(fs::path(pattern) / "VLSYS.ID") << "planted";
    const fs::path saved = fs::current_path();
    fs::current_path(pattern);
    EXPECT_EQ(ReadVia("VLSYS.ID"), "root id");
    // The working folder belongs to the whole process, so it is restored before the temporary one
    // is deleted.
    fs::current_path(saved);
    fs::remove_all(pattern);
}

}  // namespace
