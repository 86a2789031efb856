// Divisions: threshold defaults; settings defaults; VlAgpsInit and its undo;
// the settings commit; the almanac file.
#include "engine/core/agps_init.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/cfix.h"
#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/almanac_builtin.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/snap_compress.h"
#include "engine/dsp/sp_utils.h"
#include "engine/navigation/irls.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/context.h"
#include "engine/runtime/files.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/text.h"

// ---- Threshold defaults ----------------------------------------------------

int32_t VlDefaultsThresholds(VlSpThresholds* p)
{
    // This is the only failure. MainSteps passes the address of a member, so it can ignore the
    // result.
    if (p == nullptr) return -1;
    *p = VlSpThresholds{};
    // The value initialisation above zeroes the whole block first, so a threshold not named below
    // stays zero, and a second call restores the same state whatever was changed in between.
    p->ncfixHighSnr = 22.0f;
    p->ncfixLowSnr = 4.0f;
    p->ncfixSlice = 3.0f;
    p->ncfixNSlices = 7.0f;
    p->ncfixSmearBelowPeak = 4.0f;
    p->ncfixSmearAboveNoise = 0.9f;
    p->ncfixSmearPoints = 8.0f;
    p->ncfixOneBlockMin = 2.0f;
    p->word1 = 1;
    p->word256 = 256;
    p->trackOverFlow = 100;
    p->trackOverFlowHysteresis = 25;
    p->stcCMinSnr = 11.0f;
    p->stcNcSnr = 10.0f;
    p->stcNcSquaring = 9.0f;
    p->stcCDepth = 6.0f;
    p->stcNcDepth = 3.0f;
    p->interfearPoints = 2;
    p->interfearIterations = 7;
    p->smearCLowSnr = 21.0f;
    p->smearCHighSnr = 27.0f;
    p->smearCFilterBw = 2.0f;
    p->smearNcLowSnr = 8.0f;
    p->smearNcHighSnr = 15.0f;
    p->smearNcFilterBw = 15.0f;
    p->cfixMinSnr = 14.0f;
    p->cfixReliableLevel = 15.0f;
    p->cfixSmearAboveNoise = 6.31f;
    p->cfixSmearBelowPeak = 0.1585f;
    p->aidingTrackingMinSnr = 13.0f;
    p->aidingTrackingMeanSnr = 15.0f;
    p->chowSlice = 3.0f;
    p->chowNSlices = 4.0f;
    p->chowVarBias = 3.0f;
    p->bitMergeQualityBits = 3;
    p->bitMergeLowQualityBit = 15;
    // The copy takes its length from this local table, so minus160Snr must have room for 16
    // floats. Entry 0 is zero, the values fall from 7.9 at index 1 to 3.88 at index 10, and the
    // tail stays flat from there to index 15.
    const float minus160[16] = {0.0f,  7.9f,  6.8f,  5.9f,  5.33f, 4.9f,  4.56f, 4.29f,
                                3.99f, 3.97f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f};
    std::memcpy(p->minus160Snr, minus160, sizeof minus160);
    p->lowVelocityThreshold[0] = 1.0f;
    p->lowVelocityThreshold[1] = 2.0f;
    p->lowVelocityThreshold[2] = 3.0f;
    p->displaySpeedFilter = 1;
    return 0;
}

// ---- Settings defaults -----------------------------------------------------

