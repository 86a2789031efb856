// The engine record VlAgpsData: the one context of the flow manager, its
// modes, jobs, message handlers and property accessors, with the settings
// block FmSettings held twice (active, then configured) and the flag words
// other threads use to talk to the flow manager. Plain data over the runtime's
// types; the record has no lock: the flag words are atomics, everything else
// is owned by "_FM_" or guarded by the lock its user names. Never allocates.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/mode_helper_state.h"
#include "engine/core/snap_request.h"
#include "engine/hardware/hardware_time.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/event.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/thread.h"

struct VlAdm;
struct VlCommMgr;
struct VlHardware;
struct VlTracking;
struct VlHistory;
struct VlJobsExecutor;
struct VlNavOutput;
struct VlSystemNotificationMonitor;

constexpr uint32_t VLAGPS_PATH_SIZE = 260;          // paths and names of the record
constexpr uint32_t VLAGPS_DB_FILE_NAME_SIZE = 260;  // height database file name: 259 characters and the terminator
constexpr uint32_t VLAGPS_SYSTEM_ID_SIZE = 32;

// FmStateFlags bits.
constexpr uint32_t FM_STATE_REFRESH_FORCED = 0x1;
constexpr uint32_t FM_STATE_STOP = 0x2;
constexpr uint32_t FM_STATE_INITIALISED = 0x8;
constexpr uint32_t FM_STATE_STANDBY = 0x20;
constexpr uint32_t FM_STATE_TEST_SETUP = 0x40;  // mode bit: the capture set-up and satellite list are the test's own
constexpr uint32_t FM_STATE_HW_TIME_LOST = 0x200;
constexpr uint32_t FM_STATE_REGRESSION = 0x400;  // regression step enabled
constexpr uint32_t FM_STATE_DETECTION = 0x800;   // mode bit: a detection capture is prepared
constexpr uint32_t FM_STATE_TIME_CHANGED = 0x2000;
constexpr uint32_t FM_STATE_HEIGHT_DATABASE = 0x200000;
constexpr uint32_t FM_STATE_STANDBY_IDLE = 0x400000;
constexpr uint32_t FM_STATE_START_SOLUTION = 0x800000;
constexpr uint32_t FM_STATE_OUTPUT_FIRST_FIX = 0x1000000;
constexpr uint32_t FM_STATE_EPHEMERIS_REQUESTS = 0x2000000;

// FmMaintenanceFlags save requests served by "MANT".
constexpr uint32_t FM_MAINTENANCE_SAVE_LAST_POSITION = 0x1;
constexpr uint32_t FM_MAINTENANCE_SAVE_TIMESTAMP = 0x2;
constexpr uint32_t FM_MAINTENANCE_SAVE_DRIFT = 0x4;

// Position sources (CONFIG/INITIAL-POSITION/SOURCE).
constexpr uint8_t VLAGPS_POSITION_SOURCE_CONFIG = 0;
constexpr uint8_t VLAGPS_POSITION_SOURCE_AIDING = 1;
constexpr uint8_t VLAGPS_POSITION_SOURCE_LAST = 2;
constexpr uint8_t VLAGPS_POSITION_SOURCE_AUTONOMOUS = 3;
constexpr uint8_t VLAGPS_POSITION_SOURCE_NONE = 4;

