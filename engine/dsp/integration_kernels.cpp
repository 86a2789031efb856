// Spare integration kernels of the raw-snap compressor. Divisions: plain forms
// (the reference: scalar code that fixes every value, and the tail of every
// vector form), NEON forms, SSE2 forms, the entry points. Sums are formed
// modulo 2^32 (or 2^16 for the group accumulator), so the vector forms may add
// in any order and still give the plain form's bits.
#include "engine/dsp/integration_kernels.h"

#include <cstring>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Sample s (0..15) of a 32-bit raw word: its I bit; Q is the bit above.
// The chip's order: samples 0-3 from bits 8-15, 4-7 from 0-7, 8-11 from 24-31,
// 12-15 from 16-23.
inline uint32_t RawSampleBit(int32_t s)
{
    static constexpr uint32_t kGroupBase[4] = {8, 0, 24, 16};
    return kGroupBase[s / 4] + 2 * static_cast<uint32_t>(s % 4);
}

inline uint32_t ReadWord(const uint8_t* p)
{
    // memcpy lets p have any alignment. The word takes the machine's byte order, and the bit
    // positions of RawSampleBit match the byte stream on little-endian targets.
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline uint16_t Low(uint32_t w)
{
    return static_cast<uint16_t>(w & 0xFFFFu);
}

inline uint16_t High(uint32_t w)
{
    return static_cast<uint16_t>(w >> 16);
}

// Group value times its phasor, each part >> shift: (real, imaginary).
inline void GroupProduct(uint16_t acc, ComplexS16 p, int32_t shift, int32_t* re, int32_t* im)
{
    // Removes the 0x80 bias and flips the sign: 0x80 gives 0, 0xA0 gives -32, and the range is
    // -127..128. Each product is at most 2^22 in magnitude, so the two-term sums fit 32 bits. The
    // shift is applied per group, before summing, and rounds negatives down (-1 >> 2 is -1);
    // shifting the total instead would change the result.
    const int32_t vr = 0x80 - static_cast<int32_t>(acc & 0xFFu);
    const int32_t vi = 0x80 - static_cast<int32_t>(acc >> 8);
    *re += (vr * p.re - vi * p.im) >> shift;
    *im += (vr * p.im + vi * p.re) >> shift;
}

// Shared by every form of the grouped integration: codeSum gives the signed
// sum of one code word's 16 halves.
template <typename CodeSum>
void Groups(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors, int32_t wordsPerGroup,
            int32_t shift, CodeSum codeSum)
{
    // On a little-endian target halves 2i and 2i + 1 are the low and high half of x[i]. A code
    // word covers 16 halves, thus 8 words of x, and the 64 code words read 512 words.
    const auto* halves = reinterpret_cast<const uint16_t*>(x);
    int32_t re = 0, im = 0;
    // wordsPerGroup has to divide 64; a remainder would leave the last code words out of the sum.
    const int32_t groups = kIntegrationCodeWords / wordsPerGroup;
    for (int32_t g = 0; g < groups; ++g) {
        uint16_t acc = kIntegrationGroupStart;
        for (int32_t w = 0; w < wordsPerGroup; ++w) {
            const int32_t word = g * wordsPerGroup + w;
            acc = static_cast<uint16_t>(acc + codeSum(halves + 16 * word, code[word]) + High(code[word]));
        }
        GroupProduct(acc, phasors[g], shift, &re, &im);
    }
    out[0] = im;
    out[1] = re;
}

// Bit k of a 16-bit mask spread to bit 2k.
inline uint32_t SpreadBits(uint32_t x)
{
    // Input must be below 0x100: bits 8 and up would collide with the shifted upper nibble.
    // Example: 0x12 (bits 1 and 4) becomes 0x102, stays 0x102, then 0x104 (bits 2 and 8).
    x = (x | (x << 4)) & 0x0F0Fu;
    x = (x | (x << 2)) & 0x3333u;
    x = (x | (x << 1)) & 0x5555u;
    return x;
}

}  // namespace

