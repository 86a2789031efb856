#include "engine/core/agps_data.h"

#include <cstddef>
#include <cstdint>

#include "engine/aiding/adm.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/context.h"

static_assert(offsetof(VlAgpsData, snapRequest) == 0, "the record's address is the capture request's");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
              "flag words are plain words on every target");

uint32_t VlAgpsFmGetMemorySize()
{
    return sizeof(VlAgpsData);
}

uint32_t VlAgpsRoundUp8(uint32_t size)
{
    return (size & 7u) != 0 ? (size + 8u) & ~7u : size;
}

namespace {

// The navigation context may ask for more than 8-byte alignment (its vector
// members), but the block's base is only 8-byte aligned where malloc gives
// no more (32-bit ARM): the context is placed at its alignment from the
// actual base, and the block holds the slack that may take.
constexpr uint32_t kTrackingAlign = alignof(VlTracking) > 8 ? alignof(VlTracking) : 8;

uint8_t* TrackingPlace(uint8_t* pBase)
{
    const uintptr_t after = reinterpret_cast<uintptr_t>(pBase) + VlAgpsFmGetMemorySize();
    const uintptr_t aligned = (after + kTrackingAlign - 1) / kTrackingAlign * kTrackingAlign;
    return pBase + (aligned - reinterpret_cast<uintptr_t>(pBase));
}

}  // namespace

uint32_t VlAgpsEngineBlockSize()
{
    return VlAgpsRoundUp8(VlAgpsFmGetMemorySize()) + (kTrackingAlign - 8) + VlAgpsRoundUp8(VlTrackingSizeOf()) +
           VlAgpsRoundUp8(VlAgpsAdmGetMemSize());
}

int32_t SetGlobalDataPointers(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    uint8_t* pBase = reinterpret_cast<uint8_t*>(pData);
    uint8_t* pTracking = TrackingPlace(pBase);
    pData->tracking = reinterpret_cast<VlTracking*>(pTracking);
    pData->adm = reinterpret_cast<VlAdm*>(pTracking + VlAgpsRoundUp8(VlTrackingSizeOf()));
    pData->reserved = nullptr;
    // The fix call reaches the navigation through the record's own share of it.
    pData->navEngineFields.pTracking = pData->tracking;
    pData->navFix.navEngine = &pData->navEngineFields;
    pData->navFix.solve = FmTrackingNavSolution;
    return VlContextRegister("SA_EPH_AVAILABLE", &pData->saEphemerisAvailable);
}

int32_t VlAgpsStoreAddress32(uint32_t* pWord, const void* pAddress)
{
    if (pWord == nullptr) return -1;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pAddress);
    // Only a 64-bit build can hold an address above 4 GiB.
    if ((static_cast<uint64_t>(address) >> 32) != 0) {
        *pWord = 0;
        return -8;
    }
    *pWord = static_cast<uint32_t>(address);
    return 0;
}
