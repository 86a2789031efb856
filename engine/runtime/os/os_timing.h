// OS layer: the one table of the engine's long waits (thread stop wait, retry
// periods, sleeps between steps). Each keeps its product value as default;
// tests shorten them in their own process. Code reads a wait with
// VlOsWaitGet at the moment it waits, never caches it.
//
// Adding a wait: add an id before VL_OS_WAIT_COUNT, with its unit in its name
// (_US, _MS, _S), and one row in gVlOsWaitDefaults at the same position (the
// static_assert below checks the order). Nothing else to edit.
#pragma once

#include <cstdint>

enum VlOsWaitId : uint32_t {
    VL_OS_WAIT_THREAD_STOP_US,        // thread destroy waits this long for the end
    VL_OS_WAIT_SERIAL_REOPEN_US,      // serial input thread: pause before reopening a closed port
    VL_OS_WAIT_LOG_TCP_RETRY_US,      // TCP log reporter: pause after a failed connection
    VL_OS_WAIT_LOCK_DESTROY_TRIES,    // tries to take a lock before destroying it (a count)
    VL_OS_WAIT_LOCK_DESTROY_STEP_US,  // sleep after each failed try
    VL_OS_WAIT_CLOCK_RECHECK_US,      // a timed wait looks at the clock offset this often
    VL_OS_WAIT_JOBS_LIMIT_US,         // longest wait for an executor's jobs
    VL_OS_WAIT_JOBS_RECHECK_US,       // an executor waiter recounts at least this often
    VL_OS_WAIT_JOBS_RELEASE_STEP_US,  // executor destroy: sleep between waiter releases
    VL_OS_WAIT_COMM_RETRY_US,         // comm receiver thread: pause after a failed step (on its wake event)
    VL_OS_WAIT_COUNT
};

struct VlOsWaitDefault {
    VlOsWaitId id;
    uint32_t value;  // in the unit of the id's name (tries: a count)
};

inline constexpr VlOsWaitDefault gVlOsWaitDefaults[] = {
    {.id = VL_OS_WAIT_THREAD_STOP_US, .value = 60000000},     {.id = VL_OS_WAIT_SERIAL_REOPEN_US, .value = 1000000},
    {.id = VL_OS_WAIT_LOG_TCP_RETRY_US, .value = 10000000},   {.id = VL_OS_WAIT_LOCK_DESTROY_TRIES, .value = 4000},
    {.id = VL_OS_WAIT_LOCK_DESTROY_STEP_US, .value = 1000},   {.id = VL_OS_WAIT_CLOCK_RECHECK_US, .value = 1000000},
    {.id = VL_OS_WAIT_JOBS_LIMIT_US, .value = 60000000},      {.id = VL_OS_WAIT_JOBS_RECHECK_US, .value = 100000},
    {.id = VL_OS_WAIT_JOBS_RELEASE_STEP_US, .value = 100000}, {.id = VL_OS_WAIT_COMM_RETRY_US, .value = 5000000},
};

constexpr bool VlOsWaitDefaultsInOrder()
{
    uint32_t i = 0;
    for (const VlOsWaitDefault& row : gVlOsWaitDefaults) {
        if (row.id != i++) return false;
    }
    return i == VL_OS_WAIT_COUNT;
}
static_assert(VlOsWaitDefaultsInOrder(), "one row per wait id, in id order");

// The current value of a wait (its default until a test changes it); 0 for
// an id out of range.
uint32_t VlOsWaitGet(VlOsWaitId id);
// Tests: change one wait for this process; -8 for an id out of range.
int32_t VlOsWaitSet(VlOsWaitId id, uint32_t value);
// Tests: every wait back to its default.
void VlOsWaitResetDefaults();