namespace {

// Fills one settings block from scratch; whatever it held before is lost. Only the configured copy
// goes through here. The active copy gets its values from the direct copies in
// VlAgpsDefaultsSettings and from FmUpdateSettings.
void FillSettings(FmSettings* s, uint8_t kvraMode)
{
    *s = FmSettings{};
    s->fixPeriod = 6;
    s->tcxoDriftPpm = VLAGPS_DEFAULT_INITIAL_DRIFT_PPM;
    s->spare = 1;
    s->averageCount = 1;
    s->trackPeriod = VLAGPS_DEFAULT_TRACK_PERIOD;
    // The configured copy holds the whole duration in one field. The split into an even part and
    // an odd millisecond happens only when FmUpdateSettings commits it.
    s->snapDuration = VLAGPS_DEFAULT_INTEGRATION_TIME_MS;
    s->modeFlags = 0;
    s->debugLastIndex = 5000;
    s->debugTimeScale = VLAGPS_DEFAULT_TIME_SCALE;
    s->spoofBit = 1;
    s->ephemerisType = 1;
    s->ephemerisMinCount = 3;
    s->firstCoherentMinSats = 3;
    s->firstNonCoherentMinSats = 3;
    s->firstCoherentFactor = 0.1f;
    s->firstNonCoherentFactor = 0.1f;
    s->activateWindow1Length = 6;
    s->activateWindow2Length = 6;
    s->deactivateWindow1Length = 1;
    s->deactivateWindow2Length = 2;
    s->activateWindow1Weight = 3;
    s->activateWindow2Weight = 2;
    s->deactivateWindow1Weight = 3;
    s->deactivateWindow2Weight = 6;
    s->deactivateWindow3Length = 5;
    s->deactivateWindow3SingleWeight = 4;
    s->deactivateWindow3Count = 1;
    s->coldMaxSatsForSearch = 7;
    s->coldMaxMeasuresHistory = 30;
    s->coldAidedRetries = 1;
    s->rtcPpm = 20;
    s->rtcResolution = 8;
    s->hotIntegrationLength = 512;
    s->dopplerMaxAge = 180;
    s->hotNavMinSats = 3;
    // The platform default depends on the operator mode: 0 (pedestrian) when kvraMode is set,
    // otherwise 2 (vehicle).
    s->navPlatformType = kvraMode != 0 ? 0 : 2;
    // The speeds are in metres per hour: 2520 / 1000 / 3.6 gives 0.7 m/s, the threshold the
    // navigation ends up with for the vehicle platform.
    s->staticNavEntrySpeed = 2520;
    s->staticNavExitSpeed = 2520;
    s->staticNavRange = 40000;
    // The constant is in degrees while the setting is in radians: 5 degrees become about 0.0873.
    s->elevationLimit = VLAGPS_DEFAULT_AWT_ELEVATION_LIMIT * VLAGPS_DEG_TO_RAD;
    s->bitsEnable = 2;
    s->lookForNewSatsPeriod = 30;
    s->newSatellites = 1;
    s->elevationValidityPeriod = 60;
    s->hotMinHdop = 5.0;
    s->spotSearchSatLimit = 7;
    s->maxHalfRangesFactor = 2;
    s->posDelayMs = 750;
    s->dopMaxSat = 4;
    s->gdopLimit = 14.0f;
    s->hdopLimit = 14.0f;
    s->vdopLimit = 14.0f;
    s->deadReckoningPoints = 6;
    s->deadReckoningMaxPoints = 20;
}

}  // namespace

