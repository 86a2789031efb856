// Hardware time and TCXO: reading the chip's 45-bit tick counter (with its
// recovery when it reads zero), ticks to GPS time and back, the capture
// start grid, the clock-drift programming of the main NCO and cycle
// registers, TCXO switching, and the high-resolution counter calibration.
// Uses the register layer, the driver channel and the runtime's clocks.
#pragma once

#include <cstdint>

struct VlHardware;

struct VlHardwareTimeRef {
    uint64_t ticks;
    uint16_t week;
    uint32_t seconds;  // of the week
    uint32_t nanoseconds;
};

struct VlHardwareSnapStartRecord {
    VlHardwareTimeRef first;
    uint32_t marker;  // system ms right after the counter read
    uint64_t counter;
    uint8_t reserved[8];
    double tickRate;  // ticks per second with the drift
};

constexpr uint32_t VL_HW_TCXO_POLL_LIMIT = 100;  // counter reads after TCXO_ENABLE, 10 ms apart

// The value of the last successful counter read (written, not used).
extern uint64_t gVlHwLastCounter;

int32_t VlHardwareTimeHwGet(VlHardware* pHw, uint64_t* pTicks);
int32_t VlHardwareTimeGet(VlHardware* pHw, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut);
int32_t VlHardwareTimeHwAdd(VlHardware* pHw, uint64_t* pTicks, double seconds, double driftPpm);
int32_t VlHardwareTicksPerSecondGet(VlHardware* pHw, uint32_t* pRate);
// periods in tenths of a second (non-zero), phase offsets and margins in s.
int32_t VlHardwareTimeCalcSnapStart(VlHardware* pHw, const VlHardwareTimeRef* pRef, const uint8_t* pPeriods,
                                    const double* pOffsets, const double* pMargins, float driftPpm,
                                    VlHardwareTimeRef* pStamps, uint32_t* pLeadMs, uint32_t count,
                                    VlHardwareSnapStartRecord* pStart);
int32_t VlHardwarePredicteSnapStart(VlHardware* pHw, const VlHardwareTimeRef* pTime, uint8_t period, float offset,
                                    double margin, VlHardwareTimeRef* pOut);
int32_t VlHardwareDriftSet(VlHardware* pHw, float driftPpm);
int32_t VlRfGetMainNCOStep(VlHardware* pHw, const uint32_t* pTcxoHz, double driftPpm, uint32_t* pStep);
int32_t VlHardwareTcxoEnable(VlHardware* pHw);
int32_t VlHardwareTcxoDisable(VlHardware* pHw);
int32_t VlHardwareHiResCounterFrequencyMeasureStart(VlHardware* pHw);
int32_t VlHardwareHiResCounterFrequencyMeasureEnd(VlHardware* pHw);
