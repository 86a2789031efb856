#include "engine/runtime/work_pad.h"

#include "engine/runtime/status.h"

namespace {

constexpr uintptr_t kCursorAlign = 8;  // bytes

}  // namespace

int32_t VlWorkPadAllocate(void** ppBlock, uint32_t size, uint8_t** ppCursor, uint32_t* pRemaining)
{
    if (ppBlock == nullptr || ppCursor == nullptr || pRemaining == nullptr || *ppCursor == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    // Checked first so that cursor + size cannot wrap the address space (a
    // 32-bit address plus a size near 4 GiB would round to a tiny need).
    if (size > *pRemaining) return VL_ERR_WORKPAD_EXHAUSTED;
    const uintptr_t cursor = reinterpret_cast<uintptr_t>(*ppCursor);
    const uintptr_t end = (cursor + size + (kCursorAlign - 1)) & ~(kCursorAlign - 1);
    const uintptr_t need = end - cursor;
    if (need > *pRemaining) return VL_ERR_WORKPAD_EXHAUSTED;
    *ppBlock = *ppCursor;
    *ppCursor += need;
    *pRemaining -= static_cast<uint32_t>(need);
    return VL_OK;
}
