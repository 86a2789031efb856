// Bit prediction. The store keeps only the 24 data bits of each word
// (bit k of the subframe in byte k / 8 at bit k mod 8), so every prediction
// from it re-encodes the words: parity, and the complement of the data bits
// after a word whose D30 is 1. Each subframe starts after a word 10 whose
// last two bits are 0, as the satellites solve them.
#include "engine/acquisition/bit_predict.h"

#include <cstring>

namespace {

// IS-GPS-200 parity: masks of d1..d24 (d1 = bit 23) per parity bit.
constexpr uint32_t kParityMask[6] = {
    0xEC7CD2,  // D25
    0x763E69,  // D26
    0xBB1F34,  // D27
    0x5D8F9A,  // D28
    0xAEC7CD,  // D29
    0x2DEA27,  // D30
};
constexpr uint32_t kWordCount = 10;
constexpr uint32_t kDataBits = 24;  // per word: 240 per stored block

uint32_t Parity(uint32_t v)
{
    return static_cast<uint32_t>(__builtin_popcount(v) & 1);
}

uint8_t ToByte(uint32_t bit)
{
    return bit ? VL_BIT_PLUS : VL_BIT_MINUS;
}

// The flag byte as sent: a clear flag is bit value 0, never "no bit".
uint8_t AntiSpoofByte(uint8_t flag)
{
    return flag == 0 ? VL_BIT_MINUS : flag;
}

uint32_t TowCount(uint32_t count)
{
    return count % VL_PREDICT_TOW_COUNTS;  // the week's last subframe announces 0
}

bool StoredFor(const VlGpsBits* pBits, uint8_t prn)
{
    return pBits != nullptr && prn >= 1 && prn <= 32 && ((pBits->satelliteMask >> (prn - 1)) & 1u) != 0;
}

}  // namespace

uint32_t VlBitPredictEncodeWord(uint32_t data24, uint32_t prev, bool solve)
{
    const uint32_t d29s = (prev >> 1) & 1u;
    const uint32_t d30s = prev & 1u;
    uint32_t d = data24 & 0xFFFFFFu;
    if (solve) {
        d &= ~3u;
        const uint32_t d24 = d30s ^ Parity(d & kParityMask[4]);
        d |= d24;
        const uint32_t d23 = d29s ^ Parity(d & kParityMask[5]);
        d |= d23 << 1;
    }
    uint32_t parity = 0;
    for (int k = 0; k < 6; ++k) {
        const uint32_t star = (k == 0 || k == 2 || k == 5) ? d29s : d30s;
        parity = (parity << 1) | (star ^ Parity(d & kParityMask[k]));
    }
    const uint32_t sent = d30s ? (~d & 0xFFFFFFu) : d;
    return (sent << 6) | parity;
}

void VlBitPredictSubframe(const uint8_t* pBlock, uint8_t* pBits300)
{
    uint32_t prev = 0;
    for (uint32_t w = 0; w < kWordCount; ++w) {
        uint32_t data = 0;
        for (uint32_t b = 0; b < kDataBits; ++b) {
            const uint32_t k = w * kDataBits + b;
            data = (data << 1) | ((pBlock[k / 8] >> (k % 8)) & 1u);
        }
        const uint32_t word = VlBitPredictEncodeWord(data, prev, w == 1 || w == 9);
        for (uint32_t b = 0; b < VL_PREDICT_WORD_BITS; ++b)
            pBits300[w * VL_PREDICT_WORD_BITS + b] = static_cast<uint8_t>((word >> (29 - b)) & 1u);
        prev = word & 3u;
    }
}

