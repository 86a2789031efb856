// History ring and cyclic buffer: two small containers with their own locks.
// The history ring keeps the last depth records of one kind, read back by age
// (0 newest, -1 the one before ...); the cyclic buffer is a byte ring (the
// serial port's output), safe for several writers and readers. Each is one tagged
// block with its storage behind the header. Uses memory and locks; never
// allocates after create.
#pragma once

#include <cstdint>

#include "engine/runtime/lock.h"

struct VlHistory {
    uint32_t count;       // records held, 0..depth
    uint32_t recordSize;  // bytes per slot (requested size rounded up to 8)
    uint32_t depth;       // slots
    int32_t newest;       // slot of the newest record, -1 when empty
    uint8_t* pRecords;    // depth x recordSize bytes
    VlLockHandle lock;    // "LockToHistory"
};

struct VlCyclicBuffer {
    uint8_t* pData;
    uint32_t totalRead;     // held = written - read; read position = read mod size
    uint32_t totalWritten;  // write position = written mod size
    uint32_t size;          // bytes of the data area
    VlLockHandle lock;      // "Cyclic"
};

// -1 for a null address, size or depth 0; -8 when depth x size does not fit
// one block.
int32_t VlHistoryCreate(VlHistory** ppHistory, uint32_t recordSize, uint32_t depth);
// The lock's destroy result; when the lock cannot be destroyed (held by
// another thread) nothing is freed and the handle is kept.
int32_t VlHistoryDestroy(VlHistory** ppHistory);
// Copies length bytes into the slot after the newest (the rest of the slot
// keeps its old bytes); -8 when length exceeds the record size.
int32_t VlHistoryPush(VlHistory* pHistory, const void* pRecord, uint32_t length);
int32_t VlHistoryPop(VlHistory* pHistory);
int32_t VlHistoryCount(VlHistory* pHistory, uint32_t* pCount);
// *ppRecord points into the ring (no copy; a later push may overwrite the
// slot: hold a lock of your own around both when that matters). -1 for an
// age above 0 or at/below -depth; -9 (and null) past the records held.
int32_t VlHistoryGet(VlHistory* pHistory, int32_t age, void** ppRecord);
int32_t VlHistoryClear(VlHistory* pHistory);

// -1 for a null address, -3 for size 0.
int32_t VlCyclicBufferCreate(VlCyclicBuffer** ppBuffer, uint32_t size);
// -1 for a null handle; a lock that cannot be destroyed keeps the buffer.
int32_t VlCyclicBufferDestroy(VlCyclicBuffer** ppBuffer);
// All or nothing: -48 when the free room is smaller than length; 0 for
// length 0; -1 for null arguments.
int32_t VlCyclicBufferWrite(VlCyclicBuffer* pBuffer, const void* pBytes, uint32_t length);
// One contiguous piece: at most maximum, at most the bytes held and no
// further than the end of the data area; *pGot = bytes copied (0 when empty).
int32_t VlCyclicBufferRead(VlCyclicBuffer* pBuffer, void* pDestination, uint32_t maximum, uint32_t* pGot);
