// The autonomous cold start: the machine AutonomousNew that searches the sky
// without aiding, verifies and refreshes what it found, finds a hand-over word
// for the time, downloads ephemeris and computes the first position; its own
// states and guards, the download list shared with tracking and the signal
// test, the time-synchronisation slots and the mode's region of fields.
// Runs on "_FM_"; the nested machines of the verification, HOW search, time
// calculation, frame jobs, download loop and first fix come through the mode
// seams. Every word a job on "JENF" or "JOBE" also writes is an atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/navigation/first_fix_prep.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

// Executor owner of the autonomous start and the job types it posts.
constexpr int32_t FM_AUTONOMOUS_JOB_OWNER = 1;
constexpr uint8_t FM_JOB_ADDITION_SEARCH = 7;
constexpr uint8_t FM_JOB_FRAME = 8;
constexpr uint8_t FM_JOB_DETECT_HOW = 11;
constexpr uint8_t FM_JOB_FRAME_IN_TIME_SYNC = 12;
constexpr uint8_t FM_JOB_PROCESS_SNAP = 16;
constexpr uint8_t FM_JOB_INITIAL_POSITION = 17;

// FmStateFlags bits of the autonomous start.
constexpr uint32_t FM_AUTO_VERIFY_REQUIRED = 0x80;
constexpr uint32_t FM_AUTO_AIDED_HYPOTHESES = 0x800;
constexpr uint32_t FM_AUTO_SEARCH_PENDING = 0x1000;
constexpr uint32_t FM_AUTO_EXIT_TO_FRESH = 0x2000;
constexpr uint32_t FM_AUTO_BEST_SNAP_SAVED = 0x4000;
constexpr uint32_t FM_AUTO_EXTRA_SEARCH = 0x8000;
constexpr uint32_t FM_AUTO_RESULTS_REBASED = 0x10000;
constexpr uint32_t FM_AUTO_CAPTURE_CANCELLABLE = 0x20000;
constexpr uint32_t FM_AUTO_FIRST_POSITION_REQUIRED = 0x40000;
constexpr uint32_t FM_AUTO_HW_RESET_REQUIRED = 0x100000;
constexpr uint32_t FM_AUTO_START_SOLUTION = 0x800000;

// autonomousEphemerisState.
constexpr uint32_t FM_AUTO_EPH_UNKNOWN = 0;
constexpr uint32_t FM_AUTO_EPH_FIRST_POSITION_DONE = 1;
constexpr uint32_t FM_AUTO_EPH_THREE_WITH_EPHEMERIS = 2;

constexpr uint32_t FM_DOWNLOAD_LIST_MAX = 33;
constexpr uint32_t FM_INITIAL_POSITION_JOBS = 4;
constexpr double FM_AUTO_ELEVATION_MASK_DEG = 11.0;
constexpr double FM_AUTO_RESULT_MAX_AGE_S = 45.0;
constexpr double FM_AUTO_VERIFY_AGE_S = 20.0;
constexpr int32_t FM_AUTO_DOWNLOAD_LIMIT_S = 900;
constexpr double FM_AUTO_EMPTY_SEARCH_PAUSE_AFTER_S = 300.0;
constexpr uint32_t FM_AUTO_EMPTY_SEARCH_PAUSE_US = 2000000;
constexpr uint16_t FM_AUTO_HOW_BLOCKS = 13;

// The satellites whose navigation data the engine collects: the list time
// (capture start of the rebuild), count and packed entries in the set, then
// per PRN (element PRN-1) the time last seen and the age it already had.
struct FmDownloadList {
    RawResults list;
    AgpsTime downloadLastSeenTime[32];
    int32_t downloadAgeBase[32];  // s
};

// One satellite whose strips give the time from its hand-over word.
struct TimeSyncSatSlot {
    uint8_t prn;  // 0: free
    uint8_t notValid;
    float dopplerOffsetHz;
    float firstBitDeltaMs;
    AgpsTime receiveTime;  // seconds of week and nanoseconds, week 0
    uint16_t blockCount;
    int16_t howBitIndex;  // -1: not found
};

constexpr uint32_t FM_TIME_SYNC_SAT_SLOTS = 4;

