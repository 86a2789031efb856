/*
 * Arms OS-layer faults for a scope or for a series of runs, disarming through the same
 * VlOsFaultArm call with nth 0.
 */
#include "engine/testing/fault_injection.h"

#include "engine/runtime/os/os_memory.h"

VlScopedFault::VlScopedFault(VlOsFaultKind kind, uint32_t nth, uint32_t flags) : kind_(kind)
{
    VlOsFaultArm(kind, nth, flags);
}

VlScopedFault::~VlScopedFault()
{
    // Disarms the kind outright; an earlier arming of the same kind is not brought back.
    VlOsFaultArm(kind_, 0, 0);
}

// An operation making three calls of the kind is run four times: runs 1 to 3 are injected, run 4
// is not, and 3 is returned. The clean run also reaches check, and it needs a turn of its own, so
// limit must exceed the number of calls.
uint32_t VlFailEachCall(VlOsFaultKind kind, uint32_t flags, const std::function<int32_t()>& attempt,
                        const std::function<void(const VlFaultRun&)>& check, uint32_t limit)
{
    for (uint32_t nth = 1; nth <= limit; ++nth) {
        const int32_t before = VlOsMemoryBlocksInUse();
        VlOsFaultArm(kind, nth, flags);
        const int32_t result = attempt();
        const bool injected = VlOsFaultHits(kind) != 0;
        VlOsFaultArm(kind, 0, 0);
        const VlFaultRun run{
            .nth = nth, .injected = injected, .result = result, .blocksLeak = VlOsMemoryBlocksInUse() - before};
        check(run);
        if (!injected) return nth - 1;
    }
    ADD_FAILURE() << VlFaultKindName(kind) << ": still failing calls after " << limit << " runs";
    return limit;
}

const char* VlFaultKindName(VlOsFaultKind kind)
{
    switch (kind) {
        case VL_OS_FAULT_ALLOC:
            return "alloc";
        case VL_OS_FAULT_OPEN:
            return "open";
        case VL_OS_FAULT_WRITE:
            return "write";
        case VL_OS_FAULT_CLOSE:
            return "close";
        case VL_OS_FAULT_RENAME:
            return "rename";
        case VL_OS_FAULT_THREAD_CREATE:
            return "thread create";
        default:
            return "?";
    }
}