// ---- plain forms ------------------------------------------------------------

void VlIntegrationUnpack1BitPlain(const uint16_t* raw, int16_t* out, int32_t words)
{
    for (int32_t w = 0; w < words; ++w) {
        const uint32_t v = raw[w];
        for (uint32_t b = 0; b < 16; ++b) {
            // b = 0 reads bit 8, b = 7 bit 15, b = 8 bit 0 and b = 15 bit 7.
            const uint32_t bit = b < 8 ? 8 + b : b - 8;  // high byte first
            out[16 * w + static_cast<int32_t>(b)] = ((v >> bit) & 1u) ? -kUnpack1BitLevel : kUnpack1BitLevel;
        }
    }
}

void VlIntegrationMult1023Plain(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples)
{
    // Unsigned totals make the wrap well defined. With samples = 0 the result is (0, 0), which the
    // vector forms need when nothing is left for their tail.
    uint32_t i = 0, q = 0;
    for (int32_t k = 0; k < samples; ++k) {
        // The cast to 16 bits comes before widening, so -1 counts as 65535, not as a negative
        // value.
        const uint32_t re = static_cast<uint16_t>(x[k].re), im = static_cast<uint16_t>(x[k].im);
        if ((code[k / 8] >> (k % 8)) & 1u) {
            i += re;
            q += im;
        } else {
            i -= re;
            q -= im;
        }
    }
    out[0] = static_cast<int32_t>(i);
    out[1] = static_cast<int32_t>(q);
}

uint16_t VlIntegrationCodeSumPlain(const uint16_t* halves, uint32_t codeWord)
{
    uint16_t acc = 0;
    // Bits 16-31 of codeWord are ignored; Groups adds them afterwards. With every half 1 and
    // codeWord 1 the sum is 1 - 15 = -14, returned as 0xFFF2.
    for (uint32_t j = 0; j < 16; ++j)
        acc = static_cast<uint16_t>(((codeWord >> j) & 1u) ? acc + halves[j] : acc - halves[j]);
    return acc;
}

void VlIntegrationGroupsPlain(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                              int32_t wordsPerGroup, int32_t shift)
{
    Groups(x, code, out, phasors, wordsPerGroup, shift, VlIntegrationCodeSumPlain);
}

void VlIntegrationPackCacodePlain(const uint32_t* x, uint16_t* out, int32_t masks)
{
    for (int32_t m = 0; m < masks; ++m) {
        uint32_t mask = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t w = x[8 * m + static_cast<int32_t>(k)];
            // Strictly above: 4096 leaves the bit clear, 4097 sets it. Word 7 reaches bits 14 and
            // 15, so eight words exactly fill the 16-bit mask.
            if (Low(w) > kPackCacodeThreshold) mask |= 1u << (2 * k);
            if (static_cast<int16_t>(High(w)) < 0) mask |= 1u << (2 * k + 1);
        }
        out[m] = static_cast<uint16_t>(mask);
    }
}

#if defined(__ARM_NEON)
// ---- NEON forms -------------------------------------------------------------

namespace {

// Lane b tests the bit that the plain unpacker picks for output b: bits 8-15 first, then 0-7.
// Changing one order without the other breaks their agreement.
const uint16_t kHighByteFirst[16] = {0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000,
                                     0x1,   0x2,   0x4,   0x8,   0x10,   0x20,   0x40,   0x80};
const uint16_t kByteBits[8] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80};

