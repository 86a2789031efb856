// The mode helpers' part of the engine record: what the search set-up and
// the detections keep between snaps, the strip job slots and extracted
// ephemeris of the sky downloads, and the fix call's counters, trace and
// hooks. Plain records over the acquisition's, navigation's and runtime's
// types, so the engine record can hold them; no functions, never includes
// the engine record itself.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/subframe_merge.h"
#include "engine/hardware/hardware_time.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/jobs_executor.h"

struct VlAgpsData;

// One satellite of the NCFIX track list: the last search's residuals
// against the satellite's prediction.
struct FmNcfixTrack {
    float codePhaseResidual;  // chips
    float dopplerResidual;    // Hz
    AgpsTime time;
    float snr;  // dB
};
constexpr int32_t FM_NCFIX_TRACKS = 32;  // record PRN - 1

// What the search set-up chose for the next snap (held by the engine
// record for the modes).
struct FmSearchState {
    uint32_t searchCounter;      // picks the schedule row
    uint8_t autonomousFallback;  // 1: the aided rows gave nothing to predict
    uint8_t forcedSearch;        // 1: the start-up state asked for a long search
    AgpsAiding searchList;       // predicted satellites of an aided row
    uint32_t aidedEphemerisMask;
    uint16_t integrationMs;  // coherent integration of the row
    uint32_t windowWord;     // Doppler search width of aided rows (Hz); 0 otherwise
    uint8_t extraBins;
    uint8_t hypothesisVerification;  // 1: weak detections of autonomous searches are verified
    uint32_t currentSnapLength;      // ms, of the record's current measurement set
    RawResults bestResults;          // best snap so far, under "MaintenanceSnapResultsLock"
    VlHardwareTimeRef historyStart;  // start reference of the measurement history
    uint8_t excludedPrn;             // the snap request's excluded PRN (0 none)
    uint32_t downloadedEphemerisMask;
    uint8_t downloadMinSats;  // satellites a download needs
    FmNcfixTrack ncfixTracks[FM_NCFIX_TRACKS];
    uint32_t ncfixTrackedMask;  // bit PRN - 1: the record holds a residual
    uint32_t ncfixUpdatedMask;  // bit PRN - 1: refreshed by the last update
};

constexpr int32_t FM_STRIP_SLOTS = 18;
constexpr int32_t FM_STRIP_BLOCKS = 104;
constexpr int32_t FM_STRIP_BLOCK_BYTES = 512;
constexpr int32_t FM_EXTRACTED_SLOTS = 18;
constexpr int32_t FM_DOWNLOADING_MAX = 16;
constexpr int32_t FM_TIME_SYNC_SLOTS = 4;
constexpr uint16_t FM_PAGE_IODE_CLEARED = 0xFFFF;
constexpr uint8_t FM_STRIP_SLOT_CLAIMED = 1;  // being filled; only such a slot is found by PRN
constexpr int32_t FM_MERGE_LIMIT = 10;        // pages merged before the merger starts over

struct FmStripJobSlot {
    VlJob job;  // its state is the slot's: free, claimed, then queued or running
    uint8_t prn;
    uint8_t sensitivityStep;  // 0..4
    AgpsTime startTime;       // GPS time of the strip start
    uint8_t blocks[FM_STRIP_BLOCKS][FM_STRIP_BLOCK_BYTES];
    uint32_t codePhaseReference;
    float dopplerCorrection;  // Hz
    // What the decoding job found in the strip, read by the first-position
    // candidates of the cold start.
    AgpsTime resultTimes[2];
    int32_t resultWords[2];
};

struct FmDownloadingSat {
    uint8_t prn;
    uint8_t snrClass;
};

// One record of the time-synchronisation satellites of the modes.
struct FmTimeSyncSatSlot {
    uint8_t prn;
    uint8_t valid;
    uint16_t counter;
};

// What the bit detector reads of one strip and where it writes.
struct FmBitJobContext {
    const ComplexS8* pSamples;
    int32_t count;
    int32_t samplesPerBit;
    int32_t jobValue;
    float fallbackHz;       // carrier when the spectrum shows none
    BitDetectOutput state;  // the caller's flag and confidence buffers
    uint8_t* pDecoded;      // the decoder's data, behind the pad pointer the detector's set-up stores
};

