// Engine initialisation: the default constants, the threshold defaults,
// VlAgpsInit (defaults, directories, built-in almanac file, communication
// manager, hardware object, signal-processing context, work pad, aiding
// manager), the commit of the configured settings and the almanac file.
// Uses the runtime, the aiding collections and the subsystem seams. Runs on
// the main thread before any configuration is read.
#pragma once

#include <cstdint>

#include "engine/aiding/almanac.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/system.h"  // VLAGPS_DEFAULT_BASE_PRIORITY

constexpr const char* DEFAULT_XML_FILE_PATH = "/system/etc/";
constexpr const char* VLAGPS_DEFAULT_SYSTEM_DATA_FILE_PATH = "/data/VorLane/";
constexpr const char* VLAGPS_ONLINE_PATH = "/data/vl/online/";
constexpr const char* VLAGPS_PRODUCTINFO_PATH = "/productinfo/";
// The almanac file under the data path: the file the FILE protocol's
// almanac host reads, so the built-in almanac written there is what it serves.
constexpr const char* VLAGPS_ALMANAC_RELATIVE_PATH = "online/Almanac.vl";
constexpr const char* VLAGPS_MAIN_CONFIG_NAME = "SkytraceEngine.xml";
constexpr const char* VLAGPS_SAVED_CONFIG_NAME = "SkytraceEngine.sav";
constexpr const char* VLAGPS_LAST_POSITION_NAME = "lastpos";
constexpr const char* VLAGPS_TIMESTAMP_NAME = "timestamp";
constexpr const char* VLAGPS_DEFAULT_DB_FILE_NAME = "Hypso.db";
constexpr const char* VLAGPS_SYSTEM_ID_UNKNOWN = "System ID not available";

constexpr float VLAGPS_DEFAULT_INITIAL_DRIFT_PPM = 0.001f;
constexpr uint16_t VLAGPS_DEFAULT_TRACK_PERIOD = 10;          // s
constexpr uint16_t VLAGPS_DEFAULT_INTEGRATION_TIME_MS = 512;  // ms
constexpr uint16_t VLAGPS_DEFAULT_TIME_SCALE = 0;
constexpr double VLAGPS_DEFAULT_AWT_ELEVATION_LIMIT = 5.0;  // degrees
constexpr uint16_t VLAGPS_DEFAULT_LAST_POSITION_SAVE_PERIOD_SEC = 300;
constexpr uint8_t VLAGPS_DEFAULT_NAV_HISTORY_DEPTH = 6;
constexpr uint8_t VL_DEFAULT_USE_COPROCESSOR = 0;
constexpr double VLAGPS_DEFAULT_INITIAL_ALT = 50.0;  // m
constexpr uint8_t VL_GPS_DEFAULT_UPDATE_SYSTEM_TIME = 0;
constexpr uint32_t VLAGPS_DEFAULT_IDLE_MODE = 0;
constexpr uint8_t VL_DEFAULT_INITIAL_POSITION_SAVE = 1;
constexpr uint8_t VL_DEFAULT_INITIAL_TIME_SAVE = 1;
constexpr uint32_t VLAGPS_DEFAULT_FM_THREAD_HIGH_PRIORITY_LEVEL = 8;
constexpr uint32_t VLAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL = 4;
constexpr uint32_t VLAGPS_DEFAULT_BASE_PRIORITY1 = 3;
constexpr uint32_t VLAGPS_DEFAULT_BASE_PRIORITY2 = 7;
constexpr uint8_t VLAGPS_DEFAULT_HI_MAP_ENABLE = 1;
constexpr uint8_t VLAGPS_DEFAULT_AGPS_OUTPUT_FIRST_FIX = 0;
constexpr uint32_t VLAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC = 5;
constexpr uint8_t VLAGPS_DEFAULT_ADAPTIVE_SNAP_BUFFER_LENGTH = 5;
constexpr uint32_t VLAGPS_MAX_SNAP_LENGTH_IN_SEC = 2;
constexpr uint32_t VLAGPS_SNAP_BUFFER_UNIT = 0x100000;  // bytes per 2 s of samples
constexpr uint16_t VLAGPS_DEFAULT_UTC_GPS_TIME_WEEK_NUMBER = 0;
constexpr int8_t VLAGPS_DEFAULT_UTC_GPS_TIME_DIFF = 16;  // s
constexpr uint8_t VLAGPS_DEFAULT_LOG_LEVEL = 5;
constexpr uint32_t VLAGPS_DEFAULT_LOG_FILTER =
    0x80 | 0x2 | 0x1 | 0x4 | 0x8 | 0x10 | 0x40;                       // FM COMM UTIL ADM PLATFORM DEBUG SUPL
constexpr uint32_t VLAGPS_DEFAULT_LOG_SHOW = 0x1 | 0x2 | 0x8 | 0x10;  // DATE TIME LEVEL FUNCTION
constexpr uint32_t VLAGPS_CALIBRATION_UNCERTAINTY_MS = 3600000;
constexpr uint32_t VLAGPS_SNAP_KIND_SINGLE = 11;
constexpr uint32_t VLAGPS_LAST_COMMAND_NONE = 39;
constexpr uint32_t VLAGPS_DEFAULT_LT_EPHEMERIS_EXPIRATION_PERIOD = 777600;
constexpr uint32_t VLAGPS_DEFAULT_LT_EPHEMERIS_UPDATE_PERIOD = 21600;
constexpr uint32_t VLAGPS_DEFAULT_LT_EPHEMERIS_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_LT_EPHEMERIS_REFRESH_PERIOD = 900;
constexpr double VLAGPS_DEG_TO_RAD = 3.14159265358979323846 / 180.0;

// -1 for a null block, else 0.
int32_t VlDefaultsThresholds(VlSpThresholds* pThresholds);
// Every setting to its default (configured copy, plus the fields kept in
// the active copy only or in both); the settings-changed byte stays clear.
int32_t VlAgpsDefaultsSettings(VlAgpsData* pData);
// -1 for a null record; otherwise the result of the last step that ran. On a
// failure the objects it created are destroyed again.
int32_t VlAgpsInit(VlAgpsData* pData);
// Frees what VlAgpsInit created (work pad, hardware object, communication
// manager, aiding buffers); safe on a record it did not finish.
int32_t VlAgpsInitUndo(VlAgpsData* pData);

// The commit of the staged configuration: when the settings-changed byte is
// set, clear it and copy every changed configured setting into the active
// copy (with the platform-type, snap-duration and drift side effects). 0 or
// the platform-type call's result. Runs on "_FM_" between passes only.
int32_t FmUpdateSettings(VlAgpsData* pData);
// The start-up commit: raises the byte and commits, so that no pass runs on
// the zeros of a fresh active copy.
int32_t VlAgpsSettingsStartCommit(VlAgpsData* pData);

// The almanac file's path: the data path and VLAGPS_ALMANAC_RELATIVE_PATH.
// -3 for a null argument, -5 when no path comes out.
int32_t VlAgpsAlmanacFilePath(const VlAgpsData* pData, char* pPath, uint32_t size);
// Almanac file: "ALMN" file with a count byte of 32 and the 33 records.
// -3 for a null argument, else the close's result.
int32_t VlSaveAlmanacFile(const char* path, const AlmanacData* pRecords);
// 1 when one of the 33 records holds a PRN (also for null), 0 when all are empty.
int32_t VlCheckAlmancValid(const VlAgpsAlmanacCollection* pColl);
