/*
 * Turns one epoch's measurement set into a tracking fix and sets up the context that carries state
 * between epochs. VlTrackingNavigationPosition copies the set and the caller's settings into the
 * context and runs a state machine: satellite rows are prepared, the need for a filter start is
 * decided, then the velocity, range and fusion steps run. The steps share the context, where
 * filterState -1 marks an epoch without usable rows and filterInitPending 1 a filter start.
 * VlTrackingCreate has to come before the first epoch. The offboard entry fills the context in a
 * similar way but runs the machine supplied by the tracking hooks.
 */
#include "engine/navigation/nav_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/atmosphere.h"
#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/filter_fusion.h"
#include "engine/navigation/filter_setup.h"
#include "engine/navigation/first_fix_velocity.h"
#include "engine/navigation/fix_output.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/range_velocity_kalman.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Static threshold for every platform type except 2, which derives its own from the entry speed.
constexpr double kTrackingStaticSpeed = 0.3;  // m/s
constexpr double kVelStartValue = 200.0;
constexpr double kDopplerGate = 3.0;        // m/s
constexpr float kFixAccuracyStart = 30.0f;  // m

bool Finite3(const double* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// A prediction the rows can use: finite, and a velocity the row builder
// does not take for a failed prediction.
bool StateUsable(const VlSatPosVel& s)
{
    // The finite test has to come first: comparisons with NaN are false, so a NaN velocity would
    // pass the near-zero test below as usable.
    if (!Finite3(s.position) || !Finite3(s.velocity) || !Finite3(s.acceleration) || !std::isfinite(s.clockCorrection))
        return false;
    // A near-zero z component alone rejects the state, while x and y reject it only together. So
    // (2500, 1000, 0) and (0, 0, 3000) are refused and (0, 2500, 3000) is accepted.
    return !(std::fabs(s.velocity[2]) < 1e-9 || (std::fabs(s.velocity[0]) < 1e-9 && std::fabs(s.velocity[1]) < 1e-9));
}

bool MeasurementUsable(const SVDataCoarse& m)
{
    // The PRN range matters beyond plausibility: the number later indexes epochSatStates and
    // prnAtmosphericDelay directly, so an entry outside 1 to VL_TRACKING_PRNS - 1 must not get
    // past this test.
    return m.snr >= kNavWeakSnr && std::isfinite(m.snr) && std::isfinite(m.codePhase) && std::isfinite(m.doppler) &&
           m.prn >= 1 && m.prn < VL_TRACKING_PRNS;
}

// The satellite relative to the user and its velocity in the local frame.
void SatEcef2Enu(const VlSatPosVel& s, const double* pUser, double* pLocalPos, double* pLocalVel)
{
    Ecef2EnuCoord(s.position, pUser, pLocalPos);
    // The velocity is turned into the local frame by converting the point one second of motion
    // away from the user. Relative to the user that point is the velocity vector itself, so the
    // position conversion serves for both.
    const double tip[3] = {pUser[0] + s.velocity[0], pUser[1] + s.velocity[1], pUser[2] + s.velocity[2]};
    Ecef2EnuCoord(tip, pUser, pLocalVel);
}

// The measurement's index in the epoch's set for a PRN (-1 when absent).
int32_t IndexOfPrn(const RawResults* pSet, int16_t prn)
{
    // The search is bounded by the array size as well as by count, so an oversized count cannot
    // run it past the measurements. With duplicate PRNs the first entry wins.
    for (int32_t i = 0; i < pSet->count && i < VL_RAW_RESULTS_MAX; ++i) {
        if (pSet->measurements[i].prn == prn) return i;
    }
    return -1;
}

constexpr VlStateMachineState kPrepareStates[] = {
    {.kind = VL_STATE_KIND_HANDLER,
     .action = {.handler = PrepareForNavSolutionCalculation},
     .numConditions = 0,
     .pConditions = nullptr,
     .numActions = 0,
     .pActions = nullptr,
     .userData = nullptr,
     .name = "PrepareForNavSolutionCalculation"},
};

// The 4 is the index of TrackingNavSolutionManagerTerminate in kFilterStates. Adding, removing or
// moving a state in that table means changing this number too.
constexpr VlStateAction kToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 4}};

// Builds a handler state with no conditions and at most one action, the jump to the terminate
// state on failure. pActions points at a table with static lifetime, so the state can be copied
// freely.
constexpr VlStateMachineState HandlerState(VlStateHandler handler, const char* name, bool terminateOnFailure)
{
    return {.kind = VL_STATE_KIND_HANDLER,
            .action = {.handler = handler},
            .numConditions = 0,
            .pConditions = nullptr,
            .numActions = static_cast<uint8_t>(terminateOnFailure ? 1 : 0),
            .pActions = terminateOnFailure ? kToTerminate : nullptr,
            .userData = nullptr,
            .name = name};
}