uint16_t CodeSumNeon(const uint16_t* halves, uint32_t codeWord)
{
    const uint16x8_t bits = vld1q_u16(kByteBits);
    // vtst fills a lane with ones when the code bit is set. c0 covers halves 0-7 from the low code
    // byte, c1 halves 8-15 from the next.
    const uint16x8_t c0 = vtstq_u16(vdupq_n_u16(static_cast<uint16_t>(codeWord & 0xFFu)), bits);
    const uint16x8_t c1 = vtstq_u16(vdupq_n_u16(static_cast<uint16_t>((codeWord >> 8) & 0xFFu)), bits);
    const int16x8_t h0 = vreinterpretq_s16_u16(vld1q_u16(halves));
    const int16x8_t h1 = vreinterpretq_s16_u16(vld1q_u16(halves + 8));
    // h where the bit is set, -h where it is clear (16-bit wrap, as the plain form)
    const int16x8_t s0 = vbslq_s16(c0, h0, vnegq_s16(h0));
    const int16x8_t s1 = vbslq_s16(c1, h1, vnegq_s16(h1));
    // Widening sign-extends lanes that may already have wrapped. That shifts the total by
    // multiples of 65536 at most, which the final cast to 16 bits drops.
    const int32x4_t wide = vpaddlq_s16(vaddq_s16(s0, s1));
    const int32x2_t half = vadd_s32(vget_low_s32(wide), vget_high_s32(wide));
    return static_cast<uint16_t>(vget_lane_s32(vpadd_s32(half, half), 0));
}

}  // namespace

void VlIntegrationUnpack1BitNeon(const uint16_t* raw, int16_t* out, int32_t words)
{
    const uint16x8_t m0 = vld1q_u16(kHighByteFirst), m1 = vld1q_u16(kHighByteFirst + 8);
    const int16x8_t plus = vdupq_n_s16(kUnpack1BitLevel), minus = vdupq_n_s16(-kUnpack1BitLevel);
    for (int32_t w = 0; w < words; ++w) {
        const uint16x8_t v = vdupq_n_u16(raw[w]);
        // The select takes minus where the tested bit is set and plus elsewhere, with the high
        // byte's eight outputs stored first.
        vst1q_s16(out + 16 * w, vbslq_s16(vtstq_u16(v, m0), minus, plus));
        vst1q_s16(out + 16 * w + 8, vbslq_s16(vtstq_u16(v, m1), minus, plus));
    }
}

void VlIntegrationMult1023Neon(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples)
{
    const uint16x8_t bits = vld1q_u16(kByteBits);
    // Two running totals per part, one of all values and one of those whose code bit is set, avoid
    // negating lanes. For 5 with bit 1 and 3 with bit 0: 2 * 5 - 8 = 2, the same as 5 - 3.
    uint32x4_t allI = vdupq_n_u32(0), allQ = vdupq_n_u32(0), setI = vdupq_n_u32(0), setQ = vdupq_n_u32(0);
    const int32_t whole = samples / 8 * 8;
    const auto* p = reinterpret_cast<const uint16_t*>(x);
    for (int32_t k = 0; k < whole; k += 8) {
        // vld2 splits the interleaved pairs, real parts to val[0] and imaginary parts to val[1].
        // They are loaded as unsigned, so the pairwise widening adds zero-extend as the plain form
        // does.
        const uint16x8x2_t v = vld2q_u16(p + 2 * k);
        const uint16x8_t set = vtstq_u16(vdupq_n_u16(static_cast<uint16_t>(code[k / 8] & 0xFFu)), bits);
        allI = vpadalq_u16(allI, v.val[0]);
        allQ = vpadalq_u16(allQ, v.val[1]);
        setI = vpadalq_u16(setI, vandq_u16(v.val[0], set));
        setQ = vpadalq_u16(setQ, vandq_u16(v.val[1], set));
    }
    // sum of +-v = 2 * (sum where set) - (sum of all), modulo 2^32
    const uint32x4_t i4 = vsubq_u32(vshlq_n_u32(setI, 1), allI);
    const uint32x4_t q4 = vsubq_u32(vshlq_n_u32(setQ, 1), allQ);
    const uint32x2_t i2 = vadd_u32(vget_low_u32(i4), vget_high_u32(i4));
    const uint32x2_t q2 = vadd_u32(vget_low_u32(q4), vget_high_u32(q4));
    int32_t tail[2];
    // whole is a multiple of 8, so the tail begins on a code word boundary and its bit index k % 8
    // restarts correctly. For 100 samples the vector loop takes 96 and the tail 4, from code word
    // 12.
    VlIntegrationMult1023Plain(code + whole / 8, tail, x + whole, samples - whole);
    out[0] = static_cast<int32_t>(vget_lane_u32(vpadd_u32(i2, i2), 0) + static_cast<uint32_t>(tail[0]));
    out[1] = static_cast<int32_t>(vget_lane_u32(vpadd_u32(q2, q2), 0) + static_cast<uint32_t>(tail[1]));
}

