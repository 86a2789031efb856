// Pseudo-range reconstruction: a snapshot receiver measures the range only
// modulo one millisecond of light; the whole milliseconds come from the
// predicted range and the common offset (the clock bias modulo 1 ms) from
// the circular mean of the fractional residuals. Local-frame form for the
// tracking side, ECEF form for the first fixes. Uses the dsp angle
// function; pure functions over caller arrays, never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/track_util_data.h"

constexpr double kPseudoRangeMs = 299792.458;      // m, one millisecond of light
constexpr double kPseudoRangeHalfMs = 149896.229;  // m
constexpr double kPseudoRangeLight = 299792458.0;  // m/s

double CalcRangeENU(const double* pA, const double* pB);
double CalcRangeECEF(const double* pA, const double* pB);

// pSatLocal: n local triples; pUser: the trajectory's position triple (first
// three elements). Flags -1 skip an entry; list entry k (k-th used entry)
// gives the code-phase range. Mode 1 subtracts the clock terms (s) and adds
// the distance to the next millisecond boundary of the snap (nanoseconds).
// Outputs at the used positions k. Returns the last reconstructed range.
double UpdateCBnPseudoRange(const double (*pSatLocal)[3], const double* pUser, const TrackUtilEntry* pEntries,
                            double* pPredicted, double* pReconstructed, const double* pClockTerms, int32_t n,
                            const int16_t* pFlags, uint8_t mode, uint32_t nanoseconds);
// ECEF form: flags 1 skip, everything addressed by list position; the clock
// term is always subtracted; the offset is returned, not added back. The
// final pass folds every position (skipped ones too). Returns the offset.
double UpdateCBnPseudoRangeECEF(const double (*pSatEcef)[3], const double* pUser, const TrackUtilEntry* pEntries,
                                double* pPredicted, double* pReconstructed, const double* pClockTerms, int32_t n,
                                const int16_t* pFlags, double* pOffset);
