// Work pads: scratch memory owned by the caller, described by a cursor and the
// bytes remaining. Algorithms publish their worst case through *MemSize /
// *SizeOf functions and carve 8-byte-aligned blocks here; nothing carved is
// returned singly. Never allocates, never touches the pad on failure.
#pragma once

#include <cstdint>

struct VlWorkPad {
    uint8_t* cursor;     // first free byte
    uint32_t remaining;  // bytes left from cursor
};

// *ppBlock = the cursor; the cursor moves past size bytes rounded so that the
// next cursor is 8-byte aligned (as an address). -1 for a null argument, -108
// when the pad is short (cursor, count and *ppBlock unchanged).
int32_t VlWorkPadAllocate(void** ppBlock, uint32_t size, uint8_t** ppCursor, uint32_t* pRemaining);

template <typename T>
inline int32_t VlWorkPadAllocate(T** ppBlock, uint32_t size, uint8_t** ppCursor, uint32_t* pRemaining)
{
    return VlWorkPadAllocate(reinterpret_cast<void**>(ppBlock), size, ppCursor, pRemaining);
}

// The same on a pad record.
template <typename T>
inline int32_t VlWorkPadAllocate(T** ppBlock, uint32_t size, VlWorkPad* pPad)
{
    if (pPad == nullptr) return -1;
    return VlWorkPadAllocate(reinterpret_cast<void**>(ppBlock), size, &pPad->cursor, &pPad->remaining);
}

// Bytes a block of size takes from an 8-aligned cursor (sizes functions add
// these up).
constexpr uint32_t VlWorkPadRound(uint32_t size)
{
    return (size + 7u) & ~7u;
}
