/*
 * Turns the satellite prediction for a capture's start time into the correlator channels of the
 * snap request. DataBitsType has to run first, because it leaves the capture's data-bit kind in
 * the tracking region. SingleTrackAidingHelper then predicts, sorts and filters the satellites and
 * calls SetSatelliteParams for each code window, which gets the bits of that kind from
 * GetRelevantBits. The helper adds the code phases itself, then tops up with ephemeris-only, noise
 * and filler channels. UpdateHalfRangesFactor counts the aided entries in the request's list and
 * sets the window factor that a later helper call reads.
 */
#include "engine/modes/tracking/tracking_aiming.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/acquisition/bit_predict.h"
#include "engine/aiding/adm.h"
#include "engine/core/aiding_lists.h"
#include "engine/modes/selection/mode_seams.h"

const uint8_t gPowerManagmentTable[7][3] = {
    {1, 1, 0}, {2, 2, 1}, {3, 3, 2}, {4, 4, 3}, {4, 4, 4}, {4, 4, 4}, {4, 4, 4},
};

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kBadIndex = -8;
constexpr uint16_t kAidedSources = kFmSourceOrdering;  // 0x1, 0x4, 0x10
constexpr uint32_t kUltraRepetition = 60;
constexpr uint32_t kUltraSnapMs = 1280;
constexpr uint32_t kSubframeS = 6;
constexpr uint32_t kFrameS = 30;
constexpr int32_t kBitEdgeLimitMs = 19;
constexpr double kBitEdgeLeadS = 0.08;
constexpr float kLevelTopDbm = -123.0f;
constexpr float kLevelBottomDbm = -159.0f;
constexpr float kLevelStepDb = 6.0f;
constexpr float kSnrToDbm = 153.0412f;
constexpr float kNcfixLevelOffsetDb = 3.0f;
constexpr float kStoredSnrOffsetDb = 7.52575f + 3.0f + 1.5f;
constexpr uint32_t kBitsEphemerisEnable = 0x4;
constexpr uint32_t kDataBitsFullCount = 60;

bool CoarseTime(const VlAgpsData* pData)
{
    return (pData->stateFlags.load() & FM_STATE_START_SOLUTION) != 0;
}

bool Aided(const AgpsAidingEntry& e)
{
    return (e.source & kAidedSources) != 0;
}

uint32_t ListCount(const AgpsAiding& list)
{
    // The clamp keeps the loops inside the entries array if count exceeds it.
    return list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
}

// Position of the PRN in the NCFIX results, or the list's length.
uint32_t NcfixPosition(const VlTrackingRegion& t, uint8_t prn)
{
    const uint32_t n = t.ncfixFoundCount < FM_TRACK_NCFIX_LIST ? t.ncfixFoundCount : FM_TRACK_NCFIX_LIST;
    for (uint32_t k = 0; k < n; ++k) {
        if (t.ncfixFound[k].prn == prn) return k;
    }
    return n;
}

// A stronger signal gives a lower index. An snr of 20 with offset 0 gives p = -133.04, so 6 -
// 25.96 / 6 = 1.67 and the index is 1. Between the two limits the formula yields 0 to 5; index 6
// comes from the lower limit. The two early returns keep the index inside the seven table rows.
uint32_t LevelIndex(float snr, float offset)
{
    const float p = snr - kSnrToDbm + offset;
    if (p >= kLevelTopDbm) return 0;
    if (p <= kLevelBottomDbm) return 6;
    return static_cast<uint32_t>(std::floor(kLevelStepDb - (p - kLevelBottomDbm) / kLevelStepDb));
}

int16_t RangeMigration(float doppler, uint32_t snapLengthMs)
{
    if (snapLengthMs <= 512 || doppler == 0.0f) return FM_AIM_NO_MIGRATION;
    // Milliseconds until code Doppler slips the code by half a chip, with 0.5 added before the
    // cast truncates. At 1000 Hz, 2000 * 1023 / L1 is 0.0012987, so the interval is 770. Below
    // roughly 23.5 Hz it no longer fits 16 bits, and the check below returns the no-migration
    // value before the cast can overflow.
    const float interval = 1.0f / ((doppler + doppler) * 1023.0f / FM_AIM_L1_HZ) + 0.5f;
    // Beyond a 16-bit interval the code never slips half a chip in a capture.
    if (!(std::fabs(interval) < 32767.0f)) return FM_AIM_NO_MIGRATION;
    return static_cast<int16_t>(interval);
}