// Restores the defaults of the record. Most settings reach only the configured copy here, so on a
// fresh record fields such as active.trackPeriod stay zero until VlAgpsSettingsStartCommit runs.
int32_t VlAgpsDefaultsSettings(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    // kvraMode must already be final, because it selects the platform default. VlAgpsInit reads it
    // before MainSteps for this reason.
    FillSettings(&p->configured, p->kvraMode);
    // Fields no commit carries: the DOP limits, the direct keys that write
    // both copies, the fields without a property and the direct debug words.
    FmSettings& a = p->active;
    // This list and the one in FmUpdateSettings complement each other. A new setting has to be
    // added to one of them, otherwise its active copy keeps the zero of a fresh record however
    // often a commit runs.
    const FmSettings& c = p->configured;
    a.fixPeriod = c.fixPeriod;
    a.spare = c.spare;
    a.modeFlags = c.modeFlags;
    a.debugFirstIndex = c.debugFirstIndex;
    a.debugTimeScale = c.debugTimeScale;
    a.dopplerMaxAge = c.dopplerMaxAge;
    a.staticNavEntrySpeed = c.staticNavEntrySpeed;
    a.staticNavExitSpeed = c.staticNavExitSpeed;
    a.staticNavRange = c.staticNavRange;
    a.newSatellites = c.newSatellites;
    a.elevationValidityPeriod = c.elevationValidityPeriod;
    a.dopMaxSat = c.dopMaxSat;
    a.gdopLimit = c.gdopLimit;
    a.hdopLimit = c.hdopLimit;
    a.vdopLimit = c.vdopLimit;
    // Cleared so that the defaults do not count as a staged change. The first commit therefore has
    // to raise the byte itself, as VlAgpsSettingsStartCommit does.
    p->settingsChanged = 0;

    p->agcByte = 0;
    p->word3000 = 3000;
    p->lastPositionSavePeriod = VLAGPS_DEFAULT_LAST_POSITION_SAVE_PERIOD_SEC;
    p->verifyAidingPeriod = 300;
    p->verifyAidingMinSats = 3;
    p->verifyAidingMaxFailures = 3;
    p->verifyAidingSnr = 9.0f;
    const uint8_t exitWeights[4] = {10, 9, 7, 7};
    std::memcpy(p->exitFilterWeight, exitWeights, sizeof exitWeights);
    p->outputDepth = VLAGPS_DEFAULT_NAV_HISTORY_DEPTH;
    p->aidingFilterMinSats = 6;
    p->aidingFilterMinSnr = 22;
    const uint32_t intervals[12] = {10, 20, 30, 30, 30, 120, 120, 300, 300, 300, 300, 300};
    std::memcpy(p->ncfixInterval, intervals, sizeof intervals);
    p->useCoprocessor = VL_DEFAULT_USE_COPROCESSOR;
    p->snapServiceByte = 1;
    p->altValidationRadius = 1000;
    p->hdopLimit3Sats = 3.0f;
    p->hdopLimit4Sats = 5.0f;
    p->headingFilterEnable = 1;
    p->headingMaxSpeed[0] = 200000;
    p->headingMaxSpeed[1] = 3600;
    p->headingMaxSpeed[2] = 3600;
    p->agpsElevationLimitDeg[0] = 5;
    p->agpsElevationLimitDeg[1] = 5;
    p->forceInitialPosition = 0;
    p->blinkingSatDepth = 6;
    p->extraSnapDopLimit[0] = 5.0f;
    p->extraSnapDopLimit[1] = 5.0f;
    p->extraSnapDopLimit[2] = 10.0f;
    p->lteIntegrityMinSats = 6;
    p->lteIntegrityMaxHdop = 3.0f;
    const uint8_t ok[14] = {3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};
    const uint8_t up[14] = {20, 20, 20, 5, 6, 6, 7, 7, 7, 7, 7, 8, 8, 9};
    // The 14 entries fill indices 3 to 16 of both tables; indices 0 to 2 are not written here. The
    // first entry, 3 for adaptiveOk and 20 for adaptiveUp, thus belongs to index 3.
    std::memcpy(&p->adaptiveOk[3], ok, sizeof ok);
    std::memcpy(&p->adaptiveUp[3], up, sizeof up);
    p->adaptiveBufferLength = VLAGPS_DEFAULT_ADAPTIVE_SNAP_BUFFER_LENGTH;
    const uint8_t nonCoherent[5] = {22, 28, 31, 39, 40};
    const uint8_t coherent[5] = {17, 23, 28, 36, 37};
    std::memcpy(p->minSnrNonCoherent, nonCoherent, sizeof nonCoherent);
    std::memcpy(p->minSnrCoherent, coherent, sizeof coherent);
    p->uhsSnapBufferSize = 1048576;

    p->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    p->initialPositionSave = VL_DEFAULT_INITIAL_POSITION_SAVE;
    p->initialTimeSave = VL_DEFAULT_INITIAL_TIME_SAVE;
    p->maxSpeed = 100;
    p->lastCommand = VLAGPS_LAST_COMMAND_NONE;

    p->driftMinDiffHotStartPpm = 1.0f;
    p->driftMinDiffToSaveHz = 50;
    p->driftExpirationPeriod = 5443200;
    p->driftMinSatsInUse = 400;
    p->driftMaxSnaps = 140;
    p->driftCorrection = 0.0f;
    p->calibratedDrift = 0.0f;
    p->driftInvalid = 0;
    p->driftFilePresent = 1;
    p->driftOld = 0;
    VlTimeZERO(&p->driftTime);
    p->tcxoAgeingErr = 2.0f;
    p->tcxoProductionErr = 2.0f;
    p->tcxoTemperatureErr = 0.3f;
    // Taken from the configured copy, since the active drift of a fresh record is still zero at
    // this point. Later commits keep this field in step with the active drift.
    p->snapRequest.clockDrift = c.tcxoDriftPpm;
    p->snapRequest.additionalDrift = 0.0f;
    // The same uncertainty of 3600000 ms, one hour, is kept in two forms: as a plain millisecond
    // count and, on the next line, as a time offset.
    p->engineTimeUncertaintyMs = VLAGPS_CALIBRATION_UNCERTAINTY_MS;
    VlTimeOffsetSetMS(static_cast<int32_t>(VLAGPS_CALIBRATION_UNCERTAINTY_MS), &p->calibrationUncertainty);

    p->multiSnapMask = 0;
    p->snapKind = VLAGPS_SNAP_KIND_SINGLE;
    p->hsMaxBadSnaps = 1;
    p->hsMinSatsInUse = 4;
    p->hsMinAvrSnr = 22;
    p->hsMinSatsWithTlm = 3;
    p->uhsMaxSatsInUse = 2;
    p->uhsMinSnr = 24;
    p->uhsMinGoodSnaps = 1;

    VlStringCopy(p->systemId, VLAGPS_SYSTEM_ID_UNKNOWN, 0);
    p->updateSystemTime = VL_GPS_DEFAULT_UPDATE_SYSTEM_TIME;
    p->cancelSnapRecoveryClearOverrun = 0;
    p->outputThreadPriority = 6;
    p->basePriority[0] = VLAGPS_DEFAULT_BASE_PRIORITY;
    p->basePriority[1] = VLAGPS_DEFAULT_BASE_PRIORITY1;
    p->basePriority[2] = VLAGPS_DEFAULT_BASE_PRIORITY2;
    p->fmHighPriorityLevel = VLAGPS_DEFAULT_FM_THREAD_HIGH_PRIORITY_LEVEL;
    p->fmLowPriorityLevel = VLAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL;
    p->requestedBasePriority = VLAGPS_DEFAULT_BASE_PRIORITY;
    p->idleOn = 0;
    p->idleRequested = 0;
    p->idleSkip = 0;
    p->idleMode = VLAGPS_DEFAULT_IDLE_MODE;

    p->altitudeHint = VLAGPS_DEFAULT_INITIAL_ALT;
    p->altitudeHintSet = 0;
    // The cast turns 0x8000 into -32768, the lowest value an int16_t can hold, so no ordinary
    // height, zero included, coincides with it.
    p->altitudeConstraint = static_cast<int16_t>(0x8000);
    p->terrainHeight = static_cast<int16_t>(0x8000);
    VlStringCopy(p->heightDbFileName, VLAGPS_DEFAULT_DB_FILE_NAME, 0);
    p->saEphemerisAvailable = 0;

    // These lines only set bits. A default of 0, as for the first-fix output, leaves the bit as it
    // was and does not clear it.
    if (VLAGPS_DEFAULT_HI_MAP_ENABLE != 0) p->stateFlags |= FM_STATE_HEIGHT_DATABASE;
    if (VLAGPS_DEFAULT_AGPS_OUTPUT_FIRST_FIX != 0) p->stateFlags |= FM_STATE_OUTPUT_FIRST_FIX;

    p->dpm.currentRequest = VLAGPS_DPM_NONE;
    // Both tables are reset row by row so that no row keeps a pointer from an earlier use of the
    // record.
    for (VlDpmThreadEntry& row : p->dpmRows) row = {VLAGPS_DPM_KIND_FREE, 0, nullptr, 0, 0};
    for (VlDpmLearned& learned : p->dpmLearned) learned = {0, nullptr};
    p->dpmSlotToggle = 1;
    p->dpm.learningPeriod = VLAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
    p->dpm.config[0] = {30, 70, 6};
    p->dpm.config[1] = {40, 70, 7};
    for (uint32_t i = 0; i < 9; ++i) {
        p->dpm.lowSlotPeriod[i] = 100;
        p->dpm.highSlotPeriod[i] = 100;
    }
    return 0;
}

