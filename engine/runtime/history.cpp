// History ring and cyclic buffer.
#include "engine/runtime/history.h"

#include <algorithm>
#include <mutex>

#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

// Two fixed-capacity rings share one layout: a header and its storage sit in a single allocated
// block that also holds the lock handle. The history ring moves a newest index forward on push and
// back on pop, and lookups count backwards from it. The cyclic buffer keeps running read and write
// totals, whose difference is the bytes held and whose remainders by size are the positions.
// Create must succeed before other calls, which then do their work on the indexes and totals under
// the ring's own lock.
constexpr uint32_t RoundUp8(uint32_t n)
{
    return (n + 7u) & ~7u;
}

// Header rounded so that the storage behind it stays 8-byte aligned.
template <typename T>
constexpr uint32_t HeaderBytes()
{
    return RoundUp8(static_cast<uint32_t>(sizeof(T)));
}

constexpr uint64_t kBlockMax = 0xFFFFFFF8u;  // largest block the allocator takes

}  // namespace

// ---- History ring ----

int32_t VlHistoryCreate(VlHistory** ppHistory, uint32_t recordSize, uint32_t depth)
{
    if (ppHistory == nullptr || recordSize == 0 || depth == 0) return VL_ERR_ARGUMENT;
    *ppHistory = nullptr;
    // Widened to 64 bits before adding, so a huge record size cannot wrap to a small slot. A
    // request of 12 gives 19, masked down to 16.
    const uint64_t slot = (static_cast<uint64_t>(recordSize) + 7u) & ~uint64_t{7};
    const uint64_t total = HeaderBytes<VlHistory>() + slot * depth;
    // Past this check the total fits 32 bits. With slots of at least 8 bytes, depth also stays
    // below 2^29, so the signed casts of depth and the slot offsets elsewhere cannot overflow.
    if (total > kBlockMax) return VL_ERR_RANGE;

    VlHistory* pHistory = nullptr;
    int32_t rc = VlMemoryAllocateEx(&pHistory, static_cast<uint32_t>(total), "History", "global", __FILE__, __LINE__);
    if (rc < 0) return rc;
    pHistory->count = 0;
    // The rounded size is stored, so it is both the stride between slots and the limit push
    // checks: a ring created for 12 bytes accepts 16.
    pHistory->recordSize = static_cast<uint32_t>(slot);
    pHistory->depth = depth;
    pHistory->newest = -1;
    pHistory->pRecords = reinterpret_cast<uint8_t*>(pHistory) + HeaderBytes<VlHistory>();
    rc = VlLockCreate(&pHistory->lock, "LockToHistory");
    // The caller's pointer is still null here, so a failed create leaves nothing to destroy.
    if (rc < 0) {
        VlMemoryFreeEx(&pHistory, __FILE__, __LINE__);
        return rc;
    }
    *ppHistory = pHistory;
    return VL_OK;
}

int32_t VlHistoryDestroy(VlHistory** ppHistory)
{
    if (ppHistory == nullptr || *ppHistory == nullptr) return VL_ERR_ARGUMENT;
    // The lock handle lives inside the block, so the lock has to go before the memory does.
    const int32_t rc = VlLockDestroy(&(*ppHistory)->lock);
    if (rc < 0) return rc;
    VlMemoryFreeEx(ppHistory, __FILE__, __LINE__);
    return rc;
}

int32_t VlHistoryPush(VlHistory* pHistory, const void* pRecord, uint32_t length)
{
    if (pHistory == nullptr || pRecord == nullptr) return VL_ERR_ARGUMENT;
    if (length > pHistory->recordSize) return VL_ERR_RANGE;
    // The adapter is declared before the guard so that it outlives it: the guard unlocks through
    // it on every return.
    VlLockGuardable lock{pHistory->lock};
    std::lock_guard guard(lock);
    const int32_t previous = pHistory->newest;
    int32_t next = previous + 1;
    // An empty ring has newest -1, so its first record lands in slot 0. With depth 3 the fourth
    // push wraps to slot 0 and replaces the oldest record.
    if (next >= static_cast<int32_t>(pHistory->depth)) next = 0;
    pHistory->newest = next;
    const int32_t rc =
        VlMemoryCopy(pHistory->pRecords + static_cast<uint32_t>(next) * pHistory->recordSize, pRecord, length);
    if (rc < 0) {
        pHistory->newest = previous;
        return rc;
    }
    // A full ring keeps its count, since the new record took the place of the oldest.
    if (pHistory->count < pHistory->depth) pHistory->count += 1;
    return VL_OK;
}

