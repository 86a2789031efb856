// LNAV word decoding. Divisions: bit packing, parity and word building, TLM
// rebuild, HOW extraction and check.
#include "engine/acquisition/lnav_words.h"

#include <cstring>
#include <initializer_list>

namespace {

// IS-GPS-200 parity equations: which of d1..d24 enter D25..D30, as masks
// over the word's bits 29..6 (d_n in bit 30 - n), and which of D29*/D30*
// starts each sum.
constexpr uint32_t VlLnavMask(std::initializer_list<int> bits)
{
    uint32_t mask = 0;
    for (int n : bits) mask |= 1u << (30 - n);
    return mask;
}

// Rows run from D25 to D30 and pair by index with kParityFromD29; reordering one table without the
// other breaks the check.
constexpr uint32_t kParityMasks[6] = {
    VlLnavMask({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}),
    VlLnavMask({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}),
    VlLnavMask({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}),
    VlLnavMask({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}),
    VlLnavMask({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}),
    VlLnavMask({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}),
};
constexpr bool kParityFromD29[6] = {true, false, true, false, false, true};
constexpr uint32_t kDataMask = 0x3FFFFFC0u;  // d1..d24

int32_t VlLnavClampCount(int32_t count)
{
    if (count < 0) return 0;
    return count > VL_SVDATA_MAX_BITS ? VL_SVDATA_MAX_BITS : count;
}

uint32_t VlLnavParityOf(uint32_t word)
{
    return static_cast<uint32_t>(__builtin_popcount(word)) & 1u;
}

// Eight bits from position h, first bit in the most significant place.
uint32_t VlLnavByteAt(const SvDataUnit* pUnit, int32_t h)
{
    // Positions past the buffer read as 0, so this needs no bounds test of its own.
    uint32_t v = 0;
    for (int32_t i = 0; i < 8; ++i) v = (v << 1) | VlLnavPackedBit(pUnit, h + i);
    return v;
}

// Time of the subframe start from a HOW's count field; count 0 stands for the
// week's last subframe.
uint32_t VlLnavHowTime(uint32_t how)
{
    // Count 1 gives 0 s and count 100800 gives 604794 s. The 17-bit field can hold larger counts,
    // which come out at or beyond a full week, so callers compare the result with the week length.
    const uint32_t n = VlLnavField(how, 1, 17);
    return n == 0 ? VL_LNAV_TOW_LAST : n * 6u - 6u;
}

}  // namespace

int32_t SpSvDataMemSize()
{
    return VL_SVDATA_MEM_SIZE;
}

uint32_t VlLnavPackedBit(const SvDataUnit* pUnit, int32_t k)
{
    // Returning 0 outside the buffer lets callers ask for bits p - 2 and p - 1 at the very start
    // of the stream.
    if (pUnit == nullptr || k < 0 || k >= VL_SVDATA_MAX_BITS) return 0;
    return (pUnit->packed[k >> 3] >> (7 - (k & 7))) & 1u;
}

// --- Bit packing ----------------------------------------------------------

int32_t SvDataBuildActualBits(SvDataUnit* pUnit, const uint8_t* pFlags, int32_t count)
{
    if (pUnit == nullptr || (pFlags == nullptr && count > 0)) return VL_LNAV_ERR_ARGUMENT;
    std::memset(pUnit->packed, 0, sizeof(pUnit->packed));
    count = VlLnavClampCount(count);
    uint32_t bit = 0;
    // Flag 0 describes the step into the first bit from one that was never received, so it is
    // ignored and bit 0 is taken as 0. Flags 1, 0, 1 at k = 1 to 3 give bits 0, 1, 1, 0. The
    // absolute polarity therefore stays open and is settled later from the preamble or the HOW's
    // last two bits.
    for (int32_t k = 1; k < count; ++k) {
        if (pFlags[k] != 0) bit ^= 1u;
        if (bit != 0) pUnit->packed[k >> 3] |= static_cast<uint8_t>(0x80u >> (k & 7));
    }
    return 0;
}

