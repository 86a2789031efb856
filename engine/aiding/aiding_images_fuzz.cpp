// libFuzzer target: every memory-image loader of the aiding collections on
// any bytes (images arrive from the network and the public aiding update).
// A loader must refuse what it cannot use and never read past the image.
// fuzz-seeds: engine/aiding/testdata/*.vl
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/position.h"
#include "engine/aiding/tlm.h"
#include "engine/runtime/os/os_log.h"

// Refused images are logged; keep only fatal lines at fuzzing speed.
extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exactly sized copy: a loader reading one byte past it is caught.
    std::vector<uint8_t> image(data, data + size);
    const uint8_t* buf = image.data();
    const auto n = static_cast<uint32_t>(size);

    static VlAgpsEphemerisCollection eph;
    VlAidingEphemerisLoadVlBinaryFromBuf(&eph, buf, n);
    if (n >= VL_EPHEMERIS_ENGINEERING_SIZE) {
        EphemerisData r{};
        VlDmbEphemerisReadFromBuf(buf, VL_EPHEMERIS_ENGINEERING_SIZE, &r);
    }
    static VlAgpsTlmCollection tlm;
    VlAidingTlmLoadVlBinaryFromBuf(&tlm, buf, n);
    static VlGpsBits bits;
    VlAidingBitsLoadFromBuf(&bits, buf, n);
    VlAgpsIonosphere iono{};
    VlAidingIonosphereLoadFromBuf(&iono, buf, n);
    uint32_t seconds = 0;
    VlAidingUtcGpsDiffSecLoadFromBuf(&seconds, buf, n);
    VlGpsPosition pos{};
    VlAidingPositionLoadFromBuf(&pos, buf, n);
    return 0;
}