// ---- VlAgpsInit -------------------------------------------------------------

namespace {

// Makes sure that a usable almanac file exists under the data path. The built-in records are
// written when the file is missing, when it cannot be loaded, or when it loads but holds no PRN; a
// file with at least one PRN is left untouched, even if its contents differ from the built-in
// ones. The data path must be final before the call.
int32_t InstallBuiltInAlmanac(const VlAgpsData* p)
{
    char path[VLFILE_PATH_SIZE];
    if (VlAgpsAlmanacFilePath(p, path, sizeof path) < 0) return -5;
    bool write = VlFileIsExists(path) == 0;
    if (!write) {
        VlAgpsAlmanacCollection* pColl = nullptr;
        if (VlMemoryAllocateEx(&pColl, sizeof *pColl, "FM", "almanacCheck", __FILE__, __LINE__) < 0) return -5;
        int32_t rc = VlAidingAlmanacLoadVlBinary(pColl, path);
        // The order matters: the records are inspected only after a successful load. A file
        // holding plain text fails the load and is replaced without looking at the collection.
        write = rc < 0 || VlCheckAlmancValid(pColl) == 0;
        // Freed before the decision is acted on, so that both the early return and the write path
        // leave nothing allocated.
        VlMemoryFreeEx(&pColl, __FILE__, __LINE__);
    }
    if (!write) return 0;
    // The almanac lies in a subdirectory of the data path, which may not exist yet on a first
    // start, so the directories come before the save.
    VlFileMkDir(path);
    return VlSaveAlmanacFile(path, VlAlmDefined);
}

// Adds the default module and display bits to whatever the logger already has, but replaces the
// level outright. Each step runs only if the previous one succeeded, so the first error is the one
// returned. With the defaults, filter bits 0xDF and display bits 0x1B are set afterwards, and
// other bits survive.
int32_t SetUpLogging()
{
    uint32_t filter = 0;
    int32_t rc = VlLogModuleFilterGet(&filter);
    if (rc >= 0) rc = VlLogModuleFilterSet(filter | VLAGPS_DEFAULT_LOG_FILTER);
    if (rc >= 0) rc = VlLogLevelSet(VLAGPS_DEFAULT_LOG_LEVEL);
    uint32_t flags = 0;
    if (rc >= 0) rc = VlLogFlagsGet(&flags);
    if (rc >= 0) rc = VlLogFlagsSet(flags | VLAGPS_DEFAULT_LOG_SHOW);
    return rc;
}

// The start-up copy of "*.vl" files from the configuration directory.
void CopyConfigAidingFiles(const VlAgpsData* p)
{
    VlFileFind* pFind = nullptr;
    char name[VLFILE_PATH_SIZE];
    // The search writes each file name into the same buffer, which the loop must use before asking
    // for the next one. If nothing can be found the loop body never runs.
    int32_t rc = VlFileFindCreate(&pFind, p->configDirectory, "*.vl", name, sizeof name);
    while (rc >= 0) {
        // Twice the path size, to leave room for a directory followed by a name. The two are
        // joined without a separator, so both directories must end in a slash.
        char from[VLFILE_PATH_SIZE * 2];
        char to[VLFILE_PATH_SIZE * 2];
        VlStringFormat(from, sizeof from, "%s%s", p->configDirectory, name);
        VlStringFormat(to, sizeof to, "%s%s", p->dataPath, name);
        // The result is ignored: one file that cannot be copied does not keep the others from
        // being tried.
        VlFileCopy(from, to);
        rc = VlFileFindNext(pFind, name, sizeof name);
    }
    if (pFind != nullptr) VlFileFindDestroy(&pFind);
}

// The pad is sized for the largest single user and not for their sum, so room for two of them at
// once is not guaranteed. An engine that starts to use the pad must have its size added to the
// list.
uint32_t WorkPadSize(const VlAgpsData* /*p*/)
{
    // The search profile's size is the default one: the threshold block
    // carries no profile length of its own.
    const uint32_t sizes[] = {STC_MemSize(),
                              STCNC_MemSize(),
                              static_cast<uint32_t>(BitDetectMngMemSize()),
                              static_cast<uint32_t>(CompressRawMngMemSize()),
                              TrackingRankResults_MemSize(),
                              AutonomousNCFIX_MemSize(nullptr),
                              static_cast<uint32_t>(CFixMemSize())};
    uint32_t largest = 0;
    for (uint32_t s : sizes) largest = s > largest ? s : largest;
    // Rounded up to a multiple of 8: 8 stays 8, while 9 becomes 16.
    return VlAgpsRoundUp8(largest);
}

// The aiding manager's refresh callback: the engine core's refresh helpers
// are not built yet; the manager tolerates a callback that does nothing.
int32_t AdmRefreshNone(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return 0;
}

// Runs the start-up steps in order and returns the first error of those that are checked. It does
// not clean up after itself; VlAgpsInit calls VlAgpsInitUndo on a negative result. The steps
// depend on each other: paths come before files, and the record's pointers before the aiding
// manager.
int32_t MainSteps(VlAgpsData* p)
{
    // 4. Directories and names.
    int32_t rc = VlStringCopy(p->configDirectory, DEFAULT_XML_FILE_PATH, 0);
    // Only a starting value: step 8 replaces it when a system data path is defined. If none were,
    // both paths would stay equal and step 10 would be skipped.
    if (rc >= 0) rc = VlStringCopy(p->dataPath, p->configDirectory, 0);
    if (rc >= 0) rc = VlStringCopy(p->mainConfigName, VLAGPS_MAIN_CONFIG_NAME, 0);
    if (rc >= 0) rc = VlStringCopy(p->lastPositionName, VLAGPS_LAST_POSITION_NAME, 0);
    if (rc >= 0) rc = VlStringCopy(p->timestampName, VLAGPS_TIMESTAMP_NAME, 0);
    if (rc >= 0) rc = VlStringCopy(p->savedConfigName, VLAGPS_SAVED_CONFIG_NAME, 0);
    if (rc < 0) return rc;

    // 5. Logging.
    rc = SetUpLogging();
    if (rc < 0) return rc;

    // 6. Leap seconds and thresholds.
    VlUtcGpsTime utc{};
    utc.week = VLAGPS_DEFAULT_UTC_GPS_TIME_WEEK_NUMBER;
    utc.leapSeconds = VLAGPS_DEFAULT_UTC_GPS_TIME_DIFF;
    // The leap-second data is kept in the record and also handed to the time module, so a change
    // at run time has to reach both.
    p->utcGpsTime = utc;
    VlTimeUtcGpsSet(utc);
    VlDefaultsThresholds(&p->thresholds);

    // 7. Settings.
    VlAgpsDefaultsSettings(p);

    // 8. Data path.
    if (VLAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH[0] != '\0')
        VlStringCopy(p->dataPath, VLAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH, 0);

    // 9. Sample buffer.
    p->sampleBufferSize = VLAGPS_MAX_SNAP_LENGTH_IN_SEC <= 2
                              ? VLAGPS_SNAP_BUFFER_UNIT
                              : VLAGPS_MAX_SNAP_LENGTH_IN_SEC * VLAGPS_SNAP_BUFFER_UNIT / 2;

    // 10. Data directory (the configured one is made again after the files are read).
    if (std::strcmp(p->dataPath, p->configDirectory) != 0) {
        int32_t made = VlFileMkDir(p->dataPath);
        // A result of -36 from the directory call is accepted like success. Any other error skips
        // the copy but does not stop the start.
        if (made >= 0 || made == -36) CopyConfigAidingFiles(p);
    }

    // 3. Built-in almanac, once the data path it lives under is known; its
    // result does not stop the start.
    InstallBuiltInAlmanac(p);

    // 11, 12.
    rc = VlContextRegister("ROOT", p->dataPath);
    if (rc < 0) return rc;
    // Sets the tracking and adm pointers to their places in the engine block behind the record.
    // The aiding steps below and the kvraMode hand-over in VlAgpsInit depend on it, and the block
    // must be large enough for all parts, as VlAgpsEngineBlockSize gives it.
    rc = SetGlobalDataPointers(p);
    if (rc < 0) return rc;

    // 13. Communication manager and hardware object.
    rc = gVlCoreSeams->commCreate(p, &p->commMgr);
    if (rc >= 0) rc = gVlCoreSeams->hardwareCreate(&p->hardware);
    if (rc >= 0) rc = VlContextRegister("COMMMGR", p->commMgr);
    if (rc >= 0) rc = gVlCoreSeams->hardwareCreate2ndPhase(p->hardware);
    if (rc < 0) return rc;

    // 14. Work pad and the signal-processing context.
    const uint32_t padSize = WorkPadSize(p);
    rc = VlSpCreate();
    if (rc >= 0) rc = VlMemoryAllocateEx(&p->workPad, padSize, "FM", "workPad", __FILE__, __LINE__);
    if (rc < 0) {
        // Both sizes go to zero so that they agree with a pad that does not exist.
        p->workPadSize = 0;
        p->workPadRemaining = 0;
        return rc;
    }
    p->workPadSize = padSize;
    p->workPadRemaining = padSize;

    // 15. Aiding data manager.
    rc = AdmInit(p->adm);
    if (rc >= 0)
        rc = VlAdmRegisterTypes(p->adm, gVlAdmDefaultRegistrations, gVlAdmDefaultRegistrationCount, AdmRefreshNone);
    if (rc >= 0) rc = AdmSetDataTypesAllowed(p->adm, VL_ADM_DEFAULT_ALLOWED);
    return rc;
}

}  // namespace

