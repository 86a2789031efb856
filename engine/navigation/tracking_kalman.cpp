// Divisions: layout, model (F, P0, mapping), prediction, measurement rows,
// gain and updates, clearing, and the output thread's extrapolation.
#include "engine/navigation/tracking_kalman.h"

#include <cmath>
#include <cstring>

#include "engine/dsp/kalman.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

// Twelve states in four blocks of three, each a value, its rate and its acceleration: east 1-3,
// north 4-6, up 7-9, clock 10-12. Matrix indices start at 1. East comes before north here, while
// the local position and velocity arrays put north first.
constexpr int32_t kN = KAL_STATES;

// Trajectory element of each state (1-based state index).
constexpr uint32_t kStateElement[kN + 1] = {0,
                                            VL_TRAJECT_EAST,
                                            VL_TRAJECT_VEL_EAST,
                                            VL_TRAJECT_ACC_EAST,
                                            VL_TRAJECT_NORTH,
                                            VL_TRAJECT_VEL_NORTH,
                                            VL_TRAJECT_ACC_NORTH,
                                            VL_TRAJECT_UP,
                                            VL_TRAJECT_VEL_UP,
                                            VL_TRAJECT_ACC_UP,
                                            VL_TRAJECT_CLOCK_BIAS,
                                            VL_TRAJECT_DRIFT,
                                            VL_TRAJECT_DRIFT_RATE};

// Moves the pad's cursor forward. The callers hold the pad by value, so what they take is given
// back when they return. A false result sends them to their double form.
bool TakeFloats(float** ppBlock, int32_t count, VlWorkPad* pPad)
{
    if (count <= 0) return false;
    return VlWorkPadAllocate(ppBlock, static_cast<uint32_t>(count) * sizeof(float), pPad) == VL_OK;
}

// out must not be x: a row is written while the later rows still read the whole of x.
void MulVec(VlRowMatrix out, VlRowMatrix A, VlRowMatrix x, int32_t rows, int32_t cols)
{
    for (int32_t i = 1; i <= rows; ++i) {
        double s = 0.0;
        for (int32_t j = 1; j <= cols; ++j) s += A[i][j] * x[j][1];
        out[i][1] = s;
    }
}

// Tests the matrices that most steps share, as a sign that the layout pass has run. A step that
// needs others, such as Ft, nu or IKH, checks those itself.
bool Laid(const TrackKalmanMatrices* pMat)
{
    return pMat != nullptr && pMat->F != nullptr && pMat->H != nullptr && pMat->K != nullptr && pMat->X != nullptr &&
           pMat->Xp != nullptr;
}

}  // namespace

// ---- Layout -------------------------------------------------------------------

int32_t VlTrackingLayoutPass(TrackKalmanMatrices* pMat, int32_t hRows, int32_t rows)
{
    // hRows is the room for measurement rows and rows the number in use, which may still be 0. The
    // row pointers lead into this very set, so a set copied elsewhere has to be laid out again
    // before use.
    if (pMat == nullptr || hRows < 1 || hRows > KAL_MAX_MEAS || rows < 0 || rows > hRows) return VL_ERR_ARGUMENT;
    pMat->F = dmatrix2(kN, kN, pMat->storageF.bytes);
    pMat->Ft = dmatrix2(kN, kN, pMat->storageFt.bytes);
    pMat->PFt = dmatrix2(kN, kN, pMat->storagePFt.bytes);
    pMat->FPFt = dmatrix2(kN, kN, pMat->storageFPFt.bytes);
    pMat->IKH = dmatrix2(kN, kN, pMat->storageIKH.bytes);
    pMat->H = dmatrix2(hRows, kN, pMat->storageH.bytes);
    pMat->K = dmatrix2(kN, hRows, pMat->storageK.bytes);
    pMat->X = dmatrix2(kN, 1, pMat->storageX.bytes);
    pMat->Xp = dmatrix2(kN, 1, pMat->storageXp.bytes);
    pMat->Knu = dmatrix2(kN, 1, pMat->storageKnu.bytes);
    pMat->Z = dmatrix2(hRows, 1, pMat->storageZ.bytes);
    pMat->zPred = dmatrix2(hRows, 1, pMat->storageZPred.bytes);
    pMat->nu = dmatrix2(hRows, 1, pMat->storageNu.bytes);
    pMat->nuSaved = dmatrix2(hRows, 1, pMat->storageNuSaved.bytes);
    pMat->predRange = dmatrix2(hRows, 1, pMat->storagePredRange.bytes);
    pMat->nuRange = dmatrix2(hRows, 1, pMat->storageNuRange.bytes);
    pMat->nuRangeCorrected = dmatrix2(hRows, 1, pMat->storageNuRangeCorrected.bytes);
    pMat->G = dmatrix2(hRows, 4, pMat->storageG.bytes);
    pMat->n = static_cast<int16_t>(kN);
    pMat->m = static_cast<int16_t>(rows);
    return VL_OK;
}

