// Test helper: the golden files of engine/aiding/testdata (written by its
// collection_fixtures.py from the format layouts, not by the engine), read whole.
// Header-only and test code only.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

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
