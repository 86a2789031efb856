/*
 * Turns the chip's tick counter into GPS time and plans capture starts from it.
 * VlHardwareTimeHwGet is the base of the counter-dependent functions: it latches and reads the
 * counter, and restarts the TCXO when the count stays at zero. Time conversion then measures ticks
 * from a caller's reference, a pair of counter value and GPS time, and splits the result into
 * week, seconds and nanoseconds. Drift in ppm scales the tick rate and the values programmed into
 * the NCO and cycle registers. The frequency measurement needs its start call before its end call,
 * as the pair shares the start values kept in VlHardware.
 */
#include "engine/hardware/hardware_time.h"

#include <cmath>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

// Updated after each read that ends without a driver error, so it becomes 0 when the counter still
// reads zero after the recovery.
uint64_t gVlHwLastCounter = 0;

namespace {

constexpr double kWeekSeconds = 604800.0;
constexpr double kL1Hz = 1.57542e9;    // GPS L1 carrier (IS-GPS-200)
// With a period of 1 s and no offset, captures start at 0.68 s, 1.68 s, 2.68 s and so on.
constexpr double kGridPhase = 0.68;    // s, phase of every capture grid
constexpr double kMaxLeadMs = 100000;  // ms
// Full scale of the 24-bit NCO step: a step of 2^24 would be one whole cycle per clock.
constexpr double kTwo24 = 16777216.0;

// Writing the captured-timer register latches the running counter.
int32_t LatchAndRead(VlHardware* pHw, uint64_t* pTicks)
{
    // The latch has to come before the read. The 45-bit value takes two bus reads, and both halves
    // must belong to one moment. If the latch fails, the caller's value is left untouched.
    int32_t rc = VLB700_WriteRegister(pHw, KCapturedTimerRegNum, 0x55, 0xAA);
    if (rc < 0) return rc;
    uint32_t lo = 0, hi = 0;
    rc = VLB700_ReadRegister(pHw, KCapturedTimerRegNum, &lo, &hi);
    *pTicks = uint64_t{hi} << 32 | lo;
    return rc;
}

// Needs t >= 0, since a negative value can't be cast to unsigned. The fraction is truncated, so
// the nanoseconds can come out 1 low. Ticks and week are left for the caller to fill.
void SplitTime(double t, VlHardwareTimeRef* pOut)
{
    const double whole = std::floor(t);
    pOut->seconds = static_cast<uint32_t>(whole);
    pOut->nanoseconds = static_cast<uint32_t>((t - whole) / 1e-9);
}

}  // namespace

// Reads the counter at most three times: once, again if it was zero, and a last time after
// switching the TCXO off, resetting the chip and switching it on. A driver error leaves *pTicks as
// it was. A count that is still zero is stored, but returned with VL_ERR_HW_TIME_INVALID, so
// callers must check the code before using the value.
int32_t VlHardwareTimeHwGet(VlHardware* pHw, uint64_t* pTicks)
{
    if (pHw == nullptr || pTicks == nullptr) return VL_ERR_ARGUMENT;
    uint64_t t = 0;
    int32_t rc = LatchAndRead(pHw, &t);
    VlOsLogPrint(VL_OS_LOG_DEBUG, "Pellor VlHardwareTimeHwGet first TCXO=0x%08x:%08x.\n", static_cast<uint32_t>(t),
                 static_cast<uint32_t>(t >> 32));
    if (rc >= 0 && t == 0) {
        rc = LatchAndRead(pHw, &t);
        if (rc >= 0 && t == 0) {
            // Failures of the recovery steps go into step and are just logged. The result of the
            // whole call rests on the read that follows.
            int32_t step = VLB700_TcxoDisable(pHw);
            if (step < 0) {
                VlOsLogPrint(VL_OS_LOG_ERROR,
                             "Pellor $$$$$  VlHardwareErrorRecovery VlHardwareTcxoDisable(error :%d),failed\n", step);
                VlOsLogPrint(VL_OS_LOG_ERROR,
                             "Pellor $$$$$  VlHardwareErrorRecovery VlHardwareReset(error :%d),failed\n", step);
            } else if ((step = VlHardwareReset(pHw, 0)) < 0) {
                VlOsLogPrint(VL_OS_LOG_ERROR,
                             "Pellor $$$$$  VlHardwareErrorRecovery VlHardwareReset(error :%d),failed\n", step);
            } else {
                VlTimeSleep(10000);
                // the enable's own counter poll would start this recovery again
                step = VLB700_TcxoCounterEnable(pHw);
                if (step >= 0) step = VLB700_TcxoEnable(pHw);
                if (step < 0) {
                    VlOsLogPrint(VL_OS_LOG_ERROR,
                                 "Pellor $$$$$  VlHardwareErrorRecovery VlHardwareTcxoEnable(error :%d),failed\n",
                                 step);
                }
            }
            // This read runs even if a recovery step failed, and replaces the earlier rc.
            rc = LatchAndRead(pHw, &t);
            VlOsLogPrint(VL_OS_LOG_DEBUG, "Pellor VlHardwareTimeHwGet second TCXO=0x%08x:%08x.\n",
                         static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32));
        }
    }
    if (rc < 0) return rc;
    *pTicks = t;
    gVlHwLastCounter = t;
    if (t == 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "Pellor EAgpsHwSyncTimerRoundup: VlHardwareTimeHwGet.");
        return VL_ERR_HW_TIME_INVALID;
    }
    return rc;
}