int32_t VlTrackingLayoutCovariances(TrackKalmanCovariances* pCov, int32_t m)
{
    if (pCov == nullptr || m < 1 || m > KAL_MAX_ROWS) return VL_ERR_ARGUMENT;
    pCov->Pv = dmatrix2(kN, kN, pCov->storagePv.bytes);
    pCov->Prv = dmatrix2(kN, kN, pCov->storagePrv.bytes);
    pCov->PrvCopy = dmatrix2(kN, kN, pCov->storagePrvCopy.bytes);
    pCov->Qv = dmatrix2(kN, kN, pCov->storageQv.bytes);
    pCov->Qrv = dmatrix2(kN, kN, pCov->storageQrv.bytes);
    // The extra row and column leave room for the one row that CalcKalmanGain can add through d.
    // With m = 8, Rv is 9 by 9 and Rrv, which holds range and Doppler rows, is 17 by 17.
    pCov->Rv = dmatrix2(m + 1, m + 1, pCov->storageRv.bytes);
    pCov->Rrv = dmatrix2(2 * m + 1, 2 * m + 1, pCov->storageRrv.bytes);
    pCov->aux = dmatrix2(KAL_MAX_ROWS, 2, pCov->storageAux.bytes);
    pCov->n = static_cast<int16_t>(kN);
    pCov->m = static_cast<int16_t>(m);
    return VL_OK;
}

// ---- Model --------------------------------------------------------------------

int32_t SetFmat(TrackKalmanMatrices* pMat, double dt)
{
    if (pMat == nullptr || pMat->F == nullptr || pMat->Ft == nullptr) return VL_ERR_ARGUMENT;
    VlRowMatrix F = pMat->F;
    // Writes the diagonal, the dt places and the dt^2/2 places and nothing else. The other
    // elements have to be zero already, which ZeroCovMatrixes sees to.
    for (int32_t i = 1; i <= kN; ++i) F[i][i] = 1.0;
    for (int32_t i = 1; i <= 11; ++i) {
        // States 3, 6 and 9 are accelerations; skipping them keeps one block from leaking into the
        // next. For dt = 2 a position gains 2 times its rate plus 2 times its acceleration.
        if (i % 3 != 0) F[i][i + 1] = dt;
    }
    const double half = dt * dt / 2.0;
    F[1][3] = F[4][6] = F[7][9] = F[10][12] = half;
    MTransposeD(pMat->Ft, F, kN, kN);
    return VL_OK;
}

int32_t KalInitP(TrackKalmanCovariances* pCov, uint8_t kind, double spread)
{
    if (pCov == nullptr || pCov->Pv == nullptr || pCov->Prv == nullptr) return VL_ERR_ARGUMENT;
    MzeroD(pCov->Pv, kN, kN);
    MzeroD(pCov->Prv, kN, kN);
    double prv = 2500.0;
    double pv = 100.0;
    // The values are variances, the same for all twelve states. Kind 0 starts widest: 2500 is a
    // standard deviation of 50 and 100 one of 10, in the state's own unit. Another kind starts at
    // 250 and 9 when spread is practically zero, else at 140 and 1.
    if (kind != 0) {
        if (std::fabs(spread) < 1e-9) {
            prv = 250.0;
            pv = 9.0;
        } else {
            prv = 140.0;
            pv = 1.0;
        }
    }
    for (int32_t i = 1; i <= kN; ++i) {
        pCov->Prv[i][i] = prv;
        pCov->Pv[i][i] = pv;
    }
    return VL_OK;
}

// Loads X from the trajectory through kStateElement; StateToTraject is the way back over the same
// table, so the two stay in step when the table changes.
int32_t InitKStateVector(TrackKalmanMatrices* pMat, const VlUserPosTraject* pTraject)
{
    if (pMat == nullptr || pMat->X == nullptr || pTraject == nullptr) return VL_ERR_ARGUMENT;
    for (int32_t i = 1; i <= kN; ++i) pMat->X[i][1] = pTraject->e[kStateElement[i]];
    return VL_OK;
}

static int32_t StateToTraject(VlRowMatrix x, VlUserPosTraject* pTraject)
{
    if (x == nullptr || pTraject == nullptr) return VL_ERR_ARGUMENT;
    for (int32_t i = 1; i <= kN; ++i) pTraject->e[kStateElement[i]] = x[i][1];
    return VL_OK;
}

int32_t UpdateUserPosByStateVector(TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject)
{
    return pMat == nullptr ? VL_ERR_ARGUMENT : StateToTraject(pMat->X, pTraject);
}