// Brings a record up to the point where configuration can be read. The record must be zeroed
// beforehand, because null tests on its pointers decide what is created here and what is freed on
// failure. Settings are staged but not yet in force; the start commit follows separately.
int32_t VlAgpsInit(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    // A lock that already exists is kept, so calling again on a record that still has its locks
    // does not create second ones.
    if (p->settingsLock == nullptr) {
        const int32_t made = VlLockCreate(&p->settingsLock, "Settings");
        if (made < 0) return made;
    }
    if (p->snapRequestLock == nullptr) {
        const int32_t made = VlLockCreate(&p->snapRequestLock, "SnapRequest");
        if (made < 0) return made;
    }
    p->stateFlags &= ~FM_STATE_INITIALISED;

    // Reduced to 0 or 1, with any answer other than 1 counting as off. It has to come before
    // MainSteps, where the settings defaults choose the platform from it.
    p->kvraMode = gVlCoreSeams->kvraModeGet() == 1 ? 1 : 0;
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "$$$$$$$$$$$ bKVRAMode = %d\n", p->kvraMode);

    int32_t rc = MainSteps(p);
    // The undo's own result is dropped so that the caller sees the error that stopped the start.
    // The undo also destroys both locks; a later attempt creates them again.
    if (rc < 0) VlAgpsInitUndo(p);

    // 17. In every case.
    p->sampleBufferVirtual = 0;
    p->sampleBufferPhysical = 0;
    // tracking is null on a zeroed record when the start failed before SetGlobalDataPointers, so
    // there may be no navigation context to tell.
    if (p->tracking != nullptr) VlSetKvraMode(p);
    p->startMode = 0;
    p->testMode = 0;
    p->modeState = 0;
    p->startupStateByte = 0;
    return rc;
}

