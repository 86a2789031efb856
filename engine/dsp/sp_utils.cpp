// Measurement helpers, the lifetime exponent table and compressor support.
#include "engine/dsp/sp_utils.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Holds stand-alone numeric helpers over plain arrays: noise averages, unit conversions, byte
// shifts, a transpose, code resampling, complex products and bit expansion. The one piece of
// shared state is a table of cosine and sine pairs: the create call fills it, the complex rotation
// reads it, and the destroy call frees it, so create must come first. The other functions work on
// their arguments alone and may be called in any order. Many of them check little or nothing,
// which leaves array sizes and ranges to the caller.
constexpr int32_t kCodeSixteenths = 1023 * 16;  // 16368

// Null means not created. Entries alternate cosine and sine, so pair k starts at 2 * k.
uint16_t* gExponentTable = nullptr;

// Averages what lies outside a gap round the peak, on a ring of count values. Each edge is wrapped
// once only, so peak must lie in 0 .. count - 1. The output is written on success alone.
template <typename T, typename Sum>
int32_t NoiseSum(Sum* sumOut, const T* p, int32_t count, int32_t peak, int32_t a)
{
    if (sumOut == nullptr || p == nullptr || a <= 0 || a >= count) return VL_ERR_ARGUMENT;
    const int32_t h = (count - a) >> 1;
    int32_t lo = peak - h, hi = peak + h;
    if (lo < 0) lo += count;
    if (hi >= count) hi -= count;
    // With a = count - 1 the half width h is 0, both edges meet on the peak and no gap is left.
    if (lo == hi) return VL_ERR_ARGUMENT;
    int64_t sum = 0;
    // The gap lies inside the array, so the rest is in two pieces, from hi to the end and from 0
    // to lo. With count 10, a = 4 and peak 1 the edges are 8 and 4, and the rest is the single run
    // 4 to 8.
    if (lo < hi) {
        for (int32_t i = hi; i < count; ++i) sum += p[i];
        for (int32_t i = 0; i <= lo; ++i) sum += p[i];
    } else {
        for (int32_t i = hi; i <= lo; ++i) sum += p[i];
    }
    if (sum < 0) return VL_ERR_FAILED;
    *sumOut = static_cast<Sum>(sum / a);
    return VL_OK;
}

}  // namespace

// Symmetric weights that add up to 16386, about 16 * 1024, so the shift by 10 after filtering
// leaves codes of 1 at 16.
const int32_t kResampleFilter[kResampleTaps] = {151,  246,  514,  916, 1375, 1797, 2094, 2200,
                                                2094, 1797, 1375, 916, 514,  246,  151};

// Sorts a copy, so values keeps its order. An empty, null or too long input gives 0, which is also
// stored in out.
float median(const float* values, int32_t count, float* out)
{
    float m = 0.0f;
    if (values != nullptr && count > 0 && count <= kMedianMaxValues) {
        float v[kMedianMaxValues];
        std::memcpy(v, values, static_cast<size_t>(count) * sizeof(float));
        for (int32_t pass = 0; pass < count; ++pass)
            for (int32_t i = 0; i + 1 < count; ++i)
                if (v[i] > v[i + 1]) {
                    const float t = v[i];
                    v[i] = v[i + 1];
                    v[i + 1] = t;
                }
        // An even count has two middle values and takes their mean: 1, 2, 4, 9 gives 3.
        m = (count & 1) ? v[count / 2] : (v[count / 2 - 1] + v[count / 2]) * 0.5f;
    }
    if (out != nullptr) *out = m;
    return m;
}

int32_t SpNoiseCalc(int32_t* out, const int32_t* power, int32_t count, int32_t peak, int32_t a)
{
    return NoiseSum(out, power, count, peak, a);
}
int32_t SpNoiseCalcS16(int32_t* out, const int16_t* power, int32_t count, int32_t peak, int32_t a)
{
    return NoiseSum(out, power, count, peak, a);
}
int32_t SpNoiseCalcS64(int64_t* out, const int64_t* power, int32_t count, int32_t peak, int32_t a)
{
    return NoiseSum(out, power, count, peak, a);
}

