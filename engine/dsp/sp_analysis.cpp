// Spectrum and strip helpers. Divisions: small helpers, square law and the
// spectral peak, data bits and the frequency estimate, nullifier and circular
// shift. Scratch comes from a local copy of the caller's pad cursor, so it ends
// with the call.
#include "engine/dsp/sp_analysis.h"

#include <cmath>
#include <cstring>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/heap_sort.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Turns runs of 16-bit complex samples and spectra into powers, a peak with its signal-to-noise
// ratio, a frequency in Hz, or a copy with cells zeroed or elements rotated. The frequency
// estimate chains the others' work: it pads the samples into scratch, strips the data bits there
// through the bit walker, scales, transforms and reads off the strongest bin. The nullifier and
// the circular shift share one modulo helper for indices that run past either end. Functions that
// report a status check their arguments before touching memory, and no state survives between
// calls.
int16_t Negate16(int16_t v)
{
    return v == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-v);
}

// Level (0 or 1) of every bit, walked once over the samples.
struct BitWalker {
    // Held by reference, so the pattern must outlive the walker.
    const SpBitPattern& p;
    // Starting one before the first bit makes At(0) load bit 0 like the others.
    int32_t bit = -1;
    uint32_t level = 0;
    // Moves forward only: indices must not decrease from call to call, since a smaller one just
    // returns the current level. The loop steps through skipped bits one at a time because, with
    // transitions, a level depends on every flag before it.
    uint32_t At(int32_t index)
    {
        while (bit < index) {
            ++bit;
            if (p.bits != nullptr) {
                level = p.bits[bit] != 0 ? 1u : 0u;
            } else if (bit > 0 && p.transitions[bit - 1] == 1) {
                level ^= 1u;
            }
        }
        return level;
    }
};

// A phase inside the first bit keeps (k + phase) / samplesPerBit at 0 or more and puts sample 0 in
// bit 0.
bool PatternUsable(const SpBitPattern* p)
{
    return p != nullptr && p->samplesPerBit > 0 && p->phase >= 0 && p->phase < p->samplesPerBit &&
           (p->bits != nullptr || p->transitions != nullptr);
}

inline int32_t Wrap(int32_t i, int32_t n)
{
    // The remainder takes the sign of i, so -1 % 5 is -1 and needs n added to become 4.
    const int32_t r = i % n;
    return r < 0 ? r + n : r;
}

}  // namespace

// ---- small helpers ----------------------------------------------------------