// Gives the state before the measurements are applied, so it is meaningful between a prediction
// and the next clear, whether or not an update followed.
int32_t UpdateUserPosByPredStateVector(TrackKalmanMatrices* pMat, VlUserPosTraject* pTraject)
{
    return pMat == nullptr ? VL_ERR_ARGUMENT : StateToTraject(pMat->Xp, pTraject);
}

// ---- Prediction ---------------------------------------------------------------

int32_t PredictKalmanVStateCovar(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t selector,
                                 VlWorkPad pad)
{
    // Forms Xp = F X and P = F P F' + Q. P is replaced in place, so a second call in the same
    // epoch would spread it twice, whereas Xp would come out the same. SetFmat must have filled F
    // and Ft before.
    if (!Laid(pMat) || pCov == nullptr || pMat->Ft == nullptr) return VL_ERR_ARGUMENT;
    // Selector 0 takes the velocity filter's covariances and any other value the combined
    // filter's.
    VlRowMatrix P = selector == 0 ? pCov->Pv : pCov->Prv;
    VlRowMatrix Q = selector == 0 ? pCov->Qv : pCov->Qrv;
    if (P == nullptr || Q == nullptr) return VL_ERR_ARGUMENT;

    float* xf = nullptr;
    float* xpf = nullptr;
    float* Ff = nullptr;
    float* Qf = nullptr;
    float* Pf = nullptr;
    float* Pof = nullptr;
    // The short-circuit chain stops at the first block that does not fit, and the double form
    // below then does the work. What remains of the pad after the six blocks is passed on as
    // scratch.
    if (pad.cursor != nullptr && TakeFloats(&xf, kN, &pad) && TakeFloats(&xpf, kN, &pad) &&
        TakeFloats(&Ff, kN * kN, &pad) && TakeFloats(&Qf, kN * kN, &pad) && TakeFloats(&Pf, kN * kN, &pad) &&
        TakeFloats(&Pof, kN * kN, &pad)) {
        VlMathDmatrix2Float(xf, pMat->X, kN, 1);
        VlMathDmatrix2Float(Ff, pMat->F, kN, kN);
        VlMathDmatrix2Float(Qf, Q, kN, kN);
        VlMathDmatrix2Float(Pf, P, kN, kN);
        const VlKalmanPredictionArgs args = {.n = kN, .padCursor = pad.cursor, .padRemaining = pad.remaining};
        // Results are copied back only when both steps succeed. After a failure Xp and P still
        // hold their old values, which the double form needs as its input.
        if (VlKalmanPredicitonState(xpf, Ff, xf, kN) == VL_OK &&
            VlKalmanPredicitonCovariance(Pof, Pf, Ff, Qf, args) == VL_OK) {
            VlMathFloat2Dmatrix(pMat->Xp, xpf, kN, 1);
            VlMathFloat2Dmatrix(P, Pof, kN, kN);
            return VL_OK;
        }
    }
    MulVec(pMat->Xp, pMat->F, pMat->X, kN, kN);
    // P F' goes into its own matrix first because the next product needs it whole; P is
    // overwritten last, once nothing reads it any more.
    MMultD(pMat->PFt, P, pMat->Ft, kN, kN, kN, kN);
    MMultD(pMat->FPFt, pMat->F, pMat->PFt, kN, kN, kN, kN);
    MAddD(P, pMat->FPFt, Q, kN, kN);
    return VL_OK;
}

int32_t PredictKalmanVStateCovar1st(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov)
{
    if (!Laid(pMat) || pCov == nullptr || pCov->Prv == nullptr || pCov->Qrv == nullptr) return VL_ERR_ARGUMENT;
    // The state moves through F, but the covariance just grows by Q: P is not carried through F
    // here. This serves the combined filter's P alone.
    MulVec(pMat->Xp, pMat->F, pMat->X, kN, kN);
    MAddD(pCov->Prv, pCov->Prv, pCov->Qrv, kN, kN);
    return VL_OK;
}

int32_t PredictKalmanNonStateCovar(TrackKalmanMatrices* pMat)
{
    // Moves the state and leaves both covariances as they are.
    if (!Laid(pMat)) return VL_ERR_ARGUMENT;
    MulVec(pMat->Xp, pMat->F, pMat->X, kN, kN);
    return VL_OK;
}

