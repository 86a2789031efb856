// Soft HOW matching. Divisions: pattern and words, merging, the correlator.
#include "engine/acquisition/how_match.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each call folds one frame's transition flags and confidences into running means in the caller's
// record, then looks for the offset at which the preamble stands out. Slots 0 to 7 hold the same
// frame read at eight offsets with the predicted count transitions cancelled, so frames sent at
// different times add up under one fixed pattern. Slot 8 keeps the plain transitions by stream
// position, and TLM and HOW are rebuilt from it once an offset wins. The merge comes before the
// verdict, so a call that finds no match still changes the record.
constexpr uint8_t kPreambleTransitions[7] = {1, 0, 0, 1, 1, 1, 0};
constexpr int32_t kPatternLength = 23;
constexpr int32_t kObservation = 24;
// A peak has to exceed this. At zero shift the sum is 23 less twice the mismatches: one mismatch
// gives 21 and passes, two give 19 and fail.
constexpr int32_t kMinPeak = 20;
constexpr int32_t kDeepestBit = 52;  // hypothesis 7's last HOW count transition

// Received transition k, or an unknown one (no transition, no confidence)
// past the strip.
void VlHowReceived(const uint8_t* pFlags, const uint8_t* pConf, int32_t count, int32_t k, uint8_t* pBit,
                   uint8_t* pConfidence)
{
    if (k >= 0 && k < count) {
        *pBit = pFlags[k] != 0 ? 1 : 0;
        *pConfidence = pConf[k];
    } else {
        *pBit = 0;
        *pConfidence = 0;
    }
}

// Largest |correlation| of the first 23 merged bits with the pattern over
// the full linear correlation's lags 1..44.
int32_t VlHowPeak(const HowMergeSlot& slot, const uint8_t* pPattern)
{
    int32_t best = 0;
    for (int32_t lag = 1; lag <= 2 * kPatternLength - 2; ++lag) {
        // Shift runs from -21 to 22 and pairs outside both sequences are skipped, so the largest
        // possible sum falls by one with each step away from shift 0.
        const int32_t shift = lag - (kPatternLength - 1);
        int32_t sum = 0;
        for (int32_t i = 0; i < kPatternLength; ++i) {
            const int32_t j = i + shift;
            if (j < 0 || j >= kPatternLength) continue;
            sum += slot.bits[j] == pPattern[i] ? 1 : -1;
        }
        if (std::abs(sum) > best) best = std::abs(sum);
    }
    return best;
}

}  // namespace

int32_t CreateHOWCorrelPattern(uint8_t* pPattern, uint32_t towCount)
{
    // Needs room for 24 entries. The count is used as given, with no step to the next subframe:
    // for a count of 3, entry 21 (bits 2 and 1 differ) is 1 and the other count entries are 0.
    if (pPattern == nullptr) return VL_LNAV_ERR_ARGUMENT;
    auto b = [towCount](int32_t i) { return static_cast<uint8_t>((towCount >> i) & 1u); };
    for (int32_t i = 0; i < 6; ++i) pPattern[i] = kPreambleTransitions[i];
    pPattern[6] = b(16);
    pPattern[7] = b(15);
    for (int32_t k = 1; k <= 15; ++k) pPattern[7 + k] = b(15 - k) ^ b(16 - k);
    pPattern[23] = 0;
    return 0;
}

int32_t Build30bitHOWCorrelate(SvDataUnit* pUnit, int32_t p, uint32_t* pWord)
{
    // The word is written before its parity is checked, so on a parity error the caller still
    // receives it and has to go by the return value.
    if (pUnit == nullptr || pWord == nullptr || p < 0 || p + 30 > VL_SVDATA_MAX_BITS) return VL_LNAV_ERR_ARGUMENT;
    uint32_t word = 0;
    for (int32_t i = 0; i < 30; ++i) word = (word << 1) | VlLnavPackedBit(pUnit, p + i);
    *pWord = word;
    return SvDataCheckParity(VlLnavPackedBit(pUnit, p - 2), VlLnavPackedBit(pUnit, p - 1), pWord);
}

int32_t MergeHOWBits(HowMergeSlot* pSlot, int32_t entries, int32_t n)
{
    if (pSlot == nullptr || entries < 1 || n < 0 || entries > VL_HOW_SLOT_ENTRIES) return 1;
    for (int32_t i = 0; i < entries; ++i) {
        // No transition counts as positive confidence, a transition as negative. With n = 1, an
        // old mean of -30 and a new 0 at confidence 90, the mean becomes (90 - 30) / 2 = 30: bit
        // 0, confidence 30. With n = 0 the old mean drops out.
        const int32_t value = pSlot->bits[i] == 0 ? pSlot->confidences[i] : -pSlot->confidences[i];
        const int16_t mean = static_cast<int16_t>((value + n * pSlot->means[i]) / (n + 1));
        pSlot->means[i] = mean;
        pSlot->bits[i] = mean <= 0 ? 1 : 0;
        pSlot->confidences[i] = static_cast<uint8_t>(mean < 0 ? -mean : mean);
    }
    return 0;
}