int32_t Compare(const void* a, const void* b)
{
    const float x = *static_cast<const float*>(a), y = *static_cast<const float*>(b);
    // Comparing instead of returning x - y keeps small differences: 0.5 cut to an integer would
    // read as equal. A NaN is neither greater nor less, so it yields 0.
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

int32_t load_ConvTable4Bit(void* /*table*/)
{
    return 0;
}

void* load_UnpackTable4Bit(void* table)
{
    return table;
}

void read_dma_col(const int16_t* matrix, int16_t* dst, int32_t col, int32_t len)
{
    if (len <= 0) return;
    // The start is widened before the multiply so that a large col times len does not overflow 32
    // bits.
    std::memcpy(dst, matrix + static_cast<intptr_t>(col) * len, static_cast<size_t>(len) * sizeof(int16_t));
}

int32_t ObjectFieldGet(void* a, const void* b, int32_t n, int32_t strideB, int32_t strideA, VlObjectFieldFn fn)
{
    if (a == nullptr || b == nullptr || fn == nullptr) return VL_ERR_ARGUMENT;
    auto* pa = static_cast<uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (int32_t i = 0; i < n; ++i, pa += strideA, pb += strideB) fn(pa, pb);
    return VL_OK;
}

// ---- square law and the spectral peak ----------------------------------------

int32_t SpSquareLaw(VlFixedComplex* dst, const ComplexS16* src, int32_t n, int32_t frac)
{
    if (dst == nullptr || src == nullptr || n < 0) return VL_ERR_ARGUMENT;
    for (int32_t k = 0; k < n; ++k) {
        // Widened into the multiply's operand type once, then passed as both factors to form the
        // square.
        const VlFixedComplex v{src[k].re, src[k].im};
        VlMathFixedComplexMult(&dst[k], &v, &v, frac);
    }
    return VL_OK;
}

int32_t SpGetMaxPowerAndSNR(SpPeak* pPeak, const ComplexS16* spectrum, int32_t n, uint8_t** workPadCursor,
                            uint32_t* workPadRemaining)
{
    if (pPeak == nullptr || spectrum == nullptr || n <= 0 || workPadCursor == nullptr || workPadRemaining == nullptr)
        return VL_ERR_ARGUMENT;
    uint8_t* cursor = *workPadCursor;
    uint32_t remaining = *workPadRemaining;
    double* powers = nullptr;
    // The size is tested in 64 bits first, so the cast to 32 bits after it cannot cut the request
    // short.
    if (static_cast<uint64_t>(n) * sizeof(double) > UINT32_MAX ||
        VlWorkPadAllocate(&powers, static_cast<uint32_t>(n * sizeof(double)), &cursor, &remaining) != VL_OK)
        return VL_ERR_FAILED;
    // A power of -1 lies below any real one, so the first sample is taken even when it is zero.
    SpPeak peak{.power = -1, .index = 0, .value = {0, 0}, .snrMilliDb = 0};
    for (int32_t k = 0; k < n; ++k) {
        const int64_t p = int64_t{spectrum[k].re} * spectrum[k].re + int64_t{spectrum[k].im} * spectrum[k].im;
        powers[k] = static_cast<double>(p);  // exact: below 2^32
        // The strict comparison keeps the first of equal peaks. Index and value are recorded here
        // because the sort below loses the positions.
        if (p > peak.power) peak = SpPeak{.power = p, .index = k, .value = spectrum[k], .snrMilliDb = 0};
    }
    Gsl_heapsort(powers, static_cast<uint32_t>(n), sizeof(double), cmp_dbl);
    // 100 values give m = 95, while a single value gives 0 and is raised to 1 below.
    int32_t m = static_cast<int32_t>(static_cast<int64_t>(n) * kSpSnrNoiseShareMilli / 1000);
    if (m < 1) m = 1;
    double sum = 0.0;
    for (int32_t k = 0; k < m; ++k) sum += powers[k];
    const double mean = sum / m;
    // Also reached when one value of 20 is non-zero: m is 19 and the lowest 19 powers are all 0.
    // The caller's peak has not been written yet.
    if (mean <= 0.0) return VL_ERR_SP_NO_PEAK;
    // The factor is 10 for decibels times 1000 for thousandths: a ratio of 10^4 gives 40000.
    peak.snrMilliDb = static_cast<int32_t>(std::lround(10000.0 * std::log10(static_cast<double>(peak.power) / mean)));
    *pPeak = peak;
    return VL_OK;
}

// ---- data bits and the frequency estimate ---------------------------------------

int32_t SpBitsStripOff(ComplexS16* x, int32_t n, const SpBitPattern* pattern)
{
    if (x == nullptr || !PatternUsable(pattern)) return VL_ERR_ARGUMENT;
    BitWalker walker{*pattern};
    for (int32_t k = 0; k < n; ++k) {
        // Level 0 stands for -1 and level 1 for +1. The index grows with k, as the walker
        // requires.
        if (walker.At((k + pattern->phase) / pattern->samplesPerBit) == 0)
            x[k] = ComplexS16{Negate16(x[k].re), Negate16(x[k].im)};
    }
    return VL_OK;
}

int32_t SpFrequencyEstimation(float* pFreqHz, const ComplexS16* x, int32_t n, const SpBitPattern* pattern,
                              float sampleRateHz, uint32_t log2Size, uint8_t** workPadCursor,
                              uint32_t* workPadRemaining)
{
    // log2Size is bounded here, before it is used as a shift count.
    if (pFreqHz == nullptr || x == nullptr || n <= 0 || log2Size > 12 || workPadCursor == nullptr ||
        workPadRemaining == nullptr || (pattern != nullptr && !PatternUsable(pattern)))
        return VL_ERR_ARGUMENT;
    const int32_t size = 1 << log2Size;
    if (n > size) return VL_ERR_ARGUMENT;
    uint8_t* cursor = *workPadCursor;
    uint32_t remaining = *workPadRemaining;
    ComplexS16* in = nullptr;
    ComplexS16* out = nullptr;
    const auto bytes = static_cast<uint32_t>(size * sizeof(ComplexS16));
    if (VlWorkPadAllocate(&in, bytes, &cursor, &remaining) != VL_OK ||
        VlWorkPadAllocate(&out, bytes, &cursor, &remaining) != VL_OK)
        return VL_ERR_FAILED;
    // Stripping and scaling work on this copy, so x stays unchanged. Lengths count int16 parts,
    // two per complex sample.
    SpZeroPadding(&in[0].re, 2 * size, &x[0].re, 2 * n);
    if (pattern != nullptr) SpBitsStripOff(in, n, pattern);
    // Only the 2 * n copied parts are scaled; the padding behind them is zero already.
    scale_vector_new2(&in[0].re, 2 * n, 32767, kSpFrequencyScaleTarget);
    if (FFT(in, out, log2Size) != 0) return VL_ERR_FAILED;  // sizes below 4
    int32_t max = 0;
    int16_t index = 0;
    find_max_abs_c(out, &max, &index, size);
    if (max == 0) return VL_ERR_SP_NO_PEAK;
    // With 256 bins, index 224 becomes -32, which at 1000 Hz sampling is -125 Hz. Index 128 itself
    // stays positive.
    const int32_t bin = index > size / 2 ? index - size : index;
    *pFreqHz = static_cast<float>(static_cast<double>(bin) * sampleRateHz / size);
    return VL_OK;
}

// ---- nullifier and circular shift -------------------------------------------------

int32_t SpNullify(int32_t* dst, const int32_t* src, int32_t rows, int32_t cols, int32_t row, int32_t col,
                  int32_t halfRows, int32_t halfCols)
{
    if (dst == nullptr || src == nullptr || rows <= 0 || cols <= 0 || row < 0 || row >= rows || col < 0 ||
        col >= cols || halfRows < 0 || halfCols < 0)
        return VL_ERR_ARGUMENT;
    if (dst != src) std::memcpy(dst, src, static_cast<size_t>(rows) * cols * sizeof(int32_t));
    // past the whole size every row or column is cleared once
    const int32_t nr = 2 * int64_t{halfRows} + 1 >= rows ? rows : 2 * halfRows + 1;
    // The doubling is done in 64 bits, since a very large half size would overflow 32.
    const int32_t nc = 2 * int64_t{halfCols} + 1 >= cols ? cols : 2 * halfCols + 1;
    for (int32_t i = 0; i < nr; ++i) {
        // When all rows are covered the start is row 0 and i alone counts, so a huge halfRows
        // never enters the sum. Otherwise the start is row - halfRows: row 0 with halfRows 1 of 5
        // clears rows 4, 0 and 1.
        int32_t* line = dst + static_cast<intptr_t>(Wrap(row - (nr == rows ? row : halfRows) + i, rows)) * cols;
        for (int32_t j = 0; j < nc; ++j) line[Wrap(col - (nc == cols ? col : halfCols) + j, cols)] = 0;
    }
    return VL_OK;
}

int32_t SpCircShift(void* dst, const void* src, int32_t count, int32_t elementBytes, int32_t shift,
                    uint8_t** workPadCursor, uint32_t* workPadRemaining)
{
    if (dst == nullptr || src == nullptr || count <= 0 || elementBytes <= 0) return VL_ERR_ARGUMENT;
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(elementBytes);
    const auto* from = static_cast<const uint8_t*>(src);
    // With a pad the blocks are read from a private copy. Without one they are copied straight
    // from src, so the two must be separate memory.
    if (workPadCursor != nullptr) {
        if (workPadRemaining == nullptr) return VL_ERR_ARGUMENT;
        uint8_t* cursor = *workPadCursor;
        uint32_t remaining = *workPadRemaining;
        void* copy = nullptr;
        if (bytes > UINT32_MAX || VlWorkPadAllocate(&copy, static_cast<uint32_t>(bytes), &cursor, &remaining) != VL_OK)
            return VL_ERR_FAILED;
        std::memcpy(copy, src, bytes);
        from = static_cast<const uint8_t*>(copy);
    } else if (dst == src) {
        return VL_ERR_ARGUMENT;  // would read what it has already overwritten
    }
    // element i goes to (i + s) mod count: two block copies
    const auto s = static_cast<size_t>(Wrap(shift, count));
    const auto eb = static_cast<size_t>(elementBytes);
    auto* to = static_cast<uint8_t*>(dst);
    // For count 5 and shift 2 the first three elements land at 2 to 4, and the next copy puts the
    // last two at 0 and 1. A shift of -1 becomes s = 4.
    std::memcpy(to + s * eb, from, (static_cast<size_t>(count) - s) * eb);
    std::memcpy(to, from + (static_cast<size_t>(count) - s) * eb, s * eb);
    return VL_OK;
}
