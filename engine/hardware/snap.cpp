/*
 * Arms, waits for and cancels a snap, a timed capture of raw samples (kind 0) or correlation data
 * (kind 1). VlHardwareSnapStart programs the chip, arms the start timer and prepares the bus
 * receive; VlHardwareSnapWait then returns the data address and, for normalised correlation, the
 * updated channel values. The sizes that start leaves in VlHardware are what VlHardwareSnapCancel
 * later uses to work out its byte count and wait bound.
 */
#include "engine/hardware/snap.h"

#include <cstring>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/registers.h"
#include "engine/runtime/status.h"

namespace {

// Bytes of one correlation time sample, at two bytes per gate and channel: 64 gates and 8 channels
// give 1024.
uint32_t CorrUnit(uint32_t gates, uint32_t channels)
{
    return gates * channels * 2;
}

}  // namespace

// The address is 32 bits wide and is widened with zeros, so the buffer must lie in the low 4 GiB
// of the address space.
void* VlHardwareDataPointer(uint32_t dataAddress)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(dataAddress));
}

// Refuses a start that has passed or is too close with VL_ERR_TIMEOUT, before the start register
// is touched.
int32_t TimerTriggerSet(VlHardware* pHw, uint64_t startTick)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    int32_t rc = VLB700_WriteRegister(pHw, KCapturedTimerRegNum, 0, 0);
    uint32_t lo = 0, hi = 0;
    if (rc >= 0) rc = VLB700_ReadRegister(pHw, KCapturedTimerRegNum, &lo, &hi);
    if (rc < 0) return rc;
    const uint32_t startLo = static_cast<uint32_t>(startTick), startHi = static_cast<uint32_t>(startTick >> 32);
    if (startHi < hi) return VL_ERR_TIMEOUT;
    if (startLo <= lo && startHi == hi) return VL_ERR_TIMEOUT;
    // The unsigned difference stays right when the low word wraps: with lo at 0xFFFFFF00 and a
    // start of 0x100 in the next high word, the lead is 0x200 ticks.
    if (static_cast<uint32_t>(startLo - lo) < VL_SNAP_MIN_LEAD_TICKS) return VL_ERR_TIMEOUT;
    rc = VLB700_WriteRegister(pHw, KTimerStartRegNum, startLo, startHi);
    if (rc < 0) return rc;
    uint32_t c0 = 0, c1 = 0;
    rc = VLB700_ReadRegister(pHw, KControlRegNum, &c0, &c1);
    if (rc < 0) return rc;
    // Sets bits 4 to 6 of the high word and keeps the others as read. The start tick is written
    // before this.
    return VLB700_WriteRegister(pHw, KControlRegNum, c0, c1 | 0x70);
}

