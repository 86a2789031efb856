// The engine's property tree: the root gVorlane with CONFIG, SYSTEM, AIDING,
// RUN-TIME and HARDWARE, the accessors behind its rows, and the entry points
// that set and read a property by path. Uses the runtime's property engine,
// logger and time, the aiding data manager and the subsystem seams. Tables
// are constant, values live in the record and the services; path-valued keys
// are set only from configuration files, never from a channel.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/property.h"

extern const VlPropertyEntry gVorlane[];
extern const VlPropertyEntry gVorlaneConfig[];
extern const VlPropertyEntry gVorlaneSystem[];
extern const VlPropertyEntry gVorlaneAiding[];
extern const VlPropertyEntry gVorlaneRunTime[];
extern const VlPropertyEntry gVorlaneRunTimeLastPosition[];
extern const VlPropertyEntry gPropertiesSoftwareTable[];
// Defined, referred to by no row.
extern const VlPropertyEntry gVorlaneConfigHotStartFilterOutput[];
extern const VlPropertyEntry gVorlaneConfigDebugProfiler[];
extern const VlPropertyEntry gVorlaneConfigDebugTrace[];

extern const char* const gVorlaneBoolValuesTable[];
extern const VlLookupRow gAgpsInitialPositionSourceLookup[];
extern const VlLookupRow gNavPlatformType[];
extern const VlLookupRow gAgpsModes[];
extern const VlLookupRow gAgpsEphemerisType[];

// A channel asked to set a key that only configuration files may set.
constexpr int32_t VL_ERR_PROPERTY_CONFIG_ONLY = -10;

// Sets a property of the tree for a request of a channel or a command: paths
// under HARDWARE act on the record's hardware object; a path-valued key gives
// VL_ERR_PROPERTY_CONFIG_ONLY. Otherwise VlPropertySet's result.
int32_t VlApiGpsPropertySet(VlAgpsData* pData, const char* path, const VlVariant* value);
// Reads a property (paths under HARDWARE from the hardware object).
int32_t VlApiGpsPropertyGet(VlAgpsData* pData, const char* path, VlVariant* value);
// True when the row at path holds a path or file name (data path, ID file,
// height database name, log file names).
bool VlAgpsPropertyIsConfigOnly(const char* path);

// Accessors that no row binds.
int32_t GetFixPeriod(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                     uint32_t user2);
int32_t SetModeFlags(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                     uint32_t user2);
int32_t GetModeFlags(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                     uint32_t user2);
int32_t SetTraceFolderPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                           uint32_t user1, uint32_t user2);
int32_t GetTraceFolderPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                           uint32_t user1, uint32_t user2);
int32_t SetOutputFolderPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                            uint32_t user1, uint32_t user2);
int32_t GetOutputFolderPath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                            uint32_t user1, uint32_t user2);
int32_t SetLogFilters(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                      uint32_t user2);
int32_t GetLogFilters(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                      uint32_t user2);
int32_t SetLogFlags(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                    uint32_t user2);
int32_t GetLogFlags(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child, uint32_t user1,
                    uint32_t user2);
