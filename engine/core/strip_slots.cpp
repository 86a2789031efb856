/*
 * Keeps the tables behind the sky download: job slots for strips of samples, per-satellite slots
 * where repeated subframes are merged, and the list of satellites being downloaded.
 * DetectOnAllData turns a strip into bit transitions, BitsMergerHandler folds such transitions
 * into the satellite's extracted slot, and SendEphemerisDataToAdm passes a copy of that slot to
 * the aiding manager. The extracted and pageBits arrays run in parallel, so an index must mean the
 * same PRN in both, and PRN 0 marks a free pair. Failures come back as negative codes.
 */
#include "engine/core/strip_slots.h"

#include <cmath>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/service_threads.h"
#include "engine/core/snap_service.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/snap_compress.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/text.h"

const char gIODEchangeMsg[] = "Sat %d-IODE change";

namespace {

constexpr uint32_t kIodeMessageSize = 30;
constexpr uint32_t kSubframeSeconds = 6;
constexpr uint32_t kFrameSeconds = 30;

// The first slot holding a week brings the engine clock's week to it when
// the clock's week is not known. The merger stores full weeks (widened to the
// one nearest the engine's time), so the week is taken as stored; only the OS
// layer's offset moves. A subframe is sent in its week and merged at most a
// little later: a clock in that week or the next already has it (the next
// one is the week's end turned since the subframe was sent). Its trace goes
// to the log, never to standard output (a channel's stream).
void AlignSystemWeek(const FmStripState* pStrips)
{
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        const uint16_t week = pStrips->extracted[i].week;
        if (week == 0) continue;
        VlOsLogPrint(VL_OS_LOG_DEBUG, "QXV--BitsMergerHandler:index = %d. week no = %u.", static_cast<int>(i),
                     static_cast<unsigned>(week));
        AgpsTime now{};
        if (VlTimeSystemGet(&now) != 0) {
            VlOsLogPrint(VL_OS_LOG_DEBUG, "QXV--BitsMergerHandler:Failed to get system time.");
            continue;
        }
        VlOsLogPrint(VL_OS_LOG_DEBUG, "QXV--BitsMergerHandler:Get system time success.");
        // With a slot week of 2400, clocks at 2400 and 2401 stay as they are, while 2399 and 2402
        // are set to 2400 with their seconds kept. The cast brings week + 1, computed as int, back
        // to 16 bits.
        if (now.week != week && now.week != static_cast<uint16_t>(week + 1)) {
            VlOsLogPrint(VL_OS_LOG_DEBUG, "QXV--BitsMergerHandler:Now SET SYSTEM TIME.");
            now.week = week;
            VlTimeSystemSet(&now, 0);
        }
        return;
    }
}

}  // namespace

void FmStripSlotClear(FmStripJobSlot* pSlot)
{
    if (pSlot == nullptr) return;
    FmStripJobSlot& s = *pSlot;
    s.job.id = 0;
    s.job.type = 0;
    s.job.priority = 0;
    s.job.state = VL_JOB_STATE_FREE;
    s.job.cancel = 0;
    s.prn = 0;
    s.sensitivityStep = 0;
    s.startTime = AgpsTime{};
    std::memset(s.blocks, 0, sizeof s.blocks);
    s.codePhaseReference = 0;
    s.dopplerCorrection = 0.0f;
    s.resultTimes[0] = s.resultTimes[1] = AgpsTime{};
    s.resultWords[0] = s.resultWords[1] = 0;
}

// A lookup passes over a slot of the same PRN that is queued or running, because only the claimed
// state matches. A claim ignores prn and leaves the slot's PRN at 0, so a lookup cannot find the
// slot until the caller has filled it in.
int32_t GetJobIndex(FmStripState* pStrips, uint8_t prn, int32_t find)
{
    if (pStrips == nullptr) return -1;
    if (find != 0) {
        if (prn < 1 || prn > 32) return -1;
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            const FmStripJobSlot& s = pStrips->slots[i];
            if (s.job.state.load() == FM_STRIP_SLOT_CLAIMED && s.prn == prn) return i;
        }
        return -1;
    }
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        FmStripJobSlot& s = pStrips->slots[i];
        if (s.job.state.load() != VL_JOB_STATE_FREE) continue;
        s.job.id = 0;
        s.job.type = 0;
        s.job.priority = 0;
        s.job.cancel = 0;
        s.prn = 0;
        s.sensitivityStep = 0;
        s.startTime = AgpsTime{};
        std::memset(s.blocks, 0, sizeof s.blocks);
        s.codePhaseReference = 0;
        s.dopplerCorrection = 0.0f;
        // The state changes last, so a slot that reads as claimed no longer carries the previous
        // job's satellite or samples.
        s.job.state = FM_STRIP_SLOT_CLAIMED;
        return i;
    }
    return -1;
}

