// OS layer of the engine's memory: heap blocks and byte fills and copies over
// the C library. Only the common runtime's memory module calls it; it keeps
// only a count of the blocks in use (for leak checks) and never logs.
#pragma once

#include <cstdint>

int32_t VlOsMemoryInit();
// -5 and *ppMem = null when the C library has no block for us (or a test
// made this allocation fail, os_fault.h).
int32_t VlOsMemoryAllocate(void** ppMem, uint32_t size);
// No physically contiguous memory here: *pPhysical = 0, then a plain heap block.
int32_t VlOsMemoryAllocatePhysical(void** ppMem, uint32_t size, uint32_t* pPhysical);
int32_t VlOsMemoryFree(void* pMem);
int32_t VlOsMemoryFreePhysical(void* pMem);
// Blocks allocated through this layer and not yet freed (tests: leak checks).
int32_t VlOsMemoryBlocksInUse();
int32_t VlOsMemorySet(void* pMem, uint8_t value, uint32_t length);
int32_t VlOsMemoryClear(void* pMem, uint32_t length);
// The ranges must not overlap.
int32_t VlOsMemoryCopy(void* pDst, const void* pSrc, uint32_t length);
