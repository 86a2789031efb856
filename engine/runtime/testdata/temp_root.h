// Helpers of the file tests over the shared device-root fixture: where an
// engine path lands, fixture files placed under the root, whole-file reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/testing/device_root.h"

// Gives file tests one place to turn engine paths into real paths under the device root and to
// move bytes in and out of it. SetUp runs the base fixture first, because the later checks and the
// helpers work through DeviceRoot(). Place reads a fixture from the source tree with Bytes and
// writes it at an engine path.
class RtDataTempRoot : public VlDeviceRootTest {
protected:
    void SetUp() override
    {
        VlDeviceRootTest::SetUp();
        ASSERT_FALSE(DeviceRoot().Root().empty());
        ASSERT_TRUE(DeviceRoot().MakeDirs("/data/vl/"));
    }
    std::filesystem::path Real(const std::string& enginePath) const { return DeviceRoot().Path(enginePath); }
    static std::filesystem::path FixturePath(const std::string& name)
    {
        // Fixtures are found beside this header, through the path the compiler gives for it.
        return std::filesystem::path(__FILE__).parent_path() / name;
    }
    static std::vector<uint8_t> Bytes(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Copies a fixture to an engine path.
    void Place(const std::string& fixture, const std::string& enginePath) const
    {
        const auto bytes = Bytes(FixturePath(fixture));
        // A missing fixture reads as empty, so empty fixtures are refused too. The assertion
        // leaves only Place, not the calling test.
        ASSERT_FALSE(bytes.empty()) << fixture;
        ASSERT_TRUE(DeviceRoot().WriteFile(enginePath, std::string(bytes.begin(), bytes.end())));
    }
    void WriteFile(const std::string& enginePath, const std::string& content) const
    {
        ASSERT_TRUE(DeviceRoot().WriteFile(enginePath, content));
    }
    std::string ReadFile(const std::string& enginePath) const
    {
        std::string bytes;
        DeviceRoot().ReadFile(enginePath, &bytes);
        return bytes;
    }
};