int32_t PredictKalmanNonStateCovar2(TrackKalmanMatrices* pMat, const double* pVelNeu, double clockBias,
                                    double clockDrift)
{
    if (!Laid(pMat) || pVelNeu == nullptr) return VL_ERR_ARGUMENT;
    // Starts from an outside velocity, so the old X is lost. pVelNeu is north, east, up and goes
    // to states 5, 2 and 8. Positions and accelerations are zero, so Xp holds the motion over dt:
    // with dt = 1, north velocity 3, bias 100 and drift 2 give Xp[4] = 3 and Xp[10] = 102.
    MzeroD(pMat->X, kN, 1);
    pMat->X[2][1] = pVelNeu[1];
    pMat->X[5][1] = pVelNeu[0];
    pMat->X[8][1] = pVelNeu[2];
    pMat->X[10][1] = clockBias;
    pMat->X[11][1] = clockDrift;
    MulVec(pMat->Xp, pMat->F, pMat->X, kN, kN);
    return VL_OK;
}

// ---- Measurement rows ---------------------------------------------------------

int32_t FillHvMatrix(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const VlSatPosVel* pSatStates,
                     const double (*pSatLocalPos)[3], const double (*pSatLocalVel)[3], int32_t kind, int16_t* pRowCount)
{
    if (!Laid(pMat) || pRows == nullptr || pSatStates == nullptr || pSatLocalPos == nullptr ||
        pSatLocalVel == nullptr || pRowCount == nullptr || pMat->Z == nullptr || pMat->G == nullptr ||
        pMat->predRange == nullptr)
        return VL_ERR_ARGUMENT;
    *pRowCount = 0;
    // The count is capped at the arrays' 60 rows. It also sets where the Doppler block starts for
    // the combined kind.
    const int32_t count = pRows->count < static_cast<int16_t>(TRACK_UTIL_MAX_ROWS) ? pRows->count : TRACK_UTIL_MAX_ROWS;
    int32_t skipped = 0;
    for (int32_t i = 1; i <= count; ++i) {
        const int32_t idx = i - 1;
        const uint8_t prn = pRows->entries[idx].prn;
        // The PRN is tested against 33 before it indexes the satellite states. A state whose own
        // PRN differs does not belong to this row's satellite, so the row is dropped.
        if (pRows->excluded[idx] == TRACK_UTIL_EXCLUDED || prn >= 33 || pSatStates[prn].prn != prn) {
            ++skipped;
            continue;
        }
        // Kept rows close up. With five rows and the second excluded, rows 1, 3, 4 and 5 land in
        // matrix rows 1 to 4, so k is not an index into pRows once something was skipped.
        const int32_t k = i - skipped;
        const double* sp = pSatLocalPos[idx];
        const double* sv = pSatLocalVel[idx];
        // The line of sight runs from the predicted position to the satellite. Local arrays are
        // north, east, up, hence states 4, 1 and 7.
        const double dN = sp[0] - pMat->Xp[4][1];
        const double dE = sp[1] - pMat->Xp[1][1];
        const double dU = sp[2] - pMat->Xp[7][1];
        const double r = std::sqrt(dN * dN + dE * dE + dU * dU);
        // Written as a negation so that a NaN distance is dropped along with a zero one, before
        // the divisions.
        if (!(r > 0.0)) {
            ++skipped;
            continue;
        }
        const double eN = dN / r;
        const double eE = dE / r;
        const double eU = dU / r;
        // The satellite's own velocity along the line of sight. The user's part enters through H:
        // moving towards the satellite shortens the range, hence the minus signs, and the clock
        // adds with factor 1.
        const double proj = eN * sv[0] + eE * sv[1] + eU * sv[2];
        if (kind == KAL_KIND_VELOCITY) {
            pMat->H[k][2] = -eE;
            pMat->H[k][5] = -eN;
            pMat->H[k][8] = -eU;
            pMat->H[k][11] = 1.0;
            pMat->Z[k][1] = proj;
            pMat->G[k][1] = -eE;
            pMat->G[k][2] = -eN;
            pMat->G[k][3] = -eU;
            pMat->G[k][4] = 1.0;
            // The velocity kind alone counts its rows; for the other kinds *pRowCount stays 0.
            ++*pRowCount;
        } else {
            pMat->H[k][1] = -eE;
            pMat->H[k][4] = -eN;
            pMat->H[k][7] = -eU;
            pMat->H[k][10] = 1.0;
            if (kind == KAL_KIND_COMBINED) {
                // The Doppler block starts after the full count, not after the kept rows. With
                // count 5 and one row skipped, ranges fill H rows 1 to 4 and Dopplers rows 6 to 9.
                const int32_t dk = count + k;
                pMat->H[dk][2] = -eE;
                pMat->H[dk][5] = -eN;
                pMat->H[dk][8] = -eU;
                pMat->H[dk][11] = 1.0;
                // Z takes the satellite's range rate for the Doppler part, while the geometric
                // range goes to predRange; both use row k without the block offset.
                pMat->Z[k][1] = proj;
                pMat->predRange[k][1] = r;
            }
        }
    }
    return VL_OK;
}