int32_t Meter2Range(float* out, float metres)
{
    if (out == nullptr) return VL_ERR_ARGUMENT;
    *out = metres * kSpChipsPerMetre;
    return VL_OK;
}

int32_t RangeMigrationRateCalculate(float* out, float doppler)
{
    if (out == nullptr) return VL_ERR_ARGUMENT;
    float chips = 0.0f;
    // A positive Doppler means the distance shrinks, hence the minus sign. The speed gives chips
    // per second, and the division by 1000 below makes it chips per millisecond.
    Meter2Range(&chips, -(doppler * kSpLightSpeed / kSpL1Hz));
    *out = chips / 1000.0f;
    return VL_OK;
}

int32_t ShiftArrayLeft(uint8_t* dst, const uint8_t* src, int32_t len, int32_t off)
{
    if (dst == nullptr || src == nullptr || dst == src || len < off || off < 0) return VL_ERR_ARGUMENT;
    // Bytes move to lower indices and the last off bytes become zero: 1 2 3 4 with off 1 gives 2 3
    // 4 0. An off equal to len clears everything.
    std::memmove(dst, src + off, static_cast<size_t>(len - off));
    std::memset(dst + (len - off), 0, static_cast<size_t>(off));
    return VL_OK;
}

int32_t ShiftArrayRight(uint8_t* dst, const uint8_t* src, int32_t len, int32_t off)
{
    if (dst == nullptr || src == nullptr || dst == src || len < off || off < 0) return VL_ERR_ARGUMENT;
    // The mirror case: 1 2 3 4 with off 1 gives 0 1 2 3.
    std::memmove(dst + off, src, static_cast<size_t>(len - off));
    std::memset(dst, 0, static_cast<size_t>(off));
    return VL_OK;
}

// rows and cols describe dst; src is read as cols rows of length rows. For 2 by 3, dst element (0,
// 1) comes from src element 2.
int32_t SpTranspose(void* dst, const void* src, int32_t rows, int32_t cols, int32_t elementBytes,
                    uint8_t** workPadCursor, uint32_t* workPadRemaining)
{
    if (dst == nullptr || src == nullptr || rows < 0 || cols < 0 || elementBytes <= 0) return VL_ERR_ARGUMENT;
    const uint8_t* from = static_cast<const uint8_t*>(src);
    const size_t bytes = static_cast<size_t>(rows) * cols * elementBytes;
    if (workPadCursor != nullptr) {
        void* copy = nullptr;
        if (VlWorkPadAllocate(&copy, static_cast<uint32_t>(bytes), workPadCursor, workPadRemaining) != VL_OK)
            return VL_ERR_FAILED;
        std::memcpy(copy, src, bytes);
        from = static_cast<const uint8_t*>(copy);
    } else if (dst == src) {
        return VL_ERR_ARGUMENT;  // would read what it has already overwritten
    }
    uint8_t* to = static_cast<uint8_t*>(dst);
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            std::memcpy(to + (static_cast<size_t>(i) * cols + j) * elementBytes,
                        from + (static_cast<size_t>(j) * rows + i) * elementBytes, static_cast<size_t>(elementBytes));
    return VL_OK;
}

int32_t SpExponentCreate()
{
    // Creations are not counted: a repeated call keeps the table, and one destroy frees it for all
    // users.
    if (gExponentTable != nullptr) return VL_OK;
    const int32_t rc =
        VlMemoryAllocateEx(&gExponentTable, 4 * kSpExponentPairs, "exponentTable", "SP", __FILE__, __LINE__);
    if (rc != VL_OK) return rc;
    for (int32_t k = 0; k < kSpExponentPairs; ++k) {
        // Pair k covers k / kSpExponentPairs of a full turn, so pair 0 is 8192 and 0.
        const double a = 2.0 * std::numbers::pi * k / kSpExponentPairs;
        const double c = std::floor(8192.0 * std::cos(a)), s = std::floor(8192.0 * std::sin(a));
        gExponentTable[2 * k] = static_cast<uint16_t>(c < 0 ? 0 : c);
        gExponentTable[2 * k + 1] = static_cast<uint16_t>(s < 0 ? 0 : s);
    }
    return VL_OK;
}