// Takes down what exists, judging by the pointers, so it also works on a record whose start
// stopped halfway. The hardware object goes before the communication manager, the reverse of their
// creation. Settings and paths in the record are left as they are; a restart clears the block
// first.
int32_t VlAgpsInitUndo(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    if (p->workPad != nullptr) {
        VlMemoryFreeEx(&p->workPad, __FILE__, __LINE__);
        VlSpDestroy();
    }
    p->workPadSize = 0;
    p->workPadRemaining = 0;
    if (p->hardware != nullptr) gVlCoreSeams->hardwareDestroy(&p->hardware);
    if (p->commMgr != nullptr) gVlCoreSeams->commDestroy(&p->commMgr);
    // The manager lives inside the engine block, so it is shut down in place. Its memory goes with
    // the block, and the pointer is not reset here.
    if (p->adm != nullptr) AdmDestroy(p->adm);
    if (p->settingsLock != nullptr) VlLockDestroy(&p->settingsLock);
    if (p->snapRequestLock != nullptr) VlLockDestroy(&p->snapRequestLock);
    // Made by the configuration's navigation set-up; gone with the record.
    if (p->predictedSatInfo != nullptr) VlMemoryFreeEx(&p->predictedSatInfo, __FILE__, __LINE__);
    return 0;
}

