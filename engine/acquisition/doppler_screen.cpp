/*
 * Finds a coarse receiver position from measured Dopplers, then uses it to narrow the Doppler
 * search for other satellites. CoarsPosSrchEqDoppSprd fills the record with the measured
 * satellites, marks the grid cells whose velocity spread is admissible and takes the least spread
 * as the position. DisqualSatByDoppler needs that same record and mask: it adds one candidate,
 * takes its Doppler range over the marked cells and writes that range into the hypothesis table.
 * FilterSvIdDopplerByTable then reads one table column per search window to build the list of
 * satellites to try.
 */
#include "engine/acquisition/doppler_screen.h"

#include <cmath>
#include <numbers>

#include "engine/acquisition/raw_search.h"
#include "engine/dsp/trig.h"
#include "engine/runtime/memory.h"

// Divisions: vector helpers; validity checks; the coarse position; the
// Doppler bands and the hypothesis table.

namespace {

constexpr double kStateZero = 1e-7;   // m: a position this close to 0 was never predicted
constexpr double kStateLimit = 1e12;  // m
constexpr float kWedgeScale = 0.9455138f;
constexpr double kWedgeEarth = 4.096e13;  // m^2, (6400 km)^2
constexpr double kWedgeFactor = 0.46684585 / 2.56e7;
constexpr float kMaxOffset = 1.0f;  // cells, as in the first fix's refinement

bool PrnInTable(int32_t prn)
{
    // Rows are indexed by prn - 1, so PRN 0 must be refused as well as those past the end.
    return prn >= 1 && prn <= kDoppHypoRows;
}

// The candidate's done byte; a PRN not in the table is not done.
bool CandidateDone(const NcfixCandidateTable* pCandidates, int32_t prn)
{
    if (pCandidates == nullptr) return false;
    const int32_t n = pCandidates->count < kNcfixCandidates ? pCandidates->count : kNcfixCandidates;
    // The done byte of candidate i sits two places further on, so candidate 0 uses tail[2]. If a
    // PRN is listed twice, the first entry decides.
    for (int32_t i = 0; i < n; ++i)
        if (pCandidates->prns[i] == prn) return pCandidates->tail[i + 2] != 0;
    return false;
}

void CopyState(FirstFixSatEntry* pEntry, const VlSatPosVel& s)
{
    for (int32_t k = 0; k < 3; ++k) {
        pEntry->position[k] = s.position[k];
        pEntry->velocity[k] = s.velocity[k];
    }
}

float ClampOffset(float v)
{
    // NaN fails both comparisons below and would pass through unclamped. It can arise when the
    // best cell and its neighbour both have zero spread, which gives 0/0.
    if (std::isnan(v)) return 0.0f;
    return v > kMaxOffset ? kMaxOffset : (v < -kMaxOffset ? -kMaxOffset : v);
}

float SpreadAt(const DoppSpreadCheck* pCheck, int32_t row, int32_t col)
{
    // Columns wrap, so column -1 reads the last one and column kFfGridCols reads column 0. Rows do
    // not wrap, so the caller must handle the first and last row itself.
    float spread = 0.0f;
    float mean = 0.0f;
    double point[3];
    int16_t flag = 0;
    CalcStdVelocity(pCheck, kDoppScreenRadius, 0.0f, 0.0f, row, (col + kFfGridCols) % kFfGridCols, &spread, &mean,
                    point, &flag);
    return spread;
}

}  // namespace

double NormalizeVec(const double* pVector, double* pOut)
{
    const double n = std::sqrt(pVector[0] * pVector[0] + pVector[1] * pVector[1] + pVector[2] * pVector[2]);
    // A zero vector gives zeros instead of a division by zero. The length is taken before any
    // write, so pOut may be the same array as pVector.
    for (int32_t k = 0; k < 3; ++k) pOut[k] = n > 0.0 ? pVector[k] / n : 0.0;
    return pOut[2];
}

// The output is the cosine of the angle, not the angle. A zero vector on either side gives 0, the
// same as a right angle.
int32_t DotProductVecforAngle(const double* a, const double* b, float* pOut)
{
    double ua[3];
    double ub[3];
    NormalizeVec(a, ua);
    NormalizeVec(b, ub);
    *pOut = static_cast<float>(ua[0] * ub[0] + ua[1] * ub[1] + ua[2] * ub[2]);
    return 0;
}

