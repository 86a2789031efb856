// libFuzzer target: a configuration text of the main grammar applied to an
// initialised engine record, so every PROPERTY that parses runs through the
// engine's whole property tree and its accessors; then the same bytes as the
// time file, read as the start reads it: a file the reader refuses must
// leave the record exactly as it was (nothing of a file that does not read
// whole is applied). The record is restored after each input. Run with
// SKYTRACE_ROOT set to a scratch directory.
// fuzz-seeds: engine/core/testdata/*.xml
// fuzz-dict: "<VORLANE>" "</VORLANE>" "<CONFIG>" "<SYSTEM>" "<HARDWARE>" "<COMM>" "<PROPERTY " "NAME=\"" "VALUE=\"" "/>" "<!--" "-->" "</" "<TRACKING>" "<INITIAL-TIME>" "<INITIAL-POSITION>" "DELTA" "SOURCE" "PERIOD" "<GPS-TIME>" "WEEK-NUMBER" "SECOND"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/fuzz_engine.h"
#include "engine/core/config_files.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_root.h"

namespace {
VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::string s_timeFile;  // where the time file lies on this machine

void ReadAsTimeFile(const uint8_t* data, size_t size)
{
    std::ofstream(s_timeFile, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (LoadConfigFile(s_data, s_data->timestampName) == VL_ERR_XML_NOT_APPLIED &&
        std::memcmp(static_cast<const void*>(s_data), s_pristine.data(), s_pristine.size()) != 0) {
        std::fprintf(stderr, "a refused file changed the engine record\n");
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_data = VlFuzzEngineCreate();
    if (s_data == nullptr) return 0;
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    char folder[4096];
    if (VlOsRootPath(s_data->dataPath, folder, sizeof folder) >= 0) {
        std::filesystem::create_directories(folder);
        s_timeFile = std::string(folder) + s_data->timestampName + ".xml";
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size == 0 || size > 65536) return 0;
    VlApiGpsPropertySetXML(s_data, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    FmUpdateSettings(s_data);
    std::memcpy(static_cast<void*>(s_data), s_pristine.data(), s_pristine.size());
    if (!s_timeFile.empty()) {
        ReadAsTimeFile(data, size);
        std::memcpy(static_cast<void*>(s_data), s_pristine.data(), s_pristine.size());
    }
    return 0;
}
