/*
 * Keeps the current value of each wait in one process-wide table of atomics, which get, set and
 * reset share without a lock.
 */
#include "engine/runtime/os/os_timing.h"

#include <atomic>

#include "engine/runtime/status.h"

namespace {

struct WaitTable {
    std::atomic<uint32_t> value[VL_OS_WAIT_COUNT];
    WaitTable()
    {
        for (const VlOsWaitDefault& row : gVlOsWaitDefaults) value[row.id].store(row.value);
    }
};

WaitTable& Table()
{
    // Built from the defaults on first use, so a call from another file's static initialiser
    // already finds them.
    static WaitTable table;
    return table;
}

}  // namespace

uint32_t VlOsWaitGet(VlOsWaitId id)
{
    if (id >= VL_OS_WAIT_COUNT) return 0;
    return Table().value[id].load(std::memory_order_relaxed);
}

int32_t VlOsWaitSet(VlOsWaitId id, uint32_t value)
{
    if (id >= VL_OS_WAIT_COUNT) return VL_ERR_RANGE;
    Table().value[id].store(value, std::memory_order_relaxed);
    return VL_OK;
}

void VlOsWaitResetDefaults()
{
    for (const VlOsWaitDefault& row : gVlOsWaitDefaults) {
        Table().value[row.id].store(row.value, std::memory_order_relaxed);
    }
}