void VlIntegrationGroupsNeon(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                             int32_t wordsPerGroup, int32_t shift)
{
    Groups(x, code, out, phasors, wordsPerGroup, shift, CodeSumNeon);
}

void VlIntegrationPackCacodeNeon(const uint32_t* x, uint16_t* out, int32_t masks)
{
    // Word k has weight 1 << 2k, its even mask bit; shifting the weighted sign results left by 1
    // gives the odd bits.
    static const uint32_t kWeights[8] = {1u << 0, 1u << 2, 1u << 4, 1u << 6, 1u << 8, 1u << 10, 1u << 12, 1u << 14};
    const uint32x4_t w0 = vld1q_u32(kWeights), w1 = vld1q_u32(kWeights + 4);
    const uint32x4_t lowMask = vdupq_n_u32(0xFFFFu), threshold = vdupq_n_u32(kPackCacodeThreshold);
    for (int32_t m = 0; m < masks; ++m) {
        const uint32x4_t a = vld1q_u32(x + 8 * m), b = vld1q_u32(x + 8 * m + 4);
        // the sign of the high half is the sign of the word
        const uint32x4_t la = vcgtq_u32(vandq_u32(a, lowMask), threshold);
        const uint32x4_t lb = vcgtq_u32(vandq_u32(b, lowMask), threshold);
        const uint32x4_t ha = vcltq_s32(vreinterpretq_s32_u32(a), vdupq_n_s32(0));
        const uint32x4_t hb = vcltq_s32(vreinterpretq_s32_u32(b), vdupq_n_s32(0));
        // The lanes hold disjoint bits, so OR merges them without carries. The same holds when the
        // four lanes are folded into one mask below.
        uint32x4_t sum = vorrq_u32(vandq_u32(la, w0), vandq_u32(lb, w1));
        sum = vorrq_u32(sum, vshlq_n_u32(vorrq_u32(vandq_u32(ha, w0), vandq_u32(hb, w1)), 1));
        const uint32x2_t half = vorr_u32(vget_low_u32(sum), vget_high_u32(sum));
        out[m] = static_cast<uint16_t>(vget_lane_u32(half, 0) | vget_lane_u32(half, 1));
    }
}
#endif

#if defined(__SSE2__)
// ---- SSE2 forms -------------------------------------------------------------

