/*
 * Checks how a configured root is put in front of paths, normalised, removed and enforced against
 * ".." components. The root is process-wide state, mirrored in the environment, so the fixture
 * saves it before each test and restores it after. The tests work on path text alone; none of the
 * folders named here has to exist.
 */
#include "engine/runtime/os/os_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/runtime/status.h"

namespace {

class OsRoot : public ::testing::Test {
protected:
    // Copied into a string, because the returned text is only valid until the next VlOsRootSet.
    void SetUp() override { saved_ = VlOsRootGet(); }
    void TearDown() override { VlOsRootSet(saved_.empty() ? nullptr : saved_.c_str()); }
    std::string saved_;
};

// Resolves a path that is expected to succeed and checks that the returned length matches the text
// written, without the terminator.
std::string Resolve(const char* path)
{
    char out[256];
    const int32_t n = VlOsRootPath(path, out, sizeof out);
    EXPECT_GE(n, 0) << path;
    EXPECT_EQ(static_cast<size_t>(n), std::string(out).size());
    return out;
}

TEST_F(OsRoot, PrefixesAbsolutePathsWithTheRoot)
{
    ASSERT_EQ(VlOsRootSet("/tmp/device"), VL_OK);
    EXPECT_EQ(Resolve("/data/vl/online/Almanac.vl"), "/tmp/device/data/vl/online/Almanac.vl");
    EXPECT_EQ(Resolve("/dev/vlbdrv"), "/tmp/device/dev/vlbdrv");
    // The daemon runs from the phone's top folder: relative paths lie there too.
    EXPECT_EQ(Resolve("relative/file"), "/tmp/device/relative/file");
    EXPECT_STREQ(std::getenv("SKYTRACE_ROOT"), "/tmp/device");
}

TEST_F(OsRoot, TrailingSlashesOfTheRootAreDropped)
{
    ASSERT_EQ(VlOsRootSet("/tmp/device//"), VL_OK);
    EXPECT_EQ(Resolve("/system/etc/"), "/tmp/device/system/etc/");
    EXPECT_STREQ(VlOsRootGet(), "/tmp/device");
}

TEST_F(OsRoot, NoRootLeavesThePhonesPaths)
{
    ASSERT_EQ(VlOsRootSet(nullptr), VL_OK);
    EXPECT_EQ(Resolve("/data/vl/"), "/data/vl/");
    EXPECT_EQ(std::getenv("SKYTRACE_ROOT"), nullptr);
    // "/" is stored as an empty root, so paths come out unprefixed and without a double slash.
    ASSERT_EQ(VlOsRootSet("/"), VL_OK);
    EXPECT_EQ(Resolve("/data/vl/"), "/data/vl/");
    ASSERT_EQ(VlOsRootSet(""), VL_OK);
    EXPECT_EQ(Resolve("/productinfo/"), "/productinfo/");
}

TEST_F(OsRoot, ResultThatDoesNotFitIsRefused)
{
    ASSERT_EQ(VlOsRootSet("/tmp/device"), VL_OK);
    char out[16];
    EXPECT_EQ(VlOsRootPath("/data/vl/online/stasync", out, sizeof out), VL_ERR_RANGE);
    EXPECT_STREQ(out, "");
    // "/tmp/device/data" is 16 characters: one short of room for its end.
    EXPECT_EQ(VlOsRootPath("/data", out, sizeof out), VL_ERR_RANGE);
    // 11 characters of root plus 4 of path make 15, which with the terminator fills the 16 bytes
    // exactly.
    EXPECT_EQ(VlOsRootPath("/dat", out, sizeof out), 15);
}

TEST_F(OsRoot, PathsThatClimbOutOfTheRootAreRefused)
{
    ASSERT_EQ(VlOsRootSet("/tmp/device"), VL_OK);
    // Some of these, such as "/a/../b", would stay inside the root; they are refused too, since
    // the check looks for a ".." component and does not work out where the path ends.
    const char* escapes[] = {"/..",         "/../../x", "/a/../../b", "/a/..",
                             "/data/vl/..", "/a/../b",  "/a//..//b",  "/./../x"};
    for (const char* path : escapes) {
        // Filled beforehand so that the empty string below proves the refusal cleared the buffer.
        char out[256] = "stale";
        EXPECT_EQ(VlOsRootPath(path, out, sizeof out), VL_ERR_ACCESS) << path;
        EXPECT_STREQ(out, "") << path;
    }
    // Dots inside a name are no parent folder.
    EXPECT_EQ(Resolve("/data/..vl/a..b/.../."), "/tmp/device/data/..vl/a..b/.../.");
    // Without a root the phone's paths pass as they are; under one a relative
    // path cannot climb either.
    ASSERT_EQ(VlOsRootSet(nullptr), VL_OK);
    EXPECT_EQ(Resolve("/data/../etc"), "/data/../etc");
    EXPECT_EQ(Resolve("../relative"), "../relative");
    ASSERT_EQ(VlOsRootSet("/tmp/device"), VL_OK);
    char out[64];
    EXPECT_EQ(VlOsRootPath("../relative", out, sizeof out), VL_ERR_ACCESS);
}

TEST_F(OsRoot, NullArgumentsAreRefused)
{
    char out[8];
    EXPECT_EQ(VlOsRootPath(nullptr, out, sizeof out), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsRootPath("/a", nullptr, 8), VL_ERR_ARGUMENT);
    // With size 0 there is no room even for a terminator, so this counts as a bad argument and not
    // as a result that does not fit.
    EXPECT_EQ(VlOsRootPath("/a", out, 0), VL_ERR_ARGUMENT);
}

}  // namespace
