// libFuzzer target: the almanac readers of outside bytes (own binary and raw
// images, SEM and YUMA text) on any input. A reader must refuse or accept
// without reading past the input and leave a collection that holds only
// checked records.
// fuzz-seeds: engine/aiding/testdata/almanac_*
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/aiding/almanac.h"
#include "engine/runtime/os/os_log.h"

// Refused inputs are logged; at fuzzing speed only fatal lines are kept.
extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exactly sized copy: a read one byte past it is caught.
    std::vector<uint8_t> input(data, data + size);
    const uint32_t n = static_cast<uint32_t>(size);
    const char* text = reinterpret_cast<const char*>(input.data());

    VlAgpsAlmanacCollection c{};
    const int32_t results[] = {
        VlAidingAlmanacLoadVlBinaryFromBuf(&c, input.data(), n),
        VlAidingAlmanacLoadRawBinaryFromBuf(&c, input.data(), n),
        VlAidingAlmanacLoadSemFromBuf(&c, text, n),
        VlAidingAlmanacLoadYumaFromBuf(&c, text, n),
    };
    (void)results;
    // Whatever was accepted holds each satellite in its own slot.
    for (uint32_t i = 1; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (c.records[i].prn != 0 && c.records[i].prn != i) abort();
    }
    if (c.records[0].prn > VL_GPS_MAX_PRN) abort();
    return 0;
}