// The polar angle is measured from the +z axis: 0 at the north pole and pi/2 at the equator, so it
// is not a latitude. Sphere2Xyz uses the same convention.
int32_t Xyz2Sphere(const double* pVector, double* pRadius, double* pAzimuth, double* pPolar)
{
    *pRadius = std::sqrt(pVector[0] * pVector[0] + pVector[1] * pVector[1] + pVector[2] * pVector[2]);
    *pAzimuth = VlMathAtan2(pVector[1], pVector[0]);
    *pPolar = *pRadius > 0.0 ? std::acos(pVector[2] / *pRadius) : 0.0;
    return 0;
}

int32_t Sphere2Xyz(double* pVector, double radius, double azimuth, double polar)
{
    pVector[0] = radius * std::sin(polar) * std::cos(azimuth);
    pVector[1] = radius * std::sin(polar) * std::sin(azimuth);
    pVector[2] = radius * std::cos(polar);
    return 0;
}

// Gives the angle at the origin between satellite k and the point midway between satellites i and
// j, and a second angle computed from a and the mean radius of i and j. The states are indexed
// directly by PRN.
int32_t Calc_angle_of_wedge(double* pAngle, double* pHalfAngle, const VlSatPosVel* pStates, int32_t, int32_t k,
                            double a, int32_t i, int32_t j)
{
    for (int32_t prn : {k, i, j})
        if (prn < 1 || prn > 32) return VL_DOPP_SCREEN_INVALID;
    double ri, azi, poi, rj, azj, poj;
    Xyz2Sphere(pStates[i].position, &ri, &azi, &poi);
    Xyz2Sphere(pStates[j].position, &rj, &azj, &poj);
    // The mean azimuth across the +-pi seam.
    double az = 0.5 * (azi + azj);
    // For azimuths 3.1 and -2.9 the plain mean is 0.1, on the wrong side of the sphere; taking off
    // pi gives about -3.04, which is midway across the seam.
    if (std::fabs(azi - azj) > std::numbers::pi) az += az > 0.0 ? -std::numbers::pi : std::numbers::pi;
    const double r = 0.5 * (ri + rj);
    double mid[3];
    Sphere2Xyz(mid, r, az, 0.5 * (poi + poj));
    float c = 0.0f;
    // Rounding can leave the cosine of nearly parallel vectors just above 1, where acos would
    // return NaN, hence the clamp that follows.
    DotProductVecforAngle(mid, pStates[k].position, &c);
    *pAngle = std::acos(c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c));
    const double s = std::sin(a / 2.0);
    const double x = std::sqrt(kWedgeScale * r * r + kWedgeEarth * s * s) * kWedgeFactor;
    *pHalfAngle = 2.0 * std::asin(x > 1.0 ? 1.0 : x);
    return 0;
}

bool VlDoppScreenStateValid(const VlSatPosVel* pStates, int32_t prn)
{
    if (prn < 1 || prn > 32) return false;
    const double* p = pStates[prn].position;
    bool zero = true;
    for (int32_t k = 0; k < 3; ++k) {
        // The comparison is written negated so that NaN is rejected along with infinite and huge
        // values.
        if (!(std::fabs(p[k]) <= kStateLimit)) return false;
        zero = zero && std::fabs(p[k]) <= kStateZero;
    }
    // Only a position with all three coordinates near zero is refused; a satellite crossing the
    // equator with z = 0 is still valid.
    return !zero;
}

int32_t CheckShortSvIdValidity(const NcfixCandidateTable* pCandidates, int32_t prn, const VlSatPosVel* pStates)
{
    if (prn < 1 || prn > 32 || !VlDoppScreenStateValid(pStates, prn) || CandidateDone(pCandidates, prn))
        return VL_DOPP_SCREEN_INVALID;
    return 0;
}

int32_t CheckReqSvIdValidity1(const NcfixCandidateTable* pCandidates, const uint8_t* pPrns, int32_t count,
                              int32_t index, const VlSatPosVel* pStates, uint8_t* pInvalid)
{
    if (index < 0 || index >= count) return VL_DOPP_SCREEN_INVALID;
    const int32_t prn = pPrns[index];
    // Counts only PRNs in range that lack a usable state; a candidate refused because it is done
    // is not counted. The counter stops at 255, since one more would wrap it to 0.
    if (prn >= 1 && prn <= 32 && !VlDoppScreenStateValid(pStates, prn) && *pInvalid < 255) ++*pInvalid;
    return CheckShortSvIdValidity(pCandidates, prn, pStates);
}

