// The unified hot start's fine time synchronisation: a 5120-ms correlator
// strip capture on the detected satellites in five 1024-ms blocks; every
// block is detected again, published and its three central gates per
// satellite cut into the satellite's strip job slot, and after the first
// block a job on "JOBE" looks for the strongest satellite's hand-over word
// and cuts the capture short once it is found. Then the HOW correlation, its
// checks and the fixes run (fine_time_how, and the fixes through the seams).
// Uses the engine record, the strip job slots, the acquisition's strip
// correlation and HOW correlation, and the unified hot start's fields through
// the mode seams; runs on "_FM_" except the job; never allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint8_t FM_JOB_FTS_DETECT_HOW = 18;
constexpr int32_t FM_FTS_JOB_PRIORITY = 3;
constexpr uint8_t FM_FTS_SNAP_STRIPS = 1;
constexpr uint32_t FM_FTS_SNAP_MS = 5120;
constexpr uint32_t FM_FTS_BLOCK_MS = 1024;
constexpr uint32_t FM_FTS_BLOCKS = 5;
constexpr uint8_t FM_FTS_REPETITION = 60;
constexpr float FM_FTS_START_OFFSET_S = 2.34f;
constexpr uint8_t FM_FTS_GATES = 15;
constexpr uint8_t FM_FTS_SPAN_MS = 2;  // one time sample of the strip
constexpr uint8_t FM_FTS_SAMPLE_SIZE = 1;
constexpr uint32_t FM_FTS_SNAP_KIND = 11;
constexpr int32_t FM_FTS_CUT_GATES = 3;           // samples kept per time sample: the gates around the peak
constexpr int32_t FM_FTS_SLOT_SAMPLES = 26624;    // complex samples a strip job slot holds
constexpr float FM_FTS_HOW_CUT_MS = 60.0f;        // a HOW found later than this cuts the capture
constexpr uint32_t FM_FTS_MIN_CHANNELS = 6;       // satellites plus noise channels
constexpr uint32_t FM_FTS_FIRST_NOISE_CHANNELS = 2;  // for an even satellite count, else 1
constexpr double FM_FTS_FAR_REFERENCE_M = 125000.0;  // reference position error of the stricter rules
constexpr float FM_FTS_EMPTY_SNAP_LEVEL = 0.5f;
constexpr uint16_t FM_FTS_NO_MIGRATION = 0x7FFF;
constexpr uint8_t FM_FTS_NOISE_POWER = 5;
constexpr uint32_t FM_FTS_SOURCE_FLAGS = 10;
constexpr uint32_t FM_FTS_DPM_LEVEL = 4;
constexpr uint32_t FM_FTS_DPM_KIND = 0;
constexpr uint32_t FM_FTS_DPM_IMPORTANCE = 7;

// What the capture keeps per strip job slot beside the slot's samples (index
// = the slot's).
struct FtsSlotInfo {
    float doppler;         // Hz, of the slot's channel (the job: of the detection)
    float channelDoppler;  // Hz, of the channel (the job's copy)
    float predictedRange;  // m
    float snr;             // dB, of the satellite's last detection
    float codePhase;       // chips, of the satellite's last detection
    uint16_t blockCount;   // blocks cut into the slot (the job: blocks copied)
};

// The unified hot start's fields this stage reads and writes, owned by the
// mode (reached through the seam ftsStageFields).
struct VlUhsStageFields {
    uint16_t* pBlockIndex;
    std::atomic<uint32_t>* pCaptureBlockCount;
    std::atomic<uint8_t>* pSnapCutShort;  // also written by the job
    uint8_t* pCoarseSyncFailCount;
    std::atomic<uint32_t>* pAidingSuspectCount;
    int32_t* pCorrectionMs;  // time correction: whole milliseconds
    int32_t* pCorrectionNs;  // and nanoseconds
    RawResults* pSet;        // the mode's measurement set
    AgpsAiding* pPrediction;  // the mode's prediction list
    const void** ppBlockSamples;  // the current block's strip
};

// Storage of those fields while no unified hot start provides them.
struct VlFtsOwnStage {
    uint16_t blockIndex;
    std::atomic<uint32_t> captureBlockCount;
    std::atomic<uint8_t> snapCutShort;
    uint8_t coarseSyncFailCount;
    std::atomic<uint32_t> aidingSuspectCount;
    int32_t correctionMs;
    int32_t correctionNs;
    const void* blockSamples;
};

