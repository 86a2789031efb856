// Sample unpacking, packing and reshaping. Divisions: raw rows, code matrices,
// 16-to-4 packing, 4-to-16 unpacking, strip samples, transposes. Raw words are
// read with memcpy: rows start at any even byte.
#include "engine/dsp/sample_unpack.h"

#include <cstring>

#include "engine/dsp/sample_repack.h"

namespace {

// The bytes are taken in host order, so the bit numbering given in the header holds on a
// little-endian target.
inline uint32_t ReadWord32(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Any nonzero value counts as set, so callers mask down to a single bit first.
inline int16_t Level1Bit(uint32_t bit)
{
    return bit ? -kRaw1BitLevel : kRaw1BitLevel;
}

// v = magnitude + 2 * sign, level (3 - 2v) * 8192
inline int16_t Level2Bit(uint32_t field)
{
    // The mask lets callers pass a word with higher fields still in it. Fields 0, 1, 2, 3 give
    // 24576, 8192, -8192, -24576.
    return static_cast<int16_t>((3 - 2 * static_cast<int32_t>(field & 3u)) * kRaw2BitStep);
}

inline int32_t StepsOf(int32_t count)
{  // whole steps of four count units, at least one
    // A count of 5 gives two steps; zero and negative counts end up at the minimum of one.
    const int32_t steps = (count + 3) / 4;
    return steps < 1 ? 1 : steps;
}

}  // namespace

// ---- raw rows -------------------------------------------------------------

void unpack_rows_1BitIII(const void* raw, ComplexS16* dst, int32_t row, int32_t count)
{
    // Rows are spaced by the count as given, while the amount read is rounded up. With a count of
    // 5 the rows lie 10 bytes apart, yet 16 bytes are read and 64 samples written, so both buffers
    // need room for the rounded size. Widening row first keeps the product out of 32-bit overflow.
    const uint8_t* p = static_cast<const uint8_t*>(raw) + 2 * static_cast<intptr_t>(row) * count;
    const int32_t words = 2 * StepsOf(count);
    for (int32_t w = 0; w < words; ++w) {
        const uint32_t word = ReadWord32(p + 4 * w);
        for (uint32_t k = 0; k < 16; ++k)
            *dst++ = ComplexS16{Level1Bit((word >> (2 * k)) & 1u), Level1Bit((word >> (2 * k + 1)) & 1u)};
    }
}

void unpack_rows_2BitIII(const void* raw, ComplexS16* dst, int32_t row, int32_t count)
{
    const uint8_t* p = static_cast<const uint8_t*>(raw) + 2 * static_cast<intptr_t>(row) * count;
    // Even a count of 1 makes one step, that is two words and 16 samples in dst.
    const int32_t words = 2 * StepsOf(count);
    for (int32_t w = 0; w < words; ++w) {
        const uint32_t word = ReadWord32(p + 4 * w);
        for (uint32_t k = 0; k < 8; ++k) {
            // The higher nibbles stay in place because Level2Bit masks its argument. For the
            // nibble 0x6 the low field 2 gives I = -8192 and the next field 1 gives Q = 8192.
            const uint32_t nib = word >> (4 * k);
            *dst++ = ComplexS16{Level2Bit(nib), Level2Bit(nib >> 2)};
        }
    }
}

void unpack_rows(const uint16_t* raw16, ComplexS16* dst, int32_t index, int32_t n, int16_t step,
                 const int16_t (*table)[4])
{
    for (int32_t i = 0; i < n; ++i) {
        // The step may be negative, so index names the first word taken, not the lowest. The
        // product is formed in intptr_t, so a long walk does not overflow.
        const uint16_t w = raw16[index + static_cast<intptr_t>(i) * step];
        const int16_t* lo = table[w & 0xFFu];
        const int16_t* hi = table[w >> 8];
        // The four samples of one word go to four different rows, n apart. With n = 3, word 0
        // fills dst[0], dst[3], dst[6] and dst[9], so each row ends up with one sample position
        // across all words.
        dst[i] = ComplexS16{lo[0], lo[1]};
        dst[n + i] = ComplexS16{lo[2], lo[3]};
        dst[2 * n + i] = ComplexS16{hi[0], hi[1]};
        dst[3 * n + i] = ComplexS16{hi[2], hi[3]};
    }
}

// ---- code matrices ----------------------------------------------------------

void ReshapeMtrixUtilI(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step)
{
    // Eight source words, two bits from each, fill one output word. Source words beyond the last
    // multiple of eight are not read: B = 20 gives two words per row and uses 16 of them.
    const int32_t rowWords = B / 8;  // B/4 bytes per row
    // the high byte of a chip word holds the first four samples
    static constexpr int kRowOfField[8] = {4, 5, 6, 7, 0, 1, 2, 3};
    for (int32_t p = 0; p < rowWords; ++p) {
        for (int32_t j = 0; j < 8; ++j) {
            const uint32_t w = src16[static_cast<intptr_t>(8 * p + j) * step];
            for (int f = 0; f < 8; ++f) {
                uint16_t& cell = dst[kRowOfField[f] * rowWords + p];
                // Word j owns bits 2j and 2j + 1 of the cell, so on a cleared destination the
                // additions never meet and act like an OR. For j = 3 and f = 5, bits 10-11 of the
                // source go to bits 6-7 of row 1. Old contents would carry into neighbouring
                // fields.
                cell = static_cast<uint16_t>(cell + (((w >> (2 * f)) & 3u) << (2 * j)));
            }
        }
    }
}

void ReshapeMtrixUtilI_2bit(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step)
{
    // Here four source words, one nibble from each, fill an output word, so B is used in multiples
    // of four.
    const int32_t rowWords = B / 4;  // B/2 bytes per row
    // The high byte holds samples 0 and 1, so nibbles 2 and 3 feed rows 0 and 1 and the low byte
    // feeds rows 2 and 3.
    static constexpr int kRowOfNibble[4] = {2, 3, 0, 1};
    for (int32_t p = 0; p < rowWords; ++p) {
        for (int32_t j = 0; j < 4; ++j) {
            const uint32_t w = src16[static_cast<intptr_t>(4 * p + j) * step];
            for (int f = 0; f < 4; ++f) {
                uint16_t& cell = dst[kRowOfNibble[f] * rowWords + p];
                cell = static_cast<uint16_t>(cell + (((w >> (4 * f)) & 0xFu) << (4 * j)));
            }
        }
    }
}

// ---- 16-to-4 packing --------------------------------------------------------

void PackRow16bit_To_4bitUtil(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                              int16_t start, int16_t end)
{
    // Both sides are indexed by f itself, so src and dst point at position zero of the row and not
    // at the first sample packed.
    for (int32_t f = start; f < end; ++f)
        dst[static_cast<intptr_t>(kPackedColumnBytes) * f] = VlSamplePack4(src[f], rounding, shift);
}

void PackRow16bit_To_4bitUtilIIT(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                                 int16_t start, int16_t end, int32_t offset)
{
    // Going through uint16_t stops a negative start from spreading its sign bits over the end
    // stored in the high half.
    const uint32_t bounds = static_cast<uint16_t>(start) | (static_cast<uint32_t>(static_cast<uint16_t>(end)) << 16);
    // Rounding is cut to 16 bits, shift to four and offset to eight. Rounding 8, shift 4 and
    // offset 3 become 0x03040008.
    const uint32_t packed = (static_cast<uint32_t>(rounding) & 0xFFFFu) |
                            ((static_cast<uint32_t>(shift) & 0xFu) << 16) | (static_cast<uint32_t>(offset) << 24);
    PackRow16bit_To_4bitUtilIITAsm(src, dst, bounds, packed);
}

void PackRow16bit_To_4bitUtilIITAsm(const ComplexS16* src, Packed4Complex* dst, uint32_t bounds, uint32_t packed)
{
    // The casts through int16_t bring back the sign that the packed halves lost.
    const int32_t start = static_cast<int16_t>(bounds & 0xFFFFu);
    const int32_t end = static_cast<int16_t>(bounds >> 16);
    const int32_t rounding = static_cast<int32_t>(packed & 0xFFFFu);  // unsigned 16-bit
    const int32_t shift = static_cast<int32_t>((packed >> 16) & 0xFu);
    const int32_t offset = static_cast<int32_t>(packed >> 24);
    if (end <= start) return;
    // For start 2 and end 7 the loop stops at 10, so src must be readable, and dst writable, up to
    // the rounded end.
    const int32_t stop = start + (end - start + 3) / 4 * 4;  // whole steps of four
    for (int32_t f = start; f < stop; ++f) {
        // Each f owns a group of eight bytes and offset picks one of them, so calls with offsets 0
        // to 7 interleave without touching each other's cells.
        Packed4Complex& cell = dst[8 * static_cast<intptr_t>(f) + offset];
        // The sum is cut to a byte. On a cleared cell this is a plain store; otherwise the low
        // nibble can carry into the high one, as in 0x0F + 0x01 = 0x10.
        cell = static_cast<Packed4Complex>(cell + VlSamplePack4(src[f], rounding, shift));
    }
}

void PackRow16bitExpandUtil(const uint32_t* src, uint32_t* dst, int32_t start, int32_t end)
{
    for (int32_t f = start; f < end; ++f) {
        // Each pair lands 256 words, or 1024 bytes, after the one before; the other words of dst
        // are left alone.
        dst[256 * static_cast<intptr_t>(f)] = src[2 * f];
        dst[256 * static_cast<intptr_t>(f) + 1] = src[2 * f + 1];
    }
}

// ---- 4-to-16 unpacking ----------------------------------------------------------

void UnpackCol4To16_CFixA(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift)
{
    const Packed4Complex* col = matrix + static_cast<intptr_t>(kPackedColumnBytes) * column;
    // The low nibble becomes re and the high nibble im. Byte 0x8F with shift 8 gives re = -256 and
    // im = -2048. All 1024 samples are written on every call.
    for (int32_t k = 0; k < kPackedColumnBytes; ++k) dst[k] = VlSampleUnpack4(col[k], shift);
}

void UnpackCol4To16(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift)
{
    // the vector form, eight bytes per step: the same values as UnpackCol4To16_CFixA
    VlRepackUnpackBytes(matrix + static_cast<intptr_t>(kPackedColumnBytes) * column, dst, kPackedColumnBytes, shift);
}

void UnpackCol16To16(const ComplexS16* matrix, ComplexS16* dst, int32_t column)
{
    // The constant counts elements here, so a column is 1024 samples of four bytes. As this is a
    // memcpy, dst must not overlap the column.
    std::memcpy(dst, matrix + static_cast<intptr_t>(kPackedColumnBytes) * column,
                kPackedColumnBytes * sizeof(ComplexS16));
}

void PackCol16To16(const ComplexS16* src, ComplexS16* matrix, int32_t column)
{
    // The product is narrowed, not saturated, so parts should stay within -4096 .. 4095; 4096 * 8
    // would wrap to -32768. UnpackCol16To16 copies without scaling, so a stored column reads back
    // eight times larger.
    ComplexS16* col = matrix + static_cast<intptr_t>(kPackedColumnBytes) * column;
    for (int32_t k = 0; k < kPackedColumnBytes; ++k)
        col[k] = ComplexS16{static_cast<int16_t>(src[k].re * 8), static_cast<int16_t>(src[k].im * 8)};
}

// ---- strip samples ------------------------------------------------------------

int32_t UnpackSVWithHysteresisCountUtil(const void* strip, int16_t* dst, uint32_t a, uint32_t b)
{
    const int32_t n = static_cast<int32_t>(a & 0xFFu);
    const int32_t total = static_cast<int32_t>((a >> 8) & 0xFFu);
    const int32_t threshold = static_cast<int32_t>((a >> 16) & 0xFFu);
    // The start is signed, so reading can begin before the address passed in, provided that memory
    // belongs to the strip.
    const int32_t start = static_cast<int16_t>(b & 0xFFFFu);
    const int32_t stride = static_cast<int32_t>(b >> 16);
    const int8_t* base = static_cast<const int8_t*>(strip);
    int32_t count = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int8_t* s = base + static_cast<intptr_t>(stride) * (start + k);
        const int32_t first = s[0], second = s[1];
        // The mask keeps writes within 256 values, or 128 samples: sample 128 lands on index 0
        // again and replaces the first one.
        dst[(2 * k) & 0xFF] = static_cast<int16_t>(64 * second);
        dst[(2 * k + 1) & 0xFF] = static_cast<int16_t>(64 * first);
        // The bytes were widened to 32 bits, so negating -128 gives 128. The comparison is strict,
        // and a sample with both parts over the threshold counts once.
        if ((second < 0 ? -second : second) > threshold || (first < 0 ? -first : first) > threshold) ++count;
    }
    // Clears the samples from n up to total; when total is not above n nothing is cleared.
    for (int32_t k = n; k < total; ++k) {
        dst[(2 * k) & 0xFF] = 0;
        dst[(2 * k + 1) & 0xFF] = 0;
    }
    return count;
}