// Drops the newest record by moving the index back; the slot's bytes stay as they were. Popping an
// empty ring succeeds and changes nothing.
int32_t VlHistoryPop(VlHistory* pHistory)
{
    if (pHistory == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{pHistory->lock};
    std::lock_guard guard(lock);
    if (pHistory->count == 0) return VL_OK;
    pHistory->count -= 1;
    pHistory->newest -= 1;
    if (pHistory->count == 0) {
        pHistory->newest = -1;
    } else if (pHistory->newest < 0) {
        // Stepping back from slot 0 wraps to the last slot: with depth 4, newest 0 and three
        // records, newest becomes 3 and two remain.
        pHistory->newest = static_cast<int32_t>(pHistory->depth) - 1;
    }
    return VL_OK;
}

int32_t VlHistoryCount(VlHistory* pHistory, uint32_t* pCount)
{
    if (pHistory == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{pHistory->lock};
    std::lock_guard guard(lock);
    *pCount = pHistory->count;
    return VL_OK;
}

int32_t VlHistoryGet(VlHistory* pHistory, int32_t age, void** ppRecord)
{
    if (pHistory == nullptr || ppRecord == nullptr) return VL_ERR_ARGUMENT;
    *ppRecord = nullptr;
    const int32_t depth = static_cast<int32_t>(pHistory->depth);
    if (age > 0 || age <= -depth) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{pHistory->lock};
    std::lock_guard guard(lock);
    // With two records, ages 0 and -1 pass, while -2 sums to 0 and is not found.
    if (pHistory->count == 0 || age + static_cast<int32_t>(pHistory->count) <= 0) {
        return VL_ERR_NOT_FOUND;
    }
    int32_t slot = pHistory->newest + age;
    // With depth 4, newest 1 and a full ring, age -3 gives -2, which wraps to slot 2.
    if (slot < 0) slot += depth;
    *ppRecord = pHistory->pRecords + static_cast<uint32_t>(slot) * pHistory->recordSize;
    return VL_OK;
}

int32_t VlHistoryClear(VlHistory* pHistory)
{
    if (pHistory == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{pHistory->lock};
    std::lock_guard guard(lock);
    while (pHistory->count != 0) VlHistoryPop(pHistory);  // the lock is recursive
    return VL_OK;
}

// ---- Cyclic buffer ----
//
// One writer and one reader: the totals change under the lock, the copies run
// outside it (each side only touches bytes the other has finished with).

int32_t VlCyclicBufferCreate(VlCyclicBuffer** ppBuffer, uint32_t size)
{
    if (ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    *ppBuffer = nullptr;
    if (size == 0) return VL_ERR_FAILED;
    const uint64_t total = HeaderBytes<VlCyclicBuffer>() + static_cast<uint64_t>(size);
    if (total > kBlockMax) return VL_ERR_RANGE;
    VlCyclicBuffer* pBuffer = nullptr;
    int32_t rc =
        VlMemoryAllocateEx(&pBuffer, static_cast<uint32_t>(total), "CyclicBuffer", "global", __FILE__, __LINE__);
    if (rc < 0) return rc;
    pBuffer->pData = reinterpret_cast<uint8_t*>(pBuffer) + HeaderBytes<VlCyclicBuffer>();
    pBuffer->totalRead = 0;
    pBuffer->totalWritten = 0;
    pBuffer->size = size;
    rc = VlLockCreate(&pBuffer->lock, "Cyclic");
    if (rc < 0) {
        VlMemoryFreeEx(&pBuffer, __FILE__, __LINE__);
        return rc;
    }
    *ppBuffer = pBuffer;
    return VL_OK;
}

int32_t VlCyclicBufferDestroy(VlCyclicBuffer** ppBuffer)
{
    if (ppBuffer == nullptr || *ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    const int32_t rc = VlLockDestroy(&(*ppBuffer)->lock);
    if (rc < 0) return rc;
    VlMemoryFreeEx(ppBuffer, __FILE__, __LINE__);
    return VL_OK;
}

int32_t VlCyclicBufferWrite(VlCyclicBuffer* pBuffer, const void* pBytes, uint32_t length)
{
    if (pBuffer == nullptr || pBytes == nullptr) return VL_ERR_ARGUMENT;
    if (length == 0) return VL_OK;
    VlLockGuardable lock{pBuffer->lock};
    const uint32_t size = pBuffer->size;
    // The copy runs under the lock: the serial port has two readers (its
    // output thread and Flush), and a reader must never see bytes that are
    // still being written nor hand room back while another still copies.
    std::lock_guard guard(lock);
    // Writes never exceed the free room, so held stays within size and the subtraction below
    // cannot go negative.
    const uint32_t held = pBuffer->totalWritten - pBuffer->totalRead;
    if (size - held < length) return VL_ERR_RING_FULL;
    const auto* source = static_cast<const uint8_t*>(pBytes);
    uint32_t remaining = length;
    // The reader only ever takes whole multiples of size off the totals, so the
    // write position stays written mod size.
    uint32_t position = pBuffer->totalWritten % size;
    while (remaining != 0) {
        // Takes at most two passes: with size 10, position 8 and length 5, two bytes go to the end
        // and three to the start.
        const uint32_t chunk = std::min(remaining, size - position);
        VlMemoryCopy(pBuffer->pData + position, source, chunk);
        pBuffer->totalWritten += chunk;
        source += chunk;
        remaining -= chunk;
        position = (position + chunk) % size;
    }
    return VL_OK;
}

int32_t VlCyclicBufferRead(VlCyclicBuffer* pBuffer, void* pDestination, uint32_t maximum, uint32_t* pGot)
{
    if (pBuffer == nullptr || pDestination == nullptr || pGot == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{pBuffer->lock};
    const uint32_t size = pBuffer->size;
    *pGot = 0;
    std::lock_guard guard(lock);  // see the write: readers take disjoint pieces
    const uint32_t held = pBuffer->totalWritten - pBuffer->totalRead;
    const uint32_t position = pBuffer->totalRead % size;
    if (held == 0) return VL_OK;
    // Held bytes that wrap need a second call: with size 10, position 8 and five held, this
    // returns 2 and the next call can return 3. A short result therefore doesn't mean the buffer
    // is empty.
    const uint32_t n = std::min({maximum, held, size - position});
    VlMemoryCopy(pDestination, pBuffer->pData + position, n);
    pBuffer->totalRead += n;
    // Keep the totals from overflowing: both drop by whole sizes together.
    while (pBuffer->totalRead > size && pBuffer->totalWritten > size) {
        // Subtracting size from both leaves held and both positions unchanged: with size 8, totals
        // 10 and 13 become 2 and 5, still three bytes held.
        pBuffer->totalRead -= size;
        pBuffer->totalWritten -= size;
    }
    *pGot = n;
    return VL_OK;
}