int32_t CorrelateHOW(void* pWork, uint32_t workSize, const NcfixBitMerge* pThresholds, HowMergeRecord* pRecord,
                     AgpsTime time, const uint8_t* pFlags, const uint8_t* pConfidences, int32_t count,
                     int32_t mergeLimit, int16_t* pResult)
{
    // Hypothesis 7 reads up to flag 52, so at least 53 flags are needed. On this return neither
    // the record nor *pResult has been touched.
    if (pWork == nullptr || workSize < static_cast<uint32_t>(VL_HOW_WORK_SIZE) || pThresholds == nullptr ||
        pRecord == nullptr || pFlags == nullptr || pConfidences == nullptr || pResult == nullptr ||
        count <= kDeepestBit || count > 490 || time.seconds > 604801) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    *pResult = VL_HOW_NO_MATCH;
    auto* pUnit = static_cast<SvDataUnit*>(pWork);

    // The HOW carries the count of the next subframe.
    const uint32_t n = time.seconds / 6 + 1;
    uint8_t expected[kObservation] = {};
    // The first HOW bit is sent XORed with the TLM's last bit, so the transition between the two
    // equals the count's top bit itself. Later entries compare adjacent count bits, where that
    // complement cancels.
    expected[7] = static_cast<uint8_t>((n >> 16) & 1u);
    for (int32_t j = 1; j <= 16; ++j) expected[7 + j] = static_cast<uint8_t>(((n >> (17 - j)) ^ (n >> (16 - j))) & 1u);

    for (int32_t i = 0; i < VL_HOW_HYPOTHESES; ++i) {
        HowMergeSlot& slot = pRecord->slots[i];
        slot.hypothesis = static_cast<int16_t>(i);
        std::memset(slot.bits, 0, sizeof(slot.bits));
        std::memset(slot.confidences, 0, sizeof(slot.confidences));
        for (int32_t e = 0; e < 7; ++e)
            VlHowReceived(pFlags, pConfidences, count, i + e, &slot.bits[e], &slot.confidences[e]);
        for (int32_t e = 7; e < kObservation; ++e) {
            VlHowReceived(pFlags, pConfidences, count, i + 22 + e, &slot.bits[e], &slot.confidences[e]);
            // A transition that agrees with the prediction becomes 0, whatever the frame's time.
            // That is why the pattern below is zero after its seven preamble entries.
            slot.bits[e] ^= expected[e];
        }
    }
    HowMergeSlot& raw = pRecord->slots[8];
    for (int32_t e = 0; e < VL_HOW_SLOT_ENTRIES; ++e)
        VlHowReceived(pFlags, pConfidences, count, e, &raw.bits[e], &raw.confidences[e]);

    if (mergeLimit != 0 && pRecord->slots[0].count >= mergeLimit) {
        std::memset(pRecord->slots[0].means, 0, sizeof(int16_t) * VL_HOW_HYP_ENTRIES);
        std::memset(raw.means, 0, sizeof(raw.means));
        for (HowMergeSlot& slot : pRecord->slots) slot.count = 1;
    }
    // Passing the same frame twice weights it twice, since each call that gets here advances all
    // the counts.
    for (int32_t i = 0; i < VL_HOW_SLOTS; ++i) {
        HowMergeSlot& slot = pRecord->slots[i];
        MergeHOWBits(&slot, i == 8 ? VL_HOW_SLOT_ENTRIES : VL_HOW_HYP_ENTRIES, slot.count);
        slot.count = static_cast<int16_t>(slot.count + 1);
    }

    uint8_t pattern[kPatternLength] = {};
    for (int32_t i = 0; i < 7; ++i) pattern[i] = kPreambleTransitions[i];
    int32_t best = -1;
    int32_t bestPeak = -1;
    for (int32_t i = 0; i < VL_HOW_HYPOTHESES; ++i) {
        const int32_t peak = VlHowPeak(pRecord->slots[i], pattern);
        // On equal peaks the higher hypothesis wins.
        if (peak >= bestPeak) {
            bestPeak = peak;
            best = i;
        }
    }
    if (bestPeak <= kMinPeak) {
        const int32_t inspect = count < 30 ? count : 30;
        for (int32_t k = 0; k < inspect; ++k) {
            if (pConfidences[k] < 51) return VL_LNAV_ERR_ARGUMENT;
        }
        return VL_LNAV_ERR_TIME;
    }
    // Hypothesis 0 puts the TLM one bit before the strip: nothing to rebuild
    // there, and -1 would send callers before their arrays.
    if (best == 0) return VL_LNAV_ERR_TIME;

    const HowMergeSlot& slot = pRecord->slots[best];
    const int32_t divisor = slot.count > 0 ? slot.count : 1;
    // The limit shrinks as frames accumulate: a lowQualityBit of 40 with a slot count of 4 gives
    // 10.
    const uint8_t low = static_cast<uint8_t>(static_cast<uint16_t>(pThresholds->lowQualityBit) / divisor);
    int32_t weak = 0;
    for (int32_t e = best - 1; e <= best + 5; ++e) {
        if (e < 0 || slot.confidences[e] < low) ++weak;
    }
    if (weak >= static_cast<uint16_t>(pThresholds->qualityBitsNumber)) return VL_LNAV_ERR_WEAK_BITS;

    *pResult = static_cast<int16_t>(best - 1);
    SvDataBuildActualBits(pUnit, raw.bits, count < VL_HOW_SLOT_ENTRIES ? count : VL_HOW_SLOT_ENTRIES);
    uint32_t tlm = 0;
    uint32_t how = 0;
    // Each word that checks is kept on its own; a failed one leaves the old.
    if (Build30bitHOWCorrelate(pUnit, *pResult, &tlm) == 0) pUnit->words[0] = tlm;
    // The HOW check takes its two preceding bits from the packed stream, not from words[0], so it
    // can pass even when the TLM failed.
    if (Build30bitHOWCorrelate(pUnit, *pResult + 30, &how) == 0) pUnit->words[1] = how;
    return 0;
}