int32_t VlHardwareSnapStart(VlHardware* pHw, const VlSnapRequest* r, uint32_t bufferAddress, uint32_t physical,
                            uint8_t autoDelay)
{
    if (pHw == nullptr || r == nullptr || bufferAddress == 0) return VL_ERR_ARGUMENT;
    if (r->snapKind > 1) return VL_ERR_NOT_SUPPORTED;
    pHw->snapKind = r->snapKind;
    uint32_t snapBytes = 0, blockBytes = 0;
    int32_t rc = VL_OK;
    if (r->snapKind == 0) {
        // Two bits, 2048 samples per ms and 10 ms give 2 * 2048 * 10 / 4 = 10240 bytes.
        snapBytes = r->sampleBits * r->samplesPerMs * r->snapMs / 4;
        rc = VLB700_SetSampleSize(pHw, r->sampleBits, r->samplesPerMs, 0);
        blockBytes = rc < 0 ? 0 : r->sampleBits * r->samplesPerMs * r->blockMs / 4;
        pHw->rawSamplesPerMs = r->samplesPerMs;
        pHw->rawSampleBits = r->sampleBits;
    } else {
        // Keeps the channel loop within 16 entries and the divisions below away from zero.
        if (r->channelCount == 0 || r->channelCount > 16 || r->timeSampleMs == 0) return VL_ERR_RANGE;
        const uint32_t unit = CorrUnit(r->rangeGates, r->channelCount);
        // Dividing first counts whole time samples: 100 ms at 20 ms each is 5 units, while 110 ms
        // is also 5.
        snapBytes = r->snapMs / r->timeSampleMs * unit;
        blockBytes = r->blockMs / r->timeSampleMs * unit;
        uint32_t norm[2] = {0, 0};
        for (uint32_t c = 0; c < r->channelCount && rc >= 0; ++c) {
            const VlSnapChannel& ch = r->channels[c];
            rc = VLB700_HwSetNCOReg(pHw, c, ch.codeNcoWord);
            if (rc >= 0) rc = VLB700_SetGoldCodeReg(pHw, c, ch.prn, ch.codePhaseChips);
            if (rc >= 0) rc = VLB700_SetRangeMigrationReg(pHw, c, ch.rangeMigration);
            if (rc >= 0) VLB700_BuildNormCorrelationData(c, ch.normalisation, norm);
        }
        // The loop packs the channels' normalisation into two words, so the register is written
        // once, after the last channel.
        if (rc >= 0) rc = VLB700_WriteRegister(pHw, KNormSatRegNum, norm[0], norm[1]);
        if (rc >= 0) {
            rc = VLB700_HwEnhanceControlRegSetting(pHw, r->rangeGates, r->timeSampleMs, r->channelCount, r->snapKind,
                                                   r->normalisation);
        }
        pHw->corrChannels = r->channelCount;
        pHw->corrGates = r->rangeGates;
        pHw->corrTimeSampleMs = r->timeSampleMs;
        pHw->corrSnapMs = r->snapMs;
    }
    uint32_t aligned = snapBytes;
    if (rc >= 0)
        rc = VLB700_AlignSnapSize(pHw, &aligned, r->snapKind == 0 ? 2 : CorrUnit(r->rangeGates, r->channelCount));
    if (rc >= 0) rc = VLB700_SetSnapBufferData(pHw, aligned, pHw->snapBlockSize);
    if (rc >= 0 && gVlHwDisableOverrunInterrupt) rc = VLB700_WriteRegister(pHw, KAGPSIntEn, 0, 0);
    uint32_t mask = 0;
    if (rc >= 0) rc = VLB700_SnapAllowedInterruptsMask(pHw, &mask);
    // Pending interrupts are cleared before bits 1 and 2 are enabled, so that one left from an
    // earlier snap is not taken for this one.
    if (rc >= 0) rc = VLB700_WriteRegister(pHw, KAGPSIntClr, mask, 0);
    if (rc >= 0) rc = VLB700_WriteRegister(pHw, KAGPSIntEn, 6, 0);
    if (rc < 0) return rc;
    uint64_t start = r->startTick;
    if (autoDelay) {
        uint64_t delay = 0;
        VlHardwareAutoSnapDelayTicksGet(pHw, &delay);
        start -= delay;
    }
    // A start that comes too late fails here, before the bus receive is prepared.
    rc = TimerTriggerSet(pHw, start);
    if (rc >= 0) rc = VLB700_BusPrepareReceive(pHw, bufferAddress, physical, snapBytes, blockBytes);
    if (rc < 0) return rc;
    // A non-zero blockMs selects block mode, and the armed size is then one block instead of the
    // whole snap. Both are recorded after the steps above have succeeded.
    pHw->blockMode = r->blockMs != 0 ? 1 : 0;
    pHw->armedSnapBytes = pHw->blockMode ? blockBytes : snapBytes;
    pHw->snapKind = r->snapKind;
    return VL_OK;
}

int32_t VlHardwareSnapWait(VlHardware* pHw, VlSnapRequest* r, uint32_t timeoutMs, uint32_t* pDataAddress,
                           uint32_t blockIndex, uint8_t* pProblem)
{
    if (pHw == nullptr || r == nullptr || pDataAddress == nullptr) return VL_ERR_ARGUMENT;
    if (pProblem != nullptr) *pProblem = 0;
    uint32_t second = 0;
    const int32_t rc =
        VLB700_BusWaitComplete(pHw, pDataAddress, &second, timeoutMs, r->blockMs != 0 ? 1 : 0, blockIndex);
    if (rc < 0) return rc;
    // The normalisation read-back applies to correlation snaps that asked for it; others return
    // the bus result as it is.
    if (r->snapKind != 1 || !r->normalisation) return rc;
    if (*pDataAddress == 0) return VL_ERR_ARGUMENT;
    // the register read may disturb the first bytes of the data
    uint8_t saved[8];
    uint8_t* data = static_cast<uint8_t*>(VlHardwareDataPointer(*pDataAddress));
    std::memcpy(saved, data, sizeof saved);
    uint32_t lo = 0, hi = 0;
    const int32_t read = VLB700_ReadRegister(pHw, KNormSatRegNum, &lo, &hi);
    if (read >= 0) {
        for (uint32_t c = 0; c < r->channelCount && c < 16; ++c) {
            r->channels[c].normalisation = VLB700_ExtractNormCorrelationData(c, lo, hi);
        }
    }
    // Restores the eight bytes even when the register read failed, so the data must hold at least
    // eight bytes.
    std::memcpy(data, saved, sizeof saved);
    return read < 0 ? read : VL_OK;
}