// The order is part of the solution: initialisation, velocity, combined range and velocity, then
// the fusion of the filters. A failure in the first three skips the rest and goes to the terminate
// state; fusion needs no such jump because terminate is the next entry anyway.
constexpr VlStateMachineState kFilterStates[] = {
    HandlerState(TrackingNavSolutionInit, "TrackingNavSolutionInit", true),
    HandlerState(RunKalmanVelocity, "RunKalmanVelocity", true),
    HandlerState(RunKalmanCombinedRangeVelocity, "RunKalmanCombinedRangeVelocity", true),
    HandlerState(FusionKalmanFilters, "FusionKalmanFilters", false),
    HandlerState(TrackingNavSolutionManagerTerminate, "TrackingNavSolutionManagerTerminate", false),
};

// A new filter on this epoch: the start path's least-squares fix, the
// start-up gates and a fresh range watch. The history keeps only this
// epoch: the regressions of the start would fit across the gap or the
// broken epochs.
void RestartFromFirstFix(VlTracking* t)
{
    // The preparation step has already pushed this epoch, so clearing the ring removes it as well
    // and it has to be pushed again. Only the RawResults part is handed over, which is the leading
    // member of a history slot.
    if (t->navHistory != nullptr && t->epochRawResults != nullptr) {
        ClearNavHistory(t->navHistory);
        VlHistoryPush(t->navHistory, t->epochRawResults, sizeof(RawResults));
    }
    // This flag makes the later steps treat the epoch as a filter start; fusion, for one, then
    // reports the origin instead of running the degenerate fusion. epochCount is left alone, since
    // only the filter starts anew and not the tracking session.
    t->filterInitPending = 1;
    t->firstFixFailed = 0;
    t->regressionFallback = 0;
    t->regressionRestartMark = 0;
    t->filterEpochCount = 0;
    t->bigRangeSituation = t->bigRangeHold = t->bigRangeMarker = t->bigRangeEpochMarker = 0;
    t->bigRangeShare = 0.0f;
    // The range watch starts from a good verdict, unlike its other marks, which start at zero.
    t->bigRangeFilterOk = 1;
}

}  // namespace

const VlStateMachine PrepareForNavSolutionSM = {
    .name = "PrepareForNavSolutionSM", .pStates = kPrepareStates, .numStates = 1};

const VlStateMachine TrackingNavSolution = {.name = "TrackingNavSolution", .pStates = kFilterStates, .numStates = 5};

namespace {

// The decision on a filter start sits between preparation and the filters because it needs the
// epoch times and filterState from the first and must set filterInitPending before the second
// reads it.
constexpr VlStateMachineState kTrackingStates[] = {
    {.kind = VL_STATE_KIND_MACHINE,
     .action = {.pMachine = &PrepareForNavSolutionSM},
     .numConditions = 0,
     .pConditions = nullptr,
     .numActions = 0,
     .pActions = nullptr,
     .userData = nullptr,
     .name = "PrepareForNavSolutionSM"},
    HandlerState(TrackingNavSolutionKalInit, "TrackingNavSolutionKalInit", false),
    {.kind = VL_STATE_KIND_MACHINE,
     .action = {.pMachine = &TrackingNavSolution},
     .numConditions = 0,
     .pConditions = nullptr,
     .numActions = 0,
     .pActions = nullptr,
     .userData = nullptr,
     .name = "TrackingNavSolution"},
};

}  // namespace

const VlStateMachine TrackingNavSolutionSM = {
    .name = "TrackingNavSolutionSM", .pStates = kTrackingStates, .numStates = 3};

// Produces the fused position of the epoch. A missing context or filterState -1 gives no solution;
// otherwise the result is either the origin itself or the outcome of RunFusionKalmanDegen.
int32_t FusionKalmanFilters(void*, void* pContext, int32_t)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (e == nullptr || e->pTracking == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    if (t->filterState == -1) return VL_ERR_NO_SOLUTION;
    // While the filter is starting or the quality control holds, the origin is taken as the fused
    // position. The previous fused position is set to the same value, so the next epoch sees no
    // jump from an older point.
    if (t->filterInitPending == 1 || e->qcHold == 1) {
        Ecef2LlaC(t->enuOriginEcef, t->enuOriginLla);
        std::memcpy(t->fusedLla, t->enuOriginLla, sizeof t->fusedLla);
        std::memcpy(t->prevFusedLla, t->fusedLla, sizeof t->prevFusedLla);
        return VL_OK;
    }
    return RunFusionKalmanDegen(t, e->testMode);
}

