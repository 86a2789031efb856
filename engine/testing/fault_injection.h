// Test support for the OS layer's fault injection (os_fault.h): a scope that
// arms one kind and disarms it at its end, and the "fail the n-th call"
// loop: the operation runs again and again with its first, second, third ...
// call of a kind failing, until a run meets no fault. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "engine/runtime/os/os_fault.h"

// Arms kind for the scope (nth 1 = the next call); disarmed at the end.
class VlScopedFault {
public:
    VlScopedFault(VlOsFaultKind kind, uint32_t nth, uint32_t flags = 0);
    ~VlScopedFault();
    VlScopedFault(const VlScopedFault&) = delete;
    VlScopedFault& operator=(const VlScopedFault&) = delete;
    uint32_t Hits() const { return VlOsFaultHits(kind_); }

private:
    VlOsFaultKind kind_;
};

// One run of the loop: which call was failed and whether a call was failed
// at all (false: the operation made fewer calls and ran clean).
struct VlFaultRun {
    uint32_t nth;
    bool injected;
    int32_t result;      // what attempt returned
    int32_t blocksLeak;  // engine heap blocks still in use after the run, less those before it
};

// For nth = 1, 2, ...: arms kind (with flags) to fail its nth call, runs
// attempt, disarms, and hands the run to check. Ends after the first run in
// which no call was failed; returns how many runs had a call failed (0: the
// operation never made a call of that kind). Fails the test past limit runs.
uint32_t VlFailEachCall(VlOsFaultKind kind, uint32_t flags, const std::function<int32_t()>& attempt,
                        const std::function<void(const VlFaultRun&)>& check, uint32_t limit = 500);

// Name of a kind, for test messages.
const char* VlFaultKindName(VlOsFaultKind kind);
