// The autonomous start's hand-over to tracking: PositionSyncSM applies the
// clock bias of the first position to every stored time (fine sync), solves
// the measurement history epoch by epoch into the combined first fix, sets
// the engine's time, drift and reference position from it, saves the raw
// aiding files and publishes. Runs on "_FM_"; the navigation solve comes
// through the mode seams.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_FIRST_FIX_MODE_EPOCH = 274;      // clock bias reported, reset allowed, 0x100
constexpr uint32_t FM_FIRST_FIX_MODE_COMBINED = 282;   // the epoch word plus the start from the reference
constexpr uint32_t FM_FIRST_FIX_MODE_SINGLE = 18;      // clock bias reported, reset allowed
constexpr uint32_t FM_FIRST_FIX_MODE_BEST = 16;        // reset allowed
constexpr uint32_t FM_FIRST_FIX_MODE_REGRESSION_A = 2048;
constexpr uint32_t FM_FIRST_FIX_MODE_REGRESSION_B = 1024;
constexpr double FM_FIRST_FIX_MIN_HEIGHT_M = -450.0;
constexpr double FM_FIRST_FIX_MAX_HEIGHT_M = 6000.0;
constexpr uint32_t FM_FIRST_FIX_MIN_EPOCHS = 3;
constexpr uint32_t FM_FIRST_FIX_REF_ERROR_M = 500;
constexpr uint32_t FM_FIRST_FIX_SEARCH_REF_ERROR_M = 125000;
constexpr uint32_t FM_FIRST_FIX_PREDICTED_MAX = 11;
constexpr double FM_FIRST_FIX_CHIP_M = 293.05225;
constexpr double FM_FIRST_FIX_CODE_CHIPS = 1023.0;

// What the first fix leaves that the engine record has no word for.
struct VlPositionSyncState {
    uint32_t bestSetEphemerisCount;  // satellites of the best set with ephemeris at the fine sync
    uint8_t savedDriftFlag;          // the TCXO drift word was changed by the first position
    uint8_t driftTooLarge;
    uint8_t fixQuality;     // 1 good, 2 poor
    uint8_t recoveryCheck;  // the first fix failed: the next search checks for recovery
    uint8_t firstFixDone;   // the engine's first-fix marks
    uint8_t timeLost;       // the hardware time could not be read after the first fix
    uint8_t bestResultOption;
    uint8_t regression[2];  // the first and second regression bytes of the engine
    uint32_t acceptedEpochs;
};

VlPositionSyncState* VlPositionSyncOf(VlAgpsData* pData);
void VlPositionSyncReset();

// PositionSyncSM.
extern const VlStateMachine kVlPositionSyncMachine;

int32_t UpdateClockBiasFineSync(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateFirstPosition(void* pUserData, void* pContext, int32_t previousResult);
// Saves the TLM, ephemeris and bits files: -22 on cancel, the first failed
// save's result, else the previous result.
int32_t RawAidingFilesSave(void* pUserData, void* pContext, int32_t previousResult);
// Clears ephemerisDecodedMask when the engine's configuration byte is set;
// the previous result.
int32_t SyncSMTermination(void* pUserData, void* pContext, int32_t previousResult);

// The first position's drift (ppm) into the TCXO drift word, the newest count
// history entries and the best set; *ppNewest is the newest entry (null with
// an empty history). -1 when ppNewest is null.
int32_t UseInitialPositionDrift(VlAgpsData* pData, RawResults** ppNewest, uint32_t count);

// The seam's default: the tracking entry of the engine's navigation on the
// set with the altitude word and mode word.
int32_t VlPositionSyncNavigate(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, int32_t altitudeWord,
                               uint32_t modeWord);
