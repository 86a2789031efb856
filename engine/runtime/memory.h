// Engine heap blocks: every "create" of the engine takes a zero-filled block
// here, tagged with an owner and an object name for diagnostics (the block has
// no header and no table of live blocks is kept). Sits over os/os_memory.
// Signal-processing and navigation code never calls it while running: it
// carves from work pads (work_pad.h).
#pragma once

#include <cstdint>

// -1 for a null address or size 0; size rounded up to a multiple of 8 and the
// whole rounded block zeroed; -5 (pointer left null) when the heap fails.
int32_t VlMemoryAllocateEx(void** ppMem, uint32_t size, const char* owner, const char* object, const char* file,
                           int32_t line);
// -1 for a null address, -11 when *ppMem is already null; else frees it and
// nulls the caller's pointer.
int32_t VlMemoryFreeEx(void** ppMem, const char* file, int32_t line);
// Exact size, zero-filled, *pPhysical = 0 on this platform.
int32_t VlMemoryAllocatePhysicalEx(void** ppMem, uint32_t size, uint32_t* pPhysical);
int32_t VlMemoryFreePhysicalEx(void** ppMem, uint32_t* pPhysical, const char* file, int32_t line);

int32_t VlMemorySet(void* pMem, uint8_t value, uint32_t length);
int32_t VlMemoryClear(void* pMem, uint32_t length);
// Ranges must not overlap; equal pointers or length 0 copy nothing.
int32_t VlMemoryCopy(void* pDst, const void* pSrc, uint32_t length);

int32_t VlMemoryCreate();
int32_t VlMemoryInit();
int32_t VlMemoryDestroy();
int32_t VlMemoryTrackerDump();

// Typed forms of the above for records: VlMemoryAllocateEx(&pRecord, ...).
template <typename T>
inline int32_t VlMemoryAllocateEx(T** ppMem, uint32_t size, const char* owner, const char* object, const char* file,
                                  int32_t line)
{
    return VlMemoryAllocateEx(reinterpret_cast<void**>(ppMem), size, owner, object, file, line);
}
template <typename T>
inline int32_t VlMemoryFreeEx(T** ppMem, const char* file, int32_t line)
{
    return VlMemoryFreeEx(reinterpret_cast<void**>(ppMem), file, line);
}
