/*
 * Turns raw measurements and prepared block records into the entries that the first fix solves on.
 * Satellite states are predicted first into a table indexed by PRN, then usable ones are copied
 * with their ranges and clock corrections into the context, and last the clock bias common to all
 * entries is estimated at a trial position. That last step rewrites the pseudo-ranges from the
 * geometry, so it can be repeated as the trial position moves. Measurements and block records are
 * matched by PRN, because their orders may differ.
 */
#include "engine/navigation/first_fix_states.h"

#include <cmath>
#include <numbers>

#include "engine/dsp/trig.h"
#include "engine/navigation/wgs84.h"

namespace {

// Ephemeris and SA-ephemeris only: a first fix never runs on the almanac.
constexpr uint32_t kFfStateSourceFlags = 10;

// Adds the signed components of position and velocity and tests the magnitude of the sum. A zeroed
// state gives 0, below the band of 1000 to 1e10, and a NaN fails both comparisons, so either is
// rejected.
bool StateSane(const VlSatPosVel& s)
{
    const double sum = s.position[0] + s.position[1] + s.position[2] + s.velocity[0] + s.velocity[1] + s.velocity[2];
    const float mag = std::fabs(static_cast<float>(sum));
    return mag >= kFfStateLow && mag <= kFfStateHigh;
}

}  // namespace

int32_t VlFirstFixFindRecord(const InitialFixMeasurementBlock* pBlock, int32_t prn)
{
    // The stored count is capped at the array size, so an excessive value cannot lead the search
    // past the records.
    const int32_t n = pBlock->prepared < kInitialPosListEntries ? pBlock->prepared : kInitialPosListEntries;
    for (int32_t i = 0; i < n; ++i)
        if (pBlock->records[i].prn == prn) return i;
    return -1;
}

// Searches backwards, so it differs from VlFirstFixFindRecord just where a PRN occurs more than
// once.
int32_t VlFirstFixFindLastRecord(const InitialFixMeasurementBlock* pBlock, int32_t prn)
{
    const int32_t n = pBlock->prepared < kInitialPosListEntries ? pBlock->prepared : kInitialPosListEntries;
    for (int32_t i = n - 1; i >= 0; --i)
        if (pBlock->records[i].prn == prn) return i;
    return -1;
}

int32_t NAV_FF_prepare_SatPosAndVel_3Sats(VlPredictedSatInfo* pInfo, RawResults* pMeas, VlSatPosVel* pStates,
                                          const double* pRefEcef, uint16_t week, uint32_t seconds, uint32_t nanoseconds,
                                          const InitialFixMeasurementBlock* pBlock)
{
    double refLla[3];
    Ecef2LlaC(pRefEcef, refLla);
    if (pMeas->count == 0) return -6;
    int32_t counted = 0;
    const AgpsTime t = {week, seconds, nanoseconds};
    for (int32_t i = 0; i < pMeas->count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& m = pMeas->measurements[i];
        if (m.prn < 1 || m.prn > 32) continue;
        const int32_t r = VlFirstFixFindRecord(pBlock, m.prn);
        if (r < 0 || m.snr < 1e-9f || pBlock->records[r].inUse == 0) continue;
        // The PRN is the index, so the caller's table needs 33 elements; slots of skipped
        // satellites keep their former contents.
        VlSatPosVel* pState = &pStates[m.prn];
        pState->time = t;
        uint32_t source = 0;
        const int32_t rc =
            VlPredictedSatInfoPosAndVel(pInfo, m.prn, pState, pRefEcef, refLla, &t, kFfStateSourceFlags, &source, 1, 1);
        // A prediction counts by its reported source as well as by its return code.
        if (rc >= 0 && (source == VL_PRED_SOURCE_EPHEMERIS || source == VL_PRED_SOURCE_SA_EPHEMERIS || source == 4))
            ++counted;
    }
    return counted > 2 ? 0 : -6;
}

