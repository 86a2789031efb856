// GPS time from the data bits of the autonomous start's HOW capture: for up
// to four satellites the first bit edge is found in the saved strip, the
// bits are detected, the hand-over word gives the time of week, and the
// capture start follows from the word's bit position; two satellites that
// agree within 25 ms (or a single one) set the engine's GPS time and its
// calibration. The machine runs once per mode run, either inside a HOW job
// on "JOBE" or on "_FM_": whoever takes the pending calculation first
// (atomic exchange) runs it, and nobody runs it while another run is going.
// Uses the bit sync, bit detection and word decoder of the acquisition, the
// strip slots and time services of the engine core; the work pad is lent by
// the runner, the strip copy is a scratch block freed on every path.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_TIME_RESULTS = 4;
// The bit-job record in front of the detector's share of a lent work pad;
// the output bit buffers live inside it.
constexpr uint32_t FM_TIME_BIT_JOB_BYTES = 27960;
constexpr uint32_t FM_TIME_MAX_BITS = 2048;  // a full strip slot holds 1331 bits
constexpr double FM_TIME_AGREEMENT_S = 0.025;
constexpr double FM_TIME_NOMINAL_TRAVEL_S = 0.075;
constexpr int32_t FM_TIME_HOW_TOLERANCE_BITS = 3;
constexpr int32_t FM_TIME_CALIBRATION_UNCERTAINTY_MS = 10;

// What one run of the time calculation works with besides the autonomous
// region (slots, results, HOW fields): the lent work pad and the detector's
// output inside it, and the mark of a run in progress.
struct VlTimeCalculationState {
    uint8_t* workPad;
    uint32_t workPadSize;
    uint8_t* pFlags;        // transition flags
    uint8_t* pConfidences;  // 0..120 per bit
    int16_t bitCount;
    std::atomic<uint8_t> running;  // a run is in progress: nobody else starts one
};

// The engine's state (one engine per process).
VlTimeCalculationState* VlTimeCalculationOf(VlAgpsData* pData);
void VlTimeCalculationReset(VlAgpsData* pData);

// Takes the pending time calculation: 1 when no analysis has started and
// this caller's exchange cleared timeCalculationPending (it then runs the
// machine); else 0. Safe from any thread. A run that starts while another
// is going ends at once with -3 (the machine holds the run from its
// initialisation to its last state).
int32_t VlTimeCalculationTake(VlAgpsData* pData);
// Lends the calling thread's work pad to its next run (null: the engine
// record's navigation pad, as on "_FM_").
void VlTimeCalculationLend(VlAgpsData* pData, void* pWorkPad, uint32_t size);
// The machine run by a caller that took the calculation: lends the pad, runs
// CalculateTimeSM from its first state, takes the pad back. Its result.
int32_t VlCalculateTimeRun(VlAgpsData* pData, void* pWorkPad, uint32_t size);

// CalculateTimeSM (6 states) and its per-slot CalculateTimeDecodingSM.
extern const VlStateMachine kVlCalculateTimeMachine;
extern const VlStateMachine kVlCalculateTimeDecodingMachine;

// State actions and guards.
int32_t CalculateTimeValidity(void* pUserData, void* pContext, int32_t previousResult);  // UpdateValidSatAndSafeBits
int32_t CalculateTimeInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateTimeDecodingSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SatelliteValidationCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FindDeltaForTheFirstBit(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectingTheBitsNew(void* pUserData, void* pContext, int32_t previousResult);
int32_t DecodeTheBits(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveTimeResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t AnalyzeTimeResultsCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AnalyzeTimeResults(void* pUserData, void* pContext, int32_t previousResult);

// The output bit buffers inside the bit-job record of a pad.
uint8_t* FmTimeFlags(uint8_t* pPad);
uint8_t* FmTimeConfidences(uint8_t* pPad);
// Bits of a strip of 1-ms samples from its first bit edge: lengthMs samples
// (at most a strip slot) copied into a scratch block with the tag, the edge
// (ms) skipped, halved to 2-ms samples and detected with the detector's area
// behind the bit-job record of the pad. The detector's result; *pCount the
// transitions written into the pad's bit buffers; -5 for a small pad.
int32_t FmTimeDetectBits(uint8_t* pPad, uint32_t padSize, const uint8_t* pStrip, uint32_t lengthMs, int32_t edgeMs,
                         float dopplerHz, const char* pTag, int16_t* pCount);
// The HOW of the pad's detected bits: the time of the subframe start of its
// TLM (s of week) and the TLM's bit index. The decoder's result.
int32_t FmTimeExtractHow(const VlAgpsData* pData, uint8_t* pPad, uint32_t padSize, int16_t count, double* pHowSeconds,
                         int16_t* pIndex);

// The capture start (seconds of week, 0..604800) from a HOW: the subframe
// start time of the TLM at bitIndex of bits detected from the first edge
// (ms into the strip), with the nominal travel time and the AGC lead (ms).
double FmTimeFromHow(double howSeconds, float firstBitDeltaMs, int32_t bitIndex, uint32_t agcMs);
// The HOW bit index of a later satellite brought to the first one's by
// whole subframes (300 bits, 6 s): 0, or -3 when still more than 3 bits off.
int32_t FmTimeAlignHow(int16_t firstIndex, int16_t* pIndex, double* pHowSeconds);
// The time used from the results: one alone, else the mean of the first pair
// closer than 25 ms (across the week's end too); -6 when there is none.
int32_t FmTimeChoose(const double* pResults, uint32_t count, double* pChosen);
