/*
 * Turns the 2-ms strip that a capture left in a slot into navigation data of one satellite and
 * hands it to the aiding data manager. A job looks up its slot, works out from capture time and
 * range where the bits and the TLM lie, and runs the detector into a scratch block. The flags then
 * go to the subframe merger, or straight to the TLM word decoder. The detector gets its output
 * buffers through the record's one bitJob, so those pointers must be dropped before the scratch is
 * freed. The outcome drives the need masks, through which a failed ephemeris decode is asked for
 * again.
 */
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/engine_requests.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kNoPad = -5;
constexpr int32_t kBadSubframe = -8;
constexpr int32_t kSubframeBits = 300;
constexpr int32_t kSamplesPerBit = 20 / FM_AWT_STRIP_SPAN_MS;
// One byte per bit: 1020 / 3 leaves 340 entries per buffer, while 5320 ms of strip hold 266 bits.
constexpr int32_t kEphBits = static_cast<int32_t>(FM_AWT_EPH_SCRATCH / 3);  // flags, confidences, raw bits
// 160 / 2 leaves 80 entries per buffer; 1536 ms start at most 77 bits.
constexpr int32_t kTlmBits = static_cast<int32_t>(FM_AWT_TLM_SCRATCH / 2);
constexpr int32_t kWord3 = 60;      // first bit of word 3 from the TLM
constexpr int32_t kDataBits = 240;  // words 3 to 10 as stored
constexpr uint32_t kTlmWordMask = 0x3FFFFFFFu;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

uint32_t PrnBit(uint8_t prn)
{
    // A PRN outside 1 to 32 yields an empty mask, which makes a later OR do nothing and avoids a
    // shift by an invalid count.
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

void RequiredFlagsSet(VlAgpsData* p, uint32_t bits)
{
    // The field is a plain integer, so the atomic OR goes through an atomic_ref and keeps bits
    // that other threads set meanwhile.
    std::atomic_ref<uint32_t>(VlModeRecordOf(p)->loop.requiredFlagsUpdate).fetch_or(bits);
}

}  // namespace

VlAwtBitTiming VlAwtStripTiming(const AgpsTime& capture, float pseudoRangeM)
{
    const float t = std::floor(static_cast<float>(capture.nanoseconds) * 1e-6f + 0.5f);
    const float travel = pseudoRangeM / FM_AWT_LIGHT_SPEED * 1000.0f;
    // For a capture at 800 ms and 70 ms of travel: (70 - 0 - 60) / 2 + 0.5 = 5.5, so 5 samples, an
    // edge 10 ms in.
    const float offset = std::floor((travel - std::fmod(t, 20.0f) - 60.0f) * 0.5f + 0.5f);
    VlAwtBitTiming out{};
    out.bitOffset = offset > 0.0f ? static_cast<int32_t>(offset) : 0;
    // Transmit time (ms into the subframe) of the first detected bit.
    const double sent = static_cast<double>(capture.seconds % 6) * 1000.0 + t + 2.0 * out.bitOffset - travel;
    // Seconds modulo 6 work because subframes last 6 s and start on multiples of 6 in the GPS
    // week. The same capture at second 200040 gives 0 + 800 + 10 - 70 = 740 ms, which is bit 37.
    int32_t first = static_cast<int32_t>(std::lround(sent / 20.0)) % kSubframeBits;
    // The remainder keeps its sign in C++. A capture right at a subframe start sees bits of the
    // previous one: 0 + 10 - 70 = -60 ms is bit -3, which becomes 297.
    if (first < 0) first += kSubframeBits;
    // Transition k of the detector ends detected bit k + 1.
    out.tlmPosition = static_cast<int16_t>(first < kSubframeBits / 2 ? -(first + 1) : kSubframeBits - 1 - first);
    return out;
}

FmStripJobSlot* VlAwtJobSlot(VlAgpsData* pData, VlJob* pJob, int32_t* pIndex)
{
    if (pData == nullptr || pJob == nullptr) return nullptr;
    // The job header is the slot's first field.
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        // Slots are matched by address, so a copy of a job header is not accepted.
        if (&pData->strips.slots[i].job != pJob) continue;
        if (pIndex != nullptr) *pIndex = i;
        return &pData->strips.slots[i];
    }
    return nullptr;
}

