// Snap programming and wait: one capture of the correlator chip into the
// driver's sample buffer (raw samples or correlator strips), programmed
// from the snap service's request, armed at a start tick, waited for whole
// or block by block, cancelled from any thread. Also the sample buffer, the
// per-snap cleaning, the channel capacity and the AGC settling time. Uses
// the register layer, the driver channel and hardware time; never allocates.
#pragma once

#include <cstdint>

struct VlHardware;

// The fields of one capture channel that the chip is programmed from (the
// snap service's channel record carries more).
struct VlSnapChannel {
    uint32_t prn;            // 0: empty channel
    double codePhaseChips;   // code phase of memory gate 0
    int16_t rangeMigration;  // signed period, ms; 32767 none
    uint32_t normalisation;  // 3 significant bits; after a normalised wait, the value used
    uint32_t codeNcoWord;    // 24 significant bits
};

// The fields of the capture request that the chip is programmed from.
struct VlSnapRequest {
    uint8_t snapKind;  // 0 raw samples, 1 correlator strips
    uint32_t snapMs;
    uint32_t blockMs;  // 0: delivered whole
    uint64_t startTick;
    uint8_t sampleBits;     // raw
    uint16_t samplesPerMs;  // raw
    uint8_t normalisation;  // correlator: the chip's gain control chooses the shifts
    uint8_t rangeGates;     // correlator
    uint8_t timeSampleMs;   // correlator: 1, 2 or 4
    uint16_t channelCount;  // correlator, at most 16
    VlSnapChannel channels[16];
};

constexpr uint32_t VL_SNAP_MIN_LEAD_TICKS = 61440;  // 3.75 ms at 16.368 MHz

int32_t VlHardwareSnapStart(VlHardware* pHw, const VlSnapRequest* pRequest, uint32_t bufferAddress, uint32_t physical,
                            uint8_t autoDelay);
int32_t TimerTriggerSet(VlHardware* pHw, uint64_t startTick);
int32_t VlHardwareSnapWait(VlHardware* pHw, VlSnapRequest* pRequest, uint32_t timeoutMs, uint32_t* pDataAddress,
                           uint32_t blockIndex, uint8_t* pProblem);
int32_t VlHardwareSnapCancel(VlHardware* pHw, uint32_t lengthMs, uint32_t* pWaitBoundMs);
int32_t VlHardwareAllocateBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer);
int32_t VlHardwareFreeBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer);
int32_t VlHardwareCleanBeforeSnap(VlHardware* pHw, float driftPpm);
int32_t VlHardwareSnapMaxSats(VlHardware* pHw, const VlSnapRequest* pRequest, uint32_t* pCount);
int32_t VlHardwareAgcTime(VlHardware* pHw, uint32_t* pMs, uint32_t mode, uint32_t flag);
int32_t VlHardwareAutoSnapDelayTicksGet(VlHardware* pHw, uint64_t* pTicks);
// The address the chip reports, as a pointer of this process.
void* VlHardwareDataPointer(uint32_t dataAddress);
