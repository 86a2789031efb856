#include "engine/runtime/os/os_memory.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/status.h"

int32_t VlOsMemoryInit()
{
    return VL_OK;
}

int32_t VlOsMemoryAllocate(void** ppMem, uint32_t size)
{
    *ppMem = std::malloc(size);
    return *ppMem == nullptr ? VL_ERR_NO_MEMORY : VL_OK;
}

int32_t VlOsMemoryAllocatePhysical(void** ppMem, uint32_t size, uint32_t* pPhysical)
{
    *pPhysical = 0;
    return VlOsMemoryAllocate(ppMem, size);
}

int32_t VlOsMemoryFree(void* pMem)
{
    std::free(pMem);
    return VL_OK;
}

int32_t VlOsMemoryFreePhysical(void* pMem)
{
    std::free(pMem);
    return VL_OK;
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