// Runs one tracking epoch: settings go from the arguments into the context, the state machine
// works on them, and the held altitude, status bits and accuracy are copied back. Once the machine
// has run, these outputs are written whatever its result, so callers have to judge the fix by the
// return value and the record's status.
int32_t VlTrackingNavigationPosition(VlNavEngineFields* e, int32_t, const RawResults* pSet, NavFixRecord* pFix,
                                     float* pAccuracy, VlNavReferenceBlock reference, int32_t altitudeAidingMode,
                                     uint32_t modeWord, int32_t engineValue, uint16_t dataAgeMs, float* pAltitudeMemory,
                                     int16_t* pAltitudeOut, uint32_t* pStatusWord,
                                     const VlNavOutputParams* pOutputParams)
{
    if (e == nullptr || e->pTracking == nullptr || pSet == nullptr || pFix == nullptr || pAccuracy == nullptr ||
        pAltitudeMemory == nullptr || pAltitudeOut == nullptr || pStatusWord == nullptr || pOutputParams == nullptr)
        return VL_ERR_ARGUMENT;
    VlTracking* t = e->pTracking;
    // Preparation drops weak entries by compacting the set in place. Working on a copy leaves the
    // caller's set unchanged.
    RawResults set = {};
    CopyRawResults(pSet, &set);
    t->epochRawResults = &set;
    t->fixRecord = pFix;
    t->altitudeMemory = *pAltitudeMemory;

    // The reference block is picked apart by position: 0 to 2 hold the position, 6 to 8 the
    // velocity, 12 the drift and 16 the HDOP. Entry 14 goes to slot 8 of the reference state.
    const double* r = reference.v;
    std::copy(r, r + 3, t->referenceState + kRefStatePos);
    std::copy(r + 6, r + 9, t->referenceState + kRefStateVel);
    t->referenceState[kRefStateDrift] = r[12];
    t->referenceState[kRefStateHdop] = r[16];
    t->referenceState[8] = r[14];
    t->altitudeAidingMode = altitudeAidingMode;
    t->engineValue = engineValue;

    // The clamp ranges do not overlap, so finite limits come out strictly ascending whatever the
    // caller passes. For example 2.0, 2.0, 2.0 becomes 1.5, 2.0, 3.6, followed by the fixed 7.0.
    const float* limits = pOutputParams->dopLimits;
    t->regressionDopLimits[0] = std::clamp(limits[0], 0.7f, 1.5f);
    t->regressionDopLimits[1] = std::clamp(limits[1], 1.6f, 3.5f);
    t->regressionDopLimits[2] = std::clamp(limits[2], 3.6f, 6.5f);
    t->regressionDopLimits[3] = 7.0f;
    SetNavOutputParams(t, pOutputParams->option);
    // Milliseconds become seconds, so 250 gives 0.25. An age above the limit is dropped to zero
    // rather than held at the limit.
    t->dataAgeS = dataAgeMs <= kNavDataAgeLimit ? dataAgeMs / 1000.0 : 0.0;

    if (t->workPad == nullptr || t->workPadSize < TrackingMngrMemSize()) return VL_ERR_NO_MEMORY;
    // The pad is scratch memory for one epoch; clearing it keeps blocks allocated from it free of
    // values from the epoch before.
    std::memset(t->workPad, 0, t->workPadSize);

    t->filterState = t->filterStateCause = 0;
    // The mode word is unpacked into 0 or 1 flags on every call, so a bit the caller leaves out
    // switches its option off again. This also replaces the resetAllowed value of 1 that
    // VlTrackingCreate sets.
    t->navModeFlags = modeWord;
    t->reportClockBias = (modeWord & kNavModeReportClockBias) != 0 ? 1 : 0;
    t->initFromReference = (modeWord & kNavModeInitFromReference) != 0 ? 1 : 0;
    t->resetAllowed = (modeWord & kNavModeResetAllowed) != 0 ? 1 : 0;
    t->standingGateWide = (modeWord & kNavModeStandingGateWide) != 0 ? 1 : 0;
    // One mode bit drives both gates; forceDopplerWide starts each epoch equal to
    // standingGateWide.
    t->forceDopplerWide = t->standingGateWide;
    t->modeFlag7 = (modeWord & kNavModeFlag7) != 0 ? 1 : 0;
    t->modeFlag8 = (modeWord & kNavModeFlag8) != 0 ? 1 : 0;
    t->wideGateMode = (modeWord & kNavModeWideGate) != 0 ? 1 : 0;
    t->regressionStartB = (modeWord & kNavModeRegressionStartB) != 0 ? 1 : 0;
    t->regressionStartA = (modeWord & kNavModeRegressionStartA) != 0 ? 1 : 0;

    // Presets that read as very poor geometry, so an epoch that ends before a solver writes its
    // own figures cannot look like a good one.
    t->regressionQuality = 99.0;
    pFix->hdop = pFix->pdop = NAV_FIX_DOP_PRESET;

    const int32_t result = VlStateMachineRun(&TrackingNavSolutionSM, e, 0, nullptr, nullptr);
    // The copy of the set ends with the call.
    t->epochRawResults = nullptr;

    // The held altitude, within the 16-bit range of the caller's copy.
    const float held = std::isfinite(t->altitudeHintF) ? std::clamp(t->altitudeHintF, -32768.0f, 32767.0f) : 0.0f;
    *pAltitudeOut = static_cast<int16_t>(held);
    *pAltitudeMemory = t->altitudeMemory;
    // A one-shot request: it raises the restart bit, is cleared at once so the next epoch does not
    // repeat it, and forces the reported accuracy to 1000 m. The bit is only set here; clearing it
    // in the status word is left to the caller.
    if (t->status9Request != 0) {
        *pStatusWord |= kNavStatusRegressionRestart;
        t->status9Request = 0;
        t->fixAccuracy = NAV_FIX_ACCURACY_FAILED;
    }
    // Unlike the restart bit, this one follows the current state in both directions and is cleared
    // as soon as the large bias is gone.
    if (t->largeClockBias != 0) {
        *pStatusWord |= kNavStatusLargeBias;
    } else {
        *pStatusWord &= ~kNavStatusLargeBias;
    }
    // The flag is added to whatever the solution steps have set, so the other fixFlags bits
    // survive.
    if (t->velStatusWord != 0 || t->velFilterReset != 0)
        pFix->fixFlags = static_cast<uint8_t>(pFix->fixFlags | NAV_FIX_FLAG_VELOCITY_UNRELIABLE);
    *pAccuracy = t->fixAccuracy;
    return result;
}

