// The fine time synchronisation's HOW correlation: every detected satellite's
// cut strip is correlated with the 22 predicted HOW bits of the capture time,
// each HOW position is corrected by the satellite's clock, a consensus over
// the satellites becomes a whole-millisecond time correction applied to the
// engine's time, and each found HOW can be verified by bit detection and HOW
// extraction; the verification decides whether the aiding contradicts the
// signals. Uses the acquisition's HOW correlation, bit prediction, bit
// synchronisation and detection and the clock-bias consensus; runs on "_FM_";
// its only allocation is the bit-detection block of one verification.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/dsp/fixed_point.h"
#include "engine/runtime/state_machine.h"

constexpr int32_t FM_HOW_RECORDS = 17;
constexpr int32_t FM_HOW_SCAN_LIMIT = 16;
constexpr int32_t FM_HOW_NO_CONSENSUS = -2054;
constexpr uint8_t FM_HOW_PREDICTED_BITS = 22;
constexpr int32_t FM_HOW_CONSENSUS_LEAD_MS = 80;  // the HOW's offset from the capture's whole-second start
constexpr double FM_HOW_TOLERANCE_NEAR_MS = 1.5;
constexpr double FM_HOW_TOLERANCE_FAR_MS = 2.0;
constexpr float FM_HOW_MIN_SNR = 0.1f;
constexpr float FM_HOW_STRONG_SNR = 5.0f;
constexpr int32_t FM_HOW_MISMATCH_MS = 2;
constexpr int32_t FM_HOW_WINDOW_SAMPLES = 330;
constexpr int32_t FM_HOW_WINDOW_LEAD = 30;
constexpr float FM_HOW_LIGHT_MPS = 299792448.0f;  // the speed of light as a 32-bit float
constexpr int32_t FM_HOW_BIT_SYNC_MS = 5120;

// HOW status of a record.
constexpr uint32_t FM_HOW_NOT_VERIFIED = 0;
constexpr uint32_t FM_HOW_EXTRACT_FAILED = 2;
constexpr uint32_t FM_HOW_CONTRADICTED = 3;  // extraction failed with -2559
constexpr uint32_t FM_HOW_EXTRACTED = 4;

struct FtsHowRecord {
    uint8_t prn;        // 0: no result
    float snr;          // dB, of the strip
    float howOffsetMs;  // corrected by the satellite clock
    uint32_t peakWord;  // correlation outputs
    int16_t frequencyHz;
    int16_t grade;
    uint8_t bestGate;  // 0..2
    uint8_t quality;   // of the HOW extraction
    uint32_t status;   // FM_HOW_*
    float predictedRange;  // m
    float codePhase;       // chips
    int32_t bitSync;       // the bit synchronisation's edge (ms, rounded)
};

// The bit detection's window: the count, the start sample, two words and
// the prompt samples.
struct FtsHowWindow {
    int32_t count;
    int32_t start;
    int32_t words[2];
    ComplexS8 samples[FM_HOW_WINDOW_SAMPLES];
};

struct VlFineTimeHowRegion {
    FtsHowRecord records[FM_HOW_RECORDS];
    uint16_t howSatIndex;
    int32_t howAgreeCount;
    uint8_t howFoundFlag;
    uint8_t biasFound;
    uint8_t correlated;   // the correlation of this start has begun
    float rememberedSnr;  // first collected SNR while one satellite agreed
    // Across starts.
    uint8_t biasMismatchCount;
    int32_t lastCorrectionMs;
    uint8_t lastCorrectionSet;
    uint8_t correctionsAgreed;
    // Predicted bits of the capture time (1 / 255 / 0).
    uint8_t predictedBits[60];
    uint8_t predictedCount;
    // Verification of one satellite.
    void* bitDetectBlock;  // "BitDetectMngMemStruct"
    FtsHowWindow window;
    uint8_t detectedFlags[FM_HOW_WINDOW_SAMPLES];
    uint8_t detectedConfidences[FM_HOW_WINDOW_SAMPLES];
    int16_t detectedCount;
};

VlFineTimeHowRegion* VlFineTimeHowOf(VlAgpsData* pData);
// Clears the records, counters and flags of one start; keeps the consistency
// state across starts.
void VlFineTimeHowReset(VlAgpsData* pData);
// Also the consistency state across starts.
void VlFineTimeHowResetAll(VlAgpsData* pData);

// What the correlation left for the fixes after it (struct of
// fine_time_fixes.h): the consensus, the records handled and whether job 15
// was cancelled; -3 before any correlation of this start (*pOut untouched),
// -1 for a null argument.
int32_t VlFineTimeSyncOutcomeGet(VlAgpsData* pData, struct VlFineTimeSyncOutcome* pOut);

// Sample index of a HOW offset: t = offset + range / c x 1000 (ms), index =
// floor(t / span + 0.5). -1 for a null output, -3 for a range or span not
// positive, else 0.
int32_t SatelliteHowBiasCalc(int32_t* pIndex, float offsetMs, float pseudoRangeM, float spanMs);
// The whole-millisecond correction of a consensus (whole ms and millionths of
// a ms): the consensus plus 80 ms, rounded to the nearest millisecond.
int32_t VlFtsCorrectionMs(int32_t consensusMs, int32_t fraction);
// The start offset (s, whole microseconds) less a correction of whole ms
// and ns, in nanoseconds.
int64_t VlFtsCorrectionShiftNs(double offsetS, int32_t correctionMs, int32_t correctionNs);
// Moves a GPS time by shiftNs exactly, carrying into the week; -3 (time
// unchanged) outside weeks 0..65535, -1 for a null time.
int32_t VlFtsShiftTime(AgpsTime* pTime, int64_t shiftNs);
// The satellite clock (s) at the capture second from the broadcast words.
float VlFtsSatelliteClock(const EphemerisData& e, uint32_t captureSecond);

extern const VlStateMachine kVlFindCorrelationMachine;      // FindCorrelationSM
extern const VlStateMachine kVlCompressCorrelateHowMachine;  // CompressCorrelateHowSM
extern const VlStateMachine kVlFtsVerifyHowMachine;         // FtsVerifyHowSM

int32_t FindCorrelationSMInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindCorrelationSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CorrelateHowSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SingleSatellitesHowCorrelation(void* pUserData, void* pContext, int32_t previousResult);
int32_t CheckHowCorrelationCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CheckHowCorrelation(void* pUserData, void* pContext, int32_t previousResult);
int32_t FtsBitSyncCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t FtsBitSync(void* pUserData, void* pContext, int32_t previousResult);
int32_t FtsBitDetectInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t FtsCopyTheBits(void* pUserData, void* pContext, int32_t previousResult);
int32_t FtsBitDetect(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindHow(void* pUserData, void* pContext, int32_t previousResult);
int32_t FtsBitDetectTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateCorrelationFlags(void* pUserData, void* pContext, int32_t previousResult);
int32_t AidedUpdateBiasCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t AidedUpdateBias(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindCorrelationSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// State 6 of the fine time synchronisation.
int32_t HowVerification(void* pUserData, void* pContext, int32_t previousResult);