int32_t RecoverUndiffBits(const uint8_t* pFlags, uint8_t* pOut, int32_t count)
{
    if (pOut == nullptr || (pFlags == nullptr && count > 1)) return VL_LNAV_ERR_ARGUMENT;
    pOut[0] = 0;
    // The indexing differs from SvDataBuildActualBits: flag i leads into bit i + 1 here, into bit
    // i there. Flags 1, 0, 1 from index 0 give 0, 1, 1, 0.
    for (int32_t i = 0; i + 1 < count; ++i) pOut[i + 1] = static_cast<uint8_t>(pOut[i] ^ (pFlags[i] != 0 ? 1 : 0));
    return 0;
}

int32_t InvertData(SvDataUnit* pUnit, int32_t count)
{
    if (pUnit == nullptr) return VL_LNAV_ERR_ARGUMENT;
    count = VlLnavClampCount(count);
    const int32_t whole = count / 8;
    const int32_t rest = count % 8;
    for (int32_t i = 0; i < whole; ++i) pUnit->packed[i] = static_cast<uint8_t>(~pUnit->packed[i]);
    if (whole == 0) {
        pUnit->packed[0] = static_cast<uint8_t>(~pUnit->packed[0]);
    } else if (rest != 0) {
        // Only the leading bits of the last partial byte flip: for count 10 one byte is whole and
        // the mask for the other two bits is 0xC0.
        pUnit->packed[whole] ^= static_cast<uint8_t>(0xFFu << (8 - rest));
    }
    return 0;
}

int32_t DeterminePolarity(SvDataUnit* pUnit, int32_t p, int32_t count)
{
    if (pUnit == nullptr) return VL_LNAV_ERR_ARGUMENT;
    // These are the last two bits of the preceding word. At p = 0 there are none and the stream is
    // kept as it is.
    const uint32_t d29 = p > 0 ? VlLnavPackedBit(pUnit, p - 2) : 0;
    const uint32_t d30 = p > 0 ? VlLnavPackedBit(pUnit, p - 1) : 0;
    if (d29 != d30) return VL_LNAV_ERR_POLARITY;
    if (d29 == 1) return InvertData(pUnit, count);
    return 0;
}

// --- Parity and words -----------------------------------------------------

int32_t SvDataCheckParity(uint32_t d29, uint32_t d30, uint32_t* pWord)
{
    if (pWord == nullptr) return VL_LNAV_ERR_ARGUMENT;
    // Only the data bits were sent complemented; the word's own two top bits
    // and anything above stay as they are.
    if (d30 != 0) *pWord ^= kDataMask;
    // Parity is defined over the recovered data, so the complement has to come first. It also
    // stays in *pWord after a failure; a second call on the same word with D30* = 1 would undo it.
    // Inverting the whole stream flips D29*, D30* and the six parity bits together, so the verdict
    // is the same in either polarity.
    const uint32_t data = *pWord & kDataMask;
    uint32_t parity = 0;
    for (int32_t i = 0; i < 6; ++i) {
        const uint32_t start = kParityFromD29[i] ? (d29 & 1u) : (d30 & 1u);
        // D25 is computed first and ends in bit 5, which lines the six results up with the word's
        // low bits.
        parity = (parity << 1) | (start ^ VlLnavParityOf(data & kParityMasks[i]));
    }
    return parity == (*pWord & 0x3Fu) ? 0 : VL_LNAV_ERR_PARITY;
}

int32_t Build30bitWord(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, int32_t p, uint32_t* pWord,
                       uint8_t firstWord, const uint8_t* pConfidences, uint8_t checkFlag)
{
    if (pUnit == nullptr || pWord == nullptr || p < 0 || p + 30 > VL_SVDATA_MAX_BITS) return VL_LNAV_ERR_ARGUMENT;
    uint32_t word = 0;
    for (int32_t i = 0; i < 30; ++i) word = (word << 1) | VlLnavPackedBit(pUnit, p + i);
    *pWord = word;
    if (checkFlag != 1) return 0;
    if (pThresholds == nullptr || pConfidences == nullptr) return VL_LNAV_ERR_ARGUMENT;
    // The word is already stored at this point, so a caller can still read it after a parity or
    // weak-bit error; VLCheckOneWordHOW relies on that.
    if (!(p == 0 && firstWord != 0)) {
        const int32_t status = SvDataCheckParity(VlLnavPackedBit(pUnit, p - 2), VlLnavPackedBit(pUnit, p - 1), pWord);
        if (status != 0) return status;
    }
    const uint32_t low = static_cast<uint16_t>(pThresholds->lowQualityBit);
    const uint32_t allowed = static_cast<uint16_t>(pThresholds->qualityBitsNumber);
    uint32_t weak = 0;
    // Confidence i belongs to the step from bit i - 1 to bit i. The step into bit p lies outside
    // the word, which leaves 29. The caller's array must reach index p + 29; only the packed
    // buffer's size is checked here.
    for (int32_t i = p + 1; i <= p + 29; ++i) {
        if (pConfidences[i] < low) ++weak;
    }
    // An allowance of 3 accepts two weak steps; an allowance of 0 rejects every word.
    return weak >= allowed ? VL_LNAV_ERR_WEAK_BITS : 0;
}