// One settings block; the record holds the active copy and right behind it
// the configured copy.
struct FmSettings {
    uint16_t fixPeriod;
    float tcxoDriftPpm;
    uint8_t snapDurationOdd;  // 1: configured duration odd, snapDuration holds the even part
    uint8_t spare;
    uint16_t averageCount;
    uint16_t trackPeriod;   // s
    uint16_t snapDuration;  // ms
    uint32_t modeFlags;     // automatic-mode debug bits
    uint32_t debugFileType;
    uint16_t debugFirstIndex;
    uint16_t debugLastIndex;
    uint16_t debugRecycleIndex;
    uint16_t debugTimeScale;
    uint8_t debugRecycle;
    uint8_t snapFromFiles;
    int8_t spoofBit;
    uint16_t ephemerisType;  // 1 BROADCAST, 2 LONG-TERM
    uint8_t ephemerisMinCount;
    uint16_t firstCoherentMinSats;
    uint16_t firstNonCoherentMinSats;
    float firstCoherentFactor;
    float firstNonCoherentFactor;
    uint16_t activateWindow1Length;
    uint16_t activateWindow2Length;
    uint16_t deactivateWindow1Length;
    uint16_t deactivateWindow2Length;
    uint16_t activateWindow1Weight;
    uint16_t activateWindow2Weight;
    uint16_t deactivateWindow1Weight;
    uint16_t deactivateWindow2Weight;
    uint16_t deactivateWindow3Length;
    uint16_t deactivateWindow3SingleWeight;
    uint16_t deactivateWindow3Count;
    uint8_t coldMaxSatsForSearch;
    uint8_t coldMaxMeasuresHistory;
    uint8_t coldScratch;
    uint8_t coldAidedRetries;
    uint16_t rtcPpm;
    uint16_t rtcResolution;         // ms
    uint16_t hotIntegrationLength;  // ms
    uint8_t dopplerMaxAge;          // s
    uint8_t hotNavMinSats;
    uint32_t navPlatformType;  // 0 PEDESTRIAN, 2 VEHICLE
    uint16_t staticNavEntrySpeed;
    uint16_t staticNavExitSpeed;
    uint32_t staticNavRange;
    uint32_t aidingDisable;
    uint8_t networkAvailable;
    double elevationLimit;  // rad
    uint32_t bitsEnable;
    uint32_t lookForNewSatsPeriod;  // s
    uint8_t newSatellites;
    uint32_t elevationValidityPeriod;  // s
    double hotMinHdop;
    uint16_t spotSearchSatLimit;
    uint16_t maxHalfRangesFactor;
    uint16_t posDelayMs;
    uint16_t dopMaxSat;
    float gdopLimit;
    float hdopLimit;
    float vdopLimit;
    uint8_t deadReckoningPoints;
    uint8_t deadReckoningMaxPoints;
    uint8_t saEphemerisCollection;
    uint8_t ltEphemerisInUse;  // internal switch, adopted with the others
};

// The signal-processing threshold block (CONFIG/SP-THRESHOLDS and the
// regression and display keys of CONFIG/NAV).
struct VlSpThresholds {
    float ncfixHighSnr;
    float ncfixLowSnr;
    float ncfixSlice;
    float ncfixNSlices;
    float ncfixSmearBelowPeak;
    float ncfixSmearAboveNoise;
    float ncfixSmearPoints;
    float ncfixOneBlockMin;
    uint16_t word1;
    uint16_t word256;
    int32_t trackOverFlow;
    int32_t trackOverFlowHysteresis;
    float stcCMinSnr;
    float stcNcSnr;
    float stcNcSquaring;
    float stcCDepth;
    float stcNcDepth;
    int32_t interfearPoints;
    int32_t interfearIterations;
    float smearCLowSnr;
    float smearCHighSnr;
    float smearCFilterBw;
    float smearNcLowSnr;
    float smearNcHighSnr;
    float smearNcFilterBw;
    float cfixMinSnr;
    float cfixReliableLevel;
    float cfixSmearAboveNoise;
    float cfixSmearBelowPeak;
    float aidingTrackingMinSnr;
    float aidingTrackingMeanSnr;
    float chowSlice;
    float chowNSlices;
    float chowVarBias;
    int32_t bitMergeQualityBits;
    int32_t bitMergeLowQualityBit;
    float lowVelocityThreshold[3];
    float minus160Snr[16];
    uint8_t displaySpeedFilter;
};