int32_t VlAwtDetectStrip(VlAgpsData* pData, FmStripJobSlot* pSlot, float pseudoRangeM, void* pPad, uint32_t padSize,
                         int32_t lengthMs, uint8_t* pFlags, uint8_t* pConfidences, int32_t capacity, int16_t* pCount)
{
    if (pData == nullptr || pSlot == nullptr || pPad == nullptr || pFlags == nullptr || pConfidences == nullptr ||
        pCount == nullptr)
        return -1;
    *pCount = 0;
    // The pad behind the fixed part serves the detector first and the subframe merger afterwards,
    // hence the larger of the two needs.
    const uint32_t need = static_cast<uint32_t>(std::max(BitDetectMemSize(), SpSvDataMemSize()));
    if (padSize < static_cast<uint32_t>(VL_BITJOB_FIXED_SIZE) + need) return kNoPad;
    const VlAwtBitTiming timing = VlAwtStripTiming(pSlot->startTime, pseudoRangeM);
    // Samples before the first bit edge do not count: 5320 / 2 - 5 = 2655 samples start 266 bits,
    // rounded up below.
    const int32_t samples = lengthMs / FM_AWT_STRIP_SPAN_MS - timing.bitOffset;
    // The detector writes a flag per started bit: never past the buffers.
    if (samples <= 0 || (samples + kSamplesPerBit - 1) / kSamplesPerBit > capacity) return VL_BITDETECT_NOT_DETECTED;
    std::memset(pFlags, 0, static_cast<size_t>(capacity));
    std::memset(pConfidences, 0, static_cast<size_t>(capacity));
    BitDetectInit(pPad);
    FmBitJobContext& job = pData->strips.bitJob;
    // DetectOnAllData has no parameter for the flag buffers; it is given the strips, whose bitJob
    // must point at them before the call.
    job.state = BitDetectOutput{0, pFlags, pConfidences, 0};
    job.pDecoded = pFlags;
    job.fallbackHz = pSlot->dopplerCorrection;
    uint8_t* detector = static_cast<uint8_t*>(pPad) + VL_BITJOB_FIXED_SIZE;
    const int32_t rc = DetectOnAllData(&pData->strips, detector, padSize - VL_BITJOB_FIXED_SIZE, lengthMs,
                                       static_cast<int32_t>(pSlot->dopplerCorrection), timing.bitOffset,
                                       &pSlot->blocks[0][0], FM_AWT_STRIP_SPAN_MS, nullptr, 0);
    // The count is clamped to the buffer size, as callers use it as the bound for reading the
    // flags.
    if (rc >= 0) *pCount = std::min<int16_t>(job.state.count, static_cast<int16_t>(capacity));
    return rc;
}

void VlAwtReleaseBitPointers(VlAgpsData* pData)
{
    if (pData == nullptr) return;
    FmBitJobContext& job = pData->strips.bitJob;
    job.state.pFlags = nullptr;
    job.state.pConfidences = nullptr;
    job.pDecoded = nullptr;
    job.pSamples = nullptr;
}

namespace vlmodes {

namespace {

// Stores the 240 bits of words 3 to 10 of the decoded subframe. The bit in
// front of word 3 is the HOW's last parity bit, which the satellite always
// sends as 0: the recovered bits are the sent ones.
int32_t StoreSubframeBits(VlAgpsData* p, const FmStripJobSlot& slot, uint8_t subframe, const uint8_t* pFlags,
                          int16_t count, int16_t tlm, uint8_t* pRaw)
{
    const int32_t first = tlm + kWord3;
    // Words 3 to 10 must lie wholly inside the detected bits. With the TLM at -38 they start at 22
    // and need a count of at least 262.
    if (first < 1 || first + kDataBits > count) return -3;
    // Limits the read from the flags to their 340 entries: from 22 on, 318 remain, so a full 300
    // are recovered.
    const int32_t n = std::min(kSubframeBits, kEphBits - first);
    if (RecoverUndiffBits(pFlags + first, pRaw, n) < 0) return -3;
    uint8_t packed[sizeof(VlGpsBitsSubframe)] = {};
    int32_t rc = ConvertBitsArray(pRaw, packed, kDataBits);
    if (rc < 0) return rc;
    VlGpsBitsSubframe record{};
    record.prn = slot.prn;
    record.index = subframe;
    std::memcpy(record.data, packed + 4, sizeof record.data);
    const VlAidingPayload payload{.kind = 2, .pSource = &record};
    // The lock is held until FmSetData has returned, and covers nothing of the decoding above.
    const VlAgpsLockScope admGuard(p->admLock);
    return FmSetData(p, VL_AIDING_TYPE_BITS, 2, &payload, &slot.startTime, 0, 1);
}

}  // namespace

int32_t HandlerEphSubFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    int32_t index = -1;
    FmStripJobSlot* slot = VlAwtJobSlot(p, pJob, &index);
    if (slot == nullptr) return -1;
    const uint8_t prn = slot->prn;
    const uint8_t subframe = slot->job.type;
    // Checked before the type is used as a shift count and need-mask index, and before anything is
    // allocated.
    if (subframe > 2) return kBadSubframe;
    const float range = VlAwtStateOf(p)->slotHeaders[index].pseudoRange;

