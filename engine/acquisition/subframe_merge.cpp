// Subframe merging. Divisions: word helpers, IODE check, offset candidates,
// slot handling, extraction and limits, the merge manager.
#include "engine/acquisition/subframe_merge.h"

#include <cstring>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/orbit.h"
#include "engine/runtime/gps_time.h"

namespace {

// The words are counted from the HOW as word 2, so the entries name words 8, 3 and 10, which carry
// the issue of data in subframes 1, 2 and 3. Subframe 1 gives 8 - 2 = 6.
constexpr int32_t kIodeWordOffset[3] = {6, 1, 8};  // words after the HOW
// Follows from kHowToEntry0: word 3 starts 30 bits after the HOW and entry 0 lies at HOW+26, so 30
// - 26 = 4. Entries 2 and 3 are then D29* and D30* of the HOW. Change the two constants together.
constexpr int32_t kWord3Entry = 4;                 // slot entry of word 3's first bit
constexpr int32_t kHowToEntry0 = 26;               // stream bit of entry 0 after the HOW
// Route markers inside MergePageBitsManager, telling whether the newest strip alone or the merged
// data was accepted. Neither is returned to the caller.
constexpr int32_t kAcceptSingle = -2565;
constexpr int32_t kAcceptMerged = -2566;

// Builds the eight words 3..10 with word 3 at bit start; returns the mask of
// words that checked (words that do not fit the bits fail).
uint8_t VlMergeBuildEight(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences,
                          int32_t start, int32_t count, uint32_t* pWords)
{
    uint8_t mask = 0;
    for (int32_t i = 0; i < 8; ++i) {
        const int32_t p = start + 30 * i;
        uint32_t word = 0;
        // The range test comes first, so a word outside the bits is not built and stays 0. The
        // word is stored whether or not it checked, so callers must consult the mask before
        // trusting an entry.
        if (p >= 0 && p + 30 <= count && Build30bitWord(pUnit, pThresholds, p, &word, 0, pConfidences, 1) == 0) {
            mask |= static_cast<uint8_t>(1u << i);
        }
        pWords[i] = word;
    }
    return mask;
}

// Data bits of a word as sent upright: D30* = 1 sent them complemented.
uint32_t VlMergeUprightWord(const SvDataUnit* pUnit, int32_t p, uint32_t raw)
{
    // The mask covers the 24 data bits and leaves the six parity bits as received.
    return VlLnavPackedBit(pUnit, p - 1) != 0 ? raw ^ 0x3FFFFFC0u : raw;
}

void VlMergeClearSlot(SubframeMergeSlot* pSlot)
{
    std::memset(pSlot, 0, sizeof(*pSlot));
}

// Loads the strip's entries HOW+26 .. HOW+270 as the slot's newest input.
// A strip that starts after the TLM and HOW (the captures of subframes 2
// and 3 start 1.2 s into theirs) may lack the first two entries: only a
// shifted offset candidate reads them, so they come in as unknown (no
// transition, confidence 0). D29* and D30* must be in the strip.
int32_t VlMergeLoadSlot(SubframeMergeSlot* pSlot, const uint8_t* pFlags, const uint8_t* pConfidences, int32_t how,
                        int32_t count)
{
    constexpr int32_t kOptionalEntries = kWord3Entry - 2;
    const int32_t first = how + kHowToEntry0;
    // The earliest strip allowed has how = -28, which gives first = -2. With how = -27, first is
    // -1: entry 0 is zeroed and the copy starts at stream bit 0 into entry 1. A refused strip
    // leaves the slot as it was.
    if (first < -kOptionalEntries || first + VL_MERGE_ENTRIES > count) return VL_ERR_FAILED;
    const int32_t missing = first < 0 ? -first : 0;
    std::memset(pSlot->bits, 0, static_cast<size_t>(missing));
    std::memset(pSlot->confidences, 0, static_cast<size_t>(missing));
    std::memcpy(pSlot->bits + missing, pFlags + first + missing, VL_MERGE_ENTRIES - missing);
    std::memcpy(pSlot->confidences + missing, pConfidences + first + missing, VL_MERGE_ENTRIES - missing);
    return 0;
}

// The full week nearest the engine's, or before the engine knows its week
// (the time set from a HOW carries none) nearest the build's: a 10-bit week
// taken as it stands would be decades early.
uint16_t VlMergeFullWeek(uint32_t week10)
{
    return VlAidingWidenWeekNow(static_cast<uint16_t>(week10 & 0x3FF), 1024);
}

}  // namespace