int32_t Calculate_SV_clock_dt_Update_DB_3Sats(FirstFixContext* pCtx, const double*, const VlSatPosVel* pStates,
                                              const double* pRanges, const RawResults* pMeas,
                                              const InitialFixMeasurementBlock* pBlock)
{
    int32_t count = 0;
    for (int32_t i = 0; i < pMeas->count && i < VL_RAW_RESULTS_MAX && count < kFirstFixMaxSats; ++i) {
        const SVDataCoarse& m = pMeas->measurements[i];
        if (m.prn < 1 || m.prn > 32) continue;
        const int32_t r = VlFirstFixFindRecord(pBlock, m.prn);
        if (r < 0) continue;
        const VlSatPosVel& s = pStates[m.prn];
        const InitialFixFrameRecord& rec = pBlock->records[r];
        if (!StateSane(s) || s.usable == 0 || rec.inUse == 0 || rec.prn != m.prn) continue;
        // An exact comparison is enough, as the marker is an assigned constant and not a computed
        // value.
        if (s.clockCorrection == kFfNoClockCorrection) continue;
        FirstFixSatEntry& e = pCtx->entries[count++];
        e.prn = m.prn;
        e.inUse = 1;
        e.snr = m.snr;
        e.codePhase = m.codePhase;
        e.doppler = m.doppler;
        // Ranges follow the block records, so the index is r and not the measurement index i.
        e.noAmbigRange = pRanges[r];
        e.clockCorrection = s.clockCorrection;
        for (int32_t k = 0; k < 3; ++k) {
            e.position[k] = s.position[k];
            e.velocity[k] = s.velocity[k];
        }
    }
    // Stored before the minimum is tested, so after -2600 the context still holds the entries that
    // were found.
    pCtx->count = count;
    return count >= 3 ? 0 : -2600;
}

double CalcRange(const double* a, const double* b)
{
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Averages the offsets between measured and geometric range as angles on a circle one period long,
// because each offset is known just modulo that period. Offsets of 1 % and 99 % of a period thus
// average to about 0, where a plain mean would give half a period.
void UpdateClockBias_and_PseudoRange(FirstFixContext* pCtx, int32_t, const double* pPosition, int32_t periodMs)
{
    const int32_t n = pCtx->count < kFirstFixMaxSats ? pCtx->count : kFirstFixMaxSats;
    // Avoids dividing by zero below; clockBias keeps its old value.
    if (n <= 0) return;
    const double t = periodMs == 20 || periodMs == 600 ? periodMs : 1.0;
    const double span = kFfMsRange * t;
    double s = 0.0;
    double c = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        FirstFixSatEntry& e = pCtx->entries[i];
        // The satellite's clock correction is folded in here, so the offset left over is the
        // receiver's share.
        e.geometricRange = CalcRange(e.position, pPosition) - e.clockCorrection * kFfC;
        // Whole periods come from the trial position, since the measurement holds only the
        // remainder within one period.
        const double k = std::floor(e.geometricRange / kFfMsRange / t);
        if (t == 1.0) {
            e.pseudoRange = k * kFfMsRange + e.codePhase * kFfChip;
        } else {
            e.pseudoRange = k * span + e.noAmbigRange;
        }
        const double phi = (e.pseudoRange - e.geometricRange) * 2.0 * std::numbers::pi / span;
        s += std::sin(phi);
        c += std::cos(phi);
    }
    // Dividing by n scales both sums alike and leaves the angle unchanged. The bias lies within
    // half a period of zero.
    const double b = VlMathAtan2(s / n, c / n) * 0.5 / std::numbers::pi * span;
    pCtx->clockBias = b;
    for (int32_t i = 0; i < n; ++i) {
        FirstFixSatEntry& e = pCtx->entries[i];
        e.pseudoRange -= b;
        const double d = e.pseudoRange - e.geometricRange;
        // The whole-period guess can be off by one near a period boundary. With a 1 ms span of
        // 299792.458 m, a difference of 200000 m exceeds 149896.229 and becomes -99792.458 m. One
        // shift suffices when the remainder lies within one period.
        if (d < -span / 2.0) {
            e.pseudoRange += span;
        } else if (d > span / 2.0) {
            e.pseudoRange -= span;
        }
    }
}