// The whole table is searched for the PRN before a free slot is taken. With PRN 11 in slot 5 and
// slot 0 free, stopping at slot 0 would split the satellite over two slots. On -3 *pIndex keeps
// its old value.
int32_t FindDataIndex(FmStripState* pStrips, int32_t* pIndex, uint8_t prn)
{
    if (pStrips == nullptr || pIndex == nullptr) return -1;
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        if (pStrips->extracted[i].prn == prn) {
            *pIndex = i;
            return 0;
        }
    }
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        if (pStrips->extracted[i].prn != 0) continue;
        pStrips->extracted[i].prn = prn;
        pStrips->pageBits[i].prn = prn;
        // Nothing collected yet: the first issue of data is no change.
        pStrips->pageBits[i].iode = static_cast<int16_t>(FM_PAGE_IODE_CLEARED);
        *pIndex = i;
        return 0;
    }
    return -3;
}

int32_t DeleteExtractedData(FmStripState* pStrips, uint8_t prn)
{
    if (pStrips == nullptr) return -1;
    if (prn == 0) return 0;  // PRN 0 marks the free slots
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        if (pStrips->extracted[i].prn != prn) continue;
        std::memset(&pStrips->extracted[i], 0, sizeof pStrips->extracted[i]);
        std::memset(&pStrips->pageBits[i], 0, sizeof pStrips->pageBits[i]);
        pStrips->pageBits[i].iode = static_cast<int16_t>(FM_PAGE_IODE_CLEARED);
        // PRN n owns bit n - 1 of each mask, so PRN 6 clears bit 5. Larger PRNs have no bit, and a
        // shift by 32 or more is undefined.
        if (prn <= 32) {
            for (uint32_t& mask : pStrips->extractedMask) mask &= ~(1u << (prn - 1));
        }
        return 0;
    }
    return 0;
}

int32_t HandleFrameStripDecimate(const uint8_t* pSource, uint8_t* pDestination, int32_t count)
{
    if (pSource == nullptr || pDestination == nullptr) return -1;
    // Unit gain makes each output the plain sum of two neighbours: {-3, 4} and {1, 1} give {-2,
    // 5}.
    const VlFixedComplex unit{128, 0};  // 1.0 with 7 fractional bits
    return SpCompressRawDecimate(pDestination, pSource, count, &unit, 2, VlMathFixedComplexS8Get,
                                 VlMathFixedComplexS8Set, 2, 2, 7);
}

int32_t DetectOnAllData(FmStripState* pStrips, void* pDetector, uint32_t detectorSize, int32_t stripLength,
                        int32_t jobValue, int32_t startSample, uint8_t* pStrip, uint8_t divisor, void*,
                        uint8_t decimate)
{
    if (pStrips == nullptr || pStrip == nullptr) return -1;
    if (divisor == 0) return -23;
    FmBitJobContext& job = pStrips->bitJob;
    job.jobValue = jobValue;
    job.samplesPerBit = 20 / divisor;
    uint8_t* first = pStrip + 2 * startSample;  // two bytes a complex sample
    job.pSamples = reinterpret_cast<const ComplexS8*>(first);
    // stripLength counts milliseconds and startSample counts samples: 2000 with a divisor of 2
    // from sample 0 gives 1000 samples, and 64 with a divisor of 1 from sample 40 gives 24.
    job.count = stripLength / divisor - startSample;
    if (decimate != 0) {
        // The sums overwrite the strip in place, so the raw samples are gone afterwards. Count and
        // samples a bit must halve together: 2000 samples at 20 a bit become 1000 at 10.
        const int32_t rc = HandleFrameStripDecimate(first, first, stripLength - startSample);
        if (rc < 0) return rc;
        job.count /= 2;
        job.samplesPerBit /= 2;
    }
    const BitDetectInput in{job.pSamples, job.count, job.fallbackHz, job.samplesPerBit};
    return BitDetectMngr(pDetector, detectorSize, &in, 1, &job.state);
}