    uint8_t* scratch = nullptr;
    int32_t rc = VlMemoryAllocateEx(&scratch, FM_AWT_EPH_SCRATCH, "AWT", "EphemerisSF", __FILE__, __LINE__);
    if (rc < 0 || scratch == nullptr) {
        // The capture is lost without the scratch, so the need is set again and a later cycle can
        // repeat it.
        VlAgpsReqFlagForSatSet(p, prn, subframe, 1);
        return rc < 0 ? rc : kNoPad;
    }
    uint8_t* flags = scratch;
    uint8_t* confidences = scratch + kEphBits;
    uint8_t* raw = scratch + 2 * kEphBits;
    int16_t count = 0;
    rc = VlAwtDetectStrip(p, slot, range, pWorkPad, workPadSize, FM_AWT_EPH_STRIP_MS, flags, confidences, kEphBits,
                          &count);
    int16_t tlm = VlAwtStripTiming(slot->startTime, range).tlmPosition;
    uint8_t missing = 0x7;
    if (rc >= 0) {
        // The detector is done with the pad by now and its results are in the scratch, so the
        // merger can reuse the same area.
        const FmMergeInput in{
            .pWork = reinterpret_cast<SvDataWorkArea*>(static_cast<uint8_t*>(pWorkPad) + VL_BITJOB_FIXED_SIZE),
            .workSize = workPadSize - VL_BITJOB_FIXED_SIZE,
            .pFlags = flags,
            .pConfidences = confidences,
            .count = count};
        int32_t dataSlot = -1;
        uint8_t merged = 1;
        uint8_t restart = 0;
        rc = BitsMergerHandler(p, &p->strips, prn, subframe, &in, &tlm, &missing, &dataSlot, &merged, &restart);
    }
    if (rc < 0) {
        // Collected anew in a later cycle, even if another job cleared it.
        VlAgpsReqFlagForSatSet(p, prn, subframe, 1);
    } else {
        // Follows all three subframes, not just this job's: missing = 5 (binary 101) keeps the
        // need for types 0 and 2 and clears it for type 1.
        for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(p, prn, k, (missing >> k) & 1u);
        if (((missing >> subframe) & 1u) == 0) {
            const int32_t stored = StoreSubframeBits(p, *slot, subframe, flags, count, tlm, raw);
            // Bits stored or not, those held for the PRN are to be verified.
            std::atomic_ref<uint32_t>(VlModeRecordOf(p)->loop.ephBitsUnverifiedMask).fetch_or(PrnBit(prn));
            if (stored >= 0 && (missing & 0x7) == 0) {
                // Reached once no subframe is missing and this one's bits were stored. The update
                // flag is raised whether or not the ephemeris is accepted.
                const int32_t sent = SendEphemerisDataToAdm(p, &p->strips, slot, 1);
                RequiredFlagsSet(p, FM_REQ_UPDATE_EPHEMERIS);
                if (sent < 0) {
                    // Given up until the core asks for the PRN again.
                    for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(p, prn, k, 0);
                    VlAgpsReqTlmFlagForSatSet(p, prn, 0);
                }
                // The collected subframes are dropped after a refusal too, so that a new download
                // does not merge with them.
                DeleteExtractedData(&p->strips, prn);
            }
        }
    }
    VlAwtReleaseBitPointers(p);
    return VlMemoryFreeEx(&scratch, __FILE__, __LINE__);
}

int32_t HandleTlmProcess(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    int32_t index = -1;
    FmStripJobSlot* slot = VlAwtJobSlot(p, pJob, &index);
    if (slot == nullptr) return -1;
    const float range = VlAwtStateOf(p)->slotHeaders[index].pseudoRange;
    uint8_t* scratch = nullptr;
    int32_t rc = VlMemoryAllocateEx(&scratch, FM_AWT_TLM_SCRATCH, "AWT", "HandleTlm", __FILE__, __LINE__);
    if (rc < 0 || scratch == nullptr) return rc < 0 ? rc : kNoPad;
    uint8_t* flags = scratch;
    uint8_t* confidences = scratch + kTlmBits;
    int16_t count = 0;
    rc = VlAwtDetectStrip(p, slot, range, pWorkPad, workPadSize, FM_AWT_TLM_STRIP_MS, flags, confidences, kTlmBits,
                          &count);
    if (rc >= 0) {
        // Detection alone clears the need, even when the checks below find no usable word.
        VlAgpsReqTlmFlagForSatSet(p, slot->prn, 0);
        const int16_t tlm = VlAwtStripTiming(slot->startTime, range).tlmPosition;
        uint32_t word = 0;
        // All 30 bits must be in the strip: a TLM at 19 needs a count of at least 49, and a
        // negative position means the word was sent before the strip began.
        if (tlm >= 0 && tlm + 30 <= count && SvDataRetrunActualTlmBitsFromDiffBits(flags + tlm, &word) == 0) {
            const TlmData record{
                .prn = slot->prn, .state = VL_TLM_STATE_VALID, .tlmWord = word & kTlmWordMask, .time = slot->startTime};
            const VlAidingPayload payload{.kind = 2, .pSource = &record};
            const VlAgpsLockScope admGuard(p->admLock);
            FmSetData(p, VL_AIDING_TYPE_TLM, 2, &payload, &slot->startTime, 0, 1);
        }
    }
    // The pointers lead into the scratch freed on the next line, so this runs after failed
    // detection as well.
    VlAwtReleaseBitPointers(p);
    return VlMemoryFreeEx(&scratch, __FILE__, __LINE__);
}

}  // namespace vlmodes