// The download state the engine record holds for every mode.
struct FmStripState {
    FmStripJobSlot slots[FM_STRIP_SLOTS];
    EphemerisData extracted[FM_EXTRACTED_SLOTS];  // PRN 0: free
    SubframeMergeBlock pageBits[FM_EXTRACTED_SLOTS];
    uint32_t extractedMask[3];  // bit PRN-1 per ephemeris subframe 1..3
    uint16_t downloadingCount;  // under "SatList"
    FmDownloadingSat downloading[FM_DOWNLOADING_MAX];
    FmTimeSyncSatSlot timeSync[FM_TIME_SYNC_SLOTS];
    uint8_t validityOverride;  // 1: every time-synchronisation satellite is invalid
    FmBitJobContext bitJob;
};

constexpr int32_t FM_TRACE_RECORDS = 33;

struct FmTraceRecord {
    SVDataCoarse measurement;
    AgpsTime time;
};

// What the navigation solution publishes besides the fix record.
struct FmNavPublished {
    uint8_t newPosition;
    AgpsTime time;
    double latitude;   // rad
    double longitude;  // rad
    double altitude;   // m
};

struct FmNavFixState;
struct VlNavEngineFields;

// The navigation solution as the fix call reaches it: accuracy (m), epoch
// count and output flags out; the mode bits, ephemeris mask and position
// delay (ms) in. Its status is the fix record's.
struct FmNavCall {
    RawResults* pSet;
    NavFixRecord* pFix;
    int32_t altitudeAiding;
    uint32_t modeBits;
    uint32_t ephemerisMask;
    uint16_t positionDelayMs;
    float accuracy;
    uint16_t epochCount;
    uint32_t outputFlags;
};
using FmNavSolutionFn = int32_t (*)(VlAgpsData* pData, FmNavFixState* pState, FmNavCall* pCall);
// The measurement-set check of the modes before a navigation restart:
// non-zero accepts the set. Null accepts every set.
using FmSnapGoodForResetFn = int32_t (*)(VlAgpsData* pData, const RawResults* pSet);
using FmNavHookFn = int32_t (*)(VlAgpsData* pData);
using FmHaveDataBitsFn = int32_t (*)(const AgpsTime* pTime);

// The fix call's part of the engine record (the measurement set, the fix,
// the altitude-aiding word and the HDOP-reset state are the record's own).
struct FmNavFixState {
    RawResults trackingCopy;  // what tracking hands to the solution
    uint32_t navModeWord;     // 0x1 clock bias, 0x2 clock from fixes, 0x4 time fix, 0x8 Doppler correction
    uint8_t trackingMode;     // 1 while a tracking mode runs
    uint8_t weakSignal;       // set by the weak-signal operation of tracking
    uint16_t navResetEpochs;
    uint8_t modeBit800;
    uint8_t modeBit400;
    double savedHdop;                 // when the HDOP-reset state went from 3 to 4
    uint8_t saEphemerisSwitch;        // staged SA-ephemeris collection switch
    uint32_t broadcastEphemerisMask;  // aiding summary: satellites aided by broadcast ephemeris
    uint32_t extendedEphemerisMask;   // aiding summary: satellites with extended ephemeris
    uint8_t aidedCount;               // aiding summary: satellites of the hot-start list with aiding
    uint8_t failureCounter;
    uint8_t deadReckoningCounter;
    uint32_t lastAccuracy;
    int32_t clockBiasNs;
    float biasDisableState;  // of the modes' bias-disable processing
    FmNavPublished published;
    FmTraceRecord trace[FM_TRACE_RECORDS];  // record i: PRN i + 1
    FmNavSolutionFn solve;                  // the navigation solution (FmTrackingNavSolution)
    VlNavEngineFields* navEngine;           // the navigation context of FmTrackingNavSolution
    float altitudeMemory;                   // m, kept by the solution between fixes
    FmSnapGoodForResetFn snapGoodForReset;
    FmNavHookFn lteIntegrityCheck;  // null: not run
    // The modes' nav-call options word (0x1, 0x2, 0x4, 0x8 as navModeWord,
    // 0x10 navigation restart), pointed at by the modes at their start; the
    // fix call reads and writes it in place of navModeWord. Null: navModeWord,
    // with the restart asked for on every call.
    uint32_t* pNavCallOptions;
    // The modes' test whether a capture time carries predictable data bits
    // (1 yes); null: never.
    FmHaveDataBitsFn haveDataBits;
};
