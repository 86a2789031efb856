// The time-synchronising cold start's handlers: a long correlator capture on
// up to four measured satellites whose best range gate is saved block by
// block into each satellite's bit strip; then per time-synchronisation slot
// the bit edge, the bits and the hand-over word give the capture start's
// GPS time, and two agreeing slots set the engine time ("CS" at the start,
// "TS" once set). No machine of the engine runs them; the bit-edge search of
// the bit-synchronisation machine reaches SaveBits through the mode seams.
// Uses the strip job slots, the acquisition's bit synchronisation, bit
// detection, HOW extraction and strip cutter; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/dsp/fixed_point.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_TS_SAMPLES_PER_BLOCK_MS = 1024;                                // ms of samples saved per block
constexpr int32_t FM_TS_STRIP_SAMPLES = FM_STRIP_BLOCKS * FM_STRIP_BLOCK_BYTES / 2;  // a slot's complex samples
constexpr uint32_t FM_TS_MAX_BITS = FM_TS_STRIP_SAMPLES / 10 + 1;  // bits a strip of 2-ms samples holds
constexpr uint32_t FM_TS_DECODING_SLOTS = 6;                       // the decoding's own bound on the slots
constexpr uint32_t FM_TS_HOW_SNAP_MS = 13312;
constexpr uint32_t FM_TS_HOW_SECOND_LENGTH = 1024;
constexpr uint32_t FM_TS_HOW_BLOCK_MS = 512;
constexpr float FM_TS_START_OFFSET_S = 0.68f;
constexpr uint32_t FM_TS_SAVE_BLOCKS = 13;       // blocks of the HOW capture
constexpr uint32_t FM_TS_ADDITION_MAX_SETS = 8;  // measurements that still admit the additional search
constexpr double FM_TS_AGREEMENT_S = 0.025;      // two slots' times that agree
constexpr uint32_t FM_TS_UNCERTAINTY_MS = 10;    // of the time set from the HOW
constexpr double FM_TS_FRAME_TIME_LEAD_S = 0.075;
constexpr int32_t FM_TS_FRAME_TOLERANCE = 3;  // 6-s frames the decoded time may lie off
constexpr uint32_t FM_TS_WORKING_BITS = 80;
constexpr uint8_t FM_TS_JOB_HOW = 11;
constexpr uint8_t FM_TS_JOB_NONE = 20;         // no job type to cancel
constexpr uint8_t FM_TS_JOB_ADDITION = 7;      // the additional search on "JENF"
constexpr uint32_t FM_TS_FM_SLOT_PERIOD = 50;  // "_FM_"'s slot period during the HOW capture
constexpr uint32_t FM_TS_DPM_LEVEL = 4;        // "_FM_"'s priority request of the time sync
constexpr uint32_t FM_TS_DPM_KIND = 0;
constexpr uint32_t FM_TS_DPM_IMPORTANCE = 7;

// What each time-synchronisation slot keeps beside the core's record (PRN,
// skip byte, block counter).
struct VlTimeSyncSlotWords {
    float dopplerOffsetHz;  // measured Doppler less the channel's
    float firstBitDeltaMs;  // the first data-bit edge in the strip
    AgpsTime frameTime;     // the capture start from this slot's HOW (week 0)
};

struct VlTimeSyncRegion {
    VlTimeSyncSlotWords slots[FM_TIME_SYNC_SLOTS];
    uint16_t slotIndex;         // slot of the decoding
    uint32_t synchronisedMask;  // bit PRN - 1: decoded
    uint32_t howDoneMask;       // bit PRN - 1: hand-over search done, nothing more saved
    uint8_t decodingRunning;
    uint8_t timeSynced;
    uint32_t blockLengthMs;     // the time sync's block length
    const uint8_t* blockStrip;  // the current block's strip
    // The current slot's decoding.
    int32_t firstBitIndex;  // sample of the first bit edge
    int32_t samplesPerBit;
    int32_t workingBits;
    const ComplexS8* pBits;  // into the slot's strip
    int32_t bitSamples;      // samples detected
    uint8_t flags[FM_TS_MAX_BITS];
    uint8_t confidences[FM_TS_MAX_BITS];
    int16_t bitCount;
    uint8_t* pDecoderPad;
    uint32_t decoderPadSize;
    // Candidate capture-start times (seconds of week) of the decoded slots.
    AgpsTime candidates[FM_TIME_SYNC_SLOTS];
    uint32_t candidateCount;
    // The request's lengths kept for the additional search.
    uint32_t keptSnapLength;
    uint32_t keptBlockLength;
    uint8_t captureCancelled;  // the long capture was cut once for want of satellites
};

VlTimeSyncRegion* VlTimeSyncRegionOf(VlAgpsData* pData);
void VlTimeSyncRegionReset();

// The best range gate's samples of every measured satellite's channel pair
// for the block (1024 ms of samples) into its bit strip; at block 0 also its
// Doppler offset and a time-synchronisation slot. 0; -8 when the block would
// leave the strip, -11 when a satellite has no strip slot (the others are
// saved all the same), -1 for a bad argument.
int32_t SaveBits(VlAgpsData* pData, uint32_t blockIndex, const uint8_t* pCapture);
// SaveBits over the capture buffer: the mode seams' saveBits.
int32_t SaveBitsOfCapture(VlAgpsData* pData, uint32_t blockIndex);
// The bit-edge offset (ms) of the first saved bit strip: BitSync over 1024 ms
// of it in 2-ms steps with the work pad. -1 without a strip or a pad large
// enough.
int32_t BitEdgeOfFirstStrip(VlAgpsData* pData, float* pOffsetMs);
// The strip-position gate (0..gates-1) of a code phase in a channel's window,
// -1 outside it.
int32_t VlTimeSyncGate(double channelCodePhase, double codePhase, int32_t gates);

// Frame time of a slot: the decoded time of week of the subframe start less
// the bits before it (subframeBit: the detected bit its TLM begins with,
// counted from the first bit edge) and the strip offset of that edge, plus
// the lead; AGC time (ms) off.
double VlTimeSyncFrameSeconds(uint32_t towSeconds, int16_t subframeBit, float stripOffsetMs, uint32_t agcMs);

// Actions and guards (user data null).
int32_t CheckAutonomousSatelliteValidation(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindTheDeltaForTheFirstBit(void* pUserData, void* pContext, int32_t previousResult);
int32_t CopyTheBits(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectTheBits(void* pUserData, void* pContext, int32_t previousResult);
int32_t Decoding(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t MainDecodingInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t MainDecodingSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t DecodingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AnalyzeResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindHowPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t FmWaitSnapCompletionEnvelope(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveBitsEnvelope(void* pUserData, void* pContext, int32_t previousResult);
int32_t VlAgpsHandleResultsEnvelope(void* pUserData, void* pContext, int32_t previousResult);
int32_t IncreaseDownloadedCounter(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveCodePhaseDataCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SendAdditionNcfixSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SendDetectHowJobToProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t TimeSyncCheckResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t TimeSyncCheckReProcessingReq(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckTimeSyncModeExit(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesEnvelope(void* pUserData, void* pContext, int32_t previousResult);
int32_t TimeSyncInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t TimeSyncTermintate(void* pUserData, void* pContext, int32_t previousResult);
int32_t ReProcessingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CheckIfTimeSynced(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindingSatelitesSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FindingSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateAidingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t VerifySatelitesSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// The terminate states: the previous result handed on.
int32_t DecodingSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t MainDecodingSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveCodePhaseDataSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveBlockDataSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadingSatelitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindingSatelitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