// --- Words and the IODE check ---------------------------------------------

int32_t SvBuildRawData(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences, int32_t start,
                       int32_t count)
{
    if (pUnit == nullptr || pThresholds == nullptr || pConfidences == nullptr) return VL_LNAV_ERR_ARGUMENT;
    uint32_t words[8];
    // start is the HOW's first bit, hence the 30 added to reach word 3. Results land in
    // words[2..9], the index being the word number less one.
    const uint8_t mask = VlMergeBuildEight(pUnit, pThresholds, pConfidences, start + 30, count, words);
    for (int32_t i = 0; i < 8; ++i) {
        pUnit->words[2 + i] = words[i];
        if ((mask >> i) & 1u) {
            // A word that checks but is all zero leaves its flag as it was, neither set nor
            // cleared; a word that fails clears it.
            if (words[i] != 0) pUnit->wordFlags[i] = 1;
        } else {
            pUnit->wordFlags[i] = 0;
        }
    }
    return mask == 0xFF ? 0 : VL_LNAV_ERR_SUBFRAME;
}

// Finds where the word with the issue of data lies, within the ambiguity, and compares its first
// eight bits with iodeSoFar. A negative iodeSoFar means none is known yet. pIode is written only
// when the result is first, same or changed; an unusable word leaves it alone.
int32_t CheckIODEWord(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences, int32_t how,
                      int32_t count, int32_t ambiguity, int32_t subframeIndex, int32_t iodeSoFar, int32_t* pIode)
{
    if (pUnit == nullptr || pThresholds == nullptr || pConfidences == nullptr || pIode == nullptr ||
        subframeIndex < 0 || subframeIndex > 2 || ambiguity < 0) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    const int32_t word = how + 30 * kIodeWordOffset[subframeIndex];
    int32_t candidates[8];
    int32_t n = 0;
    // Limits the search to how + k >= -28, the earliest start VlMergeLoadSlot accepts. With how =
    // -27 and ambiguity 2, the search runs from -1 to 2 rather than from -2.
    const int32_t lowest = -ambiguity > -(how + 28) ? -ambiguity : -(how + 28);
    for (int32_t k = lowest; k <= ambiguity && n < 8; ++k) {
        const int32_t p = word + k;
        uint32_t w = 0;
        if (p >= 0 && p + 30 <= count && Build30bitWord(pUnit, pThresholds, p, &w, 0, pConfidences, 1) == 0) {
            candidates[n++] = k;
        }
    }
    int32_t offset = 0;
    if (n == 0) {
        // No offset passed parity. The bits may still be used if the position is certain and the
        // confidence is above 39 for all 13 entries from the previous word's D29* to the third bit
        // after the IODE. One weak entry makes the word unusable.
        if (ambiguity != 0 || word - 2 < 0 || word + 10 >= count) return VL_MERGE_IODE_UNUSABLE;
        for (int32_t i = word - 2; i <= word + 10; ++i) {
            if (pConfidences[i] <= 39) return VL_MERGE_IODE_UNUSABLE;
        }
    } else if (n == 1) {
        offset = candidates[0];
    } else {
        // Several offsets passed parity for this one word, which can happen by chance. Each is
        // scored by how many of the eight words from the HOW to word 9 check there, and the
        // highest score wins. A shared top score decides nothing, so the word is unusable; a
        // later, higher score cancels an earlier tie.
        int32_t best = -1;
        bool tie = false;
        for (int32_t c = 0; c < n; ++c) {
            int32_t passed = 0;
            for (int32_t i = 0; i < 8; ++i) {
                const int32_t p = how + candidates[c] + 30 * i;
                uint32_t w = 0;
                if (p >= 0 && p + 30 <= count && Build30bitWord(pUnit, pThresholds, p, &w, 0, pConfidences, 1) == 0) {
                    ++passed;
                }
            }
            if (passed > best) {
                best = passed;
                offset = candidates[c];
                tie = false;
            } else if (passed == best) {
                tie = true;
            }
        }
        if (tie) return VL_MERGE_IODE_UNUSABLE;
    }
    const int32_t p = word + offset;
    // Matters for the route without a parity pass, where only the first bits of the word were
    // known to lie in the strip. The candidates were already tested for fit.
    if (p < 0 || p + 30 > count) return VL_MERGE_IODE_UNUSABLE;
    uint32_t raw = 0;
    // The result is ignored because a word accepted on confidence alone has failed its parity
    // check by now.
    Build30bitWord(pUnit, pThresholds, p, &raw, 0, pConfidences, 0);
    // The IODE is read from the upright data bits, so a change from X to ~X
    // stays a change.
    const int32_t iode = static_cast<int32_t>(VlLnavField(VlMergeUprightWord(pUnit, p, raw), 1, 8));
    *pIode = iode;
    if (iodeSoFar < 0) return VL_MERGE_IODE_FIRST;
    return iode == iodeSoFar ? VL_MERGE_IODE_SAME : VL_MERGE_IODE_CHANGED;
}