// --- TLM rebuild ----------------------------------------------------------

int32_t SvDataRetrunActualTlmBitsFromDiffBits(const uint8_t* pFlags, uint32_t* pWord)
{
    if (pFlags == nullptr || pWord == nullptr) return VL_LNAV_ERR_ARGUMENT;
    *pWord = 0;
    uint32_t bit = 0;
    uint32_t value = 0;
    // Flag 0 is not read. The bit after flag 1 lands in bit 28, so bits 28..22 hold the preamble's
    // last seven bits, and the implied first bit is the 0 in bit 29.
    for (int32_t k = 1; k <= 29; ++k) {
        if (pFlags[k] != 0) bit ^= 1u;
        value = (value << 1) | bit;
    }
    // The reference bit reads 0 while the preamble starts with 1: a valid TLM
    // shows the complemented preamble on top.
    if (((value >> 22) & 0x7Fu) != VL_LNAV_PREAMBLE_INVERTED) return VL_ERR_FAILED;
    *pWord = ~value;
    return 0;
}

// --- HOW ------------------------------------------------------------------

int32_t SpSvExtractHOW(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, const uint8_t* pFlags,
                       const uint8_t* pConfidences, int32_t count, AgpsTime* pTime, int16_t* pPosition,
                       uint8_t* pSubframeId, uint8_t* pAntiSpoof)
{
    if (pWork == nullptr || pThresholds == nullptr || pFlags == nullptr || pConfidences == nullptr ||
        pTime == nullptr || pPosition == nullptr || pSubframeId == nullptr || pAntiSpoof == nullptr) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    SvDataUnit* pUnit = &pWork->units[0];
    *pPosition = 0;
    count = VlLnavClampCount(count);
    SvDataBuildActualBits(pUnit, pFlags, count);
    // A TLM and its HOW take 60 bits; a match closer to the end cannot hold both.
    const int32_t lastStart = count - 60;
    int32_t start = 0;
    // Each pass takes the next preamble candidate in either polarity; a rejected one resumes the
    // search one bit later. With fewer than 60 bits the loop never runs and the result is
    // VL_LNAV_ERR_NO_PREAMBLE.
    while (start <= lastStart) {
        int32_t h = -1;
        uint32_t byte = 0;
        for (int32_t k = start; k <= lastStart; ++k) {
            byte = VlLnavByteAt(pUnit, k);
            if (byte == VL_LNAV_PREAMBLE || byte == VL_LNAV_PREAMBLE_INVERTED) {
                h = k;
                break;
            }
        }
        if (h < 0) break;
        *pPosition = static_cast<int16_t>(h);
        // The whole stream is flipped and stays flipped for later passes, which is harmless to the
        // search because it accepts both forms.
        if (byte == VL_LNAV_PREAMBLE_INVERTED) InvertData(pUnit, count);
        if (h > 350) break;
        start = h + 1;
        // Without D29*/D30* before it the word cannot be checked: take the next
        // subframe.
        const int32_t w = h <= 1 ? h + 300 : h;
        if (w > lastStart) continue;
        uint32_t tlm = 0;
        uint32_t how = 0;
        if (Build30bitWord(pUnit, pThresholds, w, &tlm, 1, pConfidences, 1) != 0) continue;
        if (Build30bitWord(pUnit, pThresholds, w + 30, &how, 0, pConfidences, 1) != 0) continue;
        const uint32_t id = VlLnavField(how, 20, 22);
        *pSubframeId = static_cast<uint8_t>(id);
        const uint32_t t = VlLnavHowTime(how);
        // The eight preamble bits can occur by chance, so the time must also agree with the
        // subframe number: t = 18 gives (18 % 30) / 6 + 1 = 4. A HOW also ends in two zero bits.
        if (id < 1 || id > 5 || ((t % 30u) / 6u) + 1u != id || (how & 3u) != 0) continue;
        pUnit->words[0] = tlm;
        pUnit->words[1] = how;
        pTime->seconds = t;
        *pPosition = static_cast<int16_t>(w);
        // Valid times of week lie below 604800.
        if (t >= VL_LNAV_SECONDS_PER_WEEK) return VL_LNAV_ERR_TIME;
        *pAntiSpoof = static_cast<uint8_t>(VlLnavField(how, 19, 19));
        return 0;
    }
    *pPosition = 0;
    return VL_LNAV_ERR_NO_PREAMBLE;
}