// ---- Gain and updates ---------------------------------------------------------

int32_t CalcKalmanGain(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t kind, int32_t b, int32_t c,
                       int32_t d, int32_t e, VlWorkPad pad)
{
    if (!Laid(pMat) || pCov == nullptr) return VL_ERR_ARGUMENT;
    // Forms K = P H' (H P H' + R)^-1. On entry m is the epoch's row count, and on the way it
    // becomes the number of measurement rows, which the update steps then rely on.
    int32_t m = pMat->m;
    if (kind == KAL_KIND_VELOCITY) {
        // With 8 rows, b = 2 removed and d = 1 added, m becomes 7.
        m = m - b + (d == 1 ? 1 : 0);
    } else if (kind == KAL_KIND_COMBINED && e == 0) {
        // Ranges and Dopplers both count: 8 rows with b = 1, c = 2 and d = 1 give 14. A nonzero e
        // keeps m as it is, which a repeated call needs because m has already been converted.
        m = d + 2 * m - c - b;
    }
    if (m > KAL_MAX_MEAS) return VL_ERR_NO_SOLUTION;
    // Stored before the test for an empty set, so the update steps see m at 0 or below and refuse
    // as well.
    pMat->m = static_cast<int16_t>(m);
    if (m <= 0) return VL_ERR_NO_SOLUTION;

    VlRowMatrix P = kind == KAL_KIND_VELOCITY ? pCov->Pv : pCov->Prv;
    VlRowMatrix R = kind == KAL_KIND_VELOCITY ? pCov->Rv : pCov->Rrv;
    if (P == nullptr || R == nullptr) return VL_ERR_ARGUMENT;

    float* Kf = nullptr;
    float* Pf = nullptr;
    float* Hf = nullptr;
    float* Rf = nullptr;
    if (pad.cursor != nullptr && TakeFloats(&Kf, m * kN, &pad) && TakeFloats(&Pf, kN * kN, &pad) &&
        TakeFloats(&Hf, m * kN, &pad) && TakeFloats(&Rf, m * m, &pad)) {
        VlMathDmatrix2Float(Pf, P, kN, kN);
        VlMathDmatrix2Float(Hf, pMat->H, static_cast<uint32_t>(m), kN);
        VlMathDmatrix2Float(Rf, R, static_cast<uint32_t>(m), static_cast<uint32_t>(m));
        const VlKalmanGainArgs args = {.n = kN, .m = m, .padCursor = pad.cursor, .padRemaining = pad.remaining};
        // K is written only on success; otherwise the double form computes it from P, H and R,
        // which are still unchanged.
        if (VlKalmanGain(Kf, Pf, Hf, Rf, args) == VL_OK) {
            VlMathFloat2Dmatrix(pMat->K, Kf, kN, static_cast<uint32_t>(m));
            return VL_OK;
        }
    }

    // Double form over the set's storage.
    const int32_t big = m > kN ? m : kN;
    // Sized for the larger of the two dimensions, so both the 12-row products and the m columns
    // fit: m = 5 gives 12 by 5, m = 20 gives 20 by 20.
    const int32_t wide = m > 2 ? m : 2;
    pMat->HtW = dmatrix2(big, wide, pMat->storageHtW.bytes);  // P H'
    pMat->Ht = dmatrix2(big, wide, pMat->storageHt.bytes);    // H'
    pMat->Ninv = dmatrix2(wide, wide, pMat->storageNinv.bytes);
    VlRowMatrix PHt = pMat->HtW;
    VlRowMatrix Ht = pMat->Ht;
    VlRowMatrix S = pMat->Ninv;
    MTransposeD(Ht, pMat->H, m, kN);
    MMultD(PHt, P, Ht, kN, kN, kN, m);
    MMultD(S, pMat->H, PHt, m, kN, kN, m);
    MAddD(S, S, R, m, m);
    alignas(8) unsigned char rhsStorage[VlRowMatrixStorageBytes(KAL_MAX_MEAS, 1)];
    // The solver wants a right-hand side although just the inverse is needed, so it gets a zero
    // column whose result is not read. S comes back as its own inverse and is multiplied as such
    // below.
    VlRowMatrix rhs = dmatrix2(m, 1, rhsStorage);
    MzeroD(rhs, m, 1);
    const int32_t status = gaussjD(S, m, rhs, 1);
    // A matrix that cannot be inverted ends here with K as it was before the call, so the caller
    // must not go on to the updates.
    if (status < 0) return status;
    MMultD(pMat->K, PHt, S, kN, m, m, m);
    return VL_OK;
}