struct VlFineTimeSyncRegion {
    std::atomic<uint8_t> howJobPosted;         // job 18 posted and not finished
    std::atomic<uint16_t> howJobBlockCount;    // blocks the successful job 18 correlated
    std::atomic<uint8_t> cutByJob;             // job 18 cut the capture; "_FM_" takes the block count
    uint8_t noisePrn;                          // PRN of the capture's noise channels
    uint16_t satelliteChannels;                // channels of satellites in the capture
    uint8_t ncfixJobCancelled;                 // job 15 was cancelled and has ended
    FtsSlotInfo slotInfo[FM_STRIP_SLOTS];
    VlFtsOwnStage own;
};

// The engine's fine-time region (one engine per process).
VlFineTimeSyncRegion* VlFineTimeSyncOf(VlAgpsData* pData);
// Clears the HOW job's counters and flags and the slot bookkeeping; the
// unified hot start calls it at its start.
void VlFineTimeSyncReset(VlAgpsData* pData);
// Both regions of the stage (capture and HOW correlation) cleared for a new
// start, the consistency state across starts kept; 0.
int32_t VlFineTimeSyncStartReset(VlAgpsData* pData);
// The stage on its own storage (the record's measurement set and the
// request's prediction list), for a run without the unified hot start.
int32_t VlFtsOwnStageFields(VlAgpsData* pData, VlUhsStageFields* pOut);
// The seam's default block correlation: STC_NC over the block's strip with
// the request's channels in the engine's work pad, then the smeared
// satellites marked. STC_NC's result, or -5 for a short pad.
int32_t VlFtsBlockStcNcDefault(VlAgpsData* pData, const uint8_t* pStrip, RawResults* pSet);
// The unified hot start's own fields (its region, the block counter, the
// engine's measurement set and the request's prediction list); 0.
int32_t VlFtsUhsStageFields(VlAgpsData* pData, VlUhsStageFields* pOut);
// The time correction's nanosecond word through the stage; 0, -1 without it.
int32_t VlFtsSetTimeCorrectionNs(VlAgpsData* pData, int32_t nanoseconds);
// The stage fields through the seam; 0, or -1 when they are incomplete.
int32_t VlFtsStage(VlAgpsData* pData, VlUhsStageFields* pOut);

// The request's start offset (s), held as a float, to the microsecond.
double VlFtsStartOffsetS(const FmSnapRequest& request);

// Machines.
extern const VlStateMachine kVlFineTimeSyncMachine;        // FineTimeSyncSM
extern const VlStateMachine kVlHandleFineTimeBlockMachine;  // HandleFineTimeBlockSM

// Aiding helper of the capture: one channel per detected satellite (at most
// the chip's channels less one noise channel), then the noise channels.
int32_t FineTimeSyncAidingHelper(VlAgpsData* pData);
// The channel's code start (chips) from a measured code phase moved by
// elapsedS at the Doppler: rounded to a half chip, 2.5 chips ahead.
double VlFtsChannelCodeStart(double codePhase, double elapsedS, double dopplerHz);
// The strip gate index before the detected one in channel i's part of a strip
// row; -1 when the three gates leave the channel's part.
int32_t VlFtsCutGate(double channelCodeStart, double detectedCodePhase, int32_t channelIndex, int32_t gates);

// Job 18 on "JOBE" (registered as HandleFtsDetectHow): the strongest
// satellite's HOW in its first blocks.
int32_t HandleFtsDetectHowJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
// Work-pad bytes the job needs.
uint32_t VlFtsDetectHowMemSize();

// States and guards.
int32_t FineTimeSyncInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t FineTimeSyncPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t FineTimeSyncRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleFineTimeBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CutStripStcNc(void* pUserData, void* pContext, int32_t previousResult);
int32_t CutStripFineTime(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendSearchHowJobCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SendSearchHowJob(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleFineTimeBlockSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckVerifyHypo(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckVerifyAiding(void* pUserData, void* pContext, int32_t previousResult);
int32_t AidedDummy(void* pUserData, void* pContext, int32_t previousResult);
int32_t FineTimeSyncTerminate(void* pUserData, void* pContext, int32_t previousResult);
// In no machine.
int32_t SnapProcessTerminate(void* pUserData, void* pContext, int32_t previousResult);