// VlTrackingCreate fills storage provided by its caller; this is the size that storage needs.
uint32_t VlTrackingSizeOf()
{
    return sizeof(VlTracking);
}

TrackUtilData* ZeroTrackUtilData(TrackUtilData* pRows)
{
    if (pRows != nullptr) std::memset(pRows, 0, sizeof *pRows);
    return pRows;
}

// Removes a drift that has been corrected elsewhere from the stored estimates, so the filters do
// not see the correction as a change of the clock. A non-finite value is refused because one
// subtraction would spoil all of them for good.
int32_t VlTrackingTakeOutDrift(VlTracking* pContext, double driftMps)
{
    if (pContext == nullptr || !std::isfinite(driftMps)) return VL_ERR_ARGUMENT;
    // The saved trajectories are shifted along with the live ones. Otherwise a later return to one
    // of them would bring the removed drift back.
    for (VlUserPosTraject* p : {&pContext->velTraject, &pContext->rangeVelTraject, &pContext->velTrajectBefore,
                                &pContext->lastGoodVelTraject, &pContext->regressionVelTraject})
        p->e[VL_TRAJECT_DRIFT] -= driftMps;
    pContext->fused.drift -= driftMps;
    pContext->clockDriftD -= driftMps;
    // The float copy is derived anew from the double instead of being reduced itself, so the two
    // cannot drift apart through rounding. A drift of 120.5 less 100 leaves 20.5 in both.
    pContext->clockDriftF = static_cast<float>(pContext->clockDriftD);
    return VL_OK;
}

// Stores the pointers without checking them, and they have to stay valid while the context uses
// them. A null or too small pad is accepted here and reported as VL_ERR_NO_MEMORY by the position
// calls.
int32_t VlTrackingSetWorkPadParams(VlTracking* pContext, uint8_t* pWorkPad, uint32_t workPadSize,
                                   VlPredictedSatInfo* pPrediction, VlHistory* pHistory, void* pData)
{
    if (pContext == nullptr) return VL_ERR_ARGUMENT;
    pContext->workPad = pWorkPad;
    pContext->workPadSize = workPadSize;
    pContext->predictedSatInfo = pPrediction;
    pContext->navHistory = pHistory;
    pContext->dataPointer = pData;
    return VL_OK;
}

