// libFuzzer target: the public aiding update on any bytes, as an embedding
// program may hand them in, both as one broadcast record (the first 192
// bytes) and as an own-binary collection (all of them), into an initialised
// engine record. Bytes that are refused must leave the held ephemeris
// exactly as it was; what is held keeps every record in its PRN's slot.
// Run with SKYTRACE_ROOT set to a scratch directory.
// fuzz-seeds: engine/aiding/testdata/ephemeris_*
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/core/daemon.h"
#include "engine/core/fuzz_engine.h"

namespace {

const VlAgpsEphemerisCollection* Held(VlAgpsData* p)
{
    void* pColl = nullptr;
    if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_EPHEMERIS, &pColl) < 0 || pColl == nullptr) __builtin_trap();
    return static_cast<const VlAgpsEphemerisCollection*>(pColl);
}

void Update(VlAgpsData* p, const uint8_t* buf, uint32_t n, uint32_t type)
{
    static VlAgpsEphemerisCollection before;
    before = *Held(p);
    if (VlApiGpsAidingUpdate(p, buf, n, type) < 0 && std::memcmp(&before, Held(p), sizeof before) != 0) {
        __builtin_trap();
    }
    const VlAgpsEphemerisCollection* pHeld = Held(p);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (pHeld->records[i].prn != 0 && pHeld->records[i].prn != i) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VlAgpsData* p = VlFuzzEngineCreate();
    if (p == nullptr || p->adm == nullptr || size > 1 << 16) return 0;
    // Exactly sized copies: a reader going one byte past is caught.
    const auto n = static_cast<uint32_t>(size);
    if (n >= VL_EPHEMERIS_ENGINEERING_SIZE) {
        const std::vector<uint8_t> record(data, data + VL_EPHEMERIS_ENGINEERING_SIZE);
        Update(p, record.data(), VL_EPHEMERIS_ENGINEERING_SIZE, VLAGPS_AIDING_EPHEMERIS_RECORD);
    }
    const std::vector<uint8_t> image(data, data + size);
    Update(p, image.data(), n, VLAGPS_AIDING_EPHEMERIS_COLLECTION);
    return 0;
}