int32_t CheckReqSvIdValidity(const NcfixCandidateTable* pCandidates, const AgpsAiding* pRequest, int32_t index,
                             const VlSatPosVel* pStates, uint8_t* pInvalid)
{
    const int32_t n = pRequest->count < AGPS_AIDING_ENTRIES ? pRequest->count : AGPS_AIDING_ENTRIES;
    if (index < 0 || index >= n) return VL_DOPP_SCREEN_INVALID;
    const uint8_t prn = pRequest->entries[index].prn;
    // Passing the PRN as a list of one keeps the counting and refusal rules the same for both
    // kinds of request.
    return CheckReqSvIdValidity1(pCandidates, &prn, 1, 0, pStates, pInvalid);
}

// A satellite without a usable state would bias the spread at every cell,
// so it is left out rather than carried with a zero state.
int32_t PrepareForDoppSpCheck(DoppSpCheckRecord* pRecord, const SVDataCoarse* pMeas, const int16_t* pIndex,
                              const VlSatPosVel* pStates, int32_t count, int32_t, const NcfixCandidateTable*)
{
    // One satellite alone has no spread to compare, so at least two are needed both here and after
    // the filtering below.
    if (count < 2 || count > kFfDoppCheckSats) return VL_DOPP_SCREEN_INVALID;
    VlMemoryClear(&pRecord->check, sizeof pRecord->check);
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t at = pIndex != nullptr ? pIndex[i] : static_cast<int16_t>(i);
        // One bad index abandons the whole call. The record's count is written only after the
        // loop, so the entries already filled are not counted.
        if (at < 0 || at >= VL_RAW_RESULTS_MAX) return VL_DOPP_SCREEN_INVALID;
        const SVDataCoarse& m = pMeas[at];
        if (!VlDoppScreenStateValid(pStates, m.prn)) continue;
        // Entries are packed without gaps: if the second of three measurements has no state, the
        // third goes into slot 1 and the count becomes 2.
        FirstFixSatEntry& e = pRecord->check.entries[n++];
        e.prn = m.prn;
        e.inUse = 1;
        e.doppler = m.doppler;
        e.snr = m.snr;
        e.codePhase = m.codePhase;
        CopyState(&e, pStates[m.prn]);
    }
    pRecord->check.count = n;
    return n >= 2 ? 0 : VL_DOPP_SCREEN_INVALID;
}

int32_t PrepareDopDisqCheck(DoppSpCheckRecord* pRecord, int32_t prn, const VlSatPosVel* pStates, int32_t,
                            const NcfixCandidateTable*)
{
    const int32_t n = pRecord->check.count;
    // The candidate goes in the slot after the measured satellites, so a full record has no room
    // for it. The count is not raised, which lets the next candidate overwrite this one and keeps
    // the measured set intact.
    if (n < 0 || n >= kFfDoppCheckSats || !VlDoppScreenStateValid(pStates, prn)) return VL_DOPP_SCREEN_NO_STATE;
    FirstFixSatEntry& e = pRecord->check.entries[n];
    // Clears what an earlier candidate left in the slot. Doppler, SNR and code phase keep their
    // defaults, as nothing was measured for this satellite.
    e = FirstFixSatEntry{};
    e.prn = prn;
    e.inUse = 1;
    CopyState(&e, pStates[prn]);
    return 0;
}

