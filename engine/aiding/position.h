// The reference position record (ECEF, metres), its own binary file and
// memory image (whole metres in the header's byte order), and the aiding
// entry points a position answers though it has no manager entry. Uses the
// runtime's binary data file and buffer codec; never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

struct VlGpsPosition {
    double x;  // ECEF, m
    double y;
    double z;
};

constexpr uint32_t VL_POSITION_BODY_SIZE = 12;  // three i32, whole metres
constexpr uint32_t VL_POSITION_IMAGE_SIZE = 28;

// Files: format 0 only (1 and 2 -2, others -1; null arguments -1).
int32_t VlAidingPositionLoad(VlGpsPosition* pPos, const char* path, VlAidingLoadFormat format);
int32_t VlAidingPositionSave(const VlGpsPosition* pPos, const char* path, VlAidingLoadFormat format);
int32_t VlAidingPositionLoadVlBinary(VlGpsPosition* pPos, const char* path);
int32_t VlAidingPositionSaveVlBinary(const VlGpsPosition* pPos, const char* path);

// Memory image: header, body at byte 16; size = bytes available.
int32_t VlAidingPositionLoadFromBuf(VlGpsPosition* pPos, const uint8_t* pImage, uint32_t size);
// pLength: in, the buffer's size (0 = at least 28); out, 28.
int32_t VlAidingPositionSaveToBuf(const VlGpsPosition* pPos, uint8_t* pBuffer, uint32_t* pLength);

// The 12-byte body: the bytes moved, 0 when not completely moved. Writers
// truncate toward zero; a coordinate outside the 32-bit range is refused.
int32_t PositionReadFromFileEx(VlFileHandle file, VlGpsPosition* pPos, const VlBinaryDataFile* pData);
int32_t PositionWriteToFileEx(VlFileHandle file, const VlGpsPosition* pPos, const VlBinaryDataFile* pData);
int32_t PositionReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlGpsPosition* pPos,
                              const uint32_t* pFlag);
int32_t PositionWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlGpsPosition* pPos,
                             const uint32_t* pFlag);
// Three 32-bit integers in host order.
int32_t PositionReadFromFile(VlFileHandle file, VlGpsPosition* pPos);
int32_t PositionWriteToFile(VlFileHandle file, const VlGpsPosition* pPos);

// Manager-style entry points: storing a position this way is not supported.
int32_t VlAidingPositionSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                            uint32_t expirationPeriod, uint8_t* pChanged);    // -2, changed 0
int32_t VlAidingPositionGetTime(void* pData, AgpsTime* pTime);                // -2
int32_t VlAidingPositionIsValid(const VlGpsPosition* pPos, uint8_t* pValid);  // valid 0