// Dynamic priority management configuration (the table's settings).
struct VlDpmConfig {
    uint32_t minUsage;  // %
    uint32_t maxUsage;  // %
    uint8_t highPriorityLevel;
};
struct VlDpmSettings {
    uint32_t currentRequest;  // 6 = none
    uint32_t learningPeriod;  // s
    VlDpmConfig config[2];
    uint32_t lowSlotPeriod[9];  // per priority level
    uint32_t highSlotPeriod[9];
};

// Aiding summary written by the aiding assessment.
struct FmAidingInfo {
    uint32_t timeAccuracyClass;
    uint32_t refLocationErrorM;
    uint8_t validEphemerisNow;
    uint8_t validEphemerisAssisted;
};

// One request row of the priority table; kind 2 marks a free row.
constexpr uint32_t VLAGPS_DPM_ROWS = 5;
constexpr uint32_t VLAGPS_DPM_KIND_FREE = 2;
constexpr uint32_t VLAGPS_DPM_NONE_CLEARED = 5;  // current request after a clear
constexpr uint32_t VLAGPS_DPM_NONE = 6;          // current request: none
struct VlDpmThreadEntry {
    uint32_t kind;
    uint32_t importance;
    VlThreadRecord* thread;
    uint32_t baseLevel;
    uint32_t currentLevel;
};
struct VlDpmLearned {
    uint32_t level;
    VlThreadRecord* thread;
};

constexpr uint32_t VLAGPS_EXTRA_MEASURES = 16;

// Altitude-aiding words of the navigation call.
constexpr int32_t FM_ALT_AIDING_NONE = 1;
constexpr int32_t FM_ALT_AIDING_ON = 2;
constexpr int32_t FM_ALT_AIDING_TERRAIN = 4;

// A satellite found by the last detection, kept for the next capture.
struct FmCarriedSat {
    uint8_t prn;
    float doppler;       // Hz
    uint16_t elevation;  // aiding-list scale
    uint16_t azimuth;
};

// Satellites required in the next snap: positions, and per position the
// exclusion byte (1: its almanac marks it unhealthy).
constexpr uint32_t FM_REQ_SATS = 32;
struct FmReqSatsList {
    uint16_t count;
    uint16_t prns[FM_REQ_SATS];
    uint8_t excluded[FM_REQ_SATS];
};

// {PRN, SNR} pairs: the tracking SNR list and the hardware scale factors.
constexpr uint32_t FM_SNR_LIST_MAX = 16;
struct FmSnrEntry {
    uint8_t prn;
    float snr;  // dB
};

// The satellites results list: record i for PRN i + 1.
constexpr uint32_t FM_SAT_RESULTS = 33;
struct FmSatResult {
    uint8_t prn;      // 0: empty
    float codePhase;  // chips
    float doppler;    // Hz
    float snr;        // dB
    AgpsTime time;    // of the measurement
};
struct FmSatResultsList {
    uint8_t count;
    FmSatResult records[FM_SAT_RESULTS];
};