uint32_t CodeNco(float doppler)
{
    // A positive Doppler is written as full scale minus its magnitude, a negative one as the
    // magnitude itself. -1023 Hz gives 0.001 * 16777215 = 16777, and +1023 Hz gives about
    // 16760438. Zero takes the second form and yields 0, not full scale.
    if (doppler > 0.0f) return static_cast<uint32_t>(FM_AIM_NCO_SCALE - doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
    return static_cast<uint32_t>(-doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
}

int16_t BitEdgeOffset(float pseudoRange)
{
    // Travel time in ms relative to 80 ms. A pseudorange of 22484433.6 m is 75 ms and gives -5. A
    // pseudorange of 0 gives -80, which is outside the 19 ms limit and becomes 0.
    const float r = static_cast<float>((pseudoRange / FM_AIM_LIGHT_MPS - kBitEdgeLeadS) * 1000.0);
    const float rounded = std::round(r);  // half away from zero
    if (rounded < -kBitEdgeLimitMs || rounded > kBitEdgeLimitMs) return 0;
    return static_cast<int16_t>(rounded);
}

// The lowest PRN 1..32 the list does not hold.
uint8_t UnusedPrn(const AgpsAiding& list)
{
    uint32_t used = 0;
    for (uint32_t i = 0; i < ListCount(list); ++i) {
        const uint8_t prn = list.entries[i].prn;
        // The range test keeps the shift within 0 to 31; entries with other PRNs are ignored. If
        // all 32 are taken, the function falls back to PRN 1.
        if (prn >= 1 && prn <= 32) used |= 1u << (prn - 1);
    }
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if ((used & (1u << (prn - 1))) == 0) return prn;
    }
    return 1;
}

void QuietChannel(FmSnapChannel& ch, uint8_t prn)
{
    ch = FmSnapChannel{};
    ch.prn = prn;
    ch.rangeMigration = FM_AIM_NO_MIGRATION;
    ch.normalisation = FM_AIM_NOISE_LEVEL;
}

// Adds up to count quiet channels on the PRN; the channels added.
uint16_t AddQuietChannels(FmSnapRequest& r, uint16_t& channelCount, uint32_t count, uint8_t prn)
{
    uint16_t added = 0;
    // Stops at the end of the channel array, so fewer than count may be added. The caller's
    // channelCount advances with each one.
    for (uint32_t i = 0; i < count && channelCount < FM_SNAP_CHANNELS; ++i, ++added) {
        QuietChannel(r.channels[channelCount++], prn);
    }
    return added;
}

}  // namespace

double VlAimWrapChips(double chips)
{
    // fmod keeps the sign of its first argument, so a negative remainder needs one period added:
    // -0.5 becomes 1022.5.
    const double c = std::fmod(chips, FM_AIM_CODE_CHIPS);
    return c < 0.0 ? c + FM_AIM_CODE_CHIPS : c;
}

int32_t isHaveDataBits(const AgpsTime* pTime)
{
    if (pTime == nullptr) return 0;
    // The division drops the fraction, so the window runs up to just before 682 ms.
    const uint32_t ms = pTime->nanoseconds / 1000000u;
    return pTime->seconds % kSubframeS == 0 && ms >= 678 && ms <= 681 ? 1 : 0;
}

int32_t IsSnapEphemerisBitsVerification(VlAgpsData* pData)
{
    const uint32_t s = pData->snapRequest.startStamp.seconds;
    // Both remainders together select one second in each 30 s frame, the one with s % 30 == 8. For
    // s = 38, 38 % 30 / 6 is 1 and 38 % 6 is 2.
    return (pData->active.bitsEnable & kBitsEphemerisEnable) != 0 && (s % kFrameS) / kSubframeS == 1 &&
                   s % kSubframeS == 2 && !CoarseTime(pData)
               ? 1
               : 0;
}