// Adds the ticks since the reference to the reference time. Example: a reference at 604799.5 s of
// week 1000 read 1.5 s later gives 604801.0, which becomes second 1 of week 1001.
int32_t VlHardwareTimeGet(VlHardware* pHw, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut)
{
    if (pHw == nullptr || pRef == nullptr || pOut == nullptr || pHw->tcxoFrequency == 0) return VL_ERR_ARGUMENT;
    uint64_t now = 0;
    int32_t rc = VlHardwareTimeHwGet(pHw, &now);
    if (rc < 0) return rc;
    // Both counts are converted before subtracting: unsigned arithmetic would turn a reference
    // later than now into a huge positive difference. 45-bit counts are exact in a double.
    double t = (static_cast<double>(now) - static_cast<double>(pRef->ticks)) / pHw->tcxoFrequency + pRef->seconds +
               pRef->nanoseconds * 1e-9;
    // Also catches a counter that has just wrapped: 2^45 ticks at 16.368 MHz are about 2149583 s,
    // far more than the seconds of a week can make up for. The output is still filled, with the
    // time set to 0.
    if (t < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "Pellor EAgpsHwSyncTimerRoundup: VlHardwareTimeGet.");
        rc = VL_ERR_HW_TIME_INVALID;
    }
    double w = 0;
    // second 604800 is second 0 of the next week
    if (t >= kWeekSeconds) {
        w = std::floor(t / kWeekSeconds);
        t -= kWeekSeconds * w;
    }
    pOut->ticks = now;
    pOut->week = static_cast<uint16_t>(pRef->week + static_cast<uint16_t>(w));
    SplitTime(t < 0 ? 0 : t, pOut);
    return rc;
}

// Works in double and rounds the sum down: half a second at 2 ppm adds 8184016.368 ticks, so a
// count of 0 becomes 8184016. The sum must not go below zero.
int32_t VlHardwareTimeHwAdd(VlHardware* pHw, uint64_t* pTicks, double seconds, double driftPpm)
{
    if (pHw == nullptr || pTicks == nullptr) return VL_ERR_ARGUMENT;
    const double add = seconds * (1 + driftPpm * 1e-6) * pHw->tcxoFrequency;
    *pTicks = static_cast<uint64_t>(static_cast<double>(*pTicks) + add);
    return VL_OK;
}

int32_t VlHardwareTicksPerSecondGet(VlHardware* pHw, uint32_t* pRate)
{
    if (pHw == nullptr || pRate == nullptr) return VL_ERR_ARGUMENT;
    *pRate = pHw->tcxoFrequency;
    return VL_OK;
}