namespace {

inline uint32_t HorizontalSum32(__m128i v)
{
    // For lanes (a, b, c, d), adding the swapped 64-bit halves leaves a + c and b + d; adding
    // swapped neighbours then puts the full sum in lane 0. Overflow wraps modulo 2^32.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// All ones in the 16-bit lanes whose bit of `byte` is set (lane j: bit j).
inline __m128i ByteLanes16(uint32_t byte)
{
    const __m128i bits = _mm_setr_epi16(0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80);
    // Masking here lets a caller pass a whole code word, or one shifted right by 8, without
    // clearing the higher bits.
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(byte & 0xFFu));
    return _mm_cmpeq_epi16(_mm_and_si128(v, bits), bits);
}

uint16_t CodeSumSse2(const uint16_t* halves, uint32_t codeWord)
{
    const __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halves));
    const __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + 8));
    // clear bit: negate as (h ^ m) - m with m all ones
    const __m128i m0 = _mm_xor_si128(ByteLanes16(codeWord), _mm_set1_epi16(-1));
    const __m128i m1 = _mm_xor_si128(ByteLanes16(codeWord >> 8), _mm_set1_epi16(-1));
    // Where m0 is zero the half passes unchanged; where it is all ones, ~h + 1 gives -h. -32768
    // maps to itself, as it does modulo 2^16 in the plain form.
    const __m128i s0 = _mm_sub_epi16(_mm_xor_si128(h0, m0), m0);
    const __m128i s1 = _mm_sub_epi16(_mm_xor_si128(h1, m1), m1);
    // the low 16 bits of the sum do not depend on how the lanes are widened
    const __m128i pairs = _mm_madd_epi16(_mm_add_epi16(s0, s1), _mm_set1_epi16(1));
    return static_cast<uint16_t>(HorizontalSum32(pairs));
}

}  // namespace

void VlIntegrationUnpack1BitSse2(const uint16_t* raw, int16_t* out, int32_t words)
{
    const __m128i m0 = _mm_setr_epi16(0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, static_cast<int16_t>(0x8000));
    const __m128i m1 = _mm_setr_epi16(0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80);
    const __m128i plus = _mm_set1_epi16(kUnpack1BitLevel), twice = _mm_set1_epi16(2 * kUnpack1BitLevel);
    for (int32_t w = 0; w < words; ++w) {
        const __m128i v = _mm_set1_epi16(static_cast<int16_t>(raw[w]));
        // Compared for equality with the mask, not for being above zero: the lane testing bit 15
        // holds 0x8000, which is negative as a signed 16-bit value.
        const __m128i s0 = _mm_cmpeq_epi16(_mm_and_si128(v, m0), m0);
        const __m128i s1 = _mm_cmpeq_epi16(_mm_and_si128(v, m1), m1);
        // A set bit gives 32 - 64 = -32, a clear one 32 - 0 = 32.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * w), _mm_sub_epi16(plus, _mm_and_si128(s0, twice)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * w + 8), _mm_sub_epi16(plus, _mm_and_si128(s1, twice)));
    }
}

void VlIntegrationMult1023Sse2(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples)
{
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i bits = _mm_setr_epi32(0x1, 0x2, 0x4, 0x8);
    __m128i accI = _mm_setzero_si128(), accQ = _mm_setzero_si128();
    const int32_t whole = samples / 8 * 8;
    for (int32_t k = 0; k < whole; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
        // Four samples per step use half a code byte: k = 0 takes bits 0-3 of code[0], k = 4 bits
        // 4-7, and k = 8 moves to code[1].
        const uint32_t nibble = (code[k / 8] >> (k % 8)) & 0xFu;
        const __m128i set = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int32_t>(nibble)), bits), bits);
        const __m128i clear = _mm_xor_si128(set, _mm_set1_epi32(-1));
        // Mask and logical shift both zero-extend, giving the unsigned 16-bit parts. An arithmetic
        // shift would make the imaginary part signed and break agreement with the plain form.
        const __m128i re = _mm_and_si128(v, low), im = _mm_srli_epi32(v, 16);
        accI = _mm_add_epi32(accI, _mm_sub_epi32(_mm_xor_si128(re, clear), clear));
        accQ = _mm_add_epi32(accQ, _mm_sub_epi32(_mm_xor_si128(im, clear), clear));
    }
    int32_t tail[2];
    // The vector loop consumed whole groups of 8, so the remaining 0 to 7 samples start at bit 0
    // of the next code word.
    VlIntegrationMult1023Plain(code + whole / 8, tail, x + whole, samples - whole);
    out[0] = static_cast<int32_t>(HorizontalSum32(accI) + static_cast<uint32_t>(tail[0]));
    out[1] = static_cast<int32_t>(HorizontalSum32(accQ) + static_cast<uint32_t>(tail[1]));
}

