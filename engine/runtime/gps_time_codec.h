// Codec of AgpsTime: the 10-byte little-endian buffer form (cursor codec),
// the header-order file form of binary data files ("Ex") and the raw 12-byte
// file form (week, 2 zero bytes, seconds, nanoseconds, little-endian). Fields
// are moved byte by byte, never as a memory dump. Uses binary_data.h and
// files.h; never allocates.
#pragma once

#include <cstdint>

#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

// Buffer form at pBuf + *pCursor within size bytes; the cursor advances.
// 10, or 0 (nothing moved) for a null argument or an overrun.
int32_t AgpsTimeReadFromBuf(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AgpsTime* pTime);
int32_t AgpsTimeWriteToBuf(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AgpsTime* pTime);

// Week, seconds and nanoseconds in the byte order of pHeader; the sum of the
// three field results (10 when complete, 0 for a null header).
int32_t AgpsTimeReadFromFileEx(VlFileHandle file, AgpsTime* pTime, const VlAgpsHeader* pHeader);
int32_t AgpsTimeWriteToFileEx(VlFileHandle file, const AgpsTime* pTime, const VlAgpsHeader* pHeader);

constexpr uint32_t VL_AGPS_TIME_RAW_SIZE = 12;  // bytes of the raw file form

// Raw form with one file call: 12 when complete, else the bytes moved (a
// short read leaves *pTime unchanged); -1 for null arguments.
int32_t AgpsTimeReadFromFile(VlFileHandle file, AgpsTime* pTime);
int32_t AgpsTimeWriteToFile(VlFileHandle file, const AgpsTime* pTime);
