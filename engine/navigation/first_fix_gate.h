// The first fix's judgement: the quality parameters of a solved position
// (Doppler agreement, distance to a reference, range spread, height), the
// gate that accepts or rejects the fix and converts its units, and the DOPs
// with and without a height row over the satellites above the mask. Uses
// first_fix_states, the dsp matrices and the WGS-84 transforms; its three
// matrices come from the heap and are released before returning.
#pragma once

#include <cstdint>

#include "engine/navigation/first_fix_states.h"
#include "engine/navigation/nav_fix_record.h"

constexpr double kFfGateDistance = 155000.0;  // m
constexpr double kFfGateSpread = 80.0;        // m/s
constexpr double kFfGateMean = 4000.0;        // m/s, either sign
constexpr double kFfGateFewSats = 3000.0;     // m, range spread with at most 4 satellites
constexpr double kFfGateListMode = 1000.0;    // m
constexpr double kFfGateDefault = 5000.0;     // m
constexpr double kFfGateBound = 6e11;
constexpr double kFfDriftFactor = 5.255035400390625;
constexpr double kFfMetresToSeconds = 3.33564095198e-9;
constexpr double kFfClockOffset = 0.02;  // s
constexpr int32_t kFfDopRows = 20;

int32_t CalcParametersForPositionQuality(FirstFixContext* pCtx, int32_t unused, double x, double y, double z,
                                         double refX, double refY, double refZ, double rangeSpread, int32_t slot);
// 0 or -2603; -6 when asked to mark the fix invalid and it passes.
int32_t ReportInitialPosNavResult(FirstFixContext* pCtx, NavFixRecord* pFix, int32_t forceInvalid, uint32_t listMode);
// 0, or -6 for fewer than three satellites or no matrix memory.
int32_t CalcInitialFix_HDOP(FirstFixContext* pCtx, const RawResults* pMeas, const InitialFixMeasurementBlock* pBlock,
                            const VlSatPosVel* pStates, int32_t satCount, const double* pPoint, double* pPdop,
                            double* pHdop, double* pVdop, uint32_t listMode, double elevationMask, uint32_t* pUsed,
                            uint32_t* pMask, int32_t statesResult);
// Inverts Ht H of the context's H (rows x cols) into its N; gaussjD's result.
int32_t CalcHdopUtil(FirstFixContext* pCtx, int32_t rows, int32_t cols);