struct VlAutonomousRegion {
    // Download list and the words in front of it.
    std::atomic<uint32_t> subframeDoneMask[3];       // bit PRN-1, subframes 1..3
    std::atomic<uint32_t> subframeCandidateMask[3];  // found by a search, per subframe
    std::atomic<uint32_t> bitSyncRequiredMask;
    std::atomic<uint32_t> ephemerisDecodedMask;
    FmDownloadList download;
    // Time synchronisation.
    TimeSyncSatSlot timeSync[FM_TIME_SYNC_SAT_SLOTS];
    double timeResults[FM_TIME_SYNC_SAT_SLOTS];  // reception seconds of week
    uint32_t timeResultCount;
    uint32_t timeSyncSlotIndex;
    int32_t timeSyncDeltaSeconds;
    int32_t timeSyncDeltaNanoseconds;
    // Search bookkeeping.
    uint8_t searchSatisfied;
    AgpsTime firstSearchTime;  // week 0: not set
    AgpsTime lastSearchTime;
    uint32_t searchAttemptCount;
    AgpsTime lastRefreshTime;
    AgpsAiding predicted;         // the guard's prediction, copied into the next search snap
    uint32_t validEphemerisMask;  // of the listed satellites, kept across starts
    uint32_t workingSatLimit;     // satellites a search reports; 0 after a verification capture
    double workingElevationMask;  // rad
    // Additional search.
    uint8_t additionalSearchRequest;
    uint32_t additionalTotalMs;  // length overrides, 0: none
    uint32_t additionalBlockMs;
    // Time and download.
    std::atomic<uint32_t> autonomousEphemerisState;
    AgpsTime downloadStartTime;
    std::atomic<uint8_t> howFound;
    uint8_t frameNumber;
    uint8_t earlyHow;
    uint16_t howBlocksNeeded;
    uint16_t howBlocksTotal;
    int16_t firstHowBitIndex;
    std::atomic<uint8_t> timeCalculationPending;
    std::atomic<uint8_t> howFrameReady;
    std::atomic<uint8_t> timeAnalysisStarted;
    std::atomic<uint8_t> timeSynchronized;
    uint8_t weekRolloverState;
    uint8_t downloadRestart;
    uint8_t firstEphemerisFlag;
    uint32_t dopRetryWords[2];
    uint32_t storedEphemerisCount[2];
    uint32_t howKnownMask;
    uint32_t bitSynchronisedMask;
    uint16_t multiSnapMaskSaved;
    int16_t howIndexByPrn[32];
    int32_t sampleOffsetByPrn[32];
    float bitEdgeByPrn[32];
    AgpsTime timeByPrn[32];
    AgpsTime ephemerisReferenceTime;  // the week-rollover reference of the download
    uint8_t downloadTargetSubframe;   // subframe the current download capture aims at
    uint8_t navWorkPadBound;          // once per engine start
    // Download captures.
    uint32_t subframeDueMask[3];              // bit PRN-1, subframes 1..3: due in this cycle
    uint8_t captureSubframe;                  // target subframe of the running download capture, 5: none
    uint8_t downloadFirstBlock;               // cleared by the wait of every download block
    AgpsTime lastShortCaptureStart;           // start of the last 3072-ms subframe capture
    uint8_t stripSubframe[FM_STRIP_SLOTS];    // per strip job slot: the subframe it collects
    uint32_t stripCaptureMs[FM_STRIP_SLOTS];  // per strip job slot: its capture length
    float stripBitEdge[FM_STRIP_SLOTS];       // per strip job slot: its satellite's bit edge (ms)
    // First position (job 17): the frame jobs' candidates, the four job
    // blocks, and what an accepted position leaves for the fine sync.
    InitialPosList initialPosList;                              // candidates: PRN, usable flag, sync frames
    uint32_t initialPosCandidateMask;                           // bit PRN-1: candidates still wanted
    VlJob initialPositionJobs[FM_INITIAL_POSITION_JOBS];        // header of each queued job 17
    RawResults initialPositionJobSets[FM_INITIAL_POSITION_JOBS];  // the best snap results of that job
    double firstPositionDriftPpm;
    int32_t firstPositionBiasMs;
    int32_t firstPositionBiasNs;  // sub-millisecond part
    uint8_t positionSourceState;  // 3: job 17's position, 2: the first fix
    AgpsTime firstPositionTime;
    double firstPositionLla[3];  // rad, rad, m
    uint8_t firstPositionValid;
    RawResults firstPositionSet;  // the measurement set of the accepted position
    // First fix: the hardware time and the GPS time of it, and the larger
    // satellites-with-ephemeris count of the fine sync.
    VlHardwareTimeRef firstFixTimeRef;
    uint32_t satsWithEphemerisCount;
    // Download loop.
    uint8_t downloadActive;  // the download phase runs; cleared once the list empties
};

// The engine's autonomous region (one engine per process).
VlAutonomousRegion* VlAutonomousOf(VlAgpsData* pData);
// Everything back to zero (tests and engine start).
void VlAutonomousReset();

// The output flag of a publication while the search may be fresh.
uint8_t VlAutonomousOutputFlag(VlAgpsData* pData);
// The hardware time "now" against the reference the captures are timed by:
// the calibration once the engine time is valid, else the engine time (the
// results list is stamped with capture starts, so its ages need the same).
int32_t VlAutonomousHardwareNow(VlAgpsData* pData, AgpsTime* pNow);
// Whether a mode time is set. Before any time is known the captures are
// timed on the engine time, which starts at week 0 with the chip: only the
// all-zero time means "not set".
inline bool VlAutonomousTimeSet(const AgpsTime& t)
{
    return t.week != 0 || t.seconds != 0 || t.nanoseconds != 0;
}

// AutonomousNew.
extern const VlStateMachine kVlAutonomousNewMachine;

// States of the machine (and of others that share them).
int32_t AutonomousCleanJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t AutonomousInitilizeNew(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateDownloadList(void* pUserData, void* pContext, int32_t previousResult);
int32_t AutonomousTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t StateMachineTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadSubFrameTermination(void* pUserData, void* pContext, int32_t previousResult);

// Guards.
int32_t SearchSatellitesCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SatellitesVerificationCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t ExtraSearchCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SendAdditionSearchCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CalculateTimeSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t DownloadDataSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t PassInitialPositionCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t NotInitialPositionCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

// Binds the navigation work pad of the engine record (the seam's default).
int32_t VlAutonomousBindNavWorkPad(VlAgpsData* pData);
// A pause on the flow manager's wake event, so a command or the stop ends
// it: -22 when the mode is cancelled or the stop is set, else 0.
int32_t VlAutonomousPause(VlAgpsData* pData, uint32_t microseconds);
