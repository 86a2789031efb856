// The navigation bits set: the data bits of subframes 1 to 3 of each
// satellite, so that later captures can strip the known modulation. Its
// 2984-byte little-endian body is the raw file, the body of the own binary
// file (behind a "BITS" header) and the memory image. Also the aiding data
// manager callbacks. Uses the runtime's binary data file and buffer codec.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

constexpr uint32_t VL_BITS_SUBFRAMES = 3;        // subframes 1, 2, 3
constexpr uint32_t VL_BITS_SUBFRAME_BYTES = 30;  // 240 data bits, LSB first
constexpr uint32_t VL_BITS_BODY_SIZE = 2984;

struct VlGpsBits {
    AgpsTime time;           // of the set
    uint32_t satelliteMask;  // bit PRN - 1: subframes stored
    // Block n for PRN n; bit k of a subframe in byte k / 8 at bit k mod 8.
    uint8_t subframes[VL_AIDING_SLOT_COUNT][VL_BITS_SUBFRAMES][VL_BITS_SUBFRAME_BYTES];
};
static_assert(sizeof(VlGpsBits) == 12 + 4 + 2970 + 2, "time, mask, blocks (padded to 4)");

// One subframe handed to the bits Set (kind 2).
struct VlGpsBitsSubframe {
    uint8_t prn;
    uint8_t index;  // subframe number - 1
    uint8_t unused[2];
    uint8_t data[VL_BITS_SUBFRAME_BYTES];
};
static_assert(sizeof(VlGpsBitsSubframe) == 34, "PRN, index, two spare bytes, data");

// Files: -1 null arguments, -3 empty path; format 0 own binary, 1 raw, 2
// text (-2; the load sets the time to zero); others -1.
int32_t VlAidingBitsLoad(VlGpsBits* pBits, const char* path, VlAidingLoadFormat format);
int32_t VlAidingBitsSave(const VlGpsBits* pBits, const char* path, VlAidingLoadFormat format);
int32_t VlAidingBitsLoadVlBinary(VlGpsBits* pBits, const char* path);
int32_t VlAidingBitsSaveVlBinary(const VlGpsBits* pBits, const char* path);
int32_t VlAidingBitsLoadRawBinary(VlGpsBits* pBits, const char* path);
int32_t VlAidingBitsSaveRawBinary(const VlGpsBits* pBits, const char* path);
int32_t VlAidingBitsLoadText(VlGpsBits* pBits, const char* path);        // -2
int32_t VlAidingBitsSaveText(const VlGpsBits* pBits, const char* path);  // -2

// Memory image (the body, no header); size = bytes available.
int32_t VlAidingBitsLoadFromBuf(VlGpsBits* pBits, const uint8_t* pImage, uint32_t size);
// pLength: in, the buffer's size (0 = at least 2984); out, the bytes written.
int32_t VlAidingBitsSaveToBuf(const VlGpsBits* pBits, uint8_t* pBuffer, uint32_t* pLength);

// The body on an open file: the bytes moved.
int32_t VlAgpsBitsReadFromFile(VlFileHandle file, VlGpsBits* pBits);
int32_t VlAgpsBitsWriteToFile(VlFileHandle file, const VlGpsBits* pBits);
int32_t VlAgpsBitsReadFromFileEx(VlFileHandle file, VlGpsBits* pBits, const VlBinaryDataFile* pData);
int32_t VlAgpsBitsWriteToFileEx(VlFileHandle file, const VlGpsBits* pBits, const VlBinaryDataFile* pData);
// The body with the buffer codec: the bytes used (0 on overrun).
int32_t BitsReadFromBuf(const uint8_t* pBuf, uint32_t size, VlGpsBits* pBits);
int32_t BitsWriteToBuf(uint8_t* pBuf, uint32_t size, const VlGpsBits* pBits);

// Callbacks of the aiding data manager; pData is the set.
int32_t VlAidingBitsGetTime(void* pData, AgpsTime* pTime);
// kind 1: pSource is a VlGpsBits, 2: a VlGpsBitsSubframe; the set's time
// first becomes *pCallerTime.
int32_t VlAidingBitsSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                        uint32_t expirationPeriod, uint8_t* pChanged);
int32_t VlAidingBitsClear(void* pData, uint32_t satelliteMask);
int32_t VlAidingBitsIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                               uint32_t* pRequired);
int32_t VlAidingBitsIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                              uint32_t* pExpired);
int32_t VlAidingBitsIsValid(const VlGpsBits* pBits, const AgpsTime* pNow, uint32_t period, uint8_t* pValid);
