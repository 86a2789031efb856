// The configuration files: the XML tag trees of the main grammar, the
// start-up reading of SkytraceEngine.xml, Debug.xml, lastpos.xml, drift.xml
// and hw.xml in that order, the time file, and the state files (lastpos,
// timestamp, drift) written beside and renamed, so a failed save keeps the
// old file. Uses the XML reader, the property tree and the communication
// manager's COMM tags. Reads only the configuration, data and calibration folders.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/xml.h"

extern const VlXmlTag gAgpsXmlRootTagMainConfig[];
extern const VlXmlTag gAgpsXmlTopTagsMainConfig[];
extern const VlXmlTag gAgpsXmlRootTagLastPosition[];
extern const VlXmlTag gAgpsXmlTopTagsLastPosition[];

constexpr uint32_t VLAGPS_SAVE_BUFFER_SIZE = 1024;  // serialisation buffer of a state file
constexpr uint32_t VLAGPS_SAVE_BUFFER_MAX = 16384;  // a branch that outgrows it is not written
constexpr const char* VLAGPS_BRANCH_LAST_POSITION = "CONFIG/INITIAL-POSITION";
constexpr const char* VLAGPS_BRANCH_TIMESTAMP = "CONFIG/INITIAL-TIME";
constexpr const char* VLAGPS_BRANCH_DRIFT = "CONFIG/HARDWARE/TCXO/CALIBRATION";
constexpr const char* VLAGPS_DRIFT_NAME = "drift";

// Object resolver of VORLANE: COMM -> the communication manager, HARDWARE ->
// the hardware object, anything else keeps the engine record. Returns 0.
int32_t VlAgpsXmlRootObject(void** ppObject, const char* childName, const void* extra);

// The start-up reading. -1 for a null record; the error of SkytraceEngine.xml
// when it exists and cannot be read; otherwise the result of the last step
// (hw.xml, missing accepted). A file that does not read whole is applied not
// at all and counts as missing (no saved position, no drift calibration).
int32_t VlApiGpsConfig(VlAgpsData* pData, const char* text);
// Reads "<data path><name>.xml" with the main grammar (no existence test);
// -38 when it does not read whole, nothing of it applied.
int32_t LoadConfigFile(VlAgpsData* pData, const char* name);
// Writes one state file: branch of gVorlane to "<dir><name>.xml" (drift:
// "/productinfo/" when readable and writable, else "/data/vl/online/"; other
// names: the data path). 0 or the save's code; the old file stays on failure.
int32_t SaveConfgFile(VlAgpsData* pData, const char* name, const char* branch);
// Applies an XML text of the main grammar. -1 null, -27 length 0, else 0 or
// the allocation's code.
int32_t VlApiGpsPropertySetXML(VlAgpsData* pData, const char* text, uint32_t length);
// Renames the data path's SkytraceEngine.xml to SkytraceEngine.sav and writes
// the whole main configuration there.
int32_t VlAgpsPropertiesSave(VlAgpsData* pData);
// Reads a given file with the main grammar; 0 whatever happened.
int32_t VlAgpsLoadConfigurationFile(VlAgpsData* pData, const char* path);
// The saves at stop: with a position error estimate (CONFIG/INITIAL-POSITION/
// MAX-ERR) of at most 30 m, lastpos.xml when the source is LAST and
// timestamp.xml in any case; nothing otherwise. The last failure, or 0.
int32_t VlAgpsSaveStateAtStop(VlAgpsData* pData);
// The saves "MANT" serves, in order: lastpos (bit 1), timestamp (bit 2),
// drift (bit 4). A bit is cleared only when its file was written, so a failed
// save is tried again at the next request. The last failure, or 0.
int32_t VlAgpsServeSaveRequests(VlAgpsData* pData);
