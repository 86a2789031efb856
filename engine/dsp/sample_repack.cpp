// Spare sample movers. Divisions: raw 1-bit rows and reshaping, migrated column
// unpacking (plain, NEON, SSE2), packed-word row packers, the older strip
// unpacker, the entry points of the vector kernels.
#include "engine/dsp/sample_repack.h"

#include <cstring>

#include "engine/dsp/sample_unpack.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t kShiftGone = 16;  // a 16-bit part shifted this far is 0

// Sign-magnitude mapping shared by the scalar 1-bit unpackers: a clear bit gives +16384 and a set
// bit -16384, so 0 never comes out.
inline int16_t Level(uint32_t bit)
{
    return bit ? -kRaw1BitLevel : kRaw1BitLevel;
}

// Only the upper end is limited, so shift is expected to be non-negative. The NEON shift reads
// just the low signed byte of each lane's count: an unclamped 200 would act as a right shift and
// 256 as no shift at all.
inline int32_t ClampShift(int32_t shift)
{
    return shift > kShiftGone ? kShiftGone : shift;
}

// The high byte of a chip word holds its first four samples.
constexpr int kRowOfField[8] = {4, 5, 6, 7, 0, 1, 2, 3};

}  // namespace

// ---- raw 1-bit rows and reshaping -------------------------------------------

void unpack_rows_1BitU(const uint16_t* raw16, ComplexS16* dst, int32_t index, int32_t n, int16_t step)
{
    for (int32_t i = 0; i < n; ++i) {
        // The index is widened before the multiply so that large i * step products don't overflow
        // 32 bits. A negative step walks backwards from index.
        const uint32_t w = raw16[index + static_cast<intptr_t>(i) * step];
        for (int32_t k = 0; k < kRepackRows1Bit; ++k)
            dst[static_cast<intptr_t>(k) * n + i] =
                ComplexS16{Level((w >> (2 * k)) & 1u), Level((w >> (2 * k + 1)) & 1u)};
    }
}

void VlRepackRows1BitIIPlain(const uint16_t* src16, ComplexS16* dst, int32_t samples)
{
    for (int32_t i = 0; i < samples; ++i) dst[i] = ComplexS16{Level(src16[i] & 1u), Level((src16[i] >> 8) & 1u)};
}

void ReshapeMtrixUtil(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step)
{
    for (int32_t p = 0; p < B; ++p) {
        const uint32_t w = src16[static_cast<intptr_t>(p) * step];
        for (int f = 0; f < 8; ++f) {
            uint16_t& cell = dst[static_cast<intptr_t>(kRowOfField[f]) * B + p];
            const uint32_t i = (w >> (2 * f)) & 1u, q = (w >> (2 * f + 1)) & 1u;
            // For w = 0x0003, field 0 has both bits set, so row 4 gains 0x0101 at position p and
            // the other rows gain 0.
            cell = static_cast<uint16_t>(cell + (i | (q << 8)));
        }
    }
}

// ---- migrated column unpacking -----------------------------------------------

void VlRepackMigrationPlain(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift)
{
    const int32_t s = ClampShift(shift);
    // The test keeps shifts of 16 out of VlSampleUnpack4, which is called only with counts below
    // that.
    for (int32_t i = 0; i < n; ++i) dst[i] = s >= kShiftGone ? ComplexS16{0, 0} : VlSampleUnpack4(src[i], s);
}

#if defined(__ARM_NEON)
void VlRepackRows1BitIINeon(const uint16_t* src16, ComplexS16* dst, int32_t samples)
{
    // Full groups of eight go through the vector loop and the plain form finishes the rest: 19
    // samples give 16 here and 3 in the tail. Nothing is read or written past samples.
    const int32_t whole = samples / 8 * 8;
    const int16x8_t plus = vdupq_n_s16(kRaw1BitLevel), minus = vdupq_n_s16(-kRaw1BitLevel);
    const uint16x8_t bitI = vdupq_n_u16(0x1), bitQ = vdupq_n_u16(0x100);
    for (int32_t i = 0; i < whole; i += 8) {
        const uint16x8_t v = vld1q_u16(src16 + i);
        int16x8x2_t o;
        // The bit test yields all ones in lanes where the bit is set, which makes the select take
        // minus there and plus elsewhere.
        o.val[0] = vbslq_s16(vtstq_u16(v, bitI), minus, plus);
        o.val[1] = vbslq_s16(vtstq_u16(v, bitQ), minus, plus);
        // The interleaving store writes re, im pairs, so it relies on ComplexS16 being two
        // adjacent 16-bit values with re first.
        vst2q_s16(&dst[i].re, o);
    }
    VlRepackRows1BitIIPlain(src16 + whole, dst + whole, samples - whole);
}

