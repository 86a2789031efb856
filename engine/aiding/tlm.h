// The TLM collection: per satellite the last telemetry word seen and its GPS
// time (slot PRN - 1), its own binary file and memory image (header in
// either byte order), and the aiding data manager callbacks. Uses the
// runtime's binary data file and buffer codec. A damaged file or image
// leaves the collection as it was.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

struct TlmData {
    uint8_t prn;       // 0 = empty
    uint8_t state;     // 1 = valid
    uint32_t tlmWord;  // bits 29..0 the TLM word, bit 29 its first bit
    AgpsTime time;     // when the word was seen (full week)
};
static_assert(sizeof(TlmData) == 20, "record stride the bit predictor relies on");

struct VlAgpsTlmCollection {
    uint8_t count;                          // records with PRN not 0 and state 1
    uint8_t valid;                          // 1 once two or more records are valid
    TlmData records[VL_AIDING_SLOT_COUNT];  // slot k holds PRN k + 1
};
static_assert(sizeof(VlAgpsTlmCollection) == 664, "plain record of bytes and words");

constexpr int32_t VL_ERR_TLM_NONE_VALID = -20;  // IsValid: no record young enough

constexpr uint8_t VL_TLM_MAX_PRN = 33;
constexpr uint8_t VL_TLM_STATE_VALID = 1;
constexpr uint32_t VL_TLM_RECORD_SIZE = 16;  // on file and in images
constexpr uint32_t VL_TLM_FILE_SIZE = 545;   // header, count, 33 records

// Files: format 0 with a non-empty path only, else -1.
int32_t VlAidingTlmLoad(VlAgpsTlmCollection* pColl, const char* path, VlAidingLoadFormat format);
int32_t VlAidingTlmSave(const VlAgpsTlmCollection* pColl, const char* path, VlAidingLoadFormat format);
int32_t VlAidingTlmLoadVlBinary(VlAgpsTlmCollection* pColl, const char* path);
int32_t VlAidingTlmSaveVlBinary(const VlAgpsTlmCollection* pColl, const char* path);

// Memory image (545 bytes): the TLM word in the header's order, the time
// fields always little-endian. size = bytes available.
int32_t VlAidingTlmLoadVlBinaryFromBuf(VlAgpsTlmCollection* pColl, const uint8_t* pImage, uint32_t size);
// pLength: in, the buffer's size (0 = at least 545); out, the bytes written.
int32_t VlAidingTlmSaveVlBinaryToBuf(const VlAgpsTlmCollection* pColl, uint8_t* pBuffer, uint32_t* pLength);

// One 16-byte record: the bytes moved, 0 when not completely moved.
int32_t TlmDataReadFromFileEx(VlFileHandle file, TlmData* pRecord, const VlBinaryDataFile* pData);
int32_t TlmDataWriteToFileEx(VlFileHandle file, const TlmData* pRecord, const VlBinaryDataFile* pData);
int32_t TLMDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, TlmData* pRecord,
                             const uint32_t* pFlag);
int32_t TLMDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const TlmData* pRecord,
                            const uint32_t* pFlag);
// The record as stored (host order).
int32_t TlmDataReadFromFile(VlFileHandle file, TlmData* pRecord);
int32_t TlmDataWriteToFile(VlFileHandle file, const TlmData* pRecord);

// Callbacks of the aiding data manager; pData is the collection.
int32_t VlAidingTlmGetTime(void* pData, AgpsTime* pTime);  // always time zero
int32_t VlAidingTlmSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                       uint32_t expirationPeriod, uint8_t* pChanged);
int32_t VlAidingTlmClear(void* pData, uint32_t satelliteMask);
int32_t VlAidingTlmIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                              uint32_t* pRequired);
int32_t VlAidingTlmIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                             uint32_t* pExpired);
// Keeps the records seen within period of now (others emptied): -20 when none.
int32_t VlAidingTlmIsValid(VlAgpsTlmCollection* pColl, const AgpsTime* pNow, uint32_t period, uint8_t* pValid);
int32_t VlTlmInvalidateSatellites(VlAgpsTlmCollection* pColl);