void VlIntegrationGroupsSse2(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                             int32_t wordsPerGroup, int32_t shift)
{
    Groups(x, code, out, phasors, wordsPerGroup, shift, CodeSumSse2);
}

void VlIntegrationPackCacodeSse2(const uint32_t* x, uint16_t* out, int32_t masks)
{
    const __m128i low = _mm_set1_epi32(0xFFFF), threshold = _mm_set1_epi32(static_cast<int32_t>(kPackCacodeThreshold));
    for (int32_t m = 0; m < masks; ++m) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * m));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * m + 4));
        // low halves are 0..65535, so a signed 32-bit compare is the unsigned one
        const uint32_t lo =
            static_cast<uint32_t>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_and_si128(a, low), threshold)))) |
            (static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_and_si128(b, low), threshold))))
             << 4);
        // movemask collects the sign bit of each 32-bit lane, which is the sign of the high half.
        // The second vector's four bits go to positions 4-7, so words 0-7 map to bits 0-7.
        const uint32_t hi = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(a))) |
                            (static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(b))) << 4);
        // lo and hi have 8 bits each, the range SpreadBits needs; the threshold bits land on even
        // positions and the signs on odd ones.
        out[m] = static_cast<uint16_t>(SpreadBits(lo) | (SpreadBits(hi) << 1));
    }
}
#endif

// ---- entry points -------------------------------------------------------------

#if defined(__ARM_NEON)
#define VL_INTEGRATION_FORM(name) VlIntegration##name##Neon
#elif defined(__SSE2__)
// The form is fixed at compile time, with NEON preferred over SSE2. A kernel called through this
// macro needs a function with each of the three suffixes.
#define VL_INTEGRATION_FORM(name) VlIntegration##name##Sse2
#else
#define VL_INTEGRATION_FORM(name) VlIntegration##name##Plain
#endif

void Unpack1Bit_asm(const uint16_t* raw, int16_t* out)
{
    VL_INTEGRATION_FORM(Unpack1Bit)(raw, out, kUnpack1BitWords);
}

void Unpack_nByte_1bit_To_16bitU(const uint8_t* raw, ComplexS16* dst, int32_t n, int32_t /*spare*/)
{
    for (int32_t i = 0; i < n; ++i) {
        // Whole 4-byte words are read even for a partial last group, so n = 17 needs 8 bytes of
        // raw. Sample 17 is sample 1 of word 1: bits 10 and 11.
        const uint32_t w = ReadWord(raw + 4 * (i / 16));
        const uint32_t bit = RawSampleBit(i % 16);
        dst[i] = ComplexS16{static_cast<int16_t>((w >> bit) & 1u), static_cast<int16_t>((w >> (bit + 1)) & 1u)};
    }
}

void Mult_and_Integrate1023(void* /*spare*/, const uint16_t* code, int32_t* out, const ComplexS16* x)
{
    // 1024 is a multiple of 8, so the vector forms have an empty tail here.
    VL_INTEGRATION_FORM(Mult1023)(code, out, x, kIntegrationSamples);
}

void sum_2msec_into_1msec2(ComplexS16* x, ComplexS16 phasor)
{
    // the products are summed in 32 bits: (-32768)^2 twice wraps, as the word form does
    auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    const int64_t a = phasor.re, b = phasor.im;
    for (int32_t k = 0; k < kIntegrationSamples; ++k) {
        // Reads come from the second 1024 samples and writes go to the first, so updating in place
        // disturbs no later input.
        const int64_t xr = x[kIntegrationSamples + k].re, xi = x[kIntegrationSamples + k].im;
        // Shifting by 8 makes 256 act as a factor of one: 3 * 256 >> 8 is 3. The cast back to 16
        // bits wraps instead of saturating.
        x[k].re = static_cast<int16_t>(x[k].re + (wrap(xr * a - xi * b) >> 8));
        x[k].im = static_cast<int16_t>(x[k].im + (wrap(xr * b + xi * a) >> 8));
    }
}