// ---- transposes ---------------------------------------------------------------

void MatrixTransposeS16InPlaceA(uint32_t* matrix, int32_t n, int32_t shift, int32_t log2stride)
{
    const intptr_t stride = intptr_t{1} << log2stride;
    for (int32_t i = 0; i < n; ++i) {
        // The diagonal has no partner to swap with, so it gets its shift here. The shift works on
        // the whole 32-bit word: bits leaving the low half enter the high half.
        matrix[i * stride + i] <<= shift;
        // Starting at i + 1 visits each pair once. A second visit would swap the pair back and
        // shift it twice.
        for (int32_t j = i + 1; j < n; ++j) {
            const uint32_t a = matrix[i * stride + j];
            matrix[i * stride + j] = matrix[j * stride + i] << shift;
            matrix[j * stride + i] = a << shift;
        }
    }
}

void MatrixTransposeS16CopyA(const uint32_t* src, uint32_t* dst, int32_t rows, int32_t cols)
{
    // A 2 x 3 matrix 1 2 3 / 4 5 6 comes out as 1 4 2 5 3 6. Writes reach places not yet read, so
    // the two buffers must be separate.
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            dst[static_cast<intptr_t>(j) * rows + i] = src[static_cast<intptr_t>(i) * cols + j];
}

void MemCopyLocal(uint32_t* dst, const uint32_t* src, int32_t n)
{
    const int32_t blocks = (n + 15) / 16;
    // For n = 17 this copies 32 words, so both buffers must extend to the rounded size. The test
    // keeps a negative block count from turning into a huge size_t.
    if (blocks > 0) std::memcpy(dst, src, static_cast<size_t>(blocks) * 16 * sizeof(uint32_t));
}
