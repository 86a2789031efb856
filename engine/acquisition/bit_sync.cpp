// Bit synchronisation. Divisions: magnitudes, one third's edge energies, the
// peak and its quality, the entry point.
#include "engine/acquisition/bit_sync.h"

#include <cmath>
#include <cstdlib>

#include "engine/dsp/float_math.h"
#include "engine/runtime/status.h"

namespace {

// max + 3/8 min: a square-root-free magnitude.
int32_t VlBitSyncMagnitude(int32_t i, int32_t q)
{
    const int32_t a = std::abs(i);
    const int32_t b = std::abs(q);
    const int32_t hi = a > b ? a : b;
    const int32_t lo = a > b ? b : a;
    // The smaller component times three eighths stands in for the square root: 3 and 4 give 4 + (9
    // >> 3) = 5.
    return hi + ((lo * 3) >> 3);
}

// Edge energies of one third (l samples at pThird) for one frequency.
void VlBitSyncEnergies(const ComplexS16* pThird, int32_t l, int32_t h, int32_t* pEnergy)
{
    for (int32_t k = 0; k < h; ++k) pEnergy[k] = 0;
    int32_t sumI = 0;
    int32_t sumQ = 0;
    for (int32_t k = 0; k < h; ++k) {
        sumI += pThird[k].re;
        sumQ += pThird[k].im;
    }
    pEnergy[0] += VlBitSyncMagnitude(sumI, sumQ);
    // The caller passes an l that is a multiple of h, so h * (l / h) equals l and the windows
    // start at 0 to l - h - 1. That is l - h windows, the same number for each edge position. With
    // l 340 and h 20 there are 320 windows, 16 per position, so no position gains energy just by
    // being summed more often.
    const int32_t lastStart = h * (l / h) - h - 1;
    for (int32_t start = 1; start <= lastStart; ++start) {
        // The sums slide by one sample, adding the one that enters and dropping the one that
        // leaves, so the cost per window does not grow with h.
        sumI += pThird[start + h - 1].re - pThird[start - 1].re;
        sumQ += pThird[start + h - 1].im - pThird[start - 1].im;
        pEnergy[start % h] += VlBitSyncMagnitude(sumI, sumQ);
    }
}

int32_t VlBitSyncRound10(float hz)
{
    // The fraction is dropped first, then tens are rounded with halves away from zero: 14.9 gives
    // 10, 15 gives 20 and -15 gives -20.
    const int32_t f = static_cast<int32_t>(hz);
    const int32_t a = std::abs(f);
    const int32_t r = ((a + 5) / 10) * 10;
    return f < 0 ? -r : r;
}

}  // namespace

int32_t BitSync_MemSize()
{
    return VL_BITSYNC_MEM_SIZE;
}

double BitSyncInterpolateMaxPeakHighRes(const int32_t* pHistogram, int32_t h, int32_t p, double* pSlope1,
                                        double* pIntercept1)
{
    // Indices wrap around the histogram in both directions. The added h is needed because % keeps
    // the sign: -2 with h 20 becomes 18.
    auto at = [pHistogram, h](int32_t x) { return static_cast<double>(pHistogram[((x % h) + h) % h]); };
    // Four neighbouring entries are used, with the peak and its larger neighbour in the middle.
    // Entries 860, 960, 940, 840 at 2 to 5 give lines of slope 100 and -100 with intercepts 660
    // and 1340, which meet at 680 / 200 = 3.4. The positions stay unwrapped, so a peak at 0 can
    // give a negative result.
    const int32_t first = at(p + 1) >= at(p - 1) ? p - 1 : p - 2;
    const double x0 = first, x2 = first + 2;
    const double y0 = at(first), y1 = at(first + 1), y2 = at(first + 2), y3 = at(first + 3);
    const double s1 = y1 - y0;
    const double b1 = y0 - x0 * s1;
    const double s2 = y3 - y2;
    const double b2 = y2 - x2 * s2;
    if (pSlope1 != nullptr) *pSlope1 = s1;
    if (pIntercept1 != nullptr) *pIntercept1 = b1;
    // Parallel flanks (a flat histogram) have no meeting point: keep the peak.
    if (s1 == s2) return p;
    return (b2 - b1) / (s1 - s2);
}