// --- Offset candidates ----------------------------------------------------

// Offsets k at which all eight words of the slot's packed unit check.
// With ambiguity the words of a unique pass are stored in the slot.
int32_t ChecksumAmbigBuff(SvDataUnit* pUnit, int32_t ambiguity, const uint8_t* pSlotConfidences, int16_t* pCandidates,
                          int32_t* pCount, const NcfixBitMerge* pThresholds, SubframeMergeSlot* pSlot,
                          uint8_t* pPassedAtZero, uint32_t* pWordsAtZero)
{
    *pCount = 0;
    *pPassedAtZero = 0;
    // Word 3 is at entry 4 and needs the two bits before it, so an offset of -2 already reaches
    // entry 0. With ambiguity 2 the offsets are -2 to 2, at most five, which is the size of the
    // caller's candidate array.
    const int32_t lowest = -ambiguity > -2 ? -ambiguity : -2;
    for (int32_t k = lowest; k <= ambiguity && *pCount < 5; ++k) {
        // An offset skipped here counts as failed. If that is offset 0, pWordsAtZero stays
        // unwritten and the mask 0, so the words may be read only where their mask bit is set.
        if (DeterminePolarity(pUnit, k + kWord3Entry, VL_MERGE_ENTRIES) != 0) continue;
        uint32_t words[8];
        const uint8_t mask =
            VlMergeBuildEight(pUnit, pThresholds, pSlotConfidences, k + kWord3Entry, VL_MERGE_ENTRIES, words);
        if (k == 0) {
            *pPassedAtZero = mask;
            std::memcpy(pWordsAtZero, words, sizeof(words));
        }
        if (mask == 0xFF) {
            pCandidates[(*pCount)++] = static_cast<int16_t>(k);
            // Each passing offset overwrites the words of the one before, so after several passes
            // the slot holds those of the last. With ambiguity 0 nothing is stored here, and the
            // manager fills in the words itself.
            if (ambiguity != 0) {
                std::memcpy(pSlot->words, words, sizeof(words));
                pSlot->storedMask = 0xFF;
            }
        }
    }
    return 0;
}

// --- Slots ----------------------------------------------------------------