int32_t DataBitsType(VlAgpsData* pData, uint16_t, uint32_t s, uint32_t nanoseconds)
{
    VlModeRecord* m = VlModeRecordOf(pData);
    VlTrackingRegion& t = m->track;
    const uint32_t length = pData->snapRequest.snapLength;
    uint32_t type = FM_DATA_BITS_NONE;
    // Captures under 128 ms, or taken while the start-solution flag is set, get no data bits.
    if (length >= 128 && !CoarseTime(pData)) {
        const uint32_t ms = nanoseconds / 1000000u;
        // Tested first, so a long ultra capture gets this kind whatever its start time.
        if (m->ultraHighSensitivity != 0 && t.requestRepetition == kUltraRepetition && length == kUltraSnapMs) {
            type = FM_DATA_BITS_ULTRA_TLM;
        } else if (s % kSubframeS == 0 && ms >= 678 && ms <= 900) {
            type = FM_DATA_BITS_TLM_HOW;
        } else if (s % kSubframeS != 0 && (s % kFrameS) / kSubframeS <= 2 && !(s % kSubframeS == 1 && ms <= 280)) {
            // Accepts seconds 0 to 17 of the frame, except second 0 of each subframe and the first
            // part of second 1, because the TLM and HOW words fill the first 1200 ms (60 bits of
            // 20 ms). At s = 31, 300 ms gives ephemeris bits but 280 ms gives none.
            type = FM_DATA_BITS_EPHEMERIS;
        }
    }
    t.dataBitsType = type;
    return static_cast<int32_t>(type);
}

// A return of 0 does not mean that bits were produced. The count is cleared first and stays 0
// where the inputs are absent, so callers must read *pBitCount before using pBits.
int32_t GetRelevantBits(VlAgpsData* pData, uint32_t type, uint16_t week, uint32_t second, uint32_t nanoseconds,
                        int32_t* pBitCount, uint8_t* pBits, uint8_t prn)
{
    if (pData == nullptr || pBitCount == nullptr || pBits == nullptr) return -1;
    *pBitCount = 0;
    const uint8_t spoof = static_cast<uint8_t>(pData->active.spoofBit);
    uint8_t valid = 0;
    switch (type) {
        case FM_DATA_BITS_TLM_HOW:
            return HowDataBitsGenerator1(week, second, nanoseconds, spoof, pBits, &valid, pBitCount);
        case FM_DATA_BITS_ULTRA_TLM: {
            // The lock is held until the bits are built, because pTlm is read after the lookup.
            VlAgpsLockScope lock(pData->admLock);
            void* pTlm = nullptr;
            if (pData->adm == nullptr || AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_TLM, &pTlm) < 0) return 0;
            uint8_t tlmValid = 0;
            uint8_t howValid = 0;
            // The HOW of the subframe the long capture starts in.
            const uint32_t tow = second - second % kSubframeS;
            // The order matters: TLM goes to positions 0 to 29, HOW to 30 onwards, and the
            // checksum step then works on both. For second 605, tow is 600. A failure may leave
            // pBits partly written while the count stays 0.
            if (GetAgpsTLMBits(0, prn, static_cast<const VlAgpsTlmCollection*>(pTlm), pBits, &tlmValid) < 0 ||
                HowDataBitsGenerator(tow, spoof, pBits + 30, &howValid) < 0 || CalcCheckSum(pBits, tlmValid) < 0)
                return 0;
            if (tlmValid != 0 && howValid != 0) *pBitCount = static_cast<int32_t>(kDataBitsFullCount);
            return 0;
        }
        case FM_DATA_BITS_EPHEMERIS: {
            if ((pData->active.bitsEnable & kBitsEphemerisEnable) == 0) return 0;
            VlAgpsLockScope lock(pData->admLock);
            void* pBitsData = nullptr;
            if (pData->adm == nullptr || AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_BITS, &pBitsData) < 0) return 0;
            const FmSnapRequest& r = pData->snapRequest;
            // A nonzero block length takes precedence over the whole capture length.
            const int32_t length = static_cast<int32_t>(r.blockLength != 0 ? r.blockLength : r.snapLength);
            return GetEphemerisFrameBits(week, second, nanoseconds, prn, static_cast<const VlGpsBits*>(pBitsData),
                                         pBits, length, pBitCount);
        }
        default:
            return 0;
    }
}

