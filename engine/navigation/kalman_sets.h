// The two matrix sets of the navigation context: the per-epoch work set of
// the tracking filters and the least-squares first fix (1-based row-pointer
// matrices laid over the set's own storage before each use), and the
// covariance set kept from epoch to epoch (P, Q and R of both filters; the
// first fix uses the velocity R as its weight matrix). Uses the dsp
// row-pointer matrices; the storage is fixed, nothing is ever allocated.
#pragma once

#include <cstdint>

#include "engine/dsp/matrix.h"

constexpr int32_t KAL_STATES = 12;
constexpr int32_t KAL_MAX_ROWS = 60;                    // measurement rows of a pass
constexpr int32_t KAL_MAX_MEAS = 2 * KAL_MAX_ROWS + 1;  // range and Doppler rows plus an altitude row
constexpr int32_t LSQ_MAX_ROWS = 17;                    // 15 satellites, altitude row, spare
constexpr int32_t LSQ_MAX_SATS = 15;
constexpr int32_t LSQ_LOS_ROWS = KAL_MAX_ROWS + 2;  // line-of-sight rows (satellites + pseudo-rows)
constexpr int32_t LSQ_LOS_COLS = LSQ_MAX_ROWS;

// Kinds of the filter passes.
constexpr int32_t KAL_KIND_VELOCITY = 0;  // Doppler rows
constexpr int32_t KAL_KIND_RANGE = 1;     // range rows
constexpr int32_t KAL_KIND_COMBINED = 2;  // range rows, then Doppler rows

// Storage of one matrix of at most rows x cols.
template <int32_t Rows, int32_t Cols>
struct alignas(8) VlMatrixStorage {
    unsigned char bytes[VlRowMatrixStorageBytes(Rows, Cols)];
};

struct TrackKalmanMatrices {
    VlRowMatrix F;      // transition, 12 x 12
    VlRowMatrix H;      // measurement rows x 12 (least squares: N x 4)
    VlRowMatrix K;      // gain 12 x rows (least squares: G, N x N)
    VlRowMatrix X;      // state 12 x 1 (least squares: the solution)
    VlRowMatrix Xp;     // predicted state
    VlRowMatrix Ft;     // 12 x 12
    VlRowMatrix PFt;    // work 12 x 12
    VlRowMatrix FPFt;   // work 12 x 12
    VlRowMatrix Z;      // measurements (least squares: misclosures z, N x 2)
    VlRowMatrix Ht;     // least squares H^T; filters' gain work
    VlRowMatrix HtW;    // least squares H^T W; filters' P H^T
    VlRowMatrix Ninv;   // least squares (H^T W H)^-1; filters' innovation covariance S
    VlRowMatrix IKH;    // 12 x 12
    VlRowMatrix zPred;  // H Xp
    VlRowMatrix nu;
    VlRowMatrix nuSaved;
    VlRowMatrix Knu;
    VlRowMatrix predRange;  // predicted geometric ranges
    VlRowMatrix nuRange;
    VlRowMatrix nuRangeCorrected;
    VlRowMatrix G;    // geometry rows x 4
    VlRowMatrix los;  // line-of-sight rows
    int16_t n;        // states (12) or solved unknowns (4)
    int16_t m;        // rows of the pass
    int16_t outlierFlagsA[KAL_MAX_ROWS];
    int16_t outlierFlagsB[KAL_MAX_ROWS];
    int16_t satIndex[KAL_MAX_ROWS];
    double correctionSize[KAL_MAX_ROWS];   // m, per-measurement correction sizes
    double lsqResidual[LSQ_MAX_ROWS + 1];  // m, residuals of the last least-squares solve
    double lsqResidualCount;               // held as a double
    double lsqPosition[3];                 // ECEF m, where the last solve's design matrix was formed

    VlMatrixStorage<KAL_STATES, KAL_STATES> storageF, storageFt, storagePFt, storageFPFt, storageIKH;
    VlMatrixStorage<KAL_MAX_MEAS, KAL_STATES> storageH;
    VlMatrixStorage<KAL_STATES, KAL_MAX_MEAS> storageK;
    VlMatrixStorage<KAL_STATES, 2> storageX, storageXp, storageKnu;
    VlMatrixStorage<KAL_MAX_MEAS, 2> storageZ, storageZPred, storageNu, storageNuSaved;
    VlMatrixStorage<KAL_MAX_MEAS, 1> storagePredRange, storageNuRange, storageNuRangeCorrected;
    VlMatrixStorage<KAL_MAX_MEAS, KAL_MAX_MEAS> storageHt, storageHtW, storageNinv;
    VlMatrixStorage<KAL_MAX_MEAS, 4> storageG;
    VlMatrixStorage<LSQ_LOS_ROWS, LSQ_LOS_COLS> storageLos;
};

struct TrackKalmanCovariances {
    VlRowMatrix Pv;   // 12 x 12, velocity filter
    VlRowMatrix Prv;  // 12 x 12, range and velocity filter
    VlRowMatrix Qv;
    VlRowMatrix Qrv;
    VlRowMatrix Rv;   // (m+1) square; the first fix's weight matrix W
    VlRowMatrix Rrv;  // (2m+1) square
    VlRowMatrix aux;  // 60 x 2
    VlRowMatrix PrvCopy;
    int16_t n;  // 12
    int16_t m;  // rows of the epoch, at most 60

    VlMatrixStorage<KAL_STATES, KAL_STATES> storagePv, storagePrv, storageQv, storageQrv, storagePrvCopy;
    VlMatrixStorage<KAL_MAX_ROWS + 1, KAL_MAX_ROWS + 1> storageRv;
    VlMatrixStorage<KAL_MAX_MEAS, KAL_MAX_MEAS> storageRrv;
    VlMatrixStorage<KAL_MAX_ROWS, 2> storageAux;
};
