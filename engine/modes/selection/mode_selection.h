// Mode selection: AutomaticModeSM, run by "_FM_" once per pass (start-up,
// standby, initialisation, then recovery, signal test, aiding assessment and
// the first mode its guard admits), and ColdStart (unified hot start, its
// verification, the autonomous start), their guards, the result codes and the
// status texts of the modes. Uses the runner, the mode seams and the drift
// check; runs on "_FM_" only and blocks only in the standby and retry pauses.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

// FmModeResult: results of every mode state and machine.
enum FmModeResult : int32_t {
    FM_MODE_OK = 0,
    FM_MODE_FAILED = -3,
    FM_MODE_BLOCK_GIVEN_UP = -15,
    FM_MODE_LEAVE = -19,
    FM_MODE_CANCELLED = -22,
    FM_MODE_HW_TIME_LOST = -61,
    FM_MODE_SNAP_CANCELLED = -104,
    FM_MODE_LOW_QUALITY_FIX = -1127,
    FM_MODE_SNAP_WAIT_FAILED = -4104,
    FM_MODE_HW_TIME_INVALID = -4107,
    FM_MODE_SAMPLE_OVERRUN = -4110,
};

// TimeAccuracyClass.
constexpr uint32_t FM_TIME_CLASS_MICROSECOND = 0;
constexpr uint32_t FM_TIME_CLASS_MILLISECOND = 1;
constexpr uint32_t FM_TIME_CLASS_SECOND = 2;
constexpr uint32_t FM_TIME_CLASS_TWO_SECONDS = 3;
constexpr uint32_t FM_TIME_CLASS_UNKNOWN = 4;

constexpr uint32_t FM_REF_ERROR_NONE = 0xFFFFFFFFu;        // no position error estimate
constexpr uint32_t FM_TRACKING_MAX_REF_ERROR_M = 500;      // tracking needs the position this good
constexpr uint32_t FM_HOT_START_MAX_REF_ERROR_M = 125000;  // hot start and unified hot start
constexpr uint32_t FM_FORCED_REF_ERROR_M = 300000;         // the forced initial position's error
constexpr int32_t FM_FORCED_POSITION_AGE_S = -75;          // its timestamp moved back
constexpr uint8_t FM_UHS_MAX_REPEATS = 2;

// ModeStatusText: what a mode sends (VlAgpsSendStatus) when it starts.
enum FmModeStatus : uint32_t {
    FM_STATUS_HOT_START,
    FM_STATUS_UNIFIED_HOT_START,
    FM_STATUS_COARSE_TIME_SYNC,
    FM_STATUS_FINE_TIME_SYNC,
    FM_STATUS_COLD_START_UNIFIED,
    FM_STATUS_COLD_START,
    FM_STATUS_SUBFRAME_DOWNLOAD_END,
    FM_STATUS_TRACKING,
    FM_STATUS_TRACKING_HEIGHT_MAP,
    FM_STATUS_TRACKING_SA_GPS,
    FM_STATUS_COUNT
};
extern const char* const ModeStatusText[FM_STATUS_COUNT];

// The cancellation rule every guard and handler of the modes begins with:
// previous result -22 or the mode-cancel byte at 1.
bool FmModeIsCancelled(const VlAgpsData* pData, int32_t previousResult);

// Guards (userData, engine record, jump count, previous result): non-zero admits.
int32_t StandbyCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
int32_t SignalTestSMCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
int32_t TrackingCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
int32_t HotStartCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
int32_t UnifiedHotStartCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);
int32_t AutonomousCond(void* userData, void* context, int32_t jumpCount, int32_t previousResult);

// Terminating states: the previous result unchanged.
int32_t AutomaticSMTerminate(void* userData, void* context, int32_t previousResult);
int32_t ColdStartTermination(void* userData, void* context, int32_t previousResult);
// Between two failed autonomous starts: the retry pause, -22 when cancelled
// meanwhile, else the failure it follows.
int32_t AutonomousRetryWait(void* userData, void* context, int32_t previousResult);

// In the namespace of the modes' job handlers and machines that the flow
// manager's mode table names.
namespace vlmodes {
extern const VlStateMachine AutomaticModeSM;
extern const VlStateMachine ColdStart;
}  // namespace vlmodes
