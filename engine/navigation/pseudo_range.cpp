/*
 * Rebuilds full satellite ranges from code-phase ranges that are known only modulo one millisecond
 * of light. Both update functions work in two passes. The first predicts each used range, adds its
 * code phase to the whole milliseconds of the prediction, and sums the residuals as points on a
 * circle. The second removes the mean offset and folds each value towards its prediction, so it
 * cannot start before the sums are complete.
 */
#include "engine/navigation/pseudo_range.h"

#include <cmath>

#include "engine/dsp/trig.h"

namespace {

constexpr double kTwoPi = 2.0 * 3.141592653589793;

// Brings a reconstruction within half a millisecond of its prediction.
double Fold(double reconstructed, double predicted)
{
    const double d = reconstructed - predicted;
    if (d < -kPseudoRangeHalfMs) return reconstructed + kPseudoRangeMs;
    if (d > kPseudoRangeHalfMs) return reconstructed - kPseudoRangeMs;
    return reconstructed;
}

}  // namespace

double CalcRangeENU(const double* pA, const double* pB)
{
    const double dx = pA[0] - pB[0], dy = pA[1] - pB[1], dz = pA[2] - pB[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double CalcRangeECEF(const double* pA, const double* pB)
{
    return CalcRangeENU(pA, pB);
}

double UpdateCBnPseudoRange(const double (*pSatLocal)[3], const double* pUser, const TrackUtilEntry* pEntries,
                            double* pPredicted, double* pReconstructed, const double* pClockTerms, int32_t n,
                            const int16_t* pFlags, uint8_t mode, uint32_t nanoseconds)
{
    double fraction = 0.0;
    if (mode == 1) {
        // Distance left to the next millisecond boundary: 250000 ns leaves 0.00075 s, or 224844.34
        // m, which folds to -74948.11 m. A snap exactly on a boundary gives a full millisecond,
        // which folds to about zero.
        const float left = static_cast<float>(1000000u - nanoseconds % 1000000u) / 1e9f;
        fraction = static_cast<double>(left) * kPseudoRangeLight;
        if (fraction > kPseudoRangeHalfMs) fraction -= kPseudoRangeMs;
    }
    double sumCos = 0.0, sumSin = 0.0;
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        // From here i addresses satellites, flags and clock terms, while k addresses list entries
        // and outputs, so a skipped satellite leaves no gap in the results.
        if (pFlags != nullptr && pFlags[i] == -1) continue;
        double r = CalcRangeENU(pSatLocal[i], pUser);
        if (mode == 1) r -= pClockTerms[i] * kPseudoRangeLight;
        pPredicted[k] = r;
        pReconstructed[k] = std::floor(r / kPseudoRangeMs) * kPseudoRangeMs + pEntries[k].range;
        const double p = (pReconstructed[k] - r) * kTwoPi / kPseudoRangeMs;
        sumCos += std::cos(p);
        sumSin += std::sin(p);
        ++k;
    }
    if (n <= 0) return 0.0;
    // Dividing by n, skipped entries included, scales both sums alike and leaves the angle
    // unchanged.
    const double offset = VlMathAtan2(sumSin / n, sumCos / n) / kTwoPi * kPseudoRangeMs;
    double last = 0.0;
    for (int32_t j = 0; j < k; ++j) {
        // For code ranges in [0, 1 ms) the residual less the offset stays within 1.5 ms, so the
        // single step in Fold is enough.
        const double folded = Fold(pReconstructed[j] - offset, pPredicted[j]);
        pReconstructed[j] = folded + fraction + offset;
        last = pReconstructed[j];
    }
    return last;
}

double UpdateCBnPseudoRangeECEF(const double (*pSatEcef)[3], const double* pUser, const TrackUtilEntry* pEntries,
                                double* pPredicted, double* pReconstructed, const double* pClockTerms, int32_t n,
                                const int16_t* pFlags, double* pOffset)
{
    double sumCos = 0.0, sumSin = 0.0;
    int32_t used = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (pFlags != nullptr && pFlags[i] == 1) continue;
        const double r = CalcRangeECEF(pSatEcef[i], pUser) - pClockTerms[i] * kPseudoRangeLight;
        pPredicted[i] = r;
        pReconstructed[i] = std::floor(r / kPseudoRangeMs) * kPseudoRangeMs + pEntries[i].range;
        const double p = (pReconstructed[i] - r) * kTwoPi / kPseudoRangeMs;
        sumCos += std::cos(p);
        sumSin += std::sin(p);
        ++used;
    }
    double offset = 0.0;
    if (used > 0) offset = VlMathAtan2(sumSin / used, sumCos / used) / kTwoPi * kPseudoRangeMs;
    // Skipped positions still hold the caller's values here, so both arrays must be initialised
    // for all n entries when flags are used.
    for (int32_t i = 0; i < n; ++i) pReconstructed[i] = Fold(pReconstructed[i] - offset, pPredicted[i]);
    if (pOffset != nullptr) *pOffset = offset;
    return offset;
}