void sum_Nmsec_into_1msec_by_TableU(uint32_t* x, const uint32_t* table, int32_t n)
{
    auto* words = reinterpret_cast<uint8_t*>(x);
    // k must ascend. Step k writes into x[k / 2] while later steps read from x[k + 1] upwards, so
    // finished output never lands on pending input; running downwards would overwrite it.
    for (int32_t k = 0; k < n; ++k) {
        uint32_t index = 0;
        // Both halves are weighted by 16, 8, 4, 2, 1 in one addition. With halves of 0 or 1 each
        // index is at most 31; a low-half total above 65535 would carry into the high index.
        for (int32_t t = 0; t < 5; ++t) index += x[k + t * n] << (4 - t);
        const uint32_t a = table[Low(index)], b = table[High(index)];
        const int32_t aLo = static_cast<int16_t>(Low(a)), aHi = static_cast<int16_t>(High(a));
        const int32_t bLo = static_cast<int16_t>(Low(b)), bHi = static_cast<int16_t>(High(b));
        // The bias goes in before the arithmetic shift, so zero entries give 20 >> 3 = 2. A
        // negative result keeps its low byte: -24 >> 3 = -3 is stored as 0xFD.
        words[2 * k] = static_cast<uint8_t>((aLo - bHi + kSumNmsecTableBias) >> 3);
        words[2 * k + 1] = static_cast<uint8_t>((bLo + aHi + kSumNmsecTableBias) >> 3);
    }
}

void unpackSum_Nmsec_into_1msec_by_Table(const uint8_t* raw, uint8_t* out, const int16_t* table, int32_t count)
{
    // Rounds up to whole words, and out must have room for them: count 17 gives 2 words, 32
    // samples and 64 bytes.
    const int32_t words = (count + kSumNmsecSamplesPerWord - 1) / kSumNmsecSamplesPerWord;
    for (int32_t w = 0; w < words; ++w) {
        uint32_t ms[5];
        // One word per millisecond, 256 bytes apart. Beyond 64 words (1024 samples) the reads
        // would run into the next millisecond's data.
        for (int32_t t = 0; t < 5; ++t) ms[t] = ReadWord(raw + 4 * w + t * kSumNmsecSpanBytes);
        for (int32_t s = 0; s < kSumNmsecSamplesPerWord; ++s) {
            const uint32_t bit = RawSampleBit(s);
            uint32_t mI = 0, mQ = 0;
            for (int32_t t = 0; t < 5; ++t) {
                mI |= ((ms[t] >> bit) & 1u) << (4 - t);
                mQ |= ((ms[t] >> (bit + 1)) & 1u) << (4 - t);
            }
            const auto sum = static_cast<uint16_t>(table[2 * mI] + table[2 * mQ + 1]);
            uint8_t* o = out + 2 * (kSumNmsecSamplesPerWord * w + s);
            // Each byte of the sum keeps its upper five bits: 0x1335 gives 0x35 >> 3 = 6 and
            // 0x1335 >> 11 = 2.
            o[0] = static_cast<uint8_t>((sum & 0xFFu) >> 3);
            o[1] = static_cast<uint8_t>(sum >> 11);
        }
    }
}

void Mult_and_IntegrateGroups32(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors)
{
    // Two code words per group, then a shift of 2: 32 phasors are read.
    VL_INTEGRATION_FORM(Groups)(x, code, out, phasors, 2, 2);
}

void Mult_and_IntegrateGroups16(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors)
{
    // One code word per group, then a shift of 1: 64 phasors are read, twice as many as for the
    // 32-sample groups.
    VL_INTEGRATION_FORM(Groups)(x, code, out, phasors, 1, 1);
}

void pack_Cacode(const uint32_t* x, uint16_t* out)
{
    VL_INTEGRATION_FORM(PackCacode)(x, out, kIntegrationCodeWords);
}