// Fills one channel except for its code phase, which the caller must set. A failed bit lookup is
// returned, but the channel is still programmed and the index still steps.
int32_t SetSatelliteParams(VlAgpsData* pData, const AgpsAidingEntry* pSelection, uint32_t index, float dopplerOffset,
                           uint8_t withBits, uint32_t powerMode, uint16_t* pChannelIndex)
{
    if (pData == nullptr || pSelection == nullptr || pChannelIndex == nullptr) return -1;
    if (*pChannelIndex > 15 || index > 15) return kBadIndex;
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    FmSnapRequest& r = pData->snapRequest;
    FmSnapChannel& ch = r.channels[*pChannelIndex];
    const AgpsAidingEntry& e = pSelection[index];
    const uint8_t prn = e.prn;
    const uint32_t k = NcfixPosition(t, prn);
    // NcfixPosition returns the clamped list length when the PRN is absent, so k is tested against
    // both limits before ncfixFound[k] is read.
    const bool listed = k < t.ncfixFoundCount && k < FM_TRACK_NCFIX_LIST;
    // The receiver drift stays in the captured samples (the chip's main NCO
    // does not take it out), so a channel removes it with the Doppler, as the
    // searches of raw captures see it: carrier = Doppler - L1 x drift. The
    // navigation works on the captures' time (tracking fix), so the
    // prediction took out only the drift the request left over; the
    // request's own drift goes here.
    const float drift = static_cast<float>(FM_AIM_L1_MHZ * r.clockDrift);
    // With a Doppler of 2000 Hz, no offset and a drift of 0.5 ppm, drift is 787.71 Hz and d is
    // 1212.29 Hz. The migration and code NCO below use the same d, so carrier and code stay
    // consistent.
    const float d = e.doppler + dopplerOffset - drift;
    ch.prn = prn;
    ch.doppler = d;
    ch.rangeMigration = RangeMigration(d, r.snapLength);
    int32_t result = 0;
    ch.expectedBitCount = 0;
    if (t.dataBitsType != FM_DATA_BITS_NONE && withBits == 1) {
        const VlHardwareTimeRef& at = r.startStamp;
        result = GetRelevantBits(pData, t.dataBitsType, at.week, at.seconds, at.nanoseconds, &ch.expectedBitCount,
                                 ch.expectedBits, prn);
    }
    ch.bitEdgeOffset = BitEdgeOffset(e.pseudoRange);
    // A satellite without an NCFIX result keeps level 0, the first table row.
    uint32_t level = 0;
    if (r.normalisation == 0) {
        const float listedSnr = listed ? t.ncfixFound[k].snr : 0.0f;
        switch (powerMode) {
            case 0:
                if (listed) level = LevelIndex(listedSnr, 0.0f);
                break;
            case 1:
            case 2:
            case 11:
                if (listed) level = LevelIndex(listedSnr, kNcfixLevelOffsetDb);
                break;
            case 13:
                if (listed && listedSnr != 0.0f) {
                    ch.windowByte = 1;
                    t.ncfixMarkerCount++;
                    level = LevelIndex(listedSnr, kNcfixLevelOffsetDb);
                } else if (listed) {
                    // The SNR is 0 here, so the offset alone decides: -153.04 + 12.03 = -141.02,
                    // which gives level 3.
                    level = LevelIndex(listedSnr + kStoredSnrOffsetDb, 0.0f);
                }
                break;
            default:
                break;
        }
        // Sample periods of 1, 2 and 4 ms map to columns 0, 1 and 2; longer ones are held at 2 to
        // stay inside the table.
        const uint32_t column = (r.geometry.corr.timeSampleMs / 2u) > 2 ? 2 : r.geometry.corr.timeSampleMs / 2u;
        ch.normalisation = gPowerManagmentTable[level][column];
    } else {
        ch.normalisation = 0;
    }
    ch.codeNco = CodeNco(d);
    (*pChannelIndex)++;
    return result;
}

int32_t GetNextBestSatIndex(VlAgpsData* pData, uint32_t start, uint32_t preferredMask)
{
    const AgpsAiding& list = pData->snapRequest.aiding;
    const uint32_t count = ListCount(list);
    if (start >= count) return -1;
    int32_t best = -1;
    int32_t bestPreferred = -1;
    for (uint32_t i = start; i < count; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        const float d = std::fabs(e.doppler);
        // The strict comparison keeps the earlier entry on equal Doppler. A satellite in
        // preferredMask wins over any other, even one with a smaller Doppler.
        if (best < 0 || d < std::fabs(list.entries[best].doppler)) best = static_cast<int32_t>(i);
        const bool recent = e.prn >= 1 && e.prn <= 32 && (preferredMask & (1u << (e.prn - 1))) != 0;
        if (recent && (bestPreferred < 0 || d < std::fabs(list.entries[bestPreferred].doppler)))
            bestPreferred = static_cast<int32_t>(i);
    }
    return bestPreferred >= 0 ? bestPreferred : best;
}