// Sets up a context for a new filter start around the given origin. With clearFlag 1 everything is
// wiped first; with other values, fields not assigned below, such as epochCount, carry on. The
// ionosphere data are fetched last, so a negative result from them comes back with the rest of the
// context already filled.
int32_t VlTrackingCreate(VlTracking* pContext, uint8_t* pWorkPad, uint32_t workPadSize, VlPredictedSatInfo* pPrediction,
                         float clockDrift, double originX, double originY, double originZ, VlHistory* pHistory,
                         uint32_t platformType, uint16_t entrySpeed, void* pData, int16_t clearFlag,
                         int16_t altitudeHint, uint32_t createFlags, int32_t callerMode,
                         VlHeightDatabase* pHeightDatabase)
{
    const double origin[3] = {originX, originY, originZ};
    if (pContext == nullptr || !Finite3(origin) || !std::isfinite(clockDrift)) return VL_ERR_ARGUMENT;

    // These values have to be read before the wipe, since they may be put back afterwards. The
    // storage must therefore hold defined contents before the call, even when clearFlag is 1.
    const double keptBiasM = pContext->clockBiasM;
    const double keptDrift = pContext->clockDriftD;
    const uint8_t keptDriftStored = pContext->driftStored;
    const int16_t keptAltitudeDecision = pContext->altitudeDecisionCounter;
    const int16_t keptKalInitDecision = pContext->kalInitDecisionCounter;
    if (clearFlag == 1) {
        std::memset(pContext, 0, sizeof *pContext);
        pContext->epochCount = 0;
        pContext->filterEpochCount = 0;
    }

    // All three origins start equal, so neither the previous nor the saved one can point to an
    // older place.
    std::memcpy(pContext->enuOriginEcef, origin, sizeof origin);
    std::memcpy(pContext->prevOriginEcef, origin, sizeof origin);
    std::memcpy(pContext->savedOriginEcef, origin, sizeof origin);
    VlTrackingSetWorkPadParams(pContext, pWorkPad, workPadSize, pPrediction, pHistory, pData);
    pContext->clockDriftF = clockDrift;

    if (platformType == 2) {
        // The entry speed is in thousandths of km/h and the threshold in m/s: 1080 gives 1.08
        // km/h, which is 0.3 m/s and equals the default of the other platforms.
        pContext->staticSpeedThreshold = static_cast<float>(entrySpeed / 1000.0 / 3.6);
    } else {
        pContext->staticSpeedThreshold = static_cast<float>(kTrackingStaticSpeed);
        // Any type other than 1 or 2 is stored as 0, so later code meets just three values.
        if (platformType != 1) platformType = 0;
    }
    pContext->platformType = platformType;
    pContext->platformTypeCopy = platformType;

    pContext->filterInitPending = 1;
    pContext->emptyEpochs = 0;
    pContext->firstFixFailed = 0;
    pContext->regressionFallback = 0;
    pContext->failedEpochs = 0;
    pContext->velStartValue = kVelStartValue;
    pContext->dopplerGate = kDopplerGate;
    pContext->velQualitySmoothed = 0.0;
    pContext->absorberHeading = 0.0;
    pContext->fixAccuracy = kFixAccuracyStart;
    pContext->clockBiasM = keptBiasM;
    pContext->driftStored = keptDriftStored;
    // The bias and driftStored are restored in every case, but the old drift only while bit 0 of
    // createFlags is clear. With the bit set, a wiped context keeps a drift of zero here.
    if ((createFlags & 1u) == 0) pContext->clockDriftD = keptDrift;
    // The two decision counters outlive a wipe only for caller mode 6. Without a wipe they keep
    // their values in every mode.
    if (callerMode == 6) {
        pContext->altitudeDecisionCounter = keptAltitudeDecision;
        pContext->kalInitDecisionCounter = keptKalInitDecision;
    }

    pContext->altitudeHintM = altitudeHint;
    pContext->altitudeHintF = altitudeHint;
    pContext->altitudeMemory = altitudeHint;
    pContext->altitudeAidingStart[0] = 0.0f;
    pContext->altitudeAidingStart[1] = 50.0f;
    pContext->altitudeAidingStartWords[0] = 0;
    pContext->altitudeAidingStartWords[1] = -1;
    // Holds until the first tracking call, which sets the permission from its mode word.
    pContext->resetAllowed = 1;
    pContext->velHdop = pContext->pdopTrack = pContext->vdopTrack = 0.0;
    pContext->velHdopLessOne = pContext->pdopTrackLessOne = pContext->vdopTrackLessOne = 0.0;
    pContext->regressionStartA = pContext->regressionStartB = 0;
    std::memset(pContext->regressionCounters, 0, sizeof pContext->regressionCounters);
    pContext->status9Request = 0;
    pContext->regressionRestartMark = 0;
    VlTimeZERO(&pContext->prevEpochTime);
    pContext->trackLostByHdop = 0;
    pContext->heightDatabase = pHeightDatabase;
    pContext->largeClockBias = 0;
    // Preparation gives this PRN the PosAndVel prediction even when its state is recent. A value
    // still within 1 to 32 is kept, so a set-up without a wipe continues the rotation; zero after
    // a wipe becomes 1.
    if (pContext->rotatingPrn < 1 || pContext->rotatingPrn > 32) pContext->rotatingPrn = 1;

    // Bit 1 takes the restored time from the newest history slot. With no history or an empty one
    // the time stays 0 and the flag 0, which tells a missing time from a real one.
    if ((createFlags & 2u) != 0) {
        pContext->restoredTimeS = 0.0;
        pContext->restoredTimeFromHistory = 0;
        void* pNewest = nullptr;
        if (pHistory != nullptr && VlHistoryGet(pHistory, 0, &pNewest) >= 0 && pNewest != nullptr) {
            const AgpsTime& t = static_cast<const NavHistorySlot*>(pNewest)->results.time;
            // The fraction of a second passes through single precision, which rounds it by at most
            // about 30 ns.
            pContext->restoredTimeS = t.seconds + static_cast<double>(static_cast<float>(t.nanoseconds * 1e-9));
            pContext->restoredTimeFromHistory = 1;
        }
    }

    pContext->altitudeAidingMode = 1;
    InitTropo(&pContext->tropoParams, kTropoDefaultHumidity);
    void* pIono = nullptr;
    const int32_t rc = VlPredictedSatInfoGetIonoData(pPrediction, &pIono);
    if (rc < 0) return rc;
    return IonosphereParamsScale(static_cast<const VlAgpsIonosphere*>(pIono), &pContext->ionosphereParams);
}