// ---- Settings commit ---------------------------------------------------------

namespace {

// Writes the active field only when the values differ. Both sides must have the same type, which
// stops a silent narrowing between the two copies at compile time.
template <typename T>
void Adopt(T& active, const T& configured)
{
    if (active != configured) active = configured;
}

}  // namespace

int32_t FmUpdateSettings(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    // Held until the function returns, so the test of the byte and the whole copy form one step
    // for everyone who takes the same guard.
    VlAgpsSettingsGuard guard(p);
    uint8_t expected = 1;
    // Test and clear are one atomic operation, done before the copying. A change flagged after
    // this point leaves the byte set again and is picked up by the next commit instead of being
    // lost.
    if (!p->settingsChanged.compare_exchange_strong(expected, 0)) return 0;
    FmSettings& a = p->active;
    const FmSettings& c = p->configured;
    int32_t rc = 0;

    Adopt(a.averageCount, c.averageCount);
    Adopt(a.trackPeriod, c.trackPeriod);
    // The active duration is even; its odd millisecond has a byte of its own.
    if (static_cast<uint32_t>(a.snapDuration) + a.snapDurationOdd != c.snapDuration) {
        a.snapDuration = static_cast<uint16_t>(c.snapDuration & ~1u);
        a.snapDurationOdd = static_cast<uint8_t>(c.snapDuration & 1u);
    }
    Adopt(a.lookForNewSatsPeriod, c.lookForNewSatsPeriod);
    Adopt(a.maxHalfRangesFactor, c.maxHalfRangesFactor);
    Adopt(a.firstCoherentMinSats, c.firstCoherentMinSats);
    Adopt(a.firstCoherentFactor, c.firstCoherentFactor);
    Adopt(a.firstNonCoherentMinSats, c.firstNonCoherentMinSats);
    Adopt(a.firstNonCoherentFactor, c.firstNonCoherentFactor);
    Adopt(a.deadReckoningPoints, c.deadReckoningPoints);
    Adopt(a.deadReckoningMaxPoints, c.deadReckoningMaxPoints);
    Adopt(a.activateWindow1Length, c.activateWindow1Length);
    Adopt(a.activateWindow1Weight, c.activateWindow1Weight);
    Adopt(a.activateWindow2Length, c.activateWindow2Length);
    Adopt(a.activateWindow2Weight, c.activateWindow2Weight);
    Adopt(a.deactivateWindow1Length, c.deactivateWindow1Length);
    Adopt(a.deactivateWindow1Weight, c.deactivateWindow1Weight);
    Adopt(a.deactivateWindow2Length, c.deactivateWindow2Length);
    Adopt(a.deactivateWindow2Weight, c.deactivateWindow2Weight);
    Adopt(a.deactivateWindow3Length, c.deactivateWindow3Length);
    Adopt(a.deactivateWindow3SingleWeight, c.deactivateWindow3SingleWeight);
    Adopt(a.deactivateWindow3Count, c.deactivateWindow3Count);
    Adopt(a.hotIntegrationLength, c.hotIntegrationLength);
    Adopt(a.hotNavMinSats, c.hotNavMinSats);
    Adopt(a.hotMinHdop, c.hotMinHdop);
    Adopt(a.spotSearchSatLimit, c.spotSearchSatLimit);
    Adopt(a.elevationLimit, c.elevationLimit);
    Adopt(a.coldMaxSatsForSearch, c.coldMaxSatsForSearch);
    Adopt(a.coldMaxMeasuresHistory, c.coldMaxMeasuresHistory);
    Adopt(a.coldAidedRetries, c.coldAidedRetries);
    Adopt(a.ephemerisType, c.ephemerisType);
    Adopt(a.ephemerisMinCount, c.ephemerisMinCount);
    Adopt(a.posDelayMs, c.posDelayMs);
    Adopt(a.rtcPpm, c.rtcPpm);
    Adopt(a.rtcResolution, c.rtcResolution);
    Adopt(a.aidingDisable, c.aidingDisable);
    Adopt(a.bitsEnable, c.bitsEnable);
    Adopt(a.networkAvailable, c.networkAvailable);
    Adopt(a.spoofBit, c.spoofBit);
    Adopt(a.snapFromFiles, c.snapFromFiles);
    Adopt(a.debugFileType, c.debugFileType);
    Adopt(a.debugLastIndex, c.debugLastIndex);
    Adopt(a.debugRecycleIndex, c.debugRecycleIndex);
    Adopt(a.debugRecycle, c.debugRecycle);
    Adopt(a.ltEphemerisInUse, c.ltEphemerisInUse);

    // The only adoption whose outcome is returned. The entry speed passed along comes from the
    // active copy, which VlAgpsDefaultsSettings filled directly, so it is valid even on the first
    // commit.
    if (a.navPlatformType != c.navPlatformType) {
        a.navPlatformType = c.navPlatformType;
        rc = p->tracking != nullptr
                 ? VlTrackingStaticNavParamsSet(p->tracking, a.navPlatformType, a.staticNavEntrySpeed)
                 : 0;
    }
    // Small drift steps are noise of the calibration, not a new setting.
    if (a.tcxoDriftPpm == 0.0f || std::fabs(a.tcxoDriftPpm - c.tcxoDriftPpm) > 0.001f) {
        a.tcxoDriftPpm = c.tcxoDriftPpm;
        // The snap request and the hardware object hold drift values of their own and must follow
        // the active one. The hardware object may be absent, for example after an undo.
        p->snapRequest.clockDrift = a.tcxoDriftPpm;
        if (p->hardware != nullptr) gVlCoreSeams->hardwareDriftSet(p->hardware, a.tcxoDriftPpm);
    }
    return rc;
}