int32_t SortSatsByPriority(VlAgpsData* pData)
{
    const VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    // With one window per satellite or none set, the prediction's order is kept.
    if (t.halfRangesFactor <= 1) return 0;
    uint32_t recent = 0;
    for (uint32_t mask : t.satMaskHistory) recent |= mask;
    AgpsAiding& list = pData->snapRequest.aiding;
    for (uint32_t i = 0; i < ListCount(list); ++i) {
        // One step of an in-place selection sort: entries before i are final, and the best of the
        // rest is swapped into i. The j > 0 test also rejects the -1 result.
        const int32_t j = GetNextBestSatIndex(pData, i, recent);
        if (j > 0 && static_cast<uint32_t>(j) != i) {
            const AgpsAidingEntry swap = list.entries[i];
            list.entries[i] = list.entries[j];
            list.entries[j] = swap;
        }
    }
    return 0;
}

int32_t UpdateHalfRangesFactor(VlAgpsData* pData)
{
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    const AgpsAiding& list = pData->snapRequest.aiding;
    uint32_t aided = 0;
    for (uint32_t i = 0; i < ListCount(list); ++i) {
        if (Aided(list.entries[i])) aided++;
    }
    // fewSatsWideWindows records that the widening was done here, so the branch below resets the
    // factor to 1 only after this one has set it to 2. Three aided satellites widen, a fourth
    // narrows again.
    if (t.fewSatsWideWindows == 0 && t.halfRangesFactor <= 2 && aided <= 3 &&
        pData->snapKind != FM_AIM_MULTI_WINDOW_SNAP_KIND) {
        t.fewSatsWideWindows = 1;
        t.halfRangesFactor = 2;
    } else if (t.fewSatsWideWindows == 1 && aided > 3) {
        t.fewSatsWideWindows = 0;
        t.halfRangesFactor = 1;
    }
    return 0;
}