int32_t MergePageBitsDataShift(SubframeMergeBlock* pBlock, int32_t shift)
{
    if (pBlock == nullptr) return VL_LNAV_ERR_ARGUMENT;
    if (shift == 0) return 0;
    for (SubframeMergeSlot& slot : pBlock->slots) {
        // Slots with no input merged are skipped, so a slot must have its mergeCount set before
        // the shift if its bits are to move.
        if (slot.mergeCount <= 0) continue;
        auto move = [shift](auto* a) {
            using T = std::remove_reference_t<decltype(a[0])>;
            T tmp[VL_MERGE_ENTRIES];
            for (int32_t i = 0; i < VL_MERGE_ENTRIES; ++i) {
                // Entry i takes the value from i + shift. With shift -1, a word 3 found at entry 3
                // moves to entry 4, where the rest of the code expects it, and entry 0 becomes
                // zero. The temporary array keeps the move from overwriting entries still to be
                // read.
                const int32_t from = i + shift;
                tmp[i] = (from >= 0 && from < VL_MERGE_ENTRIES) ? a[from] : T{};
            }
            std::memcpy(a, tmp, sizeof(tmp));
        };
        move(slot.sums);
        move(slot.bits);
        move(slot.confidences);
        move(slot.rawBits);
        move(slot.rawConfidences);
    }
    return 0;
}

// --- Extraction and limits ------------------------------------------------

int32_t VlMergeExtractSubframe(EphemerisData* pEph, const uint32_t* pWords, int32_t subframeIndex)
{
    if (pEph == nullptr || pWords == nullptr) return VL_LNAV_ERR_ARGUMENT;
    // pWords[0] is word 3, and bits count from 1 at the most significant data bit. No inversion is
    // undone here, so the words must already be upright.
    auto f = [pWords](int32_t word, int32_t first, int32_t last) { return VlLnavField(pWords[word - 3], first, last); };
    // A 32-bit value is split with its top 8 bits at the end of one word and the other 24 in the
    // next: 0x12 and 0x345678 join to 0x12345678.
    auto joined = [&f](int32_t hiWord, int32_t loWord) { return (f(hiWord, 17, 24) << 24) | f(loWord, 1, 24); };
    switch (subframeIndex) {
        case 0:
            pEph->week = VlMergeFullWeek(f(3, 1, 10));
            pEph->health = static_cast<uint8_t>(f(3, 17, 22));
            pEph->tgd = static_cast<int8_t>(f(7, 17, 24));
            pEph->iode = static_cast<uint8_t>(f(8, 1, 8));
            pEph->toc = static_cast<uint16_t>(f(8, 9, 24));
            pEph->af2 = static_cast<int8_t>(f(9, 1, 8));
            pEph->af1 = static_cast<int16_t>(f(9, 9, 24));
            // The second argument is the index of the sign bit, one less than the field's width:
            // 21 for 22 bits here, 23 for omegaDot and 13 for idot.
            pEph->af0 = SignExtend(f(10, 1, 22), 21);
            return 0;
        case 1:
            pEph->crs = static_cast<int16_t>(f(3, 9, 24));
            pEph->deltaN = static_cast<int16_t>(f(4, 1, 16));
            pEph->m0 = static_cast<int32_t>(joined(4, 5));
            pEph->cuc = static_cast<int16_t>(f(6, 1, 16));
            pEph->e = joined(6, 7);
            pEph->cus = static_cast<int16_t>(f(8, 1, 16));
            pEph->sqrtA = joined(8, 9);
            pEph->toe = static_cast<uint16_t>(f(10, 1, 16));
            return 0;
        case 2:
            pEph->cic = static_cast<int16_t>(f(3, 1, 16));
            pEph->omega0 = static_cast<int32_t>(joined(3, 4));
            pEph->cis = static_cast<int16_t>(f(5, 1, 16));
            pEph->i0 = joined(5, 6);
            pEph->crc = static_cast<int16_t>(f(7, 1, 16));
            pEph->omega = static_cast<int32_t>(joined(7, 8));
            pEph->omegaDot = SignExtend(f(9, 1, 24), 23);
            pEph->idot = static_cast<int16_t>(SignExtend(f(10, 9, 22), 13));
            return 0;
        default:
            return VL_LNAV_ERR_ARGUMENT;
    }
}

