// Complex multiply, power and scaling kernels. Buffers that callers reuse in
// another width (a ComplexS16 row overwritten by int32 powers) are read and
// written through memcpy.
#include "engine/dsp/complex_kernels.h"

#include <cstring>

namespace {

// Each 16-bit product fits in 32 bits, but the sum of two can reach 2^31, so they are combined as
// unsigned and wrap. The shift rounds down: (3, 4) times (1, 2) is (-5, 10), and a shift of 1
// gives (-3, 5).
inline ComplexS16 MulShift(ComplexS16 a, ComplexS16 b, int32_t shift)
{
    const int32_t ar = a.re, ai = a.im, br = b.re, bi = b.im;
    const uint32_t re = static_cast<uint32_t>(ar * br) - static_cast<uint32_t>(ai * bi);
    const uint32_t im = static_cast<uint32_t>(ar * bi) + static_cast<uint32_t>(ai * br);
    return ComplexS16{static_cast<int16_t>(static_cast<int32_t>(re) >> shift),
                      static_cast<int16_t>(static_cast<int32_t>(im) >> shift)};
}

// Both parts at -32768 sum to 2^31, which wraps to INT32_MIN; for other inputs the result is
// non-negative.
inline int32_t Power(ComplexS16 s)
{
    return static_cast<int32_t>(static_cast<uint32_t>(s.re * s.re) + static_cast<uint32_t>(s.im * s.im));
}

}  // namespace

void CmplxMult_16Bitx16Bit_result_16BitSA(const ComplexS16* src, const ComplexS16* b, ComplexS16* dst, uint32_t packed)
{
    // The low byte is the shift and the rest the count: 1039 is 15 + 256 * 4, four samples shifted
    // by 15.
    const int32_t shift = static_cast<int32_t>(packed & 0xFFu);
    const uint32_t count = packed >> 8;
    uint32_t k = 0;
    // The count is tested after the first sample, so a count of 0 still processes one.
    do {
        dst[k] = MulShift(src[k], b[k], shift);
    } while (++k < count);
}

void CmplxMultWithShiftS16A(ComplexS16* a, const ComplexS16* b, int32_t n, int32_t shift)
{
    // An odd n touches one sample more, so n = 5 needs room for six in both buffers.
    for (int32_t k = 0; k < n; k += 2) {
        a[k] = MulShift(a[k], b[k], shift);
        a[k + 1] = MulShift(a[k + 1], b[k + 1], shift);
    }
}

void CmplxMultWithShiftS16(ComplexS16* a, const ComplexS16* b, int32_t n, int32_t shift)
{
    for (int32_t k = 0; k < n; ++k) a[k] = MulShift(a[k], b[k], shift);
}

void AbsoluteOfFftRow(const void* src, int32_t* dst, int32_t n, int32_t k)
{
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    // Power grows with the square of the amplitude, so each step of k counts twice: k = 18 shifts
    // by 4.
    const int32_t shift = 2 * (k - 16);
    for (int32_t j = 0; j < n; ++j) {
        ComplexS16 x;
        // Reads stay n words ahead of the writes, so working in place overwrites only samples of
        // the first row, which are not needed.
        std::memcpy(&x, s + 4 * static_cast<size_t>(n + j), sizeof x);
        const int32_t p = Power(x) >> shift;
        std::memcpy(d + 4 * static_cast<size_t>(j), &p, sizeof p);
    }
}

void SumRowOfAbs(int32_t* rows, int32_t n, int32_t k)
{
    int32_t* target = rows + static_cast<intptr_t>(k + 2) * n;
    // Both rows must have room for n rounded up to a multiple of four. With n = 8 and k = 0 the
    // sums go to words 16 to 23.
    for (int32_t i = 0; i < n; i += 4)
        for (int32_t l = i; l < i + 4; ++l)
            target[l] = static_cast<int32_t>(static_cast<uint32_t>(target[l]) + static_cast<uint32_t>(rows[l]));
}

void FindMaxAbsValOf32arr(const int32_t* src, int32_t* out, int32_t n, int32_t start)
{
    int32_t m = start;
    // n = 5 gives two steps, hence 16 words read; n = 0 still reads 8.
    int32_t steps = (n + 3) / 4;
    if (steps < 1) steps = 1;
    for (int32_t s = 0; s < steps; ++s) {
        for (int32_t w = 0; w < 8; ++w) {
            const int32_t x = src[8 * s + w];
            // The complement also works for INT32_MIN, whose negation would overflow.
            const int32_t v = x < 0 ? ~x : x;  // same significant bits as |x|
            if (v > m) m = v;
        }
        *out = m;
    }
}

void ScaleUPto32(const int32_t* src, int32_t* dst, int32_t n, int32_t shift)
{
    const int32_t words = (n + 3) / 4 * 8;
    // Shifting as unsigned lets high bits drop off without signed overflow.
    for (int32_t i = 0; i < words; ++i) dst[i] = static_cast<int32_t>(static_cast<uint32_t>(src[i]) << shift);
}

void ScaleDownto16(void* dst, const int32_t* src, int32_t n, int32_t shift)
{
    // Rounds 2n samples to whole blocks of four: n = 3 gives 8 samples, or 16 input words.
    const int32_t samples = (2 * n + 3) / 4 * 4;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (int32_t k = 0; k < samples; ++k) {
        int32_t part[2];
        // Each 8-byte input is read before its 4-byte result is written at or below the same
        // offset, so ascending order keeps in-place use correct.
        std::memcpy(part, s + 8 * static_cast<size_t>(k), sizeof part);
        const ComplexS16 v{static_cast<int16_t>(part[0] >> shift), static_cast<int16_t>(part[1] >> shift)};
        std::memcpy(d + 4 * static_cast<size_t>(k), &v, sizeof v);
    }
}

// Keeps the low 32 bits of the sum, so large inputs wrap.
void AbsValueAsm(int32_t* out, int32_t i, int32_t q)
{
    *out = static_cast<int32_t>(static_cast<uint32_t>(i) * static_cast<uint32_t>(i) +
                                static_cast<uint32_t>(q) * static_cast<uint32_t>(q));
}

void Mult_by_Data_BitsUtil(const uint8_t* bits, int32_t* samples, int32_t n)
{
    const int32_t count = (n + 3) / 4 * 4;
    for (int32_t k = 0; k < count; ++k) {
        if (bits[k] == 255) {
            // The complement is -x - 1, so 5 becomes -6 and 0 becomes -1. Byte values other than
            // 255 and 0 leave the sample as it is.
            samples[2 * k] = ~samples[2 * k];
            samples[2 * k + 1] = ~samples[2 * k + 1];
        } else if (bits[k] == 0) {
            samples[2 * k] = samples[2 * k + 1] = 0;
        }
    }
}
