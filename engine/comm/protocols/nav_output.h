// The navigation output thread "OTPT": turns the engine's result history into
// the once-a-second NAV-RESULT and SAT-INFO-RESULT messages, with the output
// time on whole seconds, extrapolation over seconds without a new result,
// repeat suppression, one merged satellite report and pruning of old
// entries. Uses the communication manager, the runtime's threads, locks and
// time, and the engine's services through a function table. Never holds
// "SharedResults" while a message is sent, so a slow peer stalls nobody.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/comm/comm_mgr.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/thread.h"

constexpr uint32_t VL_NAV_HISTORY_ENTRIES = 30;
constexpr uint32_t VL_NAV_OUTPUT_STACK = 16384;     // bytes
constexpr uint32_t VL_NAV_OUTPUT_PRIORITY = 6;      // OUTPUT-THREAD-PRIORITY default
constexpr uint8_t VL_NAV_OUTPUT_DEPTH_DEFAULT = 6;  // SATELLITES-INFO-DEPTH (s)
constexpr uint8_t VL_NAV_OUTPUT_DR_POINTS = 6;      // DEAD-RECKONING/NUMBER-OF-POINTS
constexpr uint32_t VL_NAV_OUTPUT_FIRST_WAIT_US = 1000000;

// FmStateFlags bits read here.
constexpr uint32_t VL_NAV_OUTPUT_STOP = 0x2;
constexpr uint32_t VL_NAV_OUTPUT_NO_SAT_REPORT = 0x40;

// One stored result, in the order of the engine core's history.
struct NavInfoHistoryEntry {
    RawResults measurements;
    NavFixRecord fix;
    AgpsAiding satellites;
    AgpsTime systemTime;  // of the store
    VlTimeMarker marker;
};

// What the thread asks of the engine. Every slot may be null (then: the fix
// is not moved, no ephemeris is valid, the factor is 0, no status is sent,
// no capture is pending).
struct VlNavOutputServices {
    // Extrapolates the fix by seconds to outputTime (the tracking prediction).
    int32_t (*extrapolate)(void* engine, NavFixRecord* pFix, double seconds, const AgpsTime* pOutputTime);
    // 1 when the satellite's ephemeris is valid at the time.
    int32_t (*ephemerisValid)(void* engine, uint8_t prn, const AgpsTime* pTime);
    // The SNR factor of a measurement at an integration length (ms).
    float (*snrFactor)(void* engine, const SVDataCoarse* pMeasure, uint32_t integrationMs);
    // A status text to the engine's channels.
    int32_t (*sendStatus)(void* engine, const char* text);
    // The current capture request's length word (ms).
    uint16_t (*snapLength)(void* engine);
    // True while a multi-snap capture kind is set and its block has not begun.
    bool (*multiSnapPending)(void* engine);
};

// The thread's view of the engine record. The history, its fill index and
// the last satellite list are only touched under sharedResults.
struct VlNavOutput {
    void* engine;
    const VlNavOutputServices* services;
    VlCommMgr* commMgr;
    VlLockHandle sharedResults;
    NavInfoHistoryEntry* history;  // VL_NAV_HISTORY_ENTRIES entries
    int8_t fillIndex;
    AgpsAiding lastSatList;
    std::atomic<uint8_t> firstFixPending;
    std::atomic<uint32_t> stateFlags;  // FmStateFlags as the thread reads them
    std::atomic<uint32_t> testMode;    // non-zero: no messages
    uint8_t drPointCounter;
    uint8_t drPointLimit;
    uint8_t depthSeconds;
    uint32_t lastStatus;  // of the last NAV-RESULT sent
    uint32_t priorityLevel;
    uint32_t maxBasePriorityLevel;
    VlThreadRecord* thread;
};

// State kept across cycles.
struct VlNavOutputCycleState {
    AgpsTime lastSent;
    AgpsTime runBase;
    int32_t seconds;  // extrapolation seconds of this cycle
    int32_t previousSeconds;
    uint8_t timedOut;
    uint32_t timeoutsInRow;
    uint32_t lastWaitMs;
    uint32_t lastWaitUs;
    uint8_t previousFirstFixPending;
    uint32_t nextWaitUs;  // what the cycle asks to wait next
    uint8_t sent;         // the cycle sent its messages
};

// Defaults of a record whose engine, services, manager, lock and history
// the caller sets; -1 for null.
int32_t VlNavOutputInit(VlNavOutput* pOutput);
// Starts "OTPT" on the record; the start result.
int32_t VlNavOutputThreadStart(VlNavOutput* pOutput);
// Sets the stop bit, wakes and ends the thread.
int32_t VlNavOutputThreadStop(VlNavOutput* pOutput);
int32_t NavOutputThread(VlThreadRecord* pThread);
// One cycle (steps up to the next wait); tests drive it directly.
int32_t VlNavOutputCycle(VlNavOutput* pOutput, VlNavOutputCycleState* pState);
// Moves a fix along its velocity by seconds (north, east, up on the
// ellipsoid), so a time tag moved forward and the position agree.
void VlNavOutputShiftFix(NavFixRecord* pFix, double seconds);
// A valid fix that is neither a dead-reckoned point nor backed by enough
// satellites goes out as no fix, so every sentence and status agrees.
void VlNavOutputQualify(NavFixRecord* pFix);
// PDOP, HDOP and VDOP of the fix from its used satellites' directions in the
// satellite list (four or more used, each listed): the geometry a client
// sees, without the height row the tracking filter's own DOPs carry. A fix
// whose used satellites cannot all be placed keeps its DOPs; false then.
bool VlNavOutputGeometryDops(NavFixRecord* pFix, const AgpsAiding& satellites);