// Reduces the set to usable measurements and fills one row per satellite that has a valid
// prediction and enough elevation, followed by its atmospheric delays. Position data come from
// enuOriginEcef, so the origin has to be set beforehand.
int32_t PrepareForNavSolutionCalculation(void*, void* pContext, int32_t)
{
    VlNavEngineFields* pEngine = static_cast<VlNavEngineFields*>(pContext);
    if (pEngine == nullptr || pEngine->pTracking == nullptr || pEngine->pTracking->epochRawResults == nullptr)
        return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    RawResults* pSet = t->epochRawResults;

    // 1. Rows cleared; the two position blocks come from a copy of the cursor.
    ZeroTrackUtilData(&t->rows);
    // Allocation moves local copies of the cursor and size, so workPad in the context still points
    // at the start of the pad and its full size stays on record.
    uint8_t* cursor = t->workPad;
    uint32_t remaining = t->workPadSize;
    double* pEcef = nullptr;
    double* pLla = nullptr;
    int32_t rc = VlWorkPadAllocate(&pEcef, 3 * sizeof(double), &cursor, &remaining);
    if (rc >= 0) rc = VlWorkPadAllocate(&pLla, 3 * sizeof(double), &cursor, &remaining);
    if (rc < 0) return rc;
    std::memcpy(pEcef, t->enuOriginEcef, 3 * sizeof(double));

    // 2. Weak (and unreadable) entries go.
    uint16_t kept = 0;
    const int32_t count = pSet->count < VL_RAW_RESULTS_MAX ? pSet->count : VL_RAW_RESULTS_MAX;
    for (int32_t i = 0; i < count; ++i) {
        if (!MeasurementUsable(pSet->measurements[i])) continue;
        // Kept entries slide down in their original order. With entries 1 and 3 of five dropped,
        // entry 2 moves to 1, entry 4 to 2, and the count becomes 3.
        if (kept != i) pSet->measurements[kept] = pSet->measurements[i];
        ++kept;
    }
    pSet->count = kept;

    // 3. Epoch times.
    SetCurrPrevSnapsTime(&t->epochTime, &t->prevEpochTime, &pSet->time, t->epochCount);

    // 4. Nothing left.
    if (kept == 0) {
        // The old count decides about the origin, the raised one about the history. The first two
        // empty epochs in a row change neither; the third to fifth copy the previous origin into
        // the saved one, and from the third on the history is emptied.
        const int16_t old = t->emptyEpochs;
        t->emptyEpochs = static_cast<int16_t>(old + 1);
        t->filterState = t->filterStateCause = -1;
        if (old >= 2 && old <= 4) std::memcpy(t->savedOriginEcef, t->prevOriginEcef, sizeof t->savedOriginEcef);
        t->rows.count = 0;
        if (t->emptyEpochs > 2 && t->navHistory != nullptr) {
            // The depth limits the loop, and a failing pop ends it early when the ring holds fewer
            // slots.
            for (uint32_t n = 0; n < NAV_HISTORY_DEPTH; ++n) {
                if (VlHistoryPop(t->navHistory) < 0) break;
            }
        }
        return VL_ERR_NO_SOLUTION;
    }

    // 5. History.
    if (t->navHistory != nullptr) VlHistoryPush(t->navHistory, pSet, sizeof(RawResults));
    t->emptyEpochs = 0;

    // 6. No origin, no prediction.
    if (std::fabs(pEcef[0]) < kNavOriginZero && std::fabs(pEcef[1]) < kNavOriginZero &&
        std::fabs(pEcef[2]) < kNavOriginZero) {
        t->filterState = t->filterStateCause = -1;
        return VL_ERR_NO_SOLUTION;
    }

    // 7. The coarse-time initial position predicts from the Earth's centre.
    if (t->coarseInitialPosition != 0) pEcef[0] = pEcef[1] = pEcef[2] = 0.0;
    Ecef2LlaC(pEcef, pLla);

    // 8. Satellite states and rows.
    int32_t rows = 0;
    // Two indices run here: i counts measurements and rows counts accepted satellites. The
    // excluded marks go by i, while the row arrays are packed by rows, so the two part ways after
    // the first skipped satellite.
    for (int32_t i = 0; i < kept && rows < static_cast<int32_t>(VL_TRACKING_ROWS); ++i) {
        const uint8_t prn = pSet->measurements[i].prn;
        VlSatPosVel& s = t->epochSatStates[prn];
        double age = 0.0;
        // A week of 0 marks a state that has not been filled yet, and no age is worked out for it.
        const bool hasState = s.time.week != 0;
        if (hasState) VlTimeDiffDouble(&t->epochTime, &s.time, &age);
        // The state is stamped with the new epoch before the prediction, so its age has to be
        // taken before this line.
        s.time = t->epochTime;
        uint32_t source = 0;
        int32_t prc;
        // PosAndVel serves the first epochs, states that are empty, too old or without
        // acceleration, and the rotating PRN, which renews states in turn even while they are
        // recent. The rest go through PosAndVel2.
        if (t->epochCount < kNavFullPredictionEpochs || !hasState || age > kNavStateMaxAge || prn == t->rotatingPrn ||
            !VlSatStateHasAcceleration(s)) {
            prc = VlPredictedSatInfoPosAndVel(t->predictedSatInfo, prn, &s, pEcef, pLla, &t->epochTime,
                                              kNavPredictionFlags, &source, static_cast<uint16_t>(t->filterInitPending),
                                              0);
        } else {
            prc = VlPredictedSatInfoPosAndVel2(t->predictedSatInfo, prn, &s, pEcef, pLla, &t->epochTime,
                                               kNavPredictionFlags, &source, 0,
                                               static_cast<uint16_t>(t->filterInitPending), 0);
        }
        if (prc < 0 || !StateUsable(s)) {
            // Zero both, and mark the entry, so the row builder skips it too.
            std::memset(s.position, 0, sizeof s.position);
            std::memset(s.velocity, 0, sizeof s.velocity);
            t->rows.excluded[i] = TRACK_UTIL_EXCLUDED;
            continue;
        }
        // A state that names another satellite ends the whole epoch instead of costing one row,
        // because the table of states could no longer be matched to its PRNs.
        if (s.prn != prn) return VL_ERR_NO_SOLUTION;
        // Written before the elevation test, which needs the local position. When the satellite is
        // then refused, rows does not advance and the next one overwrites this slot.
        SatEcef2Enu(s, pEcef, t->rowSatLocalPos[rows], t->rowSatLocalVel[rows]);
        double elevation = 0.0;
        if (ExcludeLowElSats(1, &t->rowSatLocalPos[rows], &elevation, t->noReference) < 0) {
            t->rows.excluded[i] = TRACK_UTIL_EXCLUDED;
            continue;
        }
        std::memcpy(t->rowSatEcefPos[rows], s.position, sizeof s.position);
        std::memcpy(t->rowSatEcefVel[rows], s.velocity, sizeof s.velocity);
        std::memcpy(t->rowSatEcefAcc[rows], s.acceleration, sizeof s.acceleration);
        t->rows.timeTerm[rows] = s.travelTime;
        t->rows.satClockTerm[rows] = s.clockCorrection;
        t->rows.elevation[rows] = elevation;
        t->rows.prnList[rows] = prn;
        ++rows;
    }

    // 9. No row.
    if (rows == 0) {
        t->filterState = t->filterStateCause = -1;
        return VL_ERR_NO_SOLUTION;
    }

    // 10. Measured rows and delays.
    t->filterState = 0;
    rc = CalcTropoIonoCphDopTrackMngr(pSet, &t->rows, t->epochSatStates, pLla[0], pLla[1], pLla[2], t->rowSatLocalPos,
                                      &t->ionosphereParams, &t->tropoParams, t->delayCache, t->ionoDelay, t->tropoDelay,
                                      t->noReference);
    // Only the first rows entries of the arrays were filled above, so the counts may not exceed
    // that number.
    if (t->rows.count > rows) t->rows.count = static_cast<int16_t>(rows);
    if (t->rows.usedCount > rows) t->rows.usedCount = static_cast<int16_t>(rows);
    for (int32_t j = 0; j < t->rows.count; ++j) {
        const int16_t prn = t->rows.prnList[j];
        // Delays are stored by measurement, not by row. With PRNs 5, 9 and 12 measured and 9
        // excluded, PRN 12 is in row 1 but its delay is at index 2, hence the search by PRN.
        const int32_t i = IndexOfPrn(pSet, prn);
        if (i >= 0 && prn >= 1 && prn < static_cast<int16_t>(VL_TRACKING_PRNS))
            t->prnAtmosphericDelay[prn] = t->ionoDelay[i] + t->tropoDelay[i];
    }
    // The hook runs last and only on success, so it sees finished rows and delays.
    if (rc >= 0 && gVlTrackingHooks.preparedRows != nullptr) gVlTrackingHooks.preparedRows(t);
    return rc;
}