int32_t CoarsPosSrchEqDoppSprd(DoppSpCheckRecord* pRecord, DoppCellMask* pMask, const SVDataCoarse* pMeas,
                               const int16_t* pIndex, const VlSatPosVel* pStates, int32_t count,
                               const NcfixCandidateTable* pCandidates)
{
    if (PrepareForDoppSpCheck(pRecord, pMeas, pIndex, pStates, count, 0, pCandidates) != 0)
        return VL_DOPP_SCREEN_INVALID;
    DoppSpreadCheck* pCheck = &pRecord->check;
    const int32_t n = pCheck->count;
    float out[kFfDoppCheckSats];
    float best = 1e10f;
    int32_t bestRow = -1;
    int32_t bestCol = -1;
    for (int32_t row = 0; row < kFfGridRows; ++row) {
        for (int32_t col = 0; col < kFfGridCols; ++col) {
            float spread = 0.0f;
            float mean = 0.0f;
            int16_t flag = 0;
            CalcStdVelExDoppSprd(kDoppScreenRadius, 0.0f, 0.0f, row, col, &spread, &mean, &flag, n, out, 0, pCheck);
            // Every cell is rewritten, so nothing from an earlier search survives. A NaN spread
            // fails this comparison and the next, so such a cell is neither admissible nor best.
            pMask->cells[row][col] = flag == 0 && std::fabs(spread) <= kDoppSpreadAdmissible;
            // The strict comparison keeps the first of equal cells, the one with the lowest row
            // and then the lowest column.
            if (flag == 0 && spread < best) {
                best = spread;
                bestRow = row;
                bestCol = col;
            }
        }
    }
    // Without a best cell the record's latitude and longitude are left unwritten.
    if (bestRow < 0) return VL_DOPP_SCREEN_INVALID;
    const float c0 = best;
    float fLat;
    if (bestRow == 0) {
        const float cn = SpreadAt(pCheck, 1, bestCol);
        // The first row has no neighbour below, so the offset comes from two cells. Spreads of 2
        // here and 6 in row 1 give 2/8, a quarter of a cell towards row 1; the last row mirrors
        // this with a minus sign.
        fLat = c0 / (c0 + cn);
    } else if (bestRow == kFfGridRows - 1) {
        const float cs = SpreadAt(pCheck, bestRow - 1, bestCol);
        fLat = -c0 / (c0 + cs);
    } else {
        fLat = Interpolate_3(SpreadAt(pCheck, bestRow - 1, bestCol), c0, SpreadAt(pCheck, bestRow + 1, bestCol));
    }
    const float fLon =
        Interpolate_3(SpreadAt(pCheck, bestRow, bestCol - 1), c0, SpreadAt(pCheck, bestRow, bestCol + 1));
    // The cell's point is where its cost was taken: the cell centre.
    pRecord->latitude = (static_cast<float>(bestRow) + ClampOffset(fLat)) * kFfGridStep + kFfGridSouth;
    // A best column of 0 with a negative offset gives a longitude just below zero; it is not
    // wrapped back.
    pRecord->longitude = (static_cast<float>(bestCol) + ClampOffset(fLon)) * kFfGridStep;
    return 0;
}

int32_t SetSvDoppHypoTbl(int32_t prn, SvDoppHypoTable* pTable, float low, float high)
{
    if (!PrnInTable(prn)) return VL_DOPP_SCREEN_INVALID;
    // Column j stands for -14000 + 1000j Hz, so column 14 is 0 Hz. The whole row is overwritten,
    // not merged with earlier marks, and low must not exceed high.
    for (int32_t j = 0; j < kDoppHypoCols; ++j) {
        const float d = -14000.0f + 1000.0f * static_cast<float>(j);
        pTable->rows[prn - 1][j] = low <= d + kDoppHypoMargin && high >= d - kDoppHypoMargin ? 1 : 0;
    }
    return 0;
}

// The receiver's term is minus the mean implied velocity of the measured
// satellites; the candidate's Doppler is about -5 Hz per m/s of its range
// rate plus that term.
int32_t DisqualSatByDoppler(DoppSpCheckRecord* pRecord, const DoppCellMask* pMask, int32_t prn,
                            const VlSatPosVel* pStates, const NcfixCandidateTable* pCandidates, SvDoppHypoTable* pTable)
{
    if (!PrnInTable(prn)) return VL_DOPP_SCREEN_INVALID;
    if (PrepareDopDisqCheck(pRecord, prn, pStates, 0, pCandidates) != 0) return VL_DOPP_SCREEN_NO_STATE;
    DoppSpreadCheck* pCheck = &pRecord->check;
    const int32_t n = pCheck->count;
    float out[kFfDoppCheckSats];
    float largest = -1e30f;
    float smallest = 1e30f;
    for (int32_t row = 0; row < kFfGridRows; ++row) {
        for (int32_t col = 0; col < kFfGridCols; ++col) {
            // The mask must come from the search that filled this record, since the candidate's
            // range is taken only over cells that suit the measured satellites.
            if (pMask->cells[row][col] == 0) continue;
            float spread = 0.0f;
            float mean = 0.0f;
            int16_t flag = 0;
            CalcStdVelExDoppSprd(kDoppScreenRadius, 0.0f, 0.0f, row, col, &spread, &mean, &flag, n, out, 0, pCheck);
            int16_t flagOne = 0;
            // This run takes in the candidate at slot n. Its mean is discarded into spread, so
            // that mean still holds the value for the measured satellites alone when it is
            // subtracted from out[0].
            CalcStdVelExDoppSprd(kDoppScreenRadius, 0.0f, 0.0f, row, col, &spread, &spread, &flagOne, n + 1, out, 1,
                                 pCheck);
            if (flag != 0 || flagOne != 0) continue;
            const float term = out[0] - mean;
            largest = term > largest ? term : largest;
            smallest = term < smallest ? term : smallest;
        }
    }
    // True only if no cell contributed, as the starting values are then still in place. The
    // candidate's table row stays as it was.
    if (largest < smallest) return VL_DOPP_SCREEN_INVALID;
    // Doppler falls as the term rises, so the largest term gives the low bound. At -5 Hz per m/s,
    // terms from -100 to 200 m/s become -1000 to 500 Hz.
    return SetSvDoppHypoTbl(prn, pTable, static_cast<float>(kDoppToLimit * largest),
                            static_cast<float>(kDoppToLimit * smallest));
}