int32_t HowDataBitsGenerator(uint32_t tow, uint8_t antiSpoof, uint8_t* pOut, uint8_t* pValid)
{
    if (pOut == nullptr || pValid == nullptr) return -1;
    const uint32_t count = TowCount((tow + 6) / 6);
    for (int k = 0; k < 17; ++k) pOut[k] = ToByte((count >> (16 - k)) & 1u);
    pOut[17] = VL_BIT_MINUS;  // alert flag 0
    pOut[18] = AntiSpoofByte(antiSpoof);
    const uint32_t id = (tow % 30) / 6 + 1;
    for (int k = 0; k < 3; ++k) pOut[19 + k] = ToByte((id >> (2 - k)) & 1u);
    *pValid = 1;
    return 0;
}

int32_t HowDataBitsGenerator1(uint16_t, uint32_t seconds, uint32_t nanoseconds, uint8_t antiSpoof, uint8_t* pOut,
                              uint8_t* pValid, int32_t* pCount)
{
    if (pOut == nullptr || pValid == nullptr || pCount == nullptr) return -1;
    uint32_t count;
    int32_t e;
    uint32_t s = seconds;
    if (s % 6 == 0) {
        count = (s + 6) / 6;
        // The HOW's first bit reaches the receiver about 680 ms into the subframe.
        e = nanoseconds <= 680000000u ? 1
                                      : static_cast<int32_t>(((nanoseconds - 680000000u) / 1000000u + 1.0) / 20) + 1;
    } else {
        count = (s + 5) / 6;
        e = 16 + static_cast<int32_t>(nanoseconds / 20000000u);
        s -= 1;
    }
    uint8_t how[VL_PREDICT_HOW_BITS];
    count = TowCount(count);
    for (int k = 0; k < 17; ++k) how[k] = ToByte((count >> (16 - k)) & 1u);
    how[17] = VL_BIT_MINUS;
    how[18] = AntiSpoofByte(antiSpoof);
    const uint32_t id = (s % 30) / 6 + 1;
    for (int k = 0; k < 3; ++k) how[19 + k] = ToByte((id >> (2 - k)) & 1u);
    int32_t first;  // index into how[] of the first bit produced
    if (e >= 1 && e <= 17) {
        first = e - 1;
    } else if (e == 18) {
        first = 18;
    } else if (e == 19) {
        first = 19;
    } else {
        first = VL_PREDICT_HOW_BITS;
    }
    const int32_t n = VL_PREDICT_HOW_BITS - first;
    if (n > 0) memcpy(pOut, how + first, static_cast<size_t>(n));
    *pCount = n;
    *pValid = 1;
    return 0;
}

int32_t GetAgpsTLMBits(uint32_t, uint8_t prn, const VlAgpsTlmCollection* pTlm, uint8_t* pOut, uint8_t* pValid)
{
    if (pOut == nullptr || pValid == nullptr) return -1;
    *pValid = 0;
    if (pTlm != nullptr && prn >= 1 && prn <= VL_TLM_MAX_PRN) {
        const TlmData& r = pTlm->records[prn - 1];
        const uint32_t word = r.tlmWord & 0x3FFFFFFFu;
        if (r.prn == prn && r.state == VL_TLM_STATE_VALID && (word >> 25) == 0x11u) {
            for (int k = 0; k < VL_PREDICT_WORD_BITS; ++k) pOut[k] = ToByte((word >> (29 - k)) & 1u);
            *pValid = 1;
            return 0;
        }
    }
    for (int k = 0; k < 8; ++k) pOut[k] = ToByte((0x8Bu >> (7 - k)) & 1u);
    for (int k = 8; k < VL_PREDICT_WORD_BITS; ++k) pOut[k] = VL_BIT_PLUS;
    return 0;
}