void VlRepackMigrationNeon(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift)
{
    const int32_t whole = n / 8 * 8;
    const int16x8_t s = vdupq_n_s16(static_cast<int16_t>(ClampShift(shift)));  // 16: every bit out
    for (int32_t i = 0; i < whole; i += 8) {
        const int8x8_t b = vreinterpret_s8_u8(vld1_u8(src + i));
        int16x8x2_t o;
        // Shifting the low nibble up and arithmetically back sign-extends it. Byte 0xE3 gives re =
        // 3 here and im = -2 below; with shift 12 they become 12288 and -8192.
        o.val[0] = vshlq_s16(vmovl_s8(vshr_n_s8(vshl_n_s8(b, 4), 4)), s);
        o.val[1] = vshlq_s16(vmovl_s8(vshr_n_s8(b, 4)), s);
        vst2q_s16(&dst[i].re, o);
    }
    VlRepackMigrationPlain(src + whole, dst + whole, n - whole, shift);
}
#endif

#if defined(__SSE2__)
void VlRepackRows1BitIISse2(const uint16_t* src16, ComplexS16* dst, int32_t samples)
{
    const int32_t whole = samples / 8 * 8;
    const __m128i plus = _mm_set1_epi16(kRaw1BitLevel), twice = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const __m128i bitI = _mm_set1_epi16(0x1), bitQ = _mm_set1_epi16(0x100);
    for (int32_t i = 0; i < whole; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src16 + i));
        // 16384 - 32768 wraps to -16384
        const __m128i re = _mm_sub_epi16(plus, _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(v, bitI), bitI), twice));
        const __m128i im = _mm_sub_epi16(plus, _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(v, bitQ), bitQ), twice));
        // Interleaving the low halves gives samples 0-3 as re, im pairs, and the high halves give
        // samples 4-7. The stores are unaligned, so dst needs no 16-byte alignment.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi16(re, im));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi16(re, im));
    }
    VlRepackRows1BitIIPlain(src16 + whole, dst + whole, samples - whole);
}

void VlRepackMigrationSse2(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift)
{
    const int32_t whole = n / 8 * 8;
    const __m128i count = _mm_cvtsi32_si128(ClampShift(shift));  // 16: every bit out
    // SSE2 has no byte shift, so the 16-bit shift by 4 below spills bits of one byte into its
    // neighbour. This mask removes them.
    const __m128i high = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i zero = _mm_setzero_si128();
    for (int32_t i = 0; i < whole; i += 8) {
        // Loads exactly eight bytes, so the last group doesn't read beyond the source.
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        // each nibble to the top of a 16-bit lane, then sign-extended down
        const __m128i lo = _mm_unpacklo_epi8(zero, _mm_and_si128(_mm_slli_epi16(b, 4), high));
        const __m128i hi = _mm_unpacklo_epi8(zero, _mm_and_si128(b, high));
        // Byte 0xE3 arrives as lo = 0x3000 and hi = 0xE000. The arithmetic shift by 12 turns these
        // into 3 and -2 before the left shift by count.
        const __m128i re = _mm_sll_epi16(_mm_srai_epi16(lo, 12), count);
        const __m128i im = _mm_sll_epi16(_mm_srai_epi16(hi, 12), count);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi16(re, im));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi16(re, im));
    }
    VlRepackMigrationPlain(src + whole, dst + whole, n - whole, shift);
}
#endif

#if defined(__ARM_NEON)
// The form is fixed at compile time by token pasting, so each name passed in needs a Neon, Sse2
// and Plain function with the same signature.
#define VL_REPACK_FORM(name) VlRepack##name##Neon
#elif defined(__SSE2__)
#define VL_REPACK_FORM(name) VlRepack##name##Sse2
#else
#define VL_REPACK_FORM(name) VlRepack##name##Plain
#endif

void unpack_rows_1BitII(const uint16_t* src16, ComplexS16* dst, int32_t count)
{
    // Both buffers must hold the rounded count: 5 samples become 3 words, so 6 are read and
    // written. A count of 0 or less still processes 2.
    const int32_t words = count < 2 ? 1 : (count + 1) / 2;  // whole 32-bit words
    VL_REPACK_FORM(Rows1BitII)(src16, dst, 2 * words);
}

void VlRepackUnpackBytes(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift)
{
    VL_REPACK_FORM(Migration)(src, dst, n, shift);
}

void SIMD_UnpackCol16(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift)
{
    UnpackCol4To16(matrix, dst, column, shift);
}

void UnpackColWithMigration16UtilASM(const Packed4Complex* src, ComplexS16* dst, uint32_t offsetShift,
                                     uint32_t startEnd)
{
    // For example, offsetShift 0x0C000400 is offset 1024 with shift 12, and startEnd 0x00080002 is
    // start 2, end 8. Six bytes from src[1024] then go to dst[2] through dst[7]; start moves only
    // the destination.
    const int32_t offset = static_cast<int32_t>(offsetShift & 0xFFFFFFu);
    const int32_t shift = static_cast<int32_t>(offsetShift >> 24);
    const int32_t start = static_cast<int16_t>(startEnd & 0xFFFFu);
    const int32_t end = static_cast<int16_t>(startEnd >> 16);
    if (end <= start) return;
    VL_REPACK_FORM(Migration)(src + offset, dst + start, end - start, shift);
}

