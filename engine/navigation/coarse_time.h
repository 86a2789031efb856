// The coarse-time solution: a fix from code phases known modulo one
// millisecond while the receiver's time may be seconds off. A least-squares
// solve with five quantities (position, clock bias, time error through each
// satellite's range rate), the time rounded to whole milliseconds, the
// satellites moved there and an ordinary first fix, the altitude verdict,
// DOPs and the velocity. Uses lsq_first_fix, pseudo_range,
// measurement_noise, dop, first_fix_velocity and bad_velocity; lays its
// matrices over the context's sets and never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/state_machine.h"

constexpr int32_t kCtSolved = 5;
constexpr int32_t kCtMaxIterations = 20;
constexpr double kCtAltitudeWeight = 0.0016;  // 1/m^2 (25 m)
constexpr double kCtUpdateLow = 0.001;        // m, spread change that updates the altitude point
constexpr double kCtUpdateHigh = 500.0;
constexpr double kCtConverged = 0.1;       // m, spread change
constexpr double kCtMaxStep = 30.0;        // s, a time step beyond this is not a solution
constexpr double kCtQualityLimit = 500.0;  // m
constexpr double kCtNoTimeQuality = 10000.0;
constexpr uint32_t kCtSavedSats = 33;

// What a run saves in the navigation work pad.
struct CoarseTimeSaved {
    double satEcef[kCtSavedSats][3];  // m
    double quality;                   // m
    double clockBias;                 // m
};

// pExclude: one word per row, 1 leaves the satellite out (null: none).
// pTimeQuality: {time standard deviation (s), last time step (s)}.
int32_t SolveFirstFixCoarseTime(VlTracking* pContext, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                const int16_t* pExclude, uint8_t qualityFlag, double* pPosition, double* pClockBias,
                                double* pSpread, double* pTime, double* pTimeQuality);
int32_t CalcCoarseTimeTQual(TrackKalmanMatrices* pMat, int32_t solved, double* pTimeQuality);
// pQuality: one per hypothesis, at least two with single set (the second
// receives the clock bias, m).
int32_t OffBoardTimeIteration(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                              const double (*pSaved)[3], int32_t count, double step, double baseTime, double* pQuality,
                              int16_t* pBest, uint8_t single);
int32_t CoarseTimeAltSatDecision(VlTracking* pContext, int32_t satCount, int32_t altitudeMode, const double* pEcef,
                                 uint8_t* pVerdict);
int32_t CoarseTimeVelocitySolution(VlTracking* pContext, double* pHeading);
int32_t SetOffBoardSolMatrixes(TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat, int32_t rows, int32_t sats);
void ReportOffBoardResult(VlTracking* pContext, NavFixRecord* pFix, double time, double heading);
// Time out (s): the whole-millisecond time error less the clock bias.
int32_t FindCoarseTimeFFix(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                           double* pTime, double* pHeading);
// The steps after the coarse-time solve, shared with the initial-position
// search: one hypothesis at the whole-millisecond time, the altitude
// verdict, the time out, the refusal, the DOPs. pCoarse is kept as the
// context's position when the fix passes.
int32_t VlCoarseTimeFixAtWholeMs(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                                 CoarseTimeSaved* pSaved, const double* pCoarse, double time, double* pTime);
// The rows' satellite positions saved at the start of the navigation pad;
// null when the pad is short.
CoarseTimeSaved* VlCoarseTimeSave(VlTracking* pContext);
// The first steps of the coarse-time state actions: status 2, the blocking
// words, the satellite count, the matrix sizes. 0 or -6.
int32_t VlCoarseTimeEntryChecks(VlNavEngineFields* pEngine);
// State action: the previous result when a fix was published, -6 otherwise
// (the fix record's status 2, or 5 when the quality control refused it).
int32_t CoarseTimeFFixSolution(void* pUserData, void* pContext, int32_t previousResult);
// Preparation, filter start and the coarse-time fix, run in order by the
// coarse-time entry (context: the engine's navigation fields).
extern const VlStateMachine CoarseTimeNavSolutionSM;
// Preparation and the coarse-time fix (its entry has no caller).
extern const VlStateMachine OffBoardNavSolutionSM;
// A state that runs one action and moves on: no guards, no transitions.
constexpr VlStateMachineState VlCoarseTimeState(VlStateHandler handler, const char* name)
{
    return VlStateMachineState{.kind = VL_STATE_KIND_HANDLER,
                               .action = {.handler = handler},
                               .numConditions = 0,
                               .pConditions = nullptr,
                               .numActions = 0,
                               .pActions = nullptr,
                               .userData = nullptr,
                               .name = name};
}
// The time in whole milliseconds, halves away from zero.
double VlCoarseTimeWholeMs(double seconds);
