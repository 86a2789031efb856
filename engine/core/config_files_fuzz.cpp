// libFuzzer target: a configuration text of the main grammar applied to an
// initialised engine record, so every PROPERTY that parses runs through the
// engine's whole property tree and its accessors. The record is restored
// after each input. Run with SKYTRACE_ROOT set to a scratch directory.
// fuzz-seeds: engine/core/testdata/*.xml
// fuzz-dict: "<VORLANE>" "</VORLANE>" "<CONFIG>" "<SYSTEM>" "<HARDWARE>" "<COMM>" "<PROPERTY " "NAME=\"" "VALUE=\"" "/>" "<!--" "-->" "</" "<TRACKING>" "<INITIAL-TIME>" "<INITIAL-POSITION>" "DELTA" "SOURCE" "PERIOD"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/fuzz_engine.h"
#include "engine/core/config_files.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

namespace {
VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_data = VlFuzzEngineCreate();
    if (s_data == nullptr) return 0;
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size == 0 || size > 65536) return 0;
    VlApiGpsPropertySetXML(s_data, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    FmUpdateSettings(s_data);
    std::memcpy(static_cast<void*>(s_data), s_pristine.data(), s_pristine.size());
    return 0;
}
