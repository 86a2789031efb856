// The working record of the first fix without aiding and the steps that
// fill it: satellite states at the measurement time from the ephemerides,
// the per-satellite entries with their clock corrections, and the common
// clock bias with the resolved pseudo-ranges at a trial position. Uses the
// satellite prediction, the WGS-84 transforms and dsp trigonometry; never
// allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/dsp/matrix.h"
#include "engine/navigation/first_fix_prep.h"

constexpr double kFfC = 299792458.0;           // m/s
constexpr double kFfMsRange = 299792.458;      // m, one millisecond of light travel
constexpr double kFfChip = 293.0522561094819;  // m
constexpr double kFfStateLow = 1000.0;         // sanity band of a state's component sum
constexpr double kFfStateHigh = 1e10;
constexpr double kFfNoClockCorrection = 10000.0;  // s, marks a missing correction
constexpr int32_t kFirstFixQualitySlots = 1;

struct FirstFixSatEntry {
    int32_t prn;
    int32_t inUse;
    float snr;               // dB
    float codePhase;         // chips
    float doppler;           // Hz
    double noAmbigRange;     // m
    double clockCorrection;  // s
    double position[3];      // ECEF m
    double velocity[3];      // ECEF m/s
    double geometricRange;   // m, minus the clock correction times c
    double pseudoRange;      // m, resolved
    double reserved;
    double impliedVelocity;  // m/s
};

struct FirstFixQualitySlot {
    double meanVelocity;    // m/s
    double velocitySpread;  // m/s
    double distance;        // m, to the reference
    double rangeSpread;     // m
    double position[3];     // ECEF m
    int32_t satCount;
    int32_t valid;
    double height;  // m
};

// Matrix slots, taken from the heap by the solver and the DOP stage.
enum FirstFixMatrixSlot { kFfH, kFfHt, kFfW, kFfHtW, kFfN, kFfB, kFfR, kFfG, kFfDx, kFfMatrixSlots };

struct FirstFixContext {
    int32_t count;
    FirstFixSatEntry entries[kFirstFixMaxSats];
    FirstFixQualitySlot quality[kFirstFixQualitySlots];
    VlRowMatrix matrices[kFfMatrixSlots];
    double clockBias;  // m, common
};

// 0 when more than two satellites got a state, else -6.
int32_t NAV_FF_prepare_SatPosAndVel_3Sats(VlPredictedSatInfo* pInfo, RawResults* pMeas, VlSatPosVel* pStates,
                                          const double* pRefEcef, uint16_t week, uint32_t seconds, uint32_t nanoseconds,
                                          const InitialFixMeasurementBlock* pBlock);
// 0 with at least three entries, else -2600.
int32_t Calculate_SV_clock_dt_Update_DB_3Sats(FirstFixContext* pCtx, const double* pRefEcef, const VlSatPosVel* pStates,
                                              const double* pRanges, const RawResults* pMeas,
                                              const InitialFixMeasurementBlock* pBlock);
// periodMs 20 or 600; any other value means 1.
void UpdateClockBias_and_PseudoRange(FirstFixContext* pCtx, int32_t unused, const double* pPosition, int32_t periodMs);
double CalcRange(const double* a, const double* b);
// Index of the first block record with the PRN, -1 when none.
int32_t VlFirstFixFindRecord(const InitialFixMeasurementBlock* pBlock, int32_t prn);
// Index of the last block record with the PRN, -1 when none.
int32_t VlFirstFixFindLastRecord(const InitialFixMeasurementBlock* pBlock, int32_t prn);