// ---- packed-word row packers --------------------------------------------------

void PackRow16bit_To_4bitUtilAsm(const ComplexS16* src, Packed4Complex* dst, uint32_t bounds, uint32_t packed)
{
    const int32_t start = static_cast<int16_t>(bounds & 0xFFFFu);
    const int32_t end = static_cast<int16_t>(bounds >> 16);
    const int32_t rounding = static_cast<int32_t>(packed & 0xFFFFu);
    const int32_t shift = static_cast<int32_t>((packed >> 16) & 0xFu);
    if (end <= start) return;
    // Start 2 and end 7 give 5 samples, rounded to 8, so stop is 10. Up to three samples past end
    // are read and packed, and both buffers need room for them.
    const int32_t stop = start + (end - start + 3) / 4 * 4;  // whole steps of four
    for (int32_t f = start; f < stop; ++f)
        dst[static_cast<intptr_t>(kPackedColumnBytes) * f] = VlSamplePack4(src[f], rounding, shift);
}

void PackRow16bit_To_4bitAsmUtil(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                                 int16_t start, int16_t end)
{
    // Each bound is cut to 16 unsigned bits first; otherwise a negative start would sign-extend
    // over the half that holds end. The receiver restores the sign.
    const uint32_t bounds = static_cast<uint16_t>(start) | (static_cast<uint32_t>(static_cast<uint16_t>(end)) << 16);
    // Only the low 16 bits of rounding and the low 4 of shift survive, so a shift of 16 arrives as
    // 0.
    const uint32_t packed = (static_cast<uint32_t>(rounding) & 0xFFFFu) | ((static_cast<uint32_t>(shift) & 0xFu) << 16);
    PackRow16bit_To_4bitUtilAsm(src, dst, bounds, packed);
}

void Pack16bit_to_4bit_routine(const ComplexS16* sample, uint32_t* out, int32_t rounding, int32_t shift)
{
    for (int half = 0; half < 2; ++half) {
        uint32_t word = 0;
        for (int r = 0; r < 4; ++r) {
            const ComplexS16 s = sample[static_cast<intptr_t>(kPackedColumnBytes) * (4 * half + r)];
            // Assembling the word by shifts puts row 0 in the low byte of the value whatever the
            // machine's byte order.
            word |= static_cast<uint32_t>(VlSamplePack4(s, rounding, shift)) << (8 * r);
        }
        out[half] = word;
    }
}

void PackRow16bit_To_4bitUtilII(const ComplexS16* src, uint32_t* dst, int32_t rounding, int32_t shift, int16_t start,
                                int16_t end)
{
    // Stops exactly at end, with no rounding up to four. Each f owns two output words, so f = 3
    // fills dst[6] and dst[7].
    for (int32_t f = start; f < end; ++f) Pack16bit_to_4bit_routine(src + f, dst + 2 * f, rounding, shift);
}

void pack_rows_4bitsPartialU(const uint32_t* src, int32_t rowwords, uint32_t startCount, uint32_t* dst)
{
    // Both halves are unsigned here, unlike the signed bounds of the other packers, and the second
    // is a count, not an end.
    const int32_t start = static_cast<int32_t>(startCount & 0xFFFFu);
    const int32_t count = static_cast<int32_t>(startCount >> 16);
    for (int32_t p = start; p < start + count; ++p) {
        uint32_t word = 0;
        for (int32_t r = 0; r < 4; ++r) {
            const uint32_t w = src[static_cast<intptr_t>(r) * rowwords + p];
            // The nibbles are taken as they are, without rounding or saturation, and other bits
            // are dropped. With w = 0x000A0005 in row 1, the byte is 0xA5 and adds 0xA500 to the
            // word.
            word |= ((w & 0xFu) | (((w >> 16) & 0xFu) << 4)) << (8 * r);
        }
        // The stride of 256 words is 1024 bytes, the same column spacing the byte packers use.
        dst[256 * static_cast<intptr_t>(p)] = word;
    }
}

void PackRow16bitExpandUtilAsm(const uint32_t* src, uint32_t* dst, int32_t index, int32_t end)
{
    if (end <= index) return;
    // Index 4 and end 9 cover 5 positions, rounded to 8, so the call runs to 12 and the buffers
    // must reach that far.
    PackRow16bitExpandUtil(src, dst, index, index + (end - index + 3) / 4 * 4);
}

// ---- the older strip unpacker ---------------------------------------------------

void UnpackSVWithHysteresisCountUtilasmOLD(void* strip, int16_t* dst, uint32_t a, uint32_t b)
{
    // The unpacking must finish before the count is stored, because the store overwrites the first
    // two bytes of the strip it reads. The count is narrowed to 16 bits, and memcpy avoids
    // assuming the strip's type or alignment.
    const auto count = static_cast<int16_t>(UnpackSVWithHysteresisCountUtil(strip, dst, a, b));
    std::memcpy(strip, &count, sizeof count);
}
