/*
 * Argument checks, size rounding and zeroing on top of the OS memory layer, which does the real
 * work. The file keeps no state, and the owner, object, file and line arguments are ignored.
 * Allocation hands out a pointer only once the block is cleared, and freeing nulls the caller's
 * pointer, so a repeated free through the same variable is reported instead of reaching the heap.
 */
#include "engine/runtime/memory.h"

#include "engine/runtime/os/os_memory.h"
#include "engine/runtime/status.h"

namespace {

// Must stay a power of two, because the rounding mask in VlMemoryAllocateEx depends on it.
constexpr uint32_t kBlockAlign = 8;  // bytes

}  // namespace

int32_t VlMemoryAllocateEx(void** ppMem, uint32_t size, const char* owner, const char* object, const char* file,
                           int32_t line)
{
    (void)owner;
    (void)object;
    (void)file;
    (void)line;
    if (ppMem == nullptr || size == 0) return VL_ERR_ARGUMENT;
    *ppMem = nullptr;
    // Rounding must not wrap a size near 4 GiB to a tiny block.
    if (size > UINT32_MAX - (kBlockAlign - 1)) return VL_ERR_NO_MEMORY;
    // Adds 7, then drops the low three bits: 13 gives 20, then 16, while 8 gives 15, then 8.
    const uint32_t rounded = (size + kBlockAlign - 1) & ~(kBlockAlign - 1);
    void* p = nullptr;
    if (VlOsMemoryAllocate(&p, rounded) != VL_OK || p == nullptr) return VL_ERR_NO_MEMORY;
    VlOsMemoryClear(p, rounded);
    *ppMem = p;
    return VL_OK;
}

int32_t VlMemoryFreeEx(void** ppMem, const char* file, int32_t line)
{
    (void)file;
    (void)line;
    if (ppMem == nullptr) return VL_ERR_ARGUMENT;
    if (*ppMem == nullptr) return VL_ERR_NULL_HANDLE;
    // The pointer is nulled whatever this returns, so a failed free cannot be retried through the
    // same variable.
    const int32_t r = VlOsMemoryFree(*ppMem);
    *ppMem = nullptr;
    return r;
}

int32_t VlMemoryAllocatePhysicalEx(void** ppMem, uint32_t size, uint32_t* pPhysical)
{
    if (ppMem == nullptr || pPhysical == nullptr) return VL_ERR_ARGUMENT;
    *ppMem = nullptr;
    void* p = nullptr;
    // malloc(0) may give null or a unique pointer: ask for one byte at least.
    if (VlOsMemoryAllocatePhysical(&p, size == 0 ? 1 : size, pPhysical) != VL_OK || p == nullptr) {
        return VL_ERR_NO_MEMORY;
    }
    VlOsMemoryClear(p, size);
    *ppMem = p;
    return VL_OK;
}

int32_t VlMemoryFreePhysicalEx(void** ppMem, uint32_t* pPhysical, const char* file, int32_t line)
{
    (void)file;
    (void)line;
    if (ppMem == nullptr) return VL_ERR_ARGUMENT;
    if (*ppMem == nullptr) return VL_ERR_NULL_HANDLE;
    const int32_t r = VlOsMemoryFreePhysical(*ppMem);
    *ppMem = nullptr;
    // Optional here, although the allocating call insists on it.
    if (pPhysical != nullptr) *pPhysical = 0;
    return r;
}

int32_t VlMemorySet(void* pMem, uint8_t value, uint32_t length)
{
    if (pMem == nullptr) return VL_ERR_ARGUMENT;
    // Comes after the null check, so a null pointer with length 0 is still an argument error.
    if (length == 0) return VL_OK;
    if (length == 1) {
        *static_cast<uint8_t*>(pMem) = value;
        return VL_OK;
    }
    return VlOsMemorySet(pMem, value, length);
}

int32_t VlMemoryClear(void* pMem, uint32_t length)
{
    return VlMemorySet(pMem, 0, length);
}

int32_t VlMemoryCopy(void* pDst, const void* pSrc, uint32_t length)
{
    if (pDst == nullptr || pSrc == nullptr) return VL_ERR_ARGUMENT;
    if (pDst == pSrc || length == 0) return VL_OK;
    if (length == 1) {
        *static_cast<uint8_t*>(pDst) = *static_cast<const uint8_t*>(pSrc);
        return VL_OK;
    }
    return VlOsMemoryCopy(pDst, pSrc, length);
}

int32_t VlMemoryCreate()
{
    return VL_OK;
}

int32_t VlMemoryInit()
{
    // Runs first, and a failure here would keep the OS layer from being initialised.
    const int32_t r = VlMemoryCreate();
    if (r != VL_OK) return r;
    return VlOsMemoryInit();
}

int32_t VlMemoryDestroy()
{
    return VL_OK;
}

int32_t VlMemoryTrackerDump()
{
    return VL_OK;
}