int32_t ResetSvDoppHypTblLine(SvDoppHypoTable* pTable, int32_t prn)
{
    // A cleared row makes the filter skip this PRN for every window.
    if (!PrnInTable(prn)) return VL_DOPP_SCREEN_INVALID;
    for (uint8_t& b : pTable->rows[prn - 1]) b = 0;
    return 0;
}

int32_t ResetSvDoppHypoTbl(const NcfixCandidateTable* pCandidates, SvDoppHypoTable* pTable, float a, float b)
{
    VlMemoryClear(pTable, sizeof *pTable);
    const int32_t n = pCandidates->count < kNcfixCandidates ? pCandidates->count : kNcfixCandidates;
    // The signs of a and b are dropped and the range is symmetric: 2000 and -1000 give -3000 to
    // 3000 Hz. Done candidates are skipped below and keep the empty row left by the clear.
    const float reach = std::fabs(a) + std::fabs(b);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t prn = pCandidates->prns[i];
        if (prn < 1 || prn > 32 || pCandidates->tail[i + 2] != 0) continue;
        SetSvDoppHypoTbl(prn, pTable, -reach, reach);
    }
    return 0;
}

int32_t FilterSvIdDopplerByTable(const NcfixCandidateTable* pCandidates, SvDoppHypoTable* pTable, AgpsAiding* pAiding,
                                 const SVDataCoarse* pFound, int32_t foundCount, int32_t clearFound, float doppler,
                                 int32_t window, uint16_t* pCount)
{
    if (window < 1 || window > kDoppHypoCols) return VL_DOPP_SCREEN_INVALID;
    const int32_t col = kDoppHypoCentreCol + VlRawSearchWindowCentre(window) / 1000;
    const int32_t found = foundCount < 0 ? 0 : (foundCount > VL_RAW_RESULTS_MAX ? VL_RAW_RESULTS_MAX : foundCount);
    if (clearFound != 0 && pFound != nullptr) {
        for (int32_t i = 0; i < found; ++i) {
            const uint8_t prn = pFound[i].prn;
            // This changes the caller's table, so a found satellite stays out of later windows
            // too, until its row is set again.
            if (PrnInTable(prn) && searchSVidFound(prn, pFound, found) != 0) ResetSvDoppHypTblLine(pTable, prn);
        }
    }
    VlMemoryClear(pAiding, sizeof *pAiding);
    const int32_t n = pCandidates->count < kNcfixCandidates ? pCandidates->count : kNcfixCandidates;
    uint16_t count = 0;
    // Candidates keep their table order, and those beyond the list's capacity are dropped.
    for (int32_t i = 0; i < n && count < AGPS_AIDING_ENTRIES; ++i) {
        const int32_t prn = pCandidates->prns[i];
        // The done byte is not read here; a done candidate is left out only if its row holds 0 in
        // this column.
        if (prn < 1 || prn > 32 || pTable->rows[prn - 1][col] == 0) continue;
        AgpsAidingEntry& e = pAiding->entries[count++];
        e.prn = static_cast<uint8_t>(prn);
        // Every entry gets the caller's Doppler; the table only decides which satellites are
        // listed.
        e.doppler = doppler;
    }
    pAiding->count = count;
    *pCount = count;
    return 0;
}