struct VlAgpsData {
    // 1. Capture request: first, so the record's address is the request's.
    FmSnapRequest snapRequest;
    // 2. Capture bookkeeping. Addresses in 32-bit words: the driver maps the
    // sample buffer below 4 GiB (checked where they are stored).
    uint32_t snapBufferVirtual;
    uint32_t snapBufferPhysical;
    uint32_t snapStartDelayMs;
    // 5. Aiding type bits delivered and not yet adopted.
    std::atomic<uint32_t> newDataMask;
    // 6. Time.
    VlHardwareTimeRef engineTime;
    uint32_t engineTimeUncertaintyMs;
    VlHardwareTimeRef calibrationTime;
    AgpsTime calibrationUncertainty;
    VlUtcGpsTime utcGpsTime;
    // 7. The flow manager's work pad and the threshold block.
    uint8_t* workPad;
    uint32_t workPadSize;
    uint32_t workPadRemaining;
    VlSpThresholds thresholds;
    // 9. Handles.
    uint32_t applicationHandle;
    VlTracking* tracking;
    VlHardware* hardware;
    void* reserved;
    void* predictedSatInfo;
    std::atomic<uint8_t> settingsChanged;
    // 10. Settings: active copy, then configured copy.
    FmSettings active;
    FmSettings configured;
    // 11. Mode bytes of the snap service and tracking.
    uint8_t agcByte;
    uint32_t word3000;
    uint16_t lastPositionSavePeriod;  // s
    uint8_t startStampToEngineTime;
    std::atomic<uint8_t> trackingByte;  // the priority thread reads it without a lock
    uint8_t navigationState;
    uint32_t verifyAidingPeriod;  // s
    uint32_t verifyAidingMinSats;
    uint32_t verifyAidingMaxFailures;
    float verifyAidingSnr;
    // 12. Mode working areas: added by the modes (TimeSyncSatSlot, HotStartJobSlot ...).
    uint8_t exitFilterWeight[4];  // 0..3 satellites
    // 13. Output.
    std::atomic<uint32_t> almanacRequestMask;  // bit PRN-1; the decoding jobs clear bits
    uint32_t historyFillIndex;
    uint8_t outputDepth;  // SATELLITES-INFO-DEPTH
    void* navInfoHistory;
    // 14. Job executors.
    VlJobsExecutor* jobe;
    VlJobsExecutor* jenf;
    // 15. Aiding summary.
    FmAidingInfo aidingInfo;
    // 16. Aiding-while-tracking filter and the coprocessor.
    uint8_t aidingFilterMinSats;
    uint8_t aidingFilterMinSnr;
    uint32_t trackingSatCount;
    uint32_t ncfixInterval[12];  // s, for 3 to 14 satellites
    uint8_t useCoprocessor;
    void* coprocessor;
    uint8_t captureOverrunSeen;
    // 18. Dynamic priority management.
    VlDpmSettings dpm;
    // 19. Snap service flags.
    uint8_t snapServiceByte;
    uint8_t maintenanceWakeAfterCapture;
    uint8_t hardwareTimeInvalid;
    // 20. Navigation settings outside FmSettings.
    uint32_t altValidationRadius;  // m
    float hdopLimit3Sats;
    float hdopLimit4Sats;
    uint8_t headingFilterEnable;
    uint32_t headingMaxSpeed[3];  // nav quality, vehicle, pedestrian
    uint8_t altitudeRequest;
    uint8_t agpsElevationLimitDeg[2];
    uint8_t forceInitialPosition;
    // 22. Height database and the adaptive snap tables.
    void* heightDatabase;
    uint8_t blinkingSatDepth;
    float extraSnapDopLimit[3];
    uint32_t lteIntegrityMinSats;
    float lteIntegrityMaxHdop;
    VlLockHandle satListLock;
    uint8_t adaptiveOk[17];  // index = satellite count, 3..16
    uint8_t adaptiveUp[17];
    uint8_t adaptiveBufferLength;
    uint8_t minSnrNonCoherent[5];  // 512, 256, 128, 80, 64 ms
    uint8_t minSnrCoherent[5];
    uint32_t uhsSnapBufferSize;  // bytes, MAX_SNAP_LENGTH_IN_SEC
    // 23. Driver sample buffer (32-bit addresses, see region 2).
    uint32_t sampleBufferVirtual;
    uint32_t sampleBufferPhysical;
    // 24.
    VlAdm* adm;
    // 25. Paths and names.
    char configDirectory[VLAGPS_PATH_SIZE];
    char rootDirectory[VLAGPS_PATH_SIZE];
    char mainConfigName[VLAGPS_PATH_SIZE];
    char savedConfigName[VLAGPS_PATH_SIZE];
    char outputFolder[VLAGPS_PATH_SIZE];
    // 26. Threads, the mode-switch event and the communication manager.
    VlThreadRecord* threadMant;
    VlThreadRecord* threadFm;
    VlThreadRecord* threadOtpt;
    VlThreadRecord* threadSpare1;
    VlThreadRecord* threadDpms;
    VlThreadRecord* threadDpmm;
    VlThreadRecord* threadWdog;
    VlThreadRecord* threadSpare2;
    VlEventHandle modeSwitchEvent;
    VlCommMgr* commMgr;
    // 27. Position.
    uint8_t positionSource;
    uint8_t initialPositionSave;
    uint8_t initialTimeSave;
    uint32_t maxSpeed;        // km/h
    double initialLatitude;   // degrees
    double initialLongitude;  // degrees
    double initialAltitude;   // m
    AgpsTime initialPositionTime;
    uint32_t initialPositionMaxErr;  // m
    // 28. Control words.
    uint8_t timeValid;
    std::atomic<uint32_t> stateFlags;  // FmStateFlags
    std::atomic<uint8_t> modeCancel;
    char lastPositionName[VLAGPS_PATH_SIZE];
    char timestampName[VLAGPS_PATH_SIZE];
    AgpsTime initialTime;                // CONFIG/INITIAL-TIME/GPS-TIME
    std::atomic<uint32_t> requestFlags;  // FmRequestFlags
    AgpsTime commandedUncertainty;
    uint32_t networkRequestSuppress;
    std::atomic<uint32_t> lastCommand;
    // 29. TCXO drift.
    float driftMinDiffHotStartPpm;
    uint32_t driftMinDiffToSaveHz;
    uint32_t driftExpirationPeriod;  // s
    uint32_t driftMinSatsInUse;
    uint32_t driftMaxSnaps;
    float driftCorrection;  // ppm accumulated by the calibration
    float calibratedDrift;  // ppm
    uint8_t driftInvalid;
    uint8_t driftFilePresent;
    uint8_t driftOld;
    AgpsTime driftTime;  // CONFIG/HARDWARE/TCXO/CALIBRATION/TIME
    float tcxoAgeingErr;
    float tcxoProductionErr;
    float tcxoTemperatureErr;
    // 30. Capture selection.
    uint16_t multiSnapMask;
    uint32_t snapKind;  // 11 = single capture
    uint8_t sensitivity;
    VlEventHandle shutdownEvent;
    uint32_t navReset;
    AgpsTime clockBiasOffset;
    // 31. Sensitivity switching.
    uint32_t hsMaxBadSnaps;
    uint32_t hsMinSatsInUse;
    uint32_t hsMinAvrSnr;
    uint32_t hsMinSatsWithTlm;
    uint32_t uhsMaxSatsInUse;
    uint32_t uhsMinSnr;
    uint32_t uhsMinGoodSnaps;
    // 32. Counters.
    std::atomic<uint32_t> commandsReceived;
    std::atomic<uint32_t> idleOnCommands;
    std::atomic<uint32_t> idleOffCommands;
    uint32_t idleOnExecutions;
    uint32_t idleOffExecutions;
    // 33.
    char systemId[VLAGPS_SYSTEM_ID_SIZE];
    // 34. System settings.
    uint8_t updateSystemTime;
    uint8_t cancelSnapRecoveryClearOverrun;
    uint32_t outputThreadPriority;
    uint32_t basePriority[3];
    uint32_t fmHighPriorityLevel;
    uint32_t fmLowPriorityLevel;
    uint8_t signalTest[2];
    // 35.
    char dataPath[VLAGPS_PATH_SIZE];
    // 36. Saved-state and idle.
    uint8_t savedStateMissing;
    std::atomic<uint32_t> maintenanceFlags;  // FmMaintenanceFlags
    uint32_t requestedBasePriority;
    std::atomic<uint8_t> idleOn;
    std::atomic<uint8_t> idleRequested;
    std::atomic<uint8_t> idleSkip;
    uint32_t idleMode;  // 0 priority, 1 standby
    // 37. Recovery.
    uint8_t calibrationRestart;
    AgpsTime lastPowerOn;
    VlTimeMarker lastPowerOnMarker;
    // 38. Last valid position and altitude.
    double lastValidLatitude;  // CONFIG/INITIAL-POSITION/LAST-VALID, degrees as configured
    double lastValidLongitude;
    double altitudeHint;  // m, also the last valid altitude
    AgpsTime lastValidTime;
    uint16_t altitudeHintSet;
    int16_t altitudeConstraint;  // m, 0x8000 none
    char heightDbFileName[VLAGPS_DB_FILE_NAME_SIZE];
    int16_t terrainHeight;
    int16_t terrainQuality;
    // 39.
    uint8_t saEphemerisAvailable;
    uint8_t deadThread;
    uint32_t sampleBufferSize;  // bytes
    uint8_t kvraMode;
    uint8_t autonomousSearch;
    uint32_t startMode;
    uint32_t modeState;
    uint8_t testModeByte;
    uint8_t startupStateByte;
    // 40.
    uint8_t validFix;
    // 41.
    std::atomic<uint32_t> testMode;
    // 42. Flow manager: the sample buffer, shared events and locks, the
    // histories, the notification monitor and the mode machine's words.
    void* sampleBuffer;
    VlEventHandle timeSyncEvent;
    VlEventHandle hotStartEvent;
    VlEventHandle aidedNcfixEvent;
    VlEventHandle aidedNcfixEndEvent;
    VlLockHandle sharedResultsLock;  // "SharedResults": navInfoHistory and its fill index
    VlLockHandle aidedNcfixResultsLock;
    VlLockHandle maintenanceSnapResultsLock;
    VlHistory* fixHistory;      // 6 entries of 3504 bytes
    VlHistory* measureHistory;  // entries of 824 bytes
    VlSystemNotificationMonitor* notificationMonitor;
    VlNavOutput* navOutput;  // "OTPT"'s record; holds the result history
    void* navOutputPad;      // "OTPT"'s own extrapolation area (the flow manager's pad is busy)
    uint8_t runContext;
    uint8_t hotStartRepeat[2];  // mode fields cleared by the start commands
    uint8_t coarseSyncByte;
    uint32_t initialPositionWord;
    uint8_t firstFixPending;
    uint8_t powerOnPending;  // set by the SUPL bridge, cleared by the power-on
    // Sky-download requests of the tracking modes. The decoding jobs change
    // single bits while "_FM_" rebuilds them: atomic read-modify-write only.
    std::atomic<uint32_t> subframeRequestMask[3];  // bit PRN-1 per ephemeris subframe 1..3
    std::atomic<uint32_t> tlmRequestMask;
    std::atomic<uint8_t> ionosphereDownload;
    uint32_t downloadRequestMask;  // 1 almanac, 2 ephemeris, 4 ionosphere, 0x400 TLM
    std::atomic<uint32_t> skyDownloadRequest;
    uint32_t previousModeState;
    // 43. Dynamic priority management table (under dpmLock).
    VlLockHandle dpmLock;  // "DpmLock"
    VlDpmThreadEntry dpmRows[VLAGPS_DPM_ROWS];
    VlDpmLearned dpmLearned[VLAGPS_DPM_ROWS];
    uint32_t dpmCpuTime;
    uint8_t dpmSlotToggle;
    uint8_t dpmChanged;
    uint32_t dpmDecisionCounters[10];
    // 44. Results: the extra measurements appended to the next result, and
    // the lock that serialises the aiding data manager between "MANT" and "_FM_".
    uint8_t extraMeasureCount;
    SVDataCoarse extraMeasures[VLAGPS_EXTRA_MEASURES];
    AgpsAiding lastSatList;
    VlLockHandle admLock;       // "AdmLock"
    VlLockHandle settingsLock;  // "Settings": both settings copies, between the channels and "_FM_"
    // 45. Snap service, recovery, adoption, engine time and drift calibration.
    FmServiceState service;
    // 46. Mode helpers: altitude aiding, the current measurement set and
    // fix, the aiding lists, the results list, SNR factors and DOP checks.
    int32_t altitudeAidingWord;    // FM_ALT_AIDING_*
    uint32_t altitudeRequestWord;  // 0 terrain covers the fix, 2 aiding wanted, 1 not wanted
    RawResults currentResults;
    NavFixRecord currentFix;
    FmCarriedSat carriedOver[AGPS_AIDING_ENTRIES];
    uint16_t carriedOverCount;
    uint8_t carriedOverByte;  // carried-over satellites still to use
    FmReqSatsList reqSats;
    uint32_t aidingEphemerisMask;  // broadcast ephemeris only
    uint32_t aidingExtendedMask;   // extended ephemeris
    uint8_t aidingSatCount;
    uint8_t trackingSnrCount;
    FmSnrEntry trackingSnr[AGPS_AIDING_ENTRIES];
    FmSatResultsList satResults;
    uint8_t snrScaleCount;
    FmSnrEntry snrScale[FM_SNR_LIST_MAX];
    uint16_t dopFailureCount;
    uint32_t coldStartStage;
    uint8_t extraSnapCount;
    uint8_t hdopResetState;
    uint16_t hdopResetSatCount;
    VlHardwareTimeRef snapHoldupRef;
    uint32_t snapHoldupStatus;  // bit 1: held up
    uint8_t snapCancel;         // a cancel is in progress
    uint32_t snapCancelWaitMs;  // the hardware's cancel state: wait bound of the cut capture
    uint8_t emptySnapReset;     // armed: reset the hardware after an empty snap
    uint16_t blockCounter;      // of the current download
    uint8_t extraSearch;
    AgpsTime detectionTime;
    // "SnapRequest": the capture request's aiding list and start stamp,
    // between "_FM_" and the threads that read them (the SUPL bridge).
    VlLockHandle snapRequestLock;
    // The length (ms) of the capture last requested: the output thread reads
    // it without a lock while the modes fill the next request.
    std::atomic<uint32_t> requestedSnapLength;
    // The mode helpers' state: searches, sky downloads, the fix call.
    FmSearchState search;
    FmStripState strips;
    FmNavFixState navFix;
    VlNavEngineFields navEngineFields;  // the navigation's share, behind navFix.navEngine
    uint16_t satValidityLimit;          // blocks after which a time-synchronisation satellite is no longer valid
};

