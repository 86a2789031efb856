/*
 * Heap blocks over malloc and free with an atomic count of those outstanding, plus thin wrappers
 * of memset and memcpy. The count rises only after a successful allocation and falls only for a
 * non-null free.
 */
#include "engine/runtime/os/os_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/os/os_fault.h"
#include "engine/runtime/status.h"

namespace {

// Blocks handed out and not yet freed: lets tests see a leak at once.
std::atomic<int32_t> gBlocksInUse{0};

}  // namespace

int32_t VlOsMemoryInit()
{
    return VL_OK;
}

int32_t VlOsMemoryAllocate(void** ppMem, uint32_t size)
{
    *ppMem = nullptr;
    // Checked before malloc, so a forced failure looks like a real one: the output is already null
    // and the count is untouched.
    if (VlOsFaultCheck(VL_OS_FAULT_ALLOC)) return VL_ERR_NO_MEMORY;
    *ppMem = std::malloc(size);
    if (*ppMem == nullptr) return VL_ERR_NO_MEMORY;
    // Relaxed order is enough because the counter guards no other data.
    gBlocksInUse.fetch_add(1, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlOsMemoryAllocatePhysical(void** ppMem, uint32_t size, uint32_t* pPhysical)
{
    *pPhysical = 0;
    return VlOsMemoryAllocate(ppMem, size);
}

int32_t VlOsMemoryFree(void* pMem)
{
    // Returning early keeps a null free from lowering the count.
    if (pMem == nullptr) return VL_OK;
    std::free(pMem);
    gBlocksInUse.fetch_sub(1, std::memory_order_relaxed);
    return VL_OK;
}

int32_t VlOsMemoryFreePhysical(void* pMem)
{
    return VlOsMemoryFree(pMem);
}

int32_t VlOsMemoryBlocksInUse()
{
    return gBlocksInUse.load(std::memory_order_relaxed);
}

int32_t VlOsMemorySet(void* pMem, uint8_t value, uint32_t length)
{
    std::memset(pMem, value, length);
    return VL_OK;
}

int32_t VlOsMemoryClear(void* pMem, uint32_t length)
{
    std::memset(pMem, 0, length);
    return VL_OK;
}

int32_t VlOsMemoryCopy(void* pDst, const void* pSrc, uint32_t length)
{
    std::memcpy(pDst, pSrc, length);
    return VL_OK;
}