int32_t SingleTrackAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlModeRecord* m = VlModeRecordOf(pData);
    VlTrackingRegion& t = m->track;
    FmSnapRequest& r = pData->snapRequest;
    // 1. Windows per satellite and the channel budget.
    uint32_t n = t.halfRangesFactor;
    t.ncfixMarkerCount = 0;
    t.aidedValidCount = 0;
    uint32_t limit = 0;
    const int32_t hw = gVlModeSeams->snapMaxSats(pData, &limit);
    if (hw < 0) return hw;
    const int32_t chips = static_cast<int32_t>(limit < FM_AIM_MAX_CHANNELS ? limit : FM_AIM_MAX_CHANNELS);
    // The budget limits the ephemeris-only fill in step 7; step 6 has its own limit. With 13
    // channels it is 11 for a factor of 1, and 12 for 0 or for 2 and more.
    int32_t budget = chips - 1;
    if (n <= 1) {
        budget = n == 1 ? chips - 2 : chips - 1;
    } else if (m->ultraHighSensitivity != 0 && r.startStamp.seconds % kSubframeS == 0) {
        // Changes the local copy, so this capture uses one window per satellite while the stored
        // factor, which the sort reads, is unchanged.
        n = 1;
        budget = chips - 2;
    }
    if (budget < 0) budget = 0;
    // 2. The prediction for the capture time, ordered.
    std::memset(r.channels, 0, sizeof r.channels);
    std::memset(&r.aiding, 0, sizeof r.aiding);
    const AgpsTime at{
        .week = r.startStamp.week, .seconds = r.startStamp.seconds, .nanoseconds = r.startStamp.nanoseconds};
    gVlModeSeams->calcAidingTracking(pData->tracking, &at, 0.0, &r.aiding, FM_AIM_TRACKING_SOURCES);
    // Must precede the selection: when channels run short, the satellites at the front of the list
    // get them.
    SortSatsByPriority(pData);
    // 3. Enough aided satellites.
    uint32_t maskA = 0;
    uint32_t maskB = 0;
    uint8_t valid = 0;
    // The channels and list are already cleared here but channelCount is not updated, so the
    // caller has to go by the return value.
    if (AidingCheckValidity(&r.aiding, pData->active.ephemerisMinCount, &maskA, &maskB, &valid) == kFmTooFewAided)
        return kCancelled;
    t.aidedValidCount = valid;
    // Set before any SetSatelliteParams call, which picks its power-table column from it.
    r.geometry.corr.timeSampleMs = FM_AIM_SAMPLE_PERIOD_MS;
    // 4. The aided satellites in list order.
    AgpsAidingEntry selection[AGPS_AIDING_MAX_COUNT] = {};
    uint32_t selected = 0;
    for (uint32_t i = 0; i < ListCount(r.aiding) && selected < AGPS_AIDING_MAX_COUNT; ++i) {
        if (Aided(r.aiding.entries[i])) selection[selected++] = r.aiding.entries[i];
    }
    // 5, 6. Windows: a factor of 0 programs one window like 1 (it has no windows of its own).
    const uint32_t windows = n == 0 ? 1 : n;
    // perSat is the number of satellites that fit. With 13 channels, one window allows 12, two
    // allow 12 / 2 = 6, and three allow 11 / 3 = 3.
    const int32_t spare = windows <= 2 ? chips - 1 : chips + 1 - static_cast<int32_t>(windows);
    const uint32_t perSat = spare > 0 ? static_cast<uint32_t>(spare) / windows : 0;
    const uint32_t satellites = selected < perSat ? selected : perSat;
    const double g = r.geometry.corr.rangeGates;
    uint16_t channel = 0;
    for (uint32_t s = 0; s < satellites; ++s) {
        const double c =
            std::fmod(static_cast<double>(selection[s].pseudoRange), FM_AIM_RANGE_MODULUS_M) / FM_AIM_CHIP_M;
        // Rounds to the nearest half chip: c = 100.3 gives floor(201.1) * 0.5 = 100.5.
        const double v = std::floor(2.0 * c + 0.5) * 0.5;
        double phases[3] = {};
        uint32_t count = 0;
        // Neighbouring windows lie g / 2 chips apart, highest first. For g = 15, one window sits
        // at v + 3.5, two at v + 7 and v - 0.5, and three at v + 11, v + 3.5 and v - 4.
        if (windows == 1) {
            phases[count++] = v + (g - 1.0) * 0.25;
        } else if (windows == 2) {
            phases[count++] = v + (g - 1.0) * 0.5;
            phases[count++] = v + (g - 1.0) * 0.5 - g * 0.5;
        } else if (windows == 3) {
            const double x = v + (g - 1.0) * 0.25;
            phases[count++] = x + g * 0.5;
            phases[count++] = x;
            phases[count++] = x - g * 0.5;
        }
        for (uint32_t w = 0; w < count; ++w) {
            // Saved because SetSatelliteParams steps channel, while the code phase is written
            // afterwards. Other negative results do not end the loop, since the channel was still
            // programmed.
            const uint16_t first = channel;
            if (SetSatelliteParams(pData, selection, s, 0.0f, 1, 0, &channel) == kBadIndex) break;
            r.channels[first].codePhase = VlAimWrapChips(phases[w]);
            // The satellite's last window carries the unrounded code phase; its other windows keep
            // the 0 from the clearing above.
            if (w + 1 == count) r.channels[first].referenceCodePhase = static_cast<float>(c);
        }
    }
    // 7. Ephemeris-only satellites fill the budget.
    if (channel < static_cast<uint32_t>(budget))
        gVlModeSeams->ephemerisAidingHelper(pData, static_cast<uint32_t>(budget), &channel, 0);
    // 8. Noise references where the capture has no coherent TLM bits.
    if (t.dataBitsType != FM_DATA_BITS_TLM_HOW) {
        // A PRN absent from the prediction serves as the noise reference, with one channel per
        // window. A TLM/HOW capture skips this and leaves noiseReferencePrn as it was.
        const uint8_t prn = UnusedPrn(r.aiding);
        AddQuietChannels(r, channel, n, prn);
        t.noiseReferencePrn = prn;
    }
    // 9. Fillers to the chip's channel grouping.
    uint16_t padding = 0;
    AlignSatellitesNumber(channel, &padding, n);
    // Cleared first, so 0 means that this capture has no filler channels.
    t.alignmentFillerPrn = 0;
    if (padding != 0) {
        const uint8_t prn = UnusedPrn(r.aiding);
        AddQuietChannels(r, channel, padding, prn);
        t.alignmentFillerPrn = prn;
    }
    // 10.
    r.channelCount = channel;
    return 0;
}
