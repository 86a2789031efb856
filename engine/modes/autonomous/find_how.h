// Finding the hand-over word in the autonomous start: a 13-s correlator-strip
// capture of the found satellites, processed block by block on "_FM_"
// (detection, each satellite's strip saved into its strip job slot, the
// first four satellites given a time-synchronisation slot), and after each
// block a copy of the strongest satellite's strip sent to job 11 on "JOBE",
// which finds the bit edge, detects the bits, extracts the HOW, shortens the
// capture to what the rest of the mode needs and computes GPS time. Uses the
// autonomous region, the engine core's strip slots and snap service, the
// acquisition's bit sync, bit detection and word decoder; the block's
// detection and strip cut come through the mode seams.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_HOW_CAPTURE_MS = 13312;
constexpr uint32_t FM_HOW_BLOCK_STEP_MS = 1024;
constexpr uint16_t FM_HOW_DETECTION_MS = 512;
constexpr uint16_t FM_HOW_LAST_BLOCK_SHORT_MS = 128;
constexpr uint8_t FM_HOW_RANGE_GATES = 15;
constexpr uint32_t FM_HOW_JOB_WORD = 3;
constexpr int32_t FM_HOW_JOB_PRIORITY = 3;
constexpr uint32_t FM_HOW_NO_JOB_BLOCK = 12;  // the last block posts no job
constexpr uint32_t FM_HOW_RETRY_BLOCKS = 7;   // a failed job with this many blocks waits for the next
constexpr int16_t FM_HOW_EARLY_BITS = 4;      // a HOW this close to the strip start cannot be used

// What a HOW capture keeps per strip job slot beside the engine core's slot.
struct FmHowStripInfo {
    uint16_t blockCount;        // blocks saved (of a job: blocks in its copy)
    uint32_t firstBlockTimeMs;  // from the capture start
    float dopplerOffsetHz;      // measured minus programmed Doppler
    float codePhase;            // at the first block the satellite was measured
    float doppler;
    float snr;
    uint8_t firstBlockFlag;
    uint8_t earlyBlocks;  // saved while measured among blocks 0..5
};

struct VlFindHowState {
    std::atomic<uint32_t> blockIndex;                // block being processed
    std::atomic<uint16_t> lastBlockDetectionLength;  // ms
    std::atomic<uint32_t> captureCancelTime;         // ms from the capture start, 0: not being cut
    uint16_t detectionLengthMs;                      // per block
    const uint8_t* blockStrip;                       // correlator output of the current block
    FmHowStripInfo strips[FM_STRIP_SLOTS];
};

VlFindHowState* VlFindHowOf(VlAgpsData* pData);
void VlFindHowReset(VlAgpsData* pData);

// Where the HOW capture ends once the HOW of a satellite is known.
struct FmHowCaptureEnd {
    uint32_t endMs;             // from the capture start
    uint16_t lastDetectionMs;   // detection length of the last block
    uint16_t blocksTotal;       // blocks to process
};
// bitIndex: the HOW's first bit in the strip; frame: its subframe number
// (0..4); ephemerisState: autonomousEphemerisState.
FmHowCaptureEnd FmHowCaptureEndFor(int16_t bitIndex, uint8_t frame, uint32_t ephemerisState);

// FindHowSM (5 states) and its per-block FindHowBlockDataSM (8 states).
extern const VlStateMachine kVlFindHowMachine;
extern const VlStateMachine kVlFindHowBlockDataMachine;

// States, guards and helpers.
int32_t FindHowPrepareSnapNew(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindHowSnapAidingHelper(VlAgpsData* pData);
int32_t FindHowBlockDataSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FmWaitBlockCompletion(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindHowDetectSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveCodePhaseFromBlock(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendDetectHowJobCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SendDetectHowJob(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesForFirstFixSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindHowBlockDataSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// PRN, code phase, Doppler and SNR of a results-list entry into a measurement.
void CopySatelliteToRawResults(SVDataCoarse* pMeasurement, const FmSatResult* pResult);

// Job 11 ("JOBE"): context the engine record, the job a strip job slot.
namespace vlmodes {
int32_t HandleDetectHow(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes
// Bytes job 11 needs in its work pad.
uint32_t FmDetectHowMemSize();

// The strip block the running strip capture delivered last (its wait keeps it).
void FmStripBlockKeep(VlAgpsData* pData, const void* pStrip);
// The seams' strip detection: STC_NC over the kept block (detection length,
// the navigation-measurement flag, start offset block x step plus the AGC
// time), the smeared satellites marked and the trace saved, into the set.
// STC_NC's result; -1 without a block; -5 for a short pad.
int32_t FmStripBlockDetect(VlAgpsData* pData, uint32_t blockIndex, uint16_t detectionMs, uint8_t navigation,
                           RawResults* pSet);
// The seams' strip cut: the channel's prompt samples of the kept block, at the
// measured code phase (else the PRN's last strip result), into the strip slot
// at the block's time. CutStripMngr's result; -3 with nothing to cut at; -8
// when the block would fall outside the slot.
int32_t FmStripBlockCut(VlAgpsData* pData, uint32_t slotIndex, uint32_t channel, uint32_t blockIndex,
                        const SVDataCoarse* pMeasured);
