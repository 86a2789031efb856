// Test support: holds the engine's clock still for a test's scope, so that a
// test of timing sees only the time it moves the clock by, never what a loaded
// machine took. Built on the OS layer's hold; releases it (and any clock set)
// at the end. Test code only.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_time.h"

class VlTestHeldClock {
public:
    // Holds the clock at the engine's present instant.
    VlTestHeldClock();
    explicit VlTestHeldClock(const VlOsTimespec& start);
    ~VlTestHeldClock();
    VlTestHeldClock(const VlTestHeldClock&) = delete;
    VlTestHeldClock& operator=(const VlTestHeldClock&) = delete;

    // Moves the held clock forward (us).
    static void AdvanceUs(int64_t microseconds);
};
