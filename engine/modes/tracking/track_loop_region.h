// The tracking loop's own state: the cycle and fix counters, the exit table,
// the failure counter, the HOW verification state, the exit request and the
// ephemeris-bit masks. Plain data held by the mode record; written on "_FM_"
// except the masks and the request-flag word, which the verification job
// also updates: those are only touched through std::atomic_ref. No code.
#pragma once

#include <cstdint>

#include "engine/hardware/hardware_time.h"

// requiredFlagsUpdate bits: the per-satellite request flags to refresh.
constexpr uint32_t FM_REQ_UPDATE_ALMANAC = 0x1;
constexpr uint32_t FM_REQ_UPDATE_EPHEMERIS = 0x2;
constexpr uint32_t FM_REQ_UPDATE_IONOSPHERE = 0x4;
constexpr uint32_t FM_REQ_UPDATE_TLM = 0x400;

struct VlTrackLoopRegion {
    uint8_t firstTrackCycle;
    uint8_t firstCoherentPending;  // 15 range gates until the first coherent set
    uint8_t preSnapFixDone;
    uint8_t skipPreSnapFixOnce;
    uint8_t setNonCoherent;  // 1 when the measurement set came from non-coherent integration
    uint32_t fixCycleCount;
    int32_t lastFixResult;
    uint32_t trackFailCount;
    uint32_t howVerifyState;  // 0 none due, 1 due, 2 running
    uint32_t howVerifyFailCount;
    uint32_t exitRequestBits;  // bit 0: leave through FmTrackingExit
    VlHardwareTimeRef trackStartTimeRef;
    uint32_t requiredFlagsUpdate;  // FM_REQ_UPDATE_*
    uint8_t exitHoldOff;
    uint32_t exitLastSecond;  // second of week of the last exit-table update, 0 none
    uint32_t jobeQueued;      // jobs queued at the end of the last cycle
    uint32_t jenfQueued;
    uint32_t ephBitsSuspectMask;     // bit PRN-1: failed one verification
    uint32_t ephBitsUnverifiedMask;  // bit PRN-1: not verified yet
};
