// The ephemeris collection: the packed 61-byte broadcast ephemeris of each GPS
// satellite (IS-GPS-200 scale factors), its own binary file and memory image
// (header in either byte order), the raw big-endian file, the 192-byte
// engineering-unit record, and the callbacks of the aiding data manager.
// Uses the runtime's binary data file and buffer codec. Never stores a record
// from outside without checking it: a bad file leaves the collection as it was.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

// One satellite's ephemeris, packed as on every medium (little-endian in
// memory). sc = semicircles.
#pragma pack(push, 1)
struct EphemerisData {
    uint8_t prn;     // 0 = empty
    uint8_t health;  // 0 = healthy
    uint8_t iode;
    uint16_t toe;      // 16 s
    uint16_t week;     // full GPS week
    int16_t crc;       // 2^-5 m
    int16_t crs;       // 2^-5 m
    int16_t cic;       // 2^-29 rad
    int16_t cis;       // 2^-29 rad
    int16_t cuc;       // 2^-29 rad
    int16_t cus;       // 2^-29 rad
    uint32_t e;        // 2^-33
    int32_t m0;        // 2^-31 sc
    uint32_t sqrtA;    // 2^-19 m^1/2
    int16_t deltaN;    // 2^-43 sc/s
    int32_t omega0;    // 2^-31 sc
    int32_t omegaDot;  // 2^-43 sc/s
    uint32_t i0;       // 2^-31 sc, taken as unsigned
    int16_t idot;      // 2^-43 sc/s
    int32_t omega;     // 2^-31 sc
    int8_t tgd;        // 2^-31 s
    uint16_t toc;      // 16 s
    int32_t af0;       // 2^-31 s
    int16_t af1;       // 2^-43 s/s
    int8_t af2;        // 2^-55 s/s^2
};

// Carried as one block by the file protocol and the DATA messages.
struct VlAgpsEphemerisCollection {
    uint8_t count;  // usable records
    uint8_t reserved[4];
    EphemerisData records[VL_AIDING_SLOT_COUNT];  // slot n holds PRN n
    uint8_t disabled;                             // SA-ephemeris instance: set by VlEphemerisCollecationEnableDisable
};
#pragma pack(pop)
static_assert(sizeof(EphemerisData) == 61, "packed broadcast record");
static_assert(sizeof(VlAgpsEphemerisCollection) == 2019, "carried as one block");

constexpr uint32_t VL_EPHEMERIS_RECORD_SIZE = 61;      // bytes on file, header byte order
constexpr uint32_t VL_EPHEMERIS_RAW_RECORD_SIZE = 59;  // raw file: no week, big-endian
constexpr uint32_t VL_EPHEMERIS_FILE_SIZE = 2030;      // own binary file and image
constexpr uint32_t VL_EPHEMERIS_RAW_FILE_SIZE = 1950;
constexpr uint32_t VL_EPHEMERIS_ENGINEERING_SIZE = 192;

// Files (-1 null arguments or unknown format). Load leaves the collection as
// it was when the file is damaged or truncated; a missing file empties it.
int32_t VlAidingEphemerisLoad(VlAgpsEphemerisCollection* pColl, const char* path, VlAidingLoadFormat format);
int32_t VlAidingEphemerisSave(const VlAgpsEphemerisCollection* pColl, const char* path, VlAidingLoadFormat format);
int32_t VlAidingEphemerisLoadVlBinary(VlAgpsEphemerisCollection* pColl, const char* path);
int32_t VlAidingEphemerisSaveVlBinary(const VlAgpsEphemerisCollection* pColl, const char* path);
int32_t VlAidingEphemerisLoadRawBinary(VlAgpsEphemerisCollection* pColl, const char* path);
int32_t VlAidingEphemerisSaveRawBinary(const VlAgpsEphemerisCollection* pColl, const char* path);
int32_t VlAidingEphemerisLoadText(VlAgpsEphemerisCollection* pColl, const char* path);        // -2
int32_t VlAidingEphemerisSaveText(const VlAgpsEphemerisCollection* pColl, const char* path);  // -2

// One 61-byte record in the binary data file's header order: 61, or 0 when
// it could not be moved completely.
int32_t EphemerisDataReadFromFileEx(VlFileHandle file, EphemerisData* pRecord, const VlBinaryDataFile* pData);
int32_t EphemerisDataWriteToFileEx(VlFileHandle file, const EphemerisData* pRecord, const VlBinaryDataFile* pData);
// The packed record as stored (host order).
int32_t EphemerisDataReadFromFile(VlFileHandle file, EphemerisData* pRecord);
int32_t EphemerisDataWriteToFile(VlFileHandle file, const EphemerisData* pRecord);

// Memory image of the own binary file; size = bytes available.
int32_t VlAidingEphemerisLoadVlBinaryFromBuf(VlAgpsEphemerisCollection* pColl, const uint8_t* pImage, uint32_t size);
// pLength: in, the buffer's size (0 = at least 2030); out, the bytes written.
int32_t VlAidingEphemerisSaveVlBinaryToBuf(const VlAgpsEphemerisCollection* pColl, uint8_t* pBuffer, uint32_t* pLength);
// One record at buffer + *pCursor (61 bytes, order of *pFlag as in the buffer
// codec); the bytes used, 0 on overrun (the cursor then marks it).
int32_t EphemerisDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, EphemerisData* pRecord,
                                   const uint32_t* pFlag);
int32_t EphemerisDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const EphemerisData* pRecord,
                                  const uint32_t* pFlag);

// The 192-byte engineering-unit ephemeris (little-endian) into a packed
// record: -6 wrong length (nothing converted), -1 IODE/IODC mismatch or PRN 0
// (record filled anyway), else 0. Its 10-bit week is widened to the full week.
int32_t VlDmbEphemerisReadFromBuf(const uint8_t* pSource, uint32_t length, EphemerisData* pRecord);

// Callbacks of the aiding data manager; pData is the collection.
int32_t VlAidingEphemerisGetTime(void* pData, AgpsTime* pTime);
// kind 1: pSource is a collection, 2: one EphemerisData; pCallerTime: the GPS
// time unhealthy records take as week and toe.
int32_t VlAidingEphemerisSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                             uint32_t expirationPeriod, uint8_t* pChanged);
int32_t VlAidingEphemerisClear(void* pData, uint32_t satelliteMask);
int32_t VlAidingEphemerisIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                                    uint32_t* pRequired);
int32_t VlAidingEphemerisIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                                   uint32_t* pExpired);

// 1 when the record is acceptable (PRN 1..32, week not 0), else 0.
int32_t CheckEphemerisValidity(const EphemerisData* pRecord);
// count = usable slots (acceptable and healthy); returns the count.
int32_t SetEphCollCount(VlAgpsEphemerisCollection* pColl);
// Every slot i gets PRN i and health 1; count 0.
int32_t VlEphemerisInvalidateSatellites(VlAgpsEphemerisCollection* pColl);
int32_t VlEphemerisCollecationEnableDisable(VlAgpsEphemerisCollection* pColl, uint8_t disable);
// valid = at least 5 acceptable healthy records (-16 otherwise).
int32_t VlAidingEphemerisIsValid(VlAgpsEphemerisCollection* pColl, const AgpsTime* pNow, uint32_t period,
                                 uint8_t* pValid);