int32_t UpdateStateVecbyInnovation(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, int32_t kind, int32_t b,
                                   int32_t c, int32_t d)
{
    if (!Laid(pMat) || pRows == nullptr || pMat->nu == nullptr || pMat->Knu == nullptr) return VL_ERR_ARGUMENT;
    // Forms X = Xp + K nu. b counts removed Doppler rows, c removed range rows and d an added
    // range row.
    const int32_t used = pRows->usedCount;
    if (kind == KAL_KIND_COMBINED) {
        // m must cover both blocks, so CalcKalmanGain has to run first with matching b, c and d.
        if (pMat->m < 2 * used + d - b - c) return VL_ERR_NO_SOLUTION;
        // nu arrives with the Dopplers in front and has to end in H's order, ranges first. With 5
        // used rows, b = 1, c = 0 and d = 1, Doppler rows 1 to 4 move to 7 to 10 and the six
        // ranges fill 1 to 6.
        const int32_t dopplerRows = used - b;
        const int32_t rangeRows = used - c + d;
        if (dopplerRows < 0 || rangeRows < 0 || rangeRows + dopplerRows > KAL_MAX_MEAS || pMat->nuRange == nullptr)
            return VL_ERR_NO_SOLUTION;
        // The Doppler block may move either way over itself: copy in the
        // direction that never reads a row already overwritten.
        VlRowMatrix nu = pMat->nu;
        if (rangeRows > 0) {
            for (int32_t j = dopplerRows; j >= 1; --j) nu[rangeRows + j][1] = nu[j][1];
        } else {
            for (int32_t j = 1; j <= dopplerRows; ++j) nu[rangeRows + j][1] = nu[j][1];
        }
        for (int32_t j = 1; j <= rangeRows; ++j) nu[j][1] = pMat->nuRange[j][1];
    }
    const int32_t m = pMat->m;
    if (m <= 0) return VL_ERR_NO_SOLUTION;
    MulVec(pMat->Knu, pMat->K, pMat->nu, kN, m);
    for (int32_t i = 1; i <= kN; ++i) pMat->X[i][1] = pMat->Xp[i][1] + pMat->Knu[i][1];
    return VL_OK;
}

int32_t UpdatePcovMatrix(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, const TrackUtilData* pRows,
                         int32_t kind, int32_t b, int32_t c, VlWorkPad pad)
{
    if (!Laid(pMat) || pCov == nullptr || pRows == nullptr || pMat->IKH == nullptr || pMat->PFt == nullptr)
        return VL_ERR_ARGUMENT;
    if (kind == KAL_KIND_COMBINED && pMat->m < 2 * pRows->usedCount - b - c) return VL_ERR_NO_SOLUTION;
    VlRowMatrix P = kind == KAL_KIND_VELOCITY ? pCov->Pv : pCov->Prv;
    if (P == nullptr) return VL_ERR_ARGUMENT;
    // Forms P = (I - K H) P. This short form holds for the gain that CalcKalmanGain derived from
    // the same P, H and R, so H, K and m must not change between the two calls.
    const int32_t m = pMat->m;
    if (m <= 0) return VL_ERR_NO_SOLUTION;

    float* Kf = nullptr;
    float* Pf = nullptr;
    float* Hf = nullptr;
    if (pad.cursor != nullptr && TakeFloats(&Kf, kN * m, &pad) && TakeFloats(&Pf, kN * kN, &pad) &&
        TakeFloats(&Hf, m * kN, &pad)) {
        VlMathDmatrix2Float(Kf, pMat->K, kN, static_cast<uint32_t>(m));
        VlMathDmatrix2Float(Pf, P, kN, kN);
        VlMathDmatrix2Float(Hf, pMat->H, static_cast<uint32_t>(m), kN);
        const VlKalmanCovarianceUpdateArgs args = {.m = m, .padCursor = pad.cursor, .padRemaining = pad.remaining};
        // Pf is updated in place and copied out on success alone, so the double form still finds
        // the old P.
        if (VlKalmanCovarianceUpdate(Pf, Kf, Hf, kN, args) == VL_OK) {
            VlMathFloat2Dmatrix(P, Pf, kN, kN);
            return VL_OK;
        }
    }
    MzeroD(pMat->IKH, kN, kN);
    for (int32_t i = 1; i <= kN; ++i) pMat->IKH[i][i] = 1.0;
    // PFt and IKH serve as scratch: PFt takes K H and then I - K H, after which IKH takes the
    // product with P. P is overwritten last because the product reads it throughout.
    MMultD(pMat->PFt, pMat->K, pMat->H, kN, m, m, kN);
    MSubstructD(pMat->PFt, pMat->IKH, pMat->PFt, kN, kN);
    MMultD(pMat->IKH, pMat->PFt, P, kN, kN, kN, kN);
    for (int32_t i = 1; i <= kN; ++i) {
        for (int32_t j = 1; j <= kN; ++j) P[i][j] = pMat->IKH[i][j];
    }
    return VL_OK;
}