int32_t SpExponentDestroy()
{
    if (gExponentTable == nullptr) return VL_OK;
    return VlMemoryFreeEx(&gExponentTable, __FILE__, __LINE__);
}

int32_t VlSpCreate()
{
    return SpExponentCreate();
}
int32_t VlSpDestroy()
{
    return SpExponentDestroy();
}
const uint16_t* VlSpExponentTable()
{
    return gExponentTable;
}

// The phase restarts at pair 0 in every call. Factors reach 8192 = 2^13, so a shift of 13 keeps
// the amplitude: 100 * 8192 >> 13 is 100.
int32_t SpExponetMult(ComplexS16* out, const ComplexS16* in, int32_t n, int32_t freq, int32_t shift)
{
    if (out == nullptr || in == nullptr || gExponentTable == nullptr) return VL_ERR_ARGUMENT;
    // One pair per 10 units of freq, with the rest dropped, so 9 gives no rotation. The factor 2
    // keeps the index even, always on a cosine.
    const int32_t step = 2 * ((freq < 0 ? -freq : freq) / 10);
    int32_t index = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t c = gExponentTable[index];
        const int32_t s = freq < 0 ? -static_cast<int32_t>(gExponentTable[index + 1]) : gExponentTable[index + 1];
        // Both parts are read before out[k] is written, so out may be the same array as in.
        const int32_t re = in[k].re, im = in[k].im;
        out[k] = ComplexS16{static_cast<int16_t>((re * c - im * s) >> shift),
                            static_cast<int16_t>((re * s + im * c) >> shift)};
        index = (index + step) % (2 * kSpExponentPairs);
    }
    return VL_OK;
}

int32_t Interpolate1023_to_1024_1_4Range(const int16_t* code, int32_t n, int32_t q, int16_t* out)
{
    for (int32_t i = 0; i < n; ++i) {
        const float offset = static_cast<float>(i) - static_cast<float>(q) * 0.25f;
        const double c = static_cast<double>(offset) * 1023.0 * 16.0 / 1024.0;
        // The position is in sixteenths of a chip, and stepping back 7 centres the 15 taps on it.
        // For i = 1 and q = 0 it is 15.98, rounded to 16, and the taps run from 9 to 23 over chips
        // 0 and 1.
        int32_t pos = static_cast<int32_t>(std::round(c)) - 7;  // halves away from zero
        int32_t sum = 0;
        for (int32_t t = 0; t < kResampleTaps; ++t, ++pos) {
            int32_t p = pos;
            if (p < 0)
                p += kCodeSixteenths;
            else if (p >= kCodeSixteenths)
                p -= kCodeSixteenths;
            // One wrap was not enough, so the position is off the code; outputs before this one
            // are already written.
            if (p < 0 || p >= kCodeSixteenths) return 0;
            sum += kResampleFilter[t] * code[p >> 4];
        }
        // The shift rounds down: a code of all 1 gives 16, one of all -1 gives -17.
        out[i] = static_cast<int16_t>(sum >> 10);
    }
    return 1;
}

float Modulu(float a, float b)
{
    // The negated test also catches a NaN in b. An infinite a would never leave the loops below.
    if (!(b > 0.0f) || !std::isfinite(a)) return a;
    while (a < 0.0f) a += b;
    while (a >= b) a -= b;
    return a;
}

// Filled from the last pair to the first. One step down subtracts 2 or 4 quarters for step 0 or 1,
// which a single borrow of 4 can make good: from quarter 1 with step 0 comes quarter 3 of the next
// chip.
void Correlation_Matrix(int32_t chip, int32_t quarter, int32_t step, int32_t n, int32_t* out)
{
    for (int32_t k = n - 1; k >= 0; --k) {
        out[2 * k] = chip;
        out[2 * k + 1] = quarter;
        quarter -= 2 * (step + 1);
        if (quarter < 0) {
            quarter += 4;
            if (++chip == 1024) chip = 0;
        }
    }
}