uint32_t VlAgpsFmGetMemorySize();
// Size rounded up to a multiple of 8 as the engine block places its records.
uint32_t VlAgpsRoundUp8(uint32_t size);
// Places VlTracking and VlAdm behind the record (the engine block holds the
// three) and registers "SA_EPH_AVAILABLE". -1 for a null record.
int32_t SetGlobalDataPointers(VlAgpsData* pData);
// Bytes of the whole engine block: record, tracking context, aiding manager.
uint32_t VlAgpsEngineBlockSize();
// Holds the record's "Settings" lock for a scope (nothing when it is absent).
struct VlAgpsSettingsGuard {
    VlLockHandle lock;
    explicit VlAgpsSettingsGuard(const VlAgpsData* pData) : lock(pData != nullptr ? pData->settingsLock : nullptr)
    {
        if (lock != nullptr) VlLock(lock);
    }
    ~VlAgpsSettingsGuard()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
    VlAgpsSettingsGuard(const VlAgpsSettingsGuard&) = delete;
    VlAgpsSettingsGuard& operator=(const VlAgpsSettingsGuard&) = delete;
};
// Holds one of the record's locks for a scope (nothing when it is absent).
struct VlAgpsLockScope {
    VlLockHandle lock;
    explicit VlAgpsLockScope(VlLockHandle handle) : lock(handle)
    {
        if (lock != nullptr) VlLock(lock);
    }
    ~VlAgpsLockScope()
    {
        if (lock != nullptr) VlLockRelease(lock);
    }
    VlAgpsLockScope(const VlAgpsLockScope&) = delete;
    VlAgpsLockScope& operator=(const VlAgpsLockScope&) = delete;
};
// Stores an address in one of the record's 32-bit address words; -8 (word
// cleared) when it lies at or above 4 GiB, -1 for a null word.
int32_t VlAgpsStoreAddress32(uint32_t* pWord, const void* pAddress);