// Tests the raw integers after VlMergeExtractSubframe has filled them for the same subframe. Only
// the fields named here are checked; the others pass unseen.
bool VlMergeSubframeWithinLimits(const EphemerisData* pEph, int32_t subframeIndex)
{
    switch (subframeIndex) {
        case 0:
            // Times count in units of 16 s, so the largest raw value accepted is 604800 / 16 =
            // 37800, the end of the week itself included.
            return static_cast<uint32_t>(pEph->toc) * 16u <= 604800u;
        case 1: {
            // Raw values are scaled by 2^-19 for the root of the semi-major axis and 2^-33 for the
            // eccentricity. GPS orbits have a root near 5154, well inside the window.
            const double sqrtA = pEph->sqrtA * (1.0 / 524288.0);
            const double e = pEph->e * (1.0 / 8589934592.0);
            return static_cast<uint32_t>(pEph->toe) * 16u <= 604800u && sqrtA >= 5000.0 && sqrtA <= 5200.0 && e <= 0.05;
        }
        case 2: {
            // Angles are sent in semicircles scaled by 2^-31, so they are multiplied by pi to give
            // radians. The inclination window of 0.6 to 1.2 rad is about 34 to 69 degrees, around
            // the nominal 55.
            const double omega = pEph->omega * (1.0 / 2147483648.0) * kOrbitGpsPi;
            const double i0 = pEph->i0 * (1.0 / 2147483648.0) * kOrbitGpsPi;
            return omega >= -kOrbitGpsPi && omega <= kOrbitGpsPi && i0 >= 0.6 && i0 <= 1.2;
        }
        default:
            return false;
    }
}

// --- The manager ----------------------------------------------------------

namespace {

// Drops all three slots and the ephemeris, since subframes of different issues must not be
// combined. The strip that showed the change is loaded afterwards and becomes the first input of
// the new set.
void VlMergeRestartOnIode(SubframeMergeBlock* pBlock, EphemerisData* pEph, int32_t prn, int32_t iode)
{
    std::memset(pBlock, 0, sizeof(*pBlock));
    std::memset(pEph, 0, sizeof(*pEph));
    pBlock->iode = static_cast<int16_t>(iode);
    pBlock->prn = static_cast<int16_t>(prn);
    pEph->prn = static_cast<uint8_t>(prn);
}

// Bit i is set while slot i is not complete: 7 with nothing accepted, 2 when only subframe 2 is
// still needed, 0 when all are in.
uint8_t VlMergeIncomplete(const SubframeMergeBlock* pBlock)
{
    uint8_t mask = 0;
    for (int32_t i = 0; i < 3; ++i) {
        if (pBlock->slots[i].complete == 0) mask |= static_cast<uint8_t>(1u << i);
    }
    return mask;
}

// All three slots complete: check the issues of data agree and extract.
int32_t VlMergeComplete(SvDataWorkArea* pWork, SubframeMergeBlock* pBlock, EphemerisData* pEph,
                        const NcfixBitMerge* pThresholds, uint8_t* pPageResult)
{
    // Wipes all the units, the strip's bits included, so the manager may call this only as its
    // last step.
    std::memset(pWork, 0, sizeof(*pWork));
    uint32_t words[3][8];
    for (int32_t s = 0; s < 3; ++s) {
        SubframeMergeSlot& slot = pBlock->slots[s];
        SvDataUnit* pUnit = &pWork->units[s];
        if (slot.storedMask == 0xFF) {
            // Words that checked in some pass stand even when the merged bits do not.
            std::memcpy(words[s], slot.words, sizeof(words[s]));
            continue;
        }
        SvDataBuildActualBits(pUnit, slot.bits, VL_MERGE_ENTRIES);
        DeterminePolarity(pUnit, kWord3Entry, VL_MERGE_ENTRIES);
        const uint8_t mask =
            VlMergeBuildEight(pUnit, pThresholds, slot.confidences, kWord3Entry, VL_MERGE_ENTRIES, words[s]);
        if (mask != 0xFF) return VL_LNAV_ERR_SUBFRAME;
    }
    const uint32_t iodc = VlLnavField(words[0][8 - 3], 1, 8);
    const uint32_t iode2 = VlLnavField(words[1][3 - 3], 1, 8);
    const uint32_t iode3 = VlLnavField(words[2][10 - 3], 1, 8);
    // The three subframes must carry the same issue before anything is extracted. On a mismatch
    // the ephemeris and the slots are left untouched.
    if (iodc != iode2 || iodc != iode3) return VL_MERGE_IODE_CHANGED;
    uint8_t result = 0;
    for (int32_t s = 0; s < 3; ++s) {
        VlMergeExtractSubframe(pEph, words[s], s);
        // Extraction comes first because the limits are tested on the ephemeris fields. The return
        // is still 0 when a subframe fails: its bit in pPageResult is the only sign, the ephemeris
        // already holds the rejected values, and the slot is cleared so that the subframe is
        // collected again.
        if (!VlMergeSubframeWithinLimits(pEph, s)) result |= static_cast<uint8_t>(1u << s);
    }
    for (int32_t s = 0; s < 3; ++s) {
        if ((result >> s) & 1u) VlMergeClearSlot(&pBlock->slots[s]);
    }
    *pPageResult = result;
    return 0;
}

}  // namespace