// ---- Clearing -----------------------------------------------------------------

int32_t ZeroMatrixes(TrackKalmanMatrices* pMat, int32_t kind)
{
    if (!Laid(pMat)) return VL_ERR_ARGUMENT;
    // m is still that of the last pass and tells how much was filled, so clear before setting a
    // new row count. With m at 0 or below the measurement matrices are left alone.
    const int32_t m = pMat->m;
    if (m > 0) {
        if (kind == KAL_KIND_COMBINED) {
            MzeroD(pMat->H, 2 * m, kN);
            MzeroD(pMat->K, kN, 2 * m);
        } else {
            MzeroD(pMat->H, m, kN);
            MzeroD(pMat->K, kN, m);
            if (pMat->G != nullptr) MzeroD(pMat->G, m, 4);
        }
    }
    // The state goes as well: X has to be loaded again before the next prediction.
    MzeroD(pMat->X, kN, 1);
    MzeroD(pMat->Xp, kN, 1);
    if (pMat->PFt != nullptr) MzeroD(pMat->PFt, kN, kN);
    if (pMat->FPFt != nullptr) MzeroD(pMat->FPFt, kN, kN);
    if (pMat->IKH != nullptr) MzeroD(pMat->IKH, kN, kN);
    if (m > 0 && kind == KAL_KIND_VELOCITY) {
        MzeroD(pMat->Z, m, 1);
        MzeroD(pMat->zPred, m, 1);
        MzeroD(pMat->nu, m, 1);
    } else if (m > 0 && kind == KAL_KIND_COMBINED) {
        MzeroD(pMat->Z, m, 1);
        MzeroD(pMat->zPred, m, 1);
        MzeroD(pMat->nu, 2 * m, 1);
        MzeroD(pMat->predRange, m, 1);
        MzeroD(pMat->nuRange, m, 1);
    }
    return VL_OK;
}

int32_t ZeroCovMatrixes(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t clearQ)
{
    if (pMat == nullptr || pCov == nullptr || pCov->Rv == nullptr || pCov->Rrv == nullptr || pCov->aux == nullptr ||
        pMat->F == nullptr || pMat->Ft == nullptr)
        return VL_ERR_ARGUMENT;
    const int32_t m = pCov->m;
    // Q is cleared on request alone. Pv and Prv are not touched, since they carry the filter's
    // knowledge from one epoch to the next.
    if (clearQ == 1 && pCov->Qv != nullptr && pCov->Qrv != nullptr) {
        MzeroD(pCov->Qv, kN, kN);
        MzeroD(pCov->Qrv, kN, kN);
    }
    if (m > 0) {
        MzeroD(pCov->Rv, m, m);
        MzeroD(pCov->Rrv, 2 * m, 2 * m);
        // aux has a fixed KAL_MAX_ROWS rows, so twice the row count is capped there.
        MzeroD(pCov->aux, 2 * m < KAL_MAX_ROWS ? 2 * m : KAL_MAX_ROWS, 2);
    }
    // F and Ft end up all zero, so SetFmat has to run before the next prediction.
    MzeroD(pMat->F, kN, kN);
    MzeroD(pMat->Ft, kN, kN);
    return VL_OK;
}

int32_t CheckSatPosListDecide(TrackKalmanMatrices* pMat, int32_t count, int16_t* pFlag)
{
    // With satellites present there is nothing to decide. With none, the result is
    // VL_ERR_NO_SOLUTION even though X was filled, which tells the caller to skip the update.
    if (count != 0) return VL_OK;
    if (!Laid(pMat) || pFlag == nullptr) return VL_ERR_NO_SOLUTION;
    for (int32_t i = 1; i <= kN; ++i) pMat->X[i][1] = pMat->Xp[i][1];
    // The prediction becomes the state, but without accelerations and drift rate, so that further
    // epochs without measurements coast at constant velocity and do not run away.
    pMat->X[3][1] = pMat->X[6][1] = pMat->X[9][1] = pMat->X[12][1] = 0.0;
    *pFlag = 0;
    return VL_ERR_NO_SOLUTION;
}

// ---- Extrapolation on the output thread ----------------------------------------

