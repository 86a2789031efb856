// What the aiding collections share: the load/save format argument, the
// aiding file-type names of messages and the file protocol and their mapping
// to formats, memory image sizes per data type, the widening of broadcast
// GPS weeks to full weeks, and the long-term ephemeris entry points (not
// supported). Uses the runtime's time and lookup tables; never allocates.
#pragma once

#include <cstdint>

#include "engine/runtime/files.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"

// Slots of every per-satellite collection: 33, indexed by PRN (slot 0 holds
// no satellite of its own) or, for the TLM collection, by PRN - 1.
constexpr uint32_t VL_AIDING_SLOT_COUNT = 33;
constexpr uint8_t VL_GPS_MAX_PRN = 32;

// Codes local to the aiding collections.
constexpr int32_t VL_ERR_AIDING_LENGTH = -6;    // engineering-unit record of the wrong length
constexpr int32_t VL_ERR_AIDING_INVALID = -16;  // fewer usable records than asked for
constexpr int32_t VL_ERR_AIDING_REFUSED = -27;  // record refused (PRN, week) or nothing stored

// The format argument of every collection's load and save.
enum VlAidingLoadFormat : uint32_t {
    VL_AIDING_FORMAT_VL_BINARY = 0,   // own binary: 16-byte header and body
    VL_AIDING_FORMAT_RAW_BINARY = 1,  // no header, big-endian
    VL_AIDING_FORMAT_TEXT = 2,
    VL_AIDING_FORMAT_SEM = 3,   // almanac text, memory images only
    VL_AIDING_FORMAT_YUMA = 4,  // almanac text, memory images only
};

// Aiding file-type numbers of messages and the file protocol.
constexpr uint32_t VL_AIDING_FILE_BINARY = 0;
constexpr uint32_t VL_AIDING_FILE_TEXT = 1;
constexpr uint32_t VL_AIDING_FILE_VL = 2;
constexpr uint32_t VL_AIDING_FILE_BIN_Z = 3;
constexpr uint32_t VL_AIDING_FILE_TXT_Z = 4;
constexpr uint32_t VL_AIDING_FILE_VL_Z = 5;
constexpr uint32_t VL_AIDING_FILE_SEM = 6;
constexpr uint32_t VL_AIDING_FILE_YUMA = 7;

// Names and numbers in table order ("BINARY" ... "VL.Z"), ended by a null name.
extern const VlLookupRow gAidingFileType[];

// File type number -> load format; -2 for numbers without a format (-1 null
// out). The ".Z" types map like their plain forms: nothing is compressed.
int32_t VlAidingConvertFileType(uint32_t fileType, VlAidingLoadFormat* pFormat);

// Bytes of a memory image for a message type and file type; 0 when there is
// no such image.
uint32_t VlAidingBufSize(uint32_t messageType, uint32_t fileType);

// GPS weeks that arrive modulo 1024 (10-bit) or 256 (8-bit) become the full
// week nearest to the reference week. A fixed +1024 would give dates decades
// old after the 2019 roll-over.
uint16_t VlAidingWidenWeek(uint16_t week, uint32_t modulus, uint16_t referenceWeek);
// The reference: the engine clock's GPS week, or the build date's week when
// the clock is not set (before 1980 or week 0).
uint16_t VlAidingReferenceWeek();
// The build date's GPS week (from __DATE__).
uint16_t VlAidingBuildWeek();
// Widens against VlAidingReferenceWeek().
uint16_t VlAidingWidenWeekNow(uint16_t week, uint32_t modulus);
// A week as the collections store it, from a stored or loaded record: 0
// stays 0 (not set: no data), weeks at or above the modulus are already full,
// others arrived modulo it and are widened against the reference week.
uint16_t VlAidingFullWeek(uint16_t week, uint32_t modulus);

// Opens a headerless (raw) aiding file for binary reading. The open's own
// failure (-12) becomes the reason: -31 missing file, -10 no access...
int32_t VlAidingOpenRawFile(const char* path, VlFileHandle* pFile);

// Long-term ephemeris: not supported by this engine.
int32_t VlAidingLongTermEphemerisLoad(void* pCollection, const char* path, VlAidingLoadFormat format);        // -2
int32_t VlAidingLongTermEphemerisSave(const void* pCollection, const char* path, VlAidingLoadFormat format);  // -2
uint32_t VlLongTermEphemerisSizeOfGlobals();                                                                  // 0