int32_t VlHardwareSnapCancel(VlHardware* pHw, uint32_t lengthMs, uint32_t* pWaitBoundMs)
{
    if (pHw == nullptr || pWaitBoundMs == nullptr) return VL_ERR_ARGUMENT;
    uint32_t bytes = 0;
    if (pHw->snapKind == 0) {
        // Raw snaps wait their length plus 32 ms, but at least 80: 100 ms gives 132 and 40 ms
        // gives 80.
        const uint32_t bound = lengthMs + 32;
        *pWaitBoundMs = bound > 80 ? bound : 80;
        bytes = pHw->rawSamplesPerMs * pHw->rawSampleBits * lengthMs / 4;
    } else if (pHw->snapKind == 1) {
        const uint32_t unit = CorrUnit(pHw->corrGates, pHw->corrChannels);
        const uint32_t span = pHw->corrTimeSampleMs != 0 ? pHw->corrTimeSampleMs : 1;
        // Without a length the byte count stays 0 and the bound comes from the data rate: 64 bytes
        // per ms gives 12288 / 64 + 10 = 202 ms, while faster rates fall back to 200.
        if (lengthMs == 0) {
            const uint32_t perMs = unit / span;
            const uint32_t bound = (perMs != 0 ? 12288 / perMs : 0) + 10;
            *pWaitBoundMs = bound > 200 ? bound : 200;
        } else {
            bytes = lengthMs / span * unit;
            const uint32_t perMs = bytes / lengthMs;
            // At 256 bytes per ms this is 8192 / 256 + 10 = 42, raised to 80. A rate that rounds
            // to 0 skips the division.
            const uint32_t bound = (perMs != 0 ? 8192 / perMs : 0) + 10;
            *pWaitBoundMs = bound > 80 ? bound : 80;
        }
    }
    return VLB700_BusReceiveCancel(pHw, bytes);
}

int32_t VlHardwareAllocateBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer)
{
    if (pHw == nullptr || ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    return VLB700_BusAllocateBuffer(pHw, length, ppBuffer);
}

int32_t VlHardwareFreeBuffer(VlHardware* pHw, uint32_t length, void** ppBuffer)
{
    if (pHw == nullptr || ppBuffer == nullptr) return VL_ERR_ARGUMENT;
    return VLB700_BusFreeBuffer(pHw, length, ppBuffer);
}

int32_t VlHardwareCleanBeforeSnap(VlHardware* pHw, float driftPpm)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    // A flag that stays 0, so the reset cannot be aborted from here.
    static const volatile uint8_t kNoAbort = 0;
    int32_t rc = VlHardwareSemiReset(pHw, driftPpm, &kNoAbort);
    // Defaults come after the reset and the drift last; a failure skips the remaining steps.
    if (rc >= 0) rc = VlHardwareSetDefaults(pHw);
    if (rc >= 0) rc = VlHardwareDriftSet(pHw, driftPpm);
    return rc;
}

int32_t VlHardwareSnapMaxSats(VlHardware* pHw, const VlSnapRequest* r, uint32_t* pCount)
{
    if (pHw == nullptr || r == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    if (r->snapKind == 0) return VL_ERR_ARGUMENT;
    if (r->snapKind != 1) return VL_ERR_NOT_SUPPORTED;
    // At 16368000 Hz this gives 15 for a time sample of 1 ms and 14 for others; 26000000 Hz gives
    // 24, capped at the 16 channels a request may hold.
    const uint32_t n = pHw->tcxoFrequency / (r->timeSampleMs == 1 ? 1050000 : 1120000);
    *pCount = n > 16 ? 16 : n;
    return VL_OK;
}

int32_t VlHardwareAgcTime(VlHardware* pHw, uint32_t* pMs, uint32_t mode, uint32_t flag)
{
    if (pMs != nullptr) *pMs = 0;
    if (pHw == nullptr || pMs == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pDef == nullptr || pHw->pDef->AgcTime == nullptr) return VL_ERR_ARGUMENT;
    // A mode other than 1 succeeds with a time of 0, but the AgcTime pointer must be present even
    // then.
    if (mode == 1) return pHw->pDef->AgcTime(pHw, pMs, flag);
    return VL_OK;
}

// Gives a delay of 0, so the autoDelay flag of VlHardwareSnapStart leaves the start tick
// unchanged.
int32_t VlHardwareAutoSnapDelayTicksGet(VlHardware*, uint64_t* pTicks)
{
    if (pTicks != nullptr) *pTicks = 0;
    return VL_OK;
}