namespace {

// The output thread's own matrices, carved from its pad: nothing here is
// shared with the flow manager's work set.
struct TrackPredictionWorkSet {
    VlRowMatrix F, Ft, X, Xp, PFt, FPFt;
    VlMatrixStorage<KAL_STATES, KAL_STATES> storageF, storageFt, storagePFt, storageFPFt;
    VlMatrixStorage<KAL_STATES, 1> storageX, storageXp;
};
// The pad is carved by these constants and not by sizeof, so a type that grows past its share must
// fail the build instead of running into its neighbour.
static_assert(sizeof(TrackPredictionWorkSet) <= kTrackPredictionWorkSetBytes);
static_assert(sizeof(EnuConversionWork) <= kTrackPredictionEnuBytes);
static_assert(kTrackPredictionWorkSetBytes + kTrackPredictionEnuBytes <= kTrackingPredictionMemSize);

}  // namespace

int32_t TrackPredictNonKalmanStateUpdate2(uint8_t* pPad, uint32_t padSize, const double* pReference, double dt,
                                          NavFixRecord* pFix, int16_t mode, int16_t satCount)
{
    if (pPad == nullptr || padSize < kTrackingPredictionMemSize || pReference == nullptr || pFix == nullptr)
        return VL_ERR_NO_SOLUTION;
    // The clear matters for F below, where just the nonzero places are written.
    std::memset(pPad, 0, kTrackingPredictionMemSize);
    VlWorkPad pad = {.cursor = pPad, .remaining = kTrackingPredictionMemSize};
    TrackPredictionWorkSet* pSet = nullptr;
    EnuConversionWork* pEnu = nullptr;
    // Mode 1 is refused here, after the pad was cleared but before the fix record is touched.
    if (VlWorkPadAllocate(&pSet, kTrackPredictionWorkSetBytes, &pad) != VL_OK ||
        VlWorkPadAllocate(&pEnu, kTrackPredictionEnuBytes, &pad) != VL_OK || mode == 1)
        return VL_ERR_NO_SOLUTION;
    pSet->F = dmatrix2(kN, kN, pSet->storageF.bytes);
    pSet->Ft = dmatrix2(kN, kN, pSet->storageFt.bytes);
    pSet->X = dmatrix2(kN, 1, pSet->storageX.bytes);
    pSet->Xp = dmatrix2(kN, 1, pSet->storageXp.bytes);
    pSet->PFt = dmatrix2(kN, kN, pSet->storagePFt.bytes);
    pSet->FPFt = dmatrix2(kN, kN, pSet->storageFPFt.bytes);
    // Zero, negative and NaN intervals all fail this test, and the fix record stays as it was.
    if (!(dt > 0.0)) return VL_ERR_NO_SOLUTION;

    VlRowMatrix F = pSet->F;
    for (int32_t i = 1; i <= kN; ++i) F[i][i] = 1.0;
    for (int32_t i = 1; i <= 11; ++i) {
        if (i % 3 != 0) F[i][i + 1] = dt;
    }
    F[1][3] = F[4][6] = F[7][9] = F[10][12] = dt * dt / 2.0;
    MTransposeD(pSet->Ft, F, kN, kN);
    MzeroD(pSet->X, kN, 1);
    // Positions start at zero, so Xp holds the offset from pReference: 10 m/s east over 0.5 s
    // gives 5 m east. Accelerations are zero too, which makes this a straight line at constant
    // velocity.
    pSet->X[2][1] = pFix->velEast;
    pSet->X[5][1] = pFix->velNorth;
    pSet->X[8][1] = pFix->velUp;
    MulVec(pSet->Xp, F, pSet->X, kN, kN);

    // Back to north, east, up order for the conversion; the states run east first.
    const double local[3] = {pSet->Xp[4][1], pSet->Xp[1][1], pSet->Xp[7][1]};
    double ecef[3] = {0.0, 0.0, 0.0};
    if (Enu2EcefCoord(local, pReference, ecef, pEnu) != VL_OK) return VL_ERR_NO_SOLUTION;
    // A result at the Earth's centre is no position. This is the one failure that marks the
    // record; the earlier ones return with it unchanged.
    if (std::fabs(ecef[0]) < 1e-9 && std::fabs(ecef[1]) < 1e-9 && std::fabs(ecef[2]) < 1e-9) {
        pFix->status = NAV_FIX_STATUS_NO_FIX;
        return VL_ERR_NO_SOLUTION;
    }
    double lla[3];
    Ecef2LlaC(ecef, lla);
    pFix->latitude = lla[0];
    pFix->longitude = lla[1];
    pFix->ecefX = ecef[0];
    pFix->ecefY = ecef[1];
    pFix->ecefZ = ecef[2];
    pFix->satsUsed = satCount;
    pFix->pdop2 = pFix->pdop;
    // The flag is added to those already set, so the marks of the underlying fix survive. The
    // velocities stay as they were too.
    pFix->fixFlags = static_cast<uint8_t>(pFix->fixFlags | NAV_FIX_FLAG_EXTRAPOLATED);
    pFix->status = NAV_FIX_STATUS_VALID;
    return VL_OK;
}
