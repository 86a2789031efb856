// Test helper: the golden files of engine/aiding/testdata (written by its
// collection_fixtures.py from the format layouts, not by the engine), read whole.
// Header-only and test code only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine/testing/device_root.h"

// The folder beside this header's own folder.
inline std::string VlAidingTestdataPath(const std::string& name)
{
    std::string here = __FILE__;
    const size_t slash = here.rfind('/');
    here = slash == std::string::npos ? std::string(".") : here.substr(0, slash);
    return here + "/../testdata/" + name;
}

// The fixture's bytes; empty when it cannot be read.
inline std::string VlAidingFixture(const std::string& name)
{
    std::ifstream in(VlAidingTestdataPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A test with its own device root in which the folder of one aiding file
// exists: Put writes a golden file there, Saved reads back what was written.
class VlAidingFileTest : public VlDeviceRootTest {
protected:
    explicit VlAidingFileTest(const char* path) : mPath(path) {}
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        ASSERT_TRUE(DeviceRoot().MakeDirs(mPath));
    }
    void Put(const std::string& fixture)
    {
        const std::string bytes = VlAidingFixture(fixture);
        ASSERT_FALSE(bytes.empty()) << fixture;
        ASSERT_TRUE(DeviceRoot().WriteFile(mPath, bytes));
    }
    void PutBytes(const std::string& bytes) { ASSERT_TRUE(DeviceRoot().WriteFile(mPath, bytes)); }
    std::string Saved()
    {
        std::string bytes;
        EXPECT_TRUE(DeviceRoot().ReadFile(mPath, &bytes));
        return bytes;
    }

private:
    const char* mPath;
};