int32_t VlAgpsSettingsStartCommit(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    // Without this the commit would find the byte clear after the defaults and return 0 with most
    // active settings still zero.
    p->settingsChanged = 1;
    return FmUpdateSettings(p);
}

// ---- Almanac file --------------------------------------------------------------

int32_t VlAgpsAlmanacFilePath(const VlAgpsData* p, char* pPath, uint32_t size)
{
    if (p == nullptr || pPath == nullptr || size == 0) return -3;
    // Emptied first, so that a failed format can be recognised by an empty result.
    pPath[0] = '\0';
    VlStringFormat(pPath, size, "%s%s", p->dataPath, VLAGPS_ALMANAC_RELATIVE_PATH);
    // An empty data path is an error of its own: the format would still yield the relative path,
    // and the file would land in the current directory. No separator is inserted, so
    // "/data/VorLane/" and "online/Almanac.vl" join correctly only because the first ends in a
    // slash.
    return pPath[0] == '\0' || p->dataPath[0] == '\0' ? -5 : 0;
}

// Writes the records through one open file and either closes it complete or discards it. pRecords
// must point to VL_AIDING_SLOT_COUNT entries, since all slots are written, empty ones included. A
// full file has 16 + 1 + 33 * 37 = 1238 bytes.
int32_t VlSaveAlmanacFile(const char* path, const AlmanacData* pRecords)
{
    if (path == nullptr || pRecords == nullptr) return -3;
    VlBinaryDataFile file{};
    int32_t rc = VlBinaryDataFileOpen(&file, path, "ALMN", VL_BINARY_MODE_CREATE);
    if (rc < 0) return rc;
    const uint8_t count = 32;
    rc = VlBinaryDataFileWriteByte(&file, &count);
    for (uint32_t i = 0; rc >= 0 && i < VL_AIDING_SLOT_COUNT; ++i) {
        // The writer returns the number of bytes written, so a short record is an error just like
        // a negative result. The -6 also ends the loop through its condition.
        if (AlmanacDataWriteToFileEx(file.file, &pRecords[i], &file, 0) !=
            static_cast<int32_t>(VL_ALMANAC_RECORD_SIZE)) {
            rc = -6;
        }
    }
    if (rc < 0) {
        // An incomplete file is discarded, not closed, so that a failed save is not finished like
        // a good one.
        VlBinaryDataFileDiscard(&file);
        return rc;
    }
    return VlBinaryDataFileClose(&file);
}

// Tells whether a loaded collection is worth keeping; InstallBuiltInAlmanac replaces the file on
// 0. Only the PRN fields are looked at, not the orbit data.
int32_t VlCheckAlmancValid(const VlAgpsAlmanacCollection* pColl)
{
    if (pColl == nullptr) return 1;
    uint32_t empty = 0;
    for (const AlmanacData& r : pColl->records) empty += r.prn == 0 ? 1 : 0;
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "VlCheckAlmancValid[nCount:%d]", static_cast<int>(empty));
    // A single used slot is enough: 33 empty slots give 0, 32 give 1.
    return empty == VL_AIDING_SLOT_COUNT ? 0 : 1;
}
