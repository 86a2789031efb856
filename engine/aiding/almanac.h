// The almanac collection: one almanac record per GPS satellite (IS-GPS-200
// subframe 4/5 scale factors), its own binary file and memory image (header
// in either byte order), the raw big-endian file, SEM and YUMA almanac text,
// and the callbacks of the aiding data manager. Uses the runtime's binary
// data file, buffer codec and files. Never stores a record from outside
// unchecked: a truncated or damaged body leaves the collection as it was.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

// One almanac record (sc = semicircles).
struct AlmanacData {
    uint8_t prn;       // 1 to 32; 0 = empty record
    uint8_t health;    // 0 = healthy; 25 on input marks "usable, replace it"
    uint16_t week;     // full GPS week
    uint8_t toa;       // 4096 s
    uint16_t e;        // 2^-21
    int32_t deltaI;    // offset from 0.3 sc, 2^-19 sc
    int32_t m0;        // 2^-23 sc
    uint32_t sqrtA;    // 2^-11 m^1/2
    int32_t omega0;    // 2^-23 sc
    int32_t omegaDot;  // 2^-38 sc/s
    int32_t omega;     // 2^-23 sc
    int32_t af0;       // 2^-20 s
    int16_t af1;       // 2^-38 s/s
};
static_assert(sizeof(AlmanacData) == 40, "the 40-byte almanac record");

struct VlAgpsAlmanacCollection {
    uint8_t count;  // usable records (PRN not 0, health 0)
    uint8_t valid;
    uint16_t week;
    uint32_t markMask;                          // bit PRN - 1: arrived with health 25
    AlmanacData records[VL_AIDING_SLOT_COUNT];  // slot n holds PRN n
};
static_assert(sizeof(VlAgpsAlmanacCollection) == 1328, "8-byte head and 33 records");

constexpr uint8_t VL_ALMANAC_HEALTH_MARK = 25;
constexpr uint32_t VL_ALMANAC_RECORD_SIZE = 37;      // own binary record
constexpr uint32_t VL_ALMANAC_RAW_RECORD_SIZE = 35;  // raw record: no week, big-endian
constexpr uint32_t VL_ALMANAC_FILE_SIZE = 1238;      // own binary file and image
constexpr uint32_t VL_ALMANAC_RAW_FILE_SIZE = 1168;
constexpr uint32_t VL_ALMANAC_EMPTY_SQRTA = 100;  // raw sqrtA at or below: an empty record
constexpr uint32_t VL_ALMANAC_TOA_UNIT = 4096;    // s

// Files. -1 for null arguments, an empty path or an unknown format; text -2.
// Load starts from an empty collection; a file that cannot be opened (missing,
// bad header) gives the built-in almanac and the open error; a damaged body
// gives an error and leaves the collection as it was.
int32_t VlAidingAlmanacLoad(VlAgpsAlmanacCollection* pColl, const char* path, VlAidingLoadFormat format);
int32_t VlAidingAlmanacSave(const VlAgpsAlmanacCollection* pColl, const char* path, VlAidingLoadFormat format);
// Empty records of the file (slot 0 too) come from the built-in almanac.
int32_t VlAidingAlmanacLoadVlBinary(VlAgpsAlmanacCollection* pColl, const char* path);
int32_t VlAidingAlmanacSaveVlBinary(const VlAgpsAlmanacCollection* pColl, const char* path);
int32_t VlAidingAlmanacLoadRawBinary(VlAgpsAlmanacCollection* pColl, const char* path);
int32_t VlAidingAlmanacSaveRawBinary(const VlAgpsAlmanacCollection* pColl, const char* path);
int32_t VlAidingAlmanacLoadText(VlAgpsAlmanacCollection* pColl, const char* path);        // -2
int32_t VlAidingAlmanacSaveText(const VlAgpsAlmanacCollection* pColl, const char* path);  // -2

// One 37-byte record in the binary data file's header order: 37, or 0 when
// it could not be moved completely. The reader puts the built-in record of
// the slot in place of an empty one; the writer writes health 25 for a
// marked satellite whose health is 0.
int32_t AlmanacDataReadFromFileEx(VlFileHandle file, AlmanacData* pRecord, const VlBinaryDataFile* pData,
                                  uint32_t slot);
int32_t AlmanacDataWriteToFileEx(VlFileHandle file, const AlmanacData* pRecord, const VlBinaryDataFile* pData,
                                 uint32_t markMask);
// The in-memory record as stored (host order); no engine format uses them.
int32_t AlmanacDataReadFromFile(VlFileHandle file, AlmanacData* pRecord);
int32_t AlmanacDataWriteToFile(VlFileHandle file, const AlmanacData* pRecord);

// Memory images; size = bytes available at the image. Format 0 own binary,
// 1 raw binary, 2 -> 0 without reading, others -1. A bad image leaves the
// collection as it was.
int32_t VlAidingAlmanacLoadFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size,
                                   VlAidingLoadFormat format);
// pLength: in, the buffer's size (0 = at least 1238); out, the bytes written.
int32_t VlAidingAlmanacSaveVlBinaryToBuf(const VlAgpsAlmanacCollection* pColl, uint8_t* pBuffer, uint32_t* pLength);
int32_t VlAidingAlmanacLoadVlBinaryFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size);
int32_t VlAidingAlmanacLoadRawBinaryFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size);
// One 37-byte record at buffer + *pCursor, order of *pFlag (little-endian
// unless 0): the bytes used, 0 on overrun (the cursor then marks it).
int32_t AlmanacDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AlmanacData* pRecord,
                                 const uint32_t* pFlag);
int32_t AlmanacDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AlmanacData* pRecord,
                                const uint32_t* pFlag, uint32_t markMask);
// SEM and YUMA almanac text of length bytes (need not be terminated). Weeks
// given modulo 1024 are widened to the full week nearest the engine's time.
// -18 bad number, -8 PRN or value out of range, -3 truncated text.
int32_t VlAidingAlmanacLoadSemFromBuf(VlAgpsAlmanacCollection* pColl, const char* text, uint32_t length);
int32_t VlAidingAlmanacLoadYumaFromBuf(VlAgpsAlmanacCollection* pColl, const char* text, uint32_t length);

// Callbacks of the aiding data manager; pData is the collection (null: -1).
int32_t VlAidingAlmanacGetTime(void* pData, AgpsTime* pTime);
int32_t VlAidingAlmanacSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                           uint32_t expirationPeriod, uint8_t* pChanged);
int32_t VlAidingAlmanacClear(void* pData, uint32_t satelliteMask);
int32_t VlAidingAlmanacIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                                  uint32_t* pRequired);
int32_t VlAidingAlmanacIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                                 uint32_t* pExpired);

// No engine caller. IsValid: -20 and valid 0 when no slot among the first
// count holds PRN 1..33 with a week (others get PRN 0).
int32_t VlAidingAlmanacIsValid(VlAgpsAlmanacCollection* pColl, const AgpsTime* pNow, uint32_t period, uint8_t* pValid);
// Slot i gets PRN i and health 1; count 0, valid 0.
int32_t VlAlmanacInvalidateSatellites(VlAgpsAlmanacCollection* pColl);