// The merger writes to the caller's mask and restart flag directly. *pQuality and *pMerged change
// only when the merge succeeded and this subframe's mask bit is clear, so an unfinished subframe
// keeps its position and polarity mode for the next strip.
int32_t BitsMergerHandler(VlAgpsData* pData, FmStripState* pStrips, uint8_t prn, int32_t subframe,
                          const FmMergeInput* pInput, int16_t* pQuality, uint8_t* pMask, int32_t* pSlot,
                          uint8_t* pMerged, uint8_t* pRestart)
{
    if (pData == nullptr || pStrips == nullptr || pInput == nullptr || pQuality == nullptr || pMask == nullptr ||
        pSlot == nullptr || pMerged == nullptr || pRestart == nullptr)
        return -1;
    const int32_t ambiguity = *pMerged == 1 ? 0 : 2;
    int32_t result = FindDataIndex(pStrips, pSlot, prn);
    int16_t iodeBefore = -1;
    if (result == 0) {
        SubframeMergeBlock& block = pStrips->pageBits[*pSlot];
        iodeBefore = block.iode;
        int16_t quality = *pQuality;
        NcfixBitMerge thresholds{.qualityBitsNumber = pData->thresholds.bitMergeQualityBits,
                                 .lowQualityBit = pData->thresholds.bitMergeLowQualityBit};
        result = MergePageBitsManager(pInput->pWork, pInput->workSize, &block, &pStrips->extracted[*pSlot], &thresholds,
                                      pInput->pFlags, pInput->pConfidences, &quality, ambiguity, pInput->count, prn,
                                      FM_MERGE_LIMIT, subframe, pMask, pRestart);
        if (result >= 0 && ((*pMask >> subframe) & 1u) == 0) {
            *pMerged = 1;
            *pQuality = quality;
        }
    }
    // Runs after a failed merge too, since a slot may hold a week from an earlier one.
    AlignSystemWeek(pStrips);
    if (result < 0) return result;
    const int16_t iodeAfter = pStrips->pageBits[*pSlot].iode;
    if (iodeBefore >= 0 && iodeAfter != iodeBefore) {
        char text[kIodeMessageSize];
        VlStringFormat(text, sizeof text, gIODEchangeMsg, static_cast<int>(prn));
        gFmServiceOutput->sendStatus(pData, text);
    }
    return result;
}

// The last entry fills the gap, so the order is not kept: PRNs 3, 7, 9 without 3 become 9, 7.
// Without a lock the removal still runs.
int32_t RemoveDownloadingSatsSNR(VlAgpsData* pData, FmStripState* pStrips, uint8_t prn)
{
    if (pData == nullptr || pStrips == nullptr) return -1;
    if (pData->satListLock != nullptr) VlLock(pData->satListLock);
    // A count beyond the array is cut to its size, which keeps both the loop and the move of the
    // last entry inside it.
    const int32_t count = std::min<int32_t>(pStrips->downloadingCount, FM_DOWNLOADING_MAX);
    for (int32_t i = 0; i < count; ++i) {
        if (pStrips->downloading[i].prn != prn) continue;
        pStrips->downloading[i] = pStrips->downloading[count - 1];
        pStrips->downloading[count - 1] = FmDownloadingSat{};
        pStrips->downloadingCount = static_cast<uint16_t>(count - 1);
        break;
    }
    return pData->satListLock != nullptr ? VlLockRelease(pData->satListLock) : 0;
}

// The bits form 30 groups of k = bitCount / 30, one output byte a group. For 240 bits k is 8, and
// data bit 239 is position 7 of group 29, so it sets 0x80 in pOut[33]. Bits are ORed in, so pOut
// must arrive zeroed.
int32_t ConvertBitsArray(const uint8_t* pBits, uint8_t* pOut, int32_t bitCount)
{
    if (pBits == nullptr || pOut == nullptr) return -1;
    const int32_t k = bitCount / 30;
    for (int32_t i = 0; i < 30; ++i) {
        for (int32_t j = 0; j < k && j < 8; ++j) {
            if (pBits[1 + i * k + j] == 1) pOut[4 + i] |= static_cast<uint8_t>(1u << j);
        }
    }
    return 0;
}

// Second 59 is 29 s into its frame, and 29 / 6 gives 4. A week holds exactly 20160 frames, so a
// second of the week and a running GPS second give the same number.
int32_t CalcFrameNumber(void*, uint32_t gpsSecond, void*, uint8_t* pNumber)
{
    if (pNumber == nullptr) return -1;
    *pNumber = static_cast<uint8_t>((gpsSecond % kFrameSeconds) / kSubframeSeconds);
    return 0;
}