int32_t CalcCheckSum(uint8_t* pBuffer, uint8_t tlmValid)
{
    if (pBuffer == nullptr) return -1;
    uint8_t* how = pBuffer + VL_PREDICT_WORD_BITS;
    if (tlmValid == 0) {
        for (int k = 22; k < 28; ++k) how[k] = VL_BIT_PLUS;
        // The HOW always ends in two zero bits, whatever the TLM was.
        how[28] = VL_BIT_MINUS;
        how[29] = VL_BIT_MINUS;
        return 0;
    }
    const uint32_t prev = ((pBuffer[28] == VL_BIT_PLUS) ? 2u : 0u) | ((pBuffer[29] == VL_BIT_PLUS) ? 1u : 0u);
    uint32_t data = 0;
    for (int k = 0; k < VL_PREDICT_HOW_BITS; ++k) data = (data << 1) | (how[k] == VL_BIT_PLUS ? 1u : 0u);
    const uint32_t word = VlBitPredictEncodeWord(data << 2, prev, true);
    for (int k = 0; k < VL_PREDICT_WORD_BITS; ++k) how[k] = ToByte((word >> (29 - k)) & 1u);
    return 0;
}

int32_t DataBitsGenerator(uint32_t tow, uint8_t antiSpoof, uint8_t prn, uint8_t ephemerisBits, const VlGpsBits* pBits,
                          uint8_t* pOut, uint8_t* pValid)
{
    if (pOut == nullptr || pValid == nullptr) return -1;
    memset(pOut, 0, VL_PREDICT_BUFFER_BYTES);
    if (tow % 6 == 0) return HowDataBitsGenerator(tow, antiSpoof, pOut, pValid);
    *pValid = 0;
    if (ephemerisBits == 0) return 0;
    const uint32_t j = (tow % 30) / 6;
    if (j >= VL_BITS_SUBFRAMES) return 0;
    *pValid = 1;
    if (!StoredFor(pBits, prn)) return 0;
    uint8_t sent[VL_PREDICT_SUBFRAME_BITS];
    VlBitPredictSubframe(pBits->subframes[prn][j], sent);
    const uint32_t first = 50 * (tow % 6);  // bit sent at tow, 50 bit/s; at most 271 with 22 bits
    for (int32_t i = 0; i < VL_PREDICT_HOW_BITS; ++i) pOut[i] = ToByte(sent[first + i]);
    return 0;
}

int32_t ConvertCompressBitsToRealBits(const uint8_t* pBlock, uint8_t* pOut, int32_t limit, uint16_t start,
                                      int32_t* pCount)
{
    if (pBlock == nullptr || pOut == nullptr || pCount == nullptr) return -1;
    *pCount = 0;
    if (start >= VL_PREDICT_SUBFRAME_BITS || limit <= 0) return 0;
    uint8_t sent[VL_PREDICT_SUBFRAME_BITS];
    VlBitPredictSubframe(pBlock, sent);
    int32_t n = 0;
    for (int32_t p = start; p < VL_PREDICT_SUBFRAME_BITS && n < limit; ++p) pOut[n++] = ToByte(sent[p]);
    *pCount = n;
    return 0;
}

int32_t GetEphemerisFrameBits(uint16_t, uint32_t seconds, uint32_t nanoseconds, uint8_t prn, const VlGpsBits* pBits,
                              uint8_t* pOut, int32_t lengthMs, int32_t* pCount)
{
    if (pOut == nullptr || pCount == nullptr) return -1;
    *pCount = 0;
    const uint32_t j = (seconds % 30) / 6;
    if (!StoredFor(pBits, prn) || j >= VL_BITS_SUBFRAMES) return 0;
    const int32_t limit = lengthMs >= 440 ? VL_PREDICT_HOW_BITS : lengthMs / 20;
    // The bit reaching the receiver at the capture start left about 80 ms
    // earlier: transmitted position from the subframe start (TLM at 0).
    const int32_t ms = static_cast<int32_t>(nanoseconds / 1000000u);
    const int32_t start = 50 * static_cast<int32_t>(seconds % 6) + VL_PREDICT_WORD_BITS - (679 - ms) / 20;
    if (start < 0 || start >= VL_PREDICT_SUBFRAME_BITS) return 0;
    return ConvertCompressBitsToRealBits(pBits->subframes[prn][j], pOut, limit, static_cast<uint16_t>(start), pCount);
}