int32_t VLCheckOneWordHOW(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, uint32_t towHypothesis,
                          int32_t count, const uint8_t* pConfidences, int32_t p, AgpsTime* pTime,
                          uint8_t* pMinConfidence)
{
    // The packed bits must already be in units[0]; nothing here fills them.
    if (pWork == nullptr || pThresholds == nullptr || pConfidences == nullptr || pTime == nullptr ||
        pMinConfidence == nullptr || p < 0 || p + 30 > VlLnavClampCount(count)) {
        return VL_LNAV_ERR_ARGUMENT;
    }
    SvDataUnit* pUnit = &pWork->units[0];
    uint32_t word = 0;
    int32_t status = Build30bitWord(pUnit, pThresholds, p, &word, 0, pConfidences, 1);
    if ((word & 3u) != 0) {
        // A HOW's last two bits are 0 in the true polarity. The stream is inverted and the word
        // read again, rather than the word alone flipped, because the two bits before it have to
        // change as well.
        InvertData(pUnit, count);
        word = 0;
        status = Build30bitWord(pUnit, pThresholds, p, &word, 0, pConfidences, 1);
        if ((word & 3u) != 0) status = VL_LNAV_ERR_HOW_BITS;
    }
    const uint32_t t = VlLnavHowTime(word);
    pTime->seconds = t;
    uint8_t minimum = 120;
    // The 17 steps into d1..d17 carry the count, so only they set the reported minimum, which
    // starts at 120 and cannot exceed it.
    for (int32_t i = p; i <= p + 16; ++i) {
        if (pConfidences[i] < minimum) minimum = pConfidences[i];
    }
    *pMinConfidence = minimum;
    // A matching time is trusted even when the word's parity failed.
    if (t < VL_LNAV_SECONDS_PER_WEEK && t == towHypothesis) return 0;
    return status < 0 ? status : VL_LNAV_ERR_TIME;
}

int32_t VLExtractHOWWordOnly(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, uint32_t towHypothesis,
                             int32_t count, const uint8_t* pFlags, const uint8_t* pConfidences, AgpsTime* pTime,
                             int16_t* pPosition, uint8_t* pMinConfidence)
{
    if (pWork == nullptr || pFlags == nullptr || pPosition == nullptr) return VL_LNAV_ERR_ARGUMENT;
    // Flags must be lined up so that the HOW starts at bit 2, leaving bits 0 and 1 for the TLM's
    // last two bits that its parity needs.
    SvDataBuildActualBits(&pWork->units[0], pFlags, count);
    const int32_t status =
        VLCheckOneWordHOW(pWork, pThresholds, towHypothesis, count, pConfidences, 2, pTime, pMinConfidence);
    if (status == VL_LNAV_ERR_ARGUMENT) return status;
    *pPosition = 2;
    return status;
}

int32_t SignExtend(uint32_t value, int32_t b)
{
    // A width of 32 would make the shifts below undefined. With b = 7, 0x80 becomes -128 and 0x17F
    // drops its upper bit and becomes 127.
    if (b < 0 || b > 30) return static_cast<int32_t>(value);
    const uint32_t width = static_cast<uint32_t>(b) + 1u;
    value &= (1u << width) - 1u;
    if ((value >> b) & 1u) value |= ~((1u << width) - 1u);
    return static_cast<int32_t>(value);
}

bool CheckSatStatus(int32_t value)
{
    // Only the low five bits matter: values that leave 28, 29 or 30 modulo 32 give false, so -4
    // gives false while 0 and 31 give true.
    return ((value + 4) & 31) > 2;
}