int32_t GetSubFrameStartTimeAndNumber(void*, const FmSnapRequest* pSnap, double offset, AgpsTime* pTime,
                                      uint8_t* pNumber)
{
    if (pSnap == nullptr || pTime == nullptr || pNumber == nullptr) return -1;
    // A start of 100.5 s moved by 2.75 s gives 103.25: second 103, 250000000 ns and, from 103 % 30
    // = 13, number 2.
    const double t = pSnap->startStamp.seconds + pSnap->startStamp.nanoseconds * 1e-9 + offset;
    const double second = std::floor(t);
    pTime->week = pSnap->startStamp.week;
    pTime->seconds = static_cast<uint32_t>(second);
    pTime->nanoseconds = static_cast<uint32_t>((t - second) / 1e-9);
    *pNumber = static_cast<uint8_t>((pTime->seconds % kFrameSeconds) / kSubframeSeconds);
    return 0;
}

int32_t UpdateSatsValidity(VlAgpsData* pData, FmStripState* pStrips, uint16_t limit)
{
    if (pData == nullptr || pStrips == nullptr) return -1;
    const int32_t channels = pData->snapRequest.channelCount;
    if (channels <= 1) return 0;
    // The table holds four records whatever the channel count.
    const int32_t records = std::min(channels - 1, FM_TIME_SYNC_SLOTS);
    for (int32_t i = 0; i < records; ++i) {
        FmTimeSyncSatSlot& s = pStrips->timeSync[i];
        if (s.prn < 1 || s.prn > 32) continue;
        if (s.counter >= limit || pStrips->validityOverride != 0) s.valid = 0;
    }
    return 0;
}

namespace {

constexpr int64_t kWeekSeconds = 604800;

}  // namespace

// A broadcast toe lies within hours of the time it is decoded: the week is
// the one that puts it nearest. Fixed edges two hours from the week's ends
// miss a toe on the edge itself (the 2-hour grid's last one, 597600), which
// then lands a week ahead.
uint16_t FmEphemerisWeek(uint16_t toe, const AgpsTime& decoded)
{
    // toe counts units of 16 s, and the difference is signed. A toe at 597600 s decoded 3600 s
    // into week 2401 is 594000 s ahead, more than half a week (302400), so its week is 2400.
    const int64_t ahead = static_cast<int64_t>(toe) * 16 - static_cast<int64_t>(decoded.seconds);
    if (ahead > kWeekSeconds / 2) return static_cast<uint16_t>(decoded.week - 1);
    if (ahead < -kWeekSeconds / 2) return static_cast<uint16_t>(decoded.week + 1);
    return decoded.week;
}

// The week is corrected on a copy, so the merge slot keeps its own. A missing slot or a failed
// store returns before the PRN leaves the downloading list, while a failed lookup after the store
// still takes it off.
int32_t SendEphemerisDataToAdm(VlAgpsData* pData, FmStripState* pStrips, const FmStripJobSlot* pCandidate, int32_t)
{
    if (pData == nullptr || pStrips == nullptr || pCandidate == nullptr) return -1;
    int32_t slot = -1;
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        if (pCandidate->prn != 0 && pStrips->extracted[i].prn == pCandidate->prn) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return -3;
    EphemerisData record = pStrips->extracted[slot];
    record.week = FmEphemerisWeek(record.toe, pCandidate->startTime);
    const VlAidingPayload payload{.kind = 2, .pSource = &record};
    int32_t rc = 0;
    {
        // The maintenance thread and the flow manager use the collection under this lock.
        const VlAgpsLockScope admGuard(pData->admLock);
        const int32_t stored = FmSetData(pData, VL_AIDING_TYPE_EPHEMERIS, 0, &payload, &pCandidate->startTime, 0, 1);
        if (stored < 0) return stored;
        void* pCollection = nullptr;
        rc = AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_EPHEMERIS, &pCollection);
        // The collection keeps no valid-satellite mask of its own: a stored
        // record with its PRN is what the aiding manager counts as valid.
        if (rc >= 0 && pData->saEphemerisAvailable != 0) SendBroadCastEphemeris(pData);
    }
    // admLock is released by now, so it is not held while satListLock is taken.
    RemoveDownloadingSatsSNR(pData, pStrips, pCandidate->prn);
    return rc;
}

// pContext must be the VlAgpsData record. A cancelled run returns before a valid flag is touched.
int32_t UpdateValidSatAndSafeBits(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return -22;
    return UpdateSatsValidity(p, &p->strips, p->satValidityLimit);
}