void MultVec_S32xS8_n(int32_t* x, const ComplexS8* c, int32_t n)
{
    for (int32_t k = 0; k < n; ++k) {
        // Unsigned arithmetic wraps on overflow where signed arithmetic would be undefined. The
        // factors below are sign-extended first, so negative values still multiply correctly.
        const uint32_t xr = static_cast<uint32_t>(x[2 * k]), xi = static_cast<uint32_t>(x[2 * k + 1]);
        const uint32_t cr = static_cast<uint32_t>(static_cast<int32_t>(c[k].re));
        const uint32_t ci = static_cast<uint32_t>(static_cast<int32_t>(c[k].im));
        x[2 * k] = static_cast<int32_t>(xr * cr - xi * ci);
        x[2 * k + 1] = static_cast<int32_t>(xr * ci + xi * cr);
    }
}

int32_t Quantize_8bit(const int32_t* x, int8_t* out, int32_t n)
{
    if (n <= 0) return 0;
    int64_t m = 0;
    for (int32_t k = 0; k < 2 * n; ++k) {
        // Widened before negating, since the most negative 32-bit value has no positive
        // counterpart.
        const int64_t v = x[k] < 0 ? -static_cast<int64_t>(x[k]) : x[k];
        if (v > m) m = v;
    }
    int32_t shift = 0;
    if (m > 0) {  // ln(0) has no shift
        // Base-2 logarithm of the excess over 127, rounded up in most cases by the 0.9. A maximum
        // of 1000 gives 3.88, so shift 3 and 125; 271 gives 1.99, so shift 1 and 135, which is
        // then limited to 127.
        const double s = std::trunc(std::log(static_cast<double>(m) / 127.0) / 0.693147 + 0.9);
        shift = s > 0 ? static_cast<int32_t>(s) : 0;
    }
    // The +0.9 lets the shift fall short by a tenth of a bit, so the largest
    // values can reach 136: saturate them rather than wrap to the other sign.
    for (int32_t k = 0; k < 2 * n; ++k) {
        const int32_t v = x[k] >> shift;
        out[k] = static_cast<int8_t>(v > 127 ? 127 : (v < -128 ? -128 : v));
    }
    return shift;
}

float SpParabolicInterpolate(float a, float b, float c)
{
    // Offset of the parabola's vertex from the middle point, in sample steps: 1, 3, 2 gives 1/6,
    // towards c. Three points on a line make the divisor 0.
    return (a - c) / (2.0f * (a + c - 2.0f * b));
}

void SpGrayCode(uint8_t* out, int32_t len, uint32_t x)
{
    const uint32_t g = x ^ (x >> 1);
    // Highest bit first: x = 6 with len 3 gives 1 0 1. len may be at most 32.
    for (int32_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>((g >> (len - 1 - i)) & 1u);
}

// out needs n + 1 entries, as the starting 0 comes before the first flag: 1 0 1 becomes 0 1 1 0.
void SpDiff2NormalBits(uint8_t* out, const uint8_t* diff, int32_t n)
{
    if (n < 0) return;
    out[0] = 0;
    for (int32_t i = 0; i < n; ++i) out[i + 1] = diff[i] == 1 ? static_cast<uint8_t>(out[i] ^ 1u) : out[i];
}

// Each input byte is repeated k times, so dst needs n * k bytes: 1 2 with k = 3 gives 1 1 1 2 2 2.
void Stutter(uint8_t* dst, const uint8_t* src, int32_t n, int32_t k)
{
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < k; ++j) dst[i * k + j] = src[i];
}

// Both lengths count int16 values, so complex callers pass twice their sample count. The two
// arrays must not overlap.
int32_t SpZeroPadding(int16_t* dst, int32_t len, const int16_t* src, int32_t n)
{
    if (dst == nullptr || src == nullptr || len < n || n < 0) return VL_ERR_ARGUMENT;
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(int16_t));
    std::memset(dst + n, 0, static_cast<size_t>(len - n) * sizeof(int16_t));
    return VL_OK;
}