// For each of count grids, finds the next start that is more than its margin ahead of now, and
// gives it as ticks, GPS time and lead in ms. The first failing grid ends the loop; entries before
// it stay filled and later ones are untouched.
int32_t VlHardwareTimeCalcSnapStart(VlHardware* pHw, const VlHardwareTimeRef* pRef, const uint8_t* pPeriods,
                                    const double* pOffsets, const double* pMargins, float driftPpm,
                                    VlHardwareTimeRef* pStamps, uint32_t* pLeadMs, uint32_t count,
                                    VlHardwareSnapStartRecord* pStart)
{
    if (pHw == nullptr || pRef == nullptr || pStamps == nullptr || pPeriods == nullptr || pOffsets == nullptr ||
        pMargins == nullptr || pLeadMs == nullptr)
        return VL_ERR_ARGUMENT;
    uint64_t n = 0;
    int32_t rc = VlHardwareTimeHwGet(pHw, &n);
    VlTimeMarker marker = 0;
    // Taken right after the counter read, so that the system time and the count in the start
    // record describe nearly the same moment.
    VlTimeGetMarker(&marker);
    if (rc == VL_ERR_HW_TIME_INVALID) {
        VlTimeClockRestorePreviousBias();
        VlTimePreviousRtcBiasSet();
        return rc;
    }
    if (rc < 0) return rc;
    const double rate = (1 + driftPpm * 1e-6) * pHw->tcxoFrequency;
    const double dT = static_cast<double>(n) - static_cast<double>(pRef->ticks);
    // A reference up to one second ahead of the counter is accepted; anything further ahead is no
    // usable time.
    if (dT < 0 && std::fabs(dT) > rate) return VL_ERR_HW_TIME_INVALID;
    const double now = dT / rate + pRef->seconds + pRef->nanoseconds * 1e-9;
    for (uint32_t i = 0; i < count && rc >= 0; ++i) {
        if (pPeriods[i] == 0) return VL_ERR_ARGUMENT;  // the grid would not advance
        const double p = pPeriods[i] / 10.0;
        // Grids of 1 s and more count from a multiple of the period, shorter ones from the whole
        // second.
        const double base = p >= 1 ? std::floor(now / p) * p : std::floor(now);
        const double pos = now - base;
        // Example with period 1 s, offset 0 and margin 0.1: at 100.2 s pos is 0.2, below 0.58, so
        // the start is 100.68. At 100.6 s it is too late for that one and the start moves to
        // 101.68.
        double s = kGridPhase - pOffsets[i];
        while (pos >= s - pMargins[i]) s += p;
        double t = base + s;
        uint16_t week = pRef->week;
        if (t >= kWeekSeconds) {
            const double w = std::floor(t / kWeekSeconds);
            week = static_cast<uint16_t>(week + static_cast<uint16_t>(w));
            t -= w * kWeekSeconds;
        }
        const double exact = (s - pos) * rate + static_cast<double>(n);
        // The chip starts on a whole tick, so the start is rounded down and the time is moved back
        // by the same fraction. A quarter of a tick is about 15 ns. Ticks and time then name the
        // same instant.
        const uint64_t startTicks = static_cast<uint64_t>(std::floor(exact));
        const double tFixed = t - (exact - static_cast<double>(startTicks)) / rate;
        pStamps[i].ticks = startTicks;
        pStamps[i].week = week;
        SplitTime(tFixed, &pStamps[i]);
        const double nowInWeek = now >= kWeekSeconds ? now - kWeekSeconds * std::floor(now / kWeekSeconds) : now;
        // A start with a smaller time of week than now lies in the next week: now 604799.6 and
        // start 0.68 give a lead of about 1.08 s.
        const double lead = nowInWeek < tFixed ? tFixed - nowInWeek : kWeekSeconds - nowInWeek + tFixed;
        const double ms = lead * 1000;
        // A lead above 100 s gives lead 0 and an error, although the stamp of this entry has
        // already been written.
        if (ms < 0 || ms > kMaxLeadMs) {
            pLeadMs[i] = 0;
            rc = VL_ERR_FAILED;
        } else {
            pLeadMs[i] = static_cast<uint32_t>(ms);
        }
    }
    // The record is written only when every grid succeeded. With count 0 its first stamp stays
    // zero.
    if (rc >= 0 && pStart != nullptr) {
        *pStart = VlHardwareSnapStartRecord{};
        if (count > 0) pStart->first = pStamps[0];
        pStart->marker = marker;
        pStart->counter = n;
        pStart->tickRate = rate;
    }
    return rc;
}

int32_t VlHardwarePredicteSnapStart(VlHardware* pHw, const VlHardwareTimeRef* pTime, uint8_t period, float offset,
                                    double margin, VlHardwareTimeRef* pOut)
{
    if (pHw == nullptr || pTime == nullptr || pOut == nullptr || period == 0) return VL_ERR_ARGUMENT;
    const double t = pTime->seconds + pTime->nanoseconds * 1e-9;
    const double g = period / 10.0;
    const double base = std::floor(t / g) * g;
    const double d = t - base;
    double s = kGridPhase - offset;
    while (d >= s - margin) s += g;
    SplitTime(base + s, pOut);
    return VL_OK;
}

