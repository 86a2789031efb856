// HOW verification while tracking: one 3840-ms strip capture in blocks of
// 512, 1024 or 2048 ms, started 1.0 s before a subframe's data start so that
// every satellite's TLM and HOW words fall into it. Each block is detected as
// it lands, the three gates around each satellite's code phase are cut into a
// strip job slot, the tracking fix goes on at the tracking rate, and after
// the last block one HOW job per strong satellite runs on "JOBE". In fine
// time two consistent HOWs clear the verification; in coarse time the HOW
// positions are kept as bias samples for the bias check at the end of the
// cycle, which corrects the engine's time by whole milliseconds. Uses the
// snap service, the acquisition's strip correlation, HOW correlation, bit
// detection and HOW extraction through the mode seams; the machine runs on
// "_FM_", the jobs on "JOBE"; the only allocation is the bit-detection block
// of one decode.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_VH_SNAP_MS = 3840;
constexpr float FM_VH_START_OFFSET_S = 1.0f;
constexpr uint8_t FM_VH_GATES = 15;
constexpr uint8_t FM_VH_SPAN_MS = 2;
constexpr uint8_t FM_VH_REPETITION = 10;
constexpr uint32_t FM_VH_SET_ENTRIES = 3;  // the integration length of the third entry sets the blocks
constexpr uint32_t FM_VH_MAX_CHANNELS = 13;
constexpr int32_t FM_VH_STRIP_VALUES = 26624;  // 16-bit values a strip job slot holds
constexpr int32_t FM_VH_CUT_GATES = 3;
constexpr float FM_VH_STRONG_SNR = 6.0f;  // dB: a block that counts, a satellite that gets a job
constexpr float FM_VH_HOW_MS = 920.0f;    // where the HOW lies in a capture on time
constexpr float FM_VH_HOW_TOLERANCE_MS = 1.5f;
constexpr float FM_VH_DECODE_FINE_Q = 7.0f;    // a fine-time detection worth decoding
constexpr float FM_VH_DECODE_COARSE_Q = 5.0f;  // a coarse-time sample worth decoding
constexpr int32_t FM_VH_BIAS_SAMPLES = 16;
constexpr uint32_t FM_VH_JOB_PRIORITY = 3;
constexpr int32_t FM_VH_DECODE_WINDOW = 330;
constexpr int32_t FM_VH_DECODE_LEAD = 30;
constexpr float FM_VH_DECODE_MIN_MS = 60.0f;
constexpr uint32_t FM_VH_DECODE_RESERVED = 27960;  // of the bit-detection block, not handed to the detector
constexpr int32_t FM_VH_NOT_DECODABLE = -8;

// One HOW position of a coarse-time verification.
struct VlHowBiasSample {
    float positionMs;
    float quality;
    uint8_t prn;
    uint8_t correlation[8];  // the correlation's last output words
};

// What a HOW job needs of its slot beside the core slot's own fields.
struct VlHowSlotInfo {
    float pseudoRange;  // m, predicted at the capture
    float snr;          // dB, the latest block's
    uint16_t strongBlocks;
    uint16_t blocksSaved;
    // Detected minus the channel's Doppler, summed over the measured blocks:
    // the HOW correlation searches only a few hertz around its mean.
    float dopplerOffsetSumHz;
    uint16_t dopplerBlocks;
};

struct VlVerifyHowRegion {
    uint32_t howBlockCount;
    std::atomic<int16_t> howDetectCount;
    std::atomic<uint32_t> howStrongSatCount;
    // The bias samples: written by the jobs, read and cleared by "_FM_".
    std::mutex biasLock;
    VlHowBiasSample biasSamples[FM_VH_BIAS_SAMPLES];
    int16_t biasSampleCount;
    uint32_t biasSamplesDropped;           // beyond the 16 held
    SVDataCoarse howMeasurementTable[33];  // by PRN
    uint8_t howSatCount;
    uint8_t howNoiseChannels;
    float pseudoRanges[33];  // m, by PRN
    VlHowSlotInfo slots[18];
    const uint8_t* blockSamples;  // the current block's strip
    // HOW jobs of this capture not yet ended: the one that ends last gives
    // the verdict, however early the others finished.
    std::atomic<int32_t> jobsPending;
    uint32_t jobsPosted;
    uint8_t logFlushHeld;  // the capture holds the log flushing
};

VlVerifyHowRegion* VlVerifyHowOf(VlAgpsData* pData);
// Everything back to zero (engine start, tests).
void VlVerifyHowReset(VlAgpsData* pData);

// How a HOW job reaches "JOBE"; tests replace it to run a job at once.
using VlVerifyHowPoster = int32_t (*)(VlJobsExecutor* pExecutor, VlJob* pJob);
void VlVerifyHowSetPoster(VlVerifyHowPoster poster);

// Block length of the HOW capture for an integration length (ms): 512, 1024 or 2048.
uint32_t VlVerifyHowBlockLength(int32_t integrationMs);

// States of VerifyHowSM.
int32_t VerifyHowPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
// User data: the FmAidingHelper of the capture.
int32_t VerifyHowRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifyHowPreSnapProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t ProcessVHBlockSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t VerifyHowSendJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifyHowSendJobsCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t VerifyHowSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// States of ProcessVHBlockSM.
int32_t VerifyHowSnapWait(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesForVerifyHow(void* pUserData, void* pContext, int32_t previousResult);
int32_t VHSaveCodePhase(void* pUserData, void* pContext, int32_t previousResult);
int32_t ProcessVHBlockSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// First state of VHProcessAndNavSolution: the block's own detections are the
// fix's measurements; -1 when the block has none.
int32_t DetectSatellitesForVHNavSolution(void* pUserData, void* pContext, int32_t previousResult);
// No machine uses it.
int32_t verifyHowFailureCounter(void* pUserData, void* pContext, int32_t previousResult);

// The FmAidingHelper of the HOW capture.
int32_t VerifyHowAidingHelper(VlAgpsData* pData);

namespace vlmodes {
// Job 13: the HOW of the slot's satellite: 0, or the correlation's failure.
int32_t HandleVerifyHow(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes
// Work-pad bytes job 13 needs.
uint32_t VlVerifyHowMemSize();
// The HOW word decoded around a HOW position of the slot's strip: >= 0 when
// extracted; -8 when the position is too early or the window leaves the strip.
int32_t VerifyHowDecode(VlAgpsData* pData, const FmStripJobSlot* pSlot, float howPositionMs, float pseudoRange,
                        int32_t bitIndex, uint16_t week, uint32_t second, uint32_t nanoseconds, int32_t extraSeconds);

// The coarse-time bias check of the end of a tracking cycle: with coarse-time
// tracking and no verification running, the bias samples are grouped; a bias
// found moves the engine's time by (920 - bias) whole ms and ends coarse-time
// tracking, none found counts a failure. The samples are cleared. 1 when a
// bias was applied, 0 when none was found, -3 when the check does not run.
int32_t VlVerifyHowBiasCheck(VlAgpsData* pData);

extern const VlStateMachine kVlVerifyHowMachine;                // VerifyHowSM
extern const VlStateMachine kVlProcessVHBlockMachine;           // ProcessVHBlockSM
extern const VlStateMachine kVlVHProcessAndNavSolutionMachine;  // VHProcessAndNavSolution
