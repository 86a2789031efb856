// libFuzzer target: the ionosphere readers of outside bytes (headerless raw
// body, broadcast-value text) on any input. A reader must refuse or accept
// without reading past the input, and a refusal leaves the record as it was.
// fuzz-seeds: engine/aiding/testdata/ionosphere_*
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/aiding/ionosphere.h"
#include "engine/runtime/os/os_log.h"

// Refused inputs are logged; at fuzzing speed only fatal lines are kept.
extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

namespace {

constexpr VlAgpsIonosphere kBefore{.week = 2000, .toa = 1, .alpha0 = 1, .beta3 = 8};

void Check(int32_t result, const VlAgpsIonosphere& after)
{
    if (result < 0 && memcmp(&after, &kBefore, sizeof after) != 0) abort();
    if (result >= 0 && after.week == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exactly sized copy: a read one byte past it is caught.
    std::vector<uint8_t> input(data, data + size);
    const auto n = static_cast<uint32_t>(size);

    VlAgpsIonosphere raw = kBefore;
    Check(VlAidingIonosphereLoadRawBinaryFromBuf(&raw, input.data(), n), raw);
    VlAgpsIonosphere text = kBefore;
    Check(VlAidingIonosphereLoadTextFromBuf(&text, reinterpret_cast<const char*>(input.data()), n), text);
    return 0;
}