// Decides whether this epoch starts the filter. The first epoch does; later ones clear the mark
// when resets are barred and the first fix has not failed. In the cases not covered, a pending
// start stays pending. The incoming result is handed on unchanged, so the outcome of the
// preparation is not lost.
int32_t TrackingNavSolutionKalInit(void*, void* pContext, int32_t previousResult)
{
    VlNavEngineFields* pEngine = static_cast<VlNavEngineFields*>(pContext);
    if (pEngine == nullptr || pEngine->pTracking == nullptr) return previousResult;
    VlTracking* t = pEngine->pTracking;
    if (t->epochCount == 0) {
        t->filterInitPending = 1;
    } else if (t->resetAllowed == 0 && t->firstFixFailed == 0) {
        t->filterInitPending = 0;
    } else if (t->resetAllowed == 1 && t->filterInitPending == 0 && t->filterState != -1) {
        double gap = 0.0;
        // The difference is computed before gap is compared, and a failed time difference does not
        // count as a gap.
        const bool longGap =
            VlTimeDiffDouble(&t->epochTime, &t->prevEpochTime, &gap) >= 0 && gap > kNavGapRestartS;
        // Failed epochs alone do not restart the filter; firstFixFailed has to be set as well, and
        // the count has to reach kNavBrokenRestartEpochs.
        const bool broken = t->firstFixFailed == 1 && t->failedEpochs >= kNavBrokenRestartEpochs;
        if (longGap || broken) RestartFromFirstFix(t);
    }
    return previousResult;
}