// Takes one strip holding one subframe through four stages: compare its issue of data, try it
// alone, otherwise add it to the slot's soft sums and try those, then accept and align. The call
// that completes the third slot also extracts the ephemeris. A return of 0 does not mean
// acceptance; pPageResult shows which subframes are still needed.
int32_t MergePageBitsManager(SvDataWorkArea* pWork, uint32_t workSize, SubframeMergeBlock* pBlock, EphemerisData* pEph,
                             const NcfixBitMerge* pThresholds, const uint8_t* pFlags, const uint8_t* pConfidences,
                             int16_t* pPosition, int32_t ambiguity, int32_t count, int32_t prn, int32_t mergeLimit,
                             int32_t subframeIndex, uint8_t* pPageResult, uint8_t* pRestart)
{
    // Cleared before the arguments are checked, so a refused call also reports no restart.
    if (pRestart != nullptr) *pRestart = 0;
    if (pWork == nullptr || pBlock == nullptr || pEph == nullptr || pThresholds == nullptr || pFlags == nullptr ||
        pConfidences == nullptr || pPosition == nullptr || pPageResult == nullptr || pRestart == nullptr ||
        workSize < static_cast<uint32_t>(VL_SVDATA_MEM_SIZE) || count < *pPosition || count < 240 ||
        count > VL_SVDATA_MAX_BITS || prn < 1 || prn > 32 || subframeIndex < 0 || subframeIndex > 2 ||
        (ambiguity != 0 && ambiguity != 2)) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    *pPageResult = VlMergeIncomplete(pBlock);
    // The position is the TLM's, as the HOW search reports it.
    const int32_t how = *pPosition + 30;
    SvDataUnit* pStrip = &pWork->units[0];
    SvDataBuildActualBits(pStrip, pFlags, count);
    DeterminePolarity(pStrip, how + 30, count);

    int32_t iode = -1;
    const int32_t iodeStatus =
        CheckIODEWord(pStrip, pThresholds, pConfidences, how, count, ambiguity, subframeIndex, pBlock->iode, &iode);
    // An unusable issue of data matches neither branch: the block is left alone and the strip is
    // merged anyway. The issue is then examined again after acceptance.
    if (iodeStatus == VL_MERGE_IODE_CHANGED) {
        VlMergeRestartOnIode(pBlock, pEph, prn, iode);
    } else if (iodeStatus == VL_MERGE_IODE_FIRST) {
        pBlock->prn = static_cast<int16_t>(prn);
        pBlock->iode = static_cast<int16_t>(iode);
    }
    SubframeMergeSlot* pSlot = &pBlock->slots[subframeIndex];
    // Read before the merge, which may clear complete; the return code for an unsuccessful pass
    // depends on the earlier state.
    const bool wasComplete = pSlot->complete != 0;
    uint8_t newest[VL_MERGE_ENTRIES];
    uint8_t newestConf[VL_MERGE_ENTRIES];
    if (VlMergeLoadSlot(pSlot, pFlags, pConfidences, how, count) != 0) return VL_ERR_FAILED;
    // Copies are kept because the merge below writes the combined values back into the slot's bits
    // and confidences.
    std::memcpy(newest, pSlot->bits, sizeof(newest));
    std::memcpy(newestConf, pSlot->confidences, sizeof(newestConf));

    // For subframe index 0 this is the same unit as pStrip, so the strip's bits are overwritten
    // from here on and its IODE check must already be done.
    SvDataUnit* pUnit = &pWork->units[subframeIndex];
    int16_t candidates[5];
    int32_t n = 0;
    uint8_t passed = 0;
    uint32_t words[8];
    SvDataBuildActualBits(pUnit, pSlot->bits, VL_MERGE_ENTRIES);
    ChecksumAmbigBuff(pUnit, ambiguity, pSlot->confidences, candidates, &n, pThresholds, pSlot, &passed, words);

    int32_t code = 0;
    int32_t offset = 0;
    if (n == 1) {
        code = kAcceptSingle;
        offset = candidates[0];
    } else {
        // Words of the newest input that checked are kept.
        for (int32_t i = 0; i < 8; ++i) {
            if ((passed >> i) & 1u) {
                pSlot->words[i] = words[i];
                pSlot->storedMask |= static_cast<uint8_t>(1u << i);
                pSlot->newMask |= static_cast<uint8_t>(1u << i);
            }
        }
        if (pSlot->mergeCount > 0) {
            std::memcpy(pSlot->rawBits, newest, sizeof(newest));
            std::memcpy(pSlot->rawConfidences, newestConf, sizeof(newestConf));
        }
        pSlot->mergeCount = static_cast<int16_t>(pSlot->mergeCount + 1);
        for (int32_t i = 0; i < VL_MERGE_ENTRIES; ++i) {
            // A flag of 0 adds its confidence and a flag of 1 subtracts it. A sum of 30 with a new
            // flag 1 at confidence 50 becomes -20: bit 1, confidence 20. Opposed inputs that
            // cancel to 0 give bit 1 with confidence 0. The limit must stay within 255, because
            // the magnitude is stored in 8 bits.
            int32_t sum = pSlot->sums[i] + (newest[i] == 0 ? newestConf[i] : -newestConf[i]);
            if (sum > VL_MERGE_SOFT_LIMIT) sum = VL_MERGE_SOFT_LIMIT;
            if (sum < -VL_MERGE_SOFT_LIMIT) sum = -VL_MERGE_SOFT_LIMIT;
            pSlot->sums[i] = static_cast<int16_t>(sum);
            pSlot->bits[i] = sum <= 0 ? 1 : 0;
            pSlot->confidences[i] = static_cast<uint8_t>(sum < 0 ? -sum : sum);
        }
        SvDataBuildActualBits(pUnit, pSlot->bits, VL_MERGE_ENTRIES);
        ChecksumAmbigBuff(pUnit, ambiguity, pSlot->confidences, candidates, &n, pThresholds, pSlot, &passed, words);
        if (n == 1) {
            code = kAcceptMerged;
            offset = candidates[0];
        } else {
            if (n == 0) {
                pSlot->complete = 0;
            } else {
                // Several offsets passed, so the merged data cannot tell which is right and is
                // thrown away. The count is kept, so these attempts still count towards
                // mergeLimit.
                const int16_t keepCount = pSlot->mergeCount;
                VlMergeClearSlot(pSlot);
                pSlot->mergeCount = keepCount;
            }
            if (pSlot->storedMask != 0xFF && n == 0) {
                for (int32_t i = 0; i < 8; ++i) {
                    // Words that checked only in the merged data fill gaps; a word that has
                    // checked in a single strip keeps that strip's version.
                    if (((passed >> i) & 1u) && !((pSlot->newMask >> i) & 1u)) {
                        pSlot->words[i] = words[i];
                        pSlot->storedMask |= static_cast<uint8_t>(1u << i);
                    }
                }
            }
            // The eight words may come from different passes. If earlier strips gave 0x3F and this
            // one adds 0xC0, the subframe is accepted although no pass checked in full. Words are
            // gathered at offset 0, so no shift applies.
            if (pSlot->storedMask == 0xFF) {
                code = kAcceptMerged;
                // mergeCount already includes this strip. With a limit of 4, the first four
                // unsuccessful merges return here and the fifth gives up on the block.
                offset = 0;
            } else if (pSlot->mergeCount <= mergeLimit) {
                *pPageResult = VlMergeIncomplete(pBlock);
                return wasComplete ? VL_MERGE_ALREADY_COMPLETE : 0;
            } else {
                // Giving up drops all three slots, the completed ones included. The issue is set
                // to -1 because the 0 left by the memset would read as a real issue of data. The
                // ephemeris is not touched.
                const int16_t keepPrn = pBlock->prn;
                std::memset(pBlock, 0, sizeof(*pBlock));
                pBlock->prn = keepPrn;
                pBlock->iode = -1;
                *pRestart = 1;
                *pPageResult = VlMergeIncomplete(pBlock);
                return 0;
            }
        }
    }

    // Acceptance.
    pSlot->complete = 1;
    if (code == kAcceptSingle) {
        if (VlMergeLoadSlot(pSlot, pFlags, pConfidences, how, count) != 0) return VL_ERR_FAILED;
        // The slot now rests on this strip alone. The count must be above zero, or the shift below
        // would pass over the slot.
        pSlot->mergeCount = 1;
        if (pSlot->storedMask != 0xFF) {
            // The checked words at the accepted offset stand for the subframe.
            SvDataBuildActualBits(pUnit, pSlot->bits, VL_MERGE_ENTRIES);
            // The slot's bits have not been shifted yet, so the accepted offset is added to the
            // position of word 3. This must stay before MergePageBitsDataShift.
            DeterminePolarity(pUnit, offset + kWord3Entry, VL_MERGE_ENTRIES);
            VlMergeBuildEight(pUnit, pThresholds, pSlot->confidences, offset + kWord3Entry, VL_MERGE_ENTRIES,
                              pSlot->words);
            pSlot->storedMask = 0xFF;
        }
    }
    *pPosition = static_cast<int16_t>(*pPosition + offset);
    // Moves the other slots that hold data by the same offset, in step with the corrected
    // position. Stored words are already decoded and do not move.
    MergePageBitsDataShift(pBlock, offset);
    {
        SvDataBuildActualBits(pUnit, pSlot->bits, VL_MERGE_ENTRIES);
        DeterminePolarity(pUnit, kWord3Entry, VL_MERGE_ENTRIES);
        int32_t slotIode = -1;
        // Seen from entry 0, the HOW starts at -26, so word 3 comes out at -26 + 30 = entry 4. The
        // ambiguity is 0 because the shift has just settled the position.
        const int32_t st = CheckIODEWord(pUnit, pThresholds, pSlot->confidences, -kHowToEntry0, VL_MERGE_ENTRIES, 0,
                                         subframeIndex, pBlock->iode, &slotIode);
        if (pSlot->storedMask == 0xFF) {
            // The stored words decide the issue of data of this subframe.
            const uint32_t* w = pSlot->words;
            // Offsets count from the HOW but the stored words start at word 3, hence the 1
            // subtracted: subframe 1 reads index 5, which is word 8.
            slotIode = static_cast<int32_t>(VlLnavField(w[kIodeWordOffset[subframeIndex] - 1], 1, 8));
        }
        if (st == VL_MERGE_IODE_FIRST || pBlock->iode < 0) {
            pBlock->iode = static_cast<int16_t>(slotIode);
            pBlock->prn = static_cast<int16_t>(prn);
        } else if (slotIode != pBlock->iode) {
            // Unlike the restart before loading, this keeps the slot just accepted and drops the
            // other two, which belong to the former issue. It catches a change that the first
            // check could not read from the strip.
            for (int32_t s = 0; s < 3; ++s) {
                if (s != subframeIndex) VlMergeClearSlot(&pBlock->slots[s]);
            }
            std::memset(pEph, 0, sizeof(*pEph));
            pEph->prn = static_cast<uint8_t>(prn);
            pBlock->iode = static_cast<int16_t>(slotIode);
        }
    }

    // Completion.
    *pPageResult = VlMergeIncomplete(pBlock);
    if (*pPageResult != 0) return 0;
    pEph->prn = static_cast<uint8_t>(prn);
    return VlMergeComplete(pWork, pBlock, pEph, pThresholds, pPageResult);
}