// Expresses the intermediate frequency as a 24-bit fraction of the clock, rounded to the nearest
// step. An oscillator 4.092 MHz above L1 on a 16.368 MHz clock gives 1/4, or 4194304. The same
// distance below L1 gives the complement 3/4, or 12582912. The drift scales the clock with
// opposite signs in the two cases.
int32_t VlRfGetMainNCOStep(VlHardware* pHw, const uint32_t* pTcxoHz, double driftPpm, uint32_t* pStep)
{
    if (pHw == nullptr || pTcxoHz == nullptr || pStep == nullptr || pHw->pRfFrontEnd == nullptr) return VL_ERR_ARGUMENT;
    const double f = *pTcxoHz;
    const double lo = (pHw->pRfFrontEnd->loFrequency + pHw->pRfFrontEnd->sdDelta) * (1 + driftPpm * 1e-6);
    const double intermediate = std::fabs(kL1Hz - lo);
    if (lo <= kL1Hz) {
        const double t = f * (1 + driftPpm * 1e-6);
        *pStep = static_cast<uint32_t>(std::floor((t - intermediate) / t * kTwo24 + 0.5));
    } else {
        const double t = f * (1 - driftPpm * 1e-6);
        *pStep = static_cast<uint32_t>(std::floor((1 - (t - intermediate) / t) * kTwo24 + 0.5));
    }
    return VL_OK;
}

// Programs the NCO step first and the cycle count only if that worked. At 1.5 ppm the count is
// 163680245.52, rounded to 163680246. A front end must have been chosen before, because the step
// depends on its oscillator.
int32_t VlHardwareDriftSet(VlHardware* pHw, float driftPpm)
{
    if (pHw == nullptr || pHw->pRfFrontEnd == nullptr) return VL_ERR_ARGUMENT;
    uint32_t step = 0;
    int32_t rc = VlRfGetMainNCOStep(pHw, &pHw->tcxoFrequency, driftPpm, &step);
    if (rc >= 0) rc = VLB700_WriteRegister(pHw, KNCOStepRegNum, step, 0);
    if (rc < 0) return rc;
    const double cycles = std::floor(pHw->tcxoFrequency * (1 + driftPpm * 1e-6) * 10 + 0.5);
    return VLB700_WriteRegister(pHw, KCyclesInMsRegNum, static_cast<uint32_t>(cycles), 0);
}

// Starts the counter, then the oscillator, and waits for the first non-zero count. Each poll can
// itself run the zero-count recovery, so giving up may take longer than the 100 pauses of 10 ms.
// The last read's error is returned.
int32_t VlHardwareTcxoEnable(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VLB700_TcxoCounterEnable(pHw);
    if (rc >= 0) rc = VLB700_TcxoEnable(pHw);
    if (rc < 0) return rc;
    // a counter that never runs must not hold the caller for ever
    uint64_t t = 0;
    for (uint32_t i = 0; i < VL_HW_TCXO_POLL_LIMIT; ++i) {
        rc = VlHardwareTimeHwGet(pHw, &t);
        if (rc >= 0) return rc;
        VlTimeSleep(10000);
    }
    return rc;
}

int32_t VlHardwareTcxoDisable(VlHardware* pHw)
{
    return VLB700_TcxoDisable(pHw);
}

// Reads the ticks first and the host counter second, just as the end call does, so that a constant
// delay between the two reads cancels out. The start values are stored only after a good read.
int32_t VlHardwareHiResCounterFrequencyMeasureStart(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint64_t ticks = 0;
    const int32_t rc = VlHardwareTimeHwGet(pHw, &ticks);
    if (rc < 0) return rc;
    uint64_t counter = 0;
    VlTimeGetHighResCounter(&counter);
    pHw->hiResStartTicks = ticks;
    pHw->hiResStartCounter = counter;
    return VL_OK;
}

int32_t VlHardwareHiResCounterFrequencyMeasureEnd(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    uint64_t ticks = 0;
    const int32_t rc = VlHardwareTimeHwGet(pHw, &ticks);
    if (rc < 0) return rc;
    uint64_t counter = 0;
    VlTimeGetHighResCounter(&counter);
    const uint64_t dTicks = ticks - pHw->hiResStartTicks;
    // Without progress on both counters there is no ratio to form, and the frequency in use is
    // left alone.
    if (dTicks == 0 || pHw->tcxoFrequency == 0 || counter <= pHw->hiResStartCounter) return VL_ERR_ARGUMENT;
    // the ticks run at the configured TCXO, not at the default constant
    const double seconds = static_cast<double>(dTicks) / pHw->tcxoFrequency;
    // Example: 327360 ticks at 16.368 MHz are 20 ms; if the host counter moved by 20000 meanwhile,
    // its frequency is 1000000 Hz.
    const double frequency = static_cast<double>(counter - pHw->hiResStartCounter) / seconds;
    return VlTimeHighResFrequencySet(static_cast<uint64_t>(frequency));
}