int32_t RunBitSyncHyp(float* pResult, int32_t n, float residualHz, int32_t h, int32_t spanMs, void* pWork,
                      const ComplexS8* pSamples, int32_t flags, int16_t* pQuality)
{
    if (pResult == nullptr || pWork == nullptr || pSamples == nullptr || h < 1 || h > VL_BITSYNC_MAX_HYP || n < h ||
        spanMs < 1) {
        return VL_ERR_ARGUMENT;
    }
    // Each third is a whole number of h-sample periods, so position e means the same edge in all
    // three. With n 1024 and h 20 there are 51 periods, 17 per third, 340 samples; the last 4 are
    // left out.
    const int32_t third = h * ((n / h) / 3);
    if (third < 2 * h + 1) return VL_ERR_ARGUMENT;
    // The scratch holds one rotated third.
    if (static_cast<int64_t>(third) * static_cast<int64_t>(sizeof(ComplexS16)) > VL_BITSYNC_MEM_SIZE) {
        return VL_ERR_ARGUMENT;
    }
    auto* pThird = static_cast<ComplexS16*>(pWork);

    int64_t power = 0;
    for (int32_t i = 0; i < n - h; ++i) power += VlBitSyncMagnitude(pSamples[i].re, pSamples[i].im);

    int32_t histogram[VL_BITSYNC_MAX_HYP] = {};
    const int32_t f0 = VlBitSyncRound10(residualHz);
    for (int32_t t = 0; t < 3; ++t) {
        int32_t kept[VL_BITSYNC_MAX_HYP] = {};
        int32_t keptPeak = -1;
        // The trial frequencies lie 20 Hz apart around the negated residual: a residual of 33
        // rounds to 30 and gives -70, -50, -30, -10 and 10.
        for (int32_t k = -2; k <= 2; ++k) {
            const float f = static_cast<float>(-f0 + 20 * k);
            const float cycles = f * static_cast<float>(spanMs) * 0.001f;
            int32_t step = static_cast<int32_t>(VlMathDouble2Fixed(cycles, 8, 32)) % 256;
            if (step < 0) step += 256;
            // The rotation works in place, so each frequency starts again from the original
            // samples.
            for (int32_t i = 0; i < third; ++i) {
                pThird[i].re = pSamples[t * third + i].re;
                pThird[i].im = pSamples[t * third + i].im;
            }
            int32_t applied = 0;
            const int32_t status = VlMathFixedExponentMult(pThird, &applied, pThird, VlMathFixedComplexS16Get,
                                                           VlMathFixedComplexS16Set, 4, 4, third, step, 8);
            if (status < 0) return status;
            int32_t energy[VL_BITSYNC_MAX_HYP];
            VlBitSyncEnergies(pThird, third, h, energy);
            int32_t peak = 0;
            for (int32_t e = 0; e < h; ++e) peak = energy[e] > peak ? energy[e] : peak;
            // Starting keptPeak at -1 lets the first frequency in even when all energies are zero.
            // On a tie the earlier frequency stays.
            if (peak > keptPeak) {
                keptPeak = peak;
                for (int32_t e = 0; e < h; ++e) kept[e] = energy[e];
            }
        }
        // Each third adds the energies of its own best frequency, so the thirds need not agree on
        // one.
        for (int32_t e = 0; e < h; ++e) histogram[e] += kept[e];
    }

    int32_t p = 0;
    for (int32_t e = 1; e < h; ++e) {
        if (histogram[e] > histogram[p]) p = e;
    }
    if (flags != 1) {
        *pResult = static_cast<float>(p * spanMs);
        return 0;
    }
    double s1 = 0;
    double b1 = 0;
    const double x = BitSyncInterpolateMaxPeakHighRes(histogram, h, p, &s1, &b1);
    *pResult = static_cast<float>(x * spanMs);
    if (pQuality != nullptr) {
        // The first flank line evaluated at the meeting point gives the interpolated height of the
        // peak.
        const double y = x * s1 + b1;
        const double floor = (histogram[(p + 4) % h] + histogram[(p + 5) % h] + histogram[(p + 6) % h]) / 3.0;
        if (y == 0.0) {
            *pQuality = 1;
        } else {
            const double r = static_cast<double>(power) / y;
            const double threshold = -112.2812 * r * r + 701.2524 * r - 579.4994;
            *pQuality = (y - floor) > threshold ? 0 : 1;
        }
    }
    return 0;
}

float BitSync(const ComplexS8* pSamples, int32_t, int32_t, float residualHz, int32_t lengthMs, int32_t spanMs,
              void* pWork, int16_t* pQuality)
{
    if (spanMs == 0) return 0.0f;
    if (spanMs < 0 || 20 % spanMs != 0) return 0.0f;
    // The sample count shrinks with the span: a span of 2 takes 512 samples and 10 edge positions.
    const int32_t n = (lengthMs >= 3072 ? 3072 : 1024) / spanMs;
    float result = 0.0f;
    if (RunBitSyncHyp(&result, n, residualHz, 20 / spanMs, spanMs, pWork, pSamples, 1, pQuality) != 0) return 0.0f;
    // A peak at position 0 that leans towards the last entry comes out negative; -0.4 ms becomes
    // 19.6.
    if (result < 0.0f) result += 20.0f;
    return result;
}

float FindMajorBitSync(float a, float b, float c)
{
    constexpr float kAgree = 0.6f;
    const bool ab = std::fabs(a - b) <= kAgree;
    const bool bc = std::fabs(b - c) <= kAgree;
    const bool ac = std::fabs(a - c) <= kAgree;
    const int32_t pairs = (ab ? 1 : 0) + (bc ? 1 : 0) + (ac ? 1 : 0);
    if (pairs == 3) return (a + b + c) / 3.0f;
    if (pairs == 1) {
        if (ab) return (a + b) / 2.0f;
        if (bc) return (b + c) / 2.0f;
        return (a + c) / 2.0f;
    }
    // Two agreeing pairs form a chain such as 5.0, 5.5, 6.0, whose ends disagree, so no mean is
    // taken.
    return a;
}

float UnwrapAmbiguityBitSync(float a, float b, float c)
{
    constexpr float kFar = 18.0f;
    const bool ab = std::fabs(a - b) > kFar;
    const bool bc = std::fabs(b - c) > kFar;
    const bool ac = std::fabs(a - c) > kFar;
    const int32_t pairs = (ab ? 1 : 0) + (bc ? 1 : 0) + (ac ? 1 : 0);
    if (pairs == 0) return (a + b + c) / 3.0f;
    // Three values within 0 to 20 cannot reach this, as it needs a spread of more than 36.
    if (pairs == 3) return a;
    if (pairs == 2) {
        if (ab && ac) a = 20.0f - a;
        if (ab && bc) b = 20.0f - b;
        if (ac && bc) c = 20.0f - c;
        return (a + b + c) / 3.0f;
    }
    return a;
}
