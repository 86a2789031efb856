// Fault injection counters, one row per kind. A kind is counted only while
// armed, so the disarmed path costs one load and nothing is shared between
// threads that do not test.
#include "engine/runtime/os/os_fault.h"

#include <atomic>

#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/status.h"

namespace {

struct FaultRow {
    std::atomic<uint32_t> nth{0};  // 0 = disarmed
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> owner{0};  // kernel id of the arming thread
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> hits{0};
};

FaultRow gRows[VL_OS_FAULT_KINDS];

}  // namespace

int32_t VlOsFaultArm(VlOsFaultKind kind, uint32_t nth, uint32_t flags)
{
    if (kind >= VL_OS_FAULT_KINDS) return VL_ERR_RANGE;
    FaultRow& row = gRows[kind];
    row.nth.store(0);
    row.calls.store(0);
    row.hits.store(0);
    row.flags.store(flags);
    row.owner.store(VlOsThreadGetTid());
    row.nth.store(nth);
    return VL_OK;
}

void VlOsFaultDisarmAll()
{
    for (FaultRow& row : gRows) {
        row.nth.store(0);
        row.calls.store(0);
        row.hits.store(0);
        row.flags.store(0);
    }
}

uint32_t VlOsFaultCalls(VlOsFaultKind kind)
{
    return kind < VL_OS_FAULT_KINDS ? gRows[kind].calls.load() : 0;
}

uint32_t VlOsFaultHits(VlOsFaultKind kind)
{
    return kind < VL_OS_FAULT_KINDS ? gRows[kind].hits.load() : 0;
}

bool VlOsFaultCheck(VlOsFaultKind kind)
{
    if (kind >= VL_OS_FAULT_KINDS) return false;
    FaultRow& row = gRows[kind];
    const uint32_t nth = row.nth.load(std::memory_order_relaxed);
    if (nth == 0) return false;
    const uint32_t flags = row.flags.load();
    if ((flags & VL_OS_FAULT_THIS_THREAD) != 0 && row.owner.load() != VlOsThreadGetTid()) return false;
    const uint32_t call = row.calls.fetch_add(1) + 1;
    const bool fail = call == nth || ((flags & VL_OS_FAULT_PERSIST) != 0 && call > nth);
    if (fail) row.hits.fetch_add(1);
    return fail;
}