// The coarse-time counterpart of the tracking call. It takes no reference block, DOP limits or
// altitude memory, so the values of those already in the context stay as they are.
int32_t VlOffboardNavigationPosition(VlNavEngineFields* e, int32_t, const RawResults* pSet, NavFixRecord* pFix,
                                     float* pAccuracy, int32_t altitudeAidingMode, uint32_t modeWord,
                                     uint16_t dataAgeMs)
{
    if (e == nullptr || e->pTracking == nullptr || pSet == nullptr || pFix == nullptr || pAccuracy == nullptr)
        return VL_ERR_ARGUMENT;
    VlTracking* t = e->pTracking;
    RawResults set = {};
    CopyRawResults(pSet, &set);
    t->epochRawResults = &set;
    t->fixRecord = pFix;
    t->altitudeAidingMode = altitudeAidingMode;
    t->dataAgeS = dataAgeMs <= kNavDataAgeLimit ? dataAgeMs / 1000.0 : 0.0;
    if (t->workPad == nullptr || t->workPadSize < TrackingMngrMemSize()) return VL_ERR_NO_MEMORY;
    std::memset(t->workPad, 0, t->workPadSize);
    t->filterState = t->filterStateCause = 0;
    t->coarseModeFlag13 = (modeWord & kNavModeCoarse13) != 0 ? 1 : 0;
    t->coarseModeFlag16 = (modeWord & kNavModeCoarse16) != 0 ? 1 : 0;
    t->driftStoreBlock = 0;
    t->coarseInitialPosition = 0;
    // Bit 0 is set whatever the caller passes, while the two coarse flags above follow the
    // caller's own bits.
    t->navModeFlags = modeWord | 1u;
    const VlStateMachine* machine = gVlTrackingHooks.coarseTimeNavSolutionSM;
    // Without a registered machine the call ends with VL_ERR_NO_SOLUTION, and the accuracy handed
    // back is the one already held in the context.
    const int32_t result = machine != nullptr ? VlStateMachineRun(machine, e, 0, nullptr, nullptr) : VL_ERR_NO_SOLUTION;
    t->epochRawResults = nullptr;
    *pAccuracy = t->fixAccuracy;
    return result;
}
