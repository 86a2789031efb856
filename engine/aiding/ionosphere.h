// The ionosphere record: the eight broadcast Klobuchar coefficients with their
// full week and time of applicability, its own binary file and memory image
// (header in either byte order), the headerless raw and broadcast-value text
// readers, the scaled form the navigation uses, the one-byte UTC-GPS image and
// the aiding data manager callbacks. Uses the runtime's files, binary data
// codec and number text; never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/aiding_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/gps_time.h"

// The buffer (IS-GPS-200 scale factors, sc = semicircles).
struct VlAgpsIonosphere {
    uint16_t week;  // full GPS week, 0 = no data
    uint8_t toa;    // time of applicability, 4096 s
    int8_t alpha0;  // 2^-30 s
    int8_t alpha1;  // 2^-27 s/sc
    int8_t alpha2;  // 2^-24 s/sc^2
    int8_t alpha3;  // 2^-24 s/sc^3
    int8_t beta0;   // 2^11 s
    int8_t beta1;   // 2^14 s/sc
    int8_t beta2;   // 2^16 s/sc^2
    int8_t beta3;   // 2^16 s/sc^3
    uint8_t spare;
};
static_assert(sizeof(VlAgpsIonosphere) == 12, "12-byte record as stored");

// The coefficients scaled for the navigation.
struct IonosphereParams {
    uint16_t week;
    uint8_t toa;    // 4096 s
    double alpha0;  // s
    double alpha1;  // s/sc
    double alpha2;  // s/sc^2
    double alpha3;  // s/sc^3
    double beta0;   // s
    double beta1;   // s/sc
    double beta2;   // s/sc^2
    double beta3;   // s/sc^3
};

constexpr uint32_t VL_IONOSPHERE_BODY_SIZE = 11;   // week, toa, 8 coefficients
constexpr uint32_t VL_IONOSPHERE_IMAGE_SIZE = 27;  // header + body
constexpr uint32_t VL_UTC_GPS_DIFF_IMAGE_SIZE = 17;
constexpr uint32_t VL_IONOSPHERE_TOA_SECONDS = 4096;

// Files: loads of formats 0, 1 and 2; saves of format 0 only (1 and 2 answer
// -2); other formats and null arguments -1. A short, damaged or malformed file
// is refused and leaves the record as it was.
int32_t VlAidingIonosphereLoad(VlAgpsIonosphere* pIono, const char* path, VlAidingLoadFormat format);
int32_t VlAidingIonosphereSave(const VlAgpsIonosphere* pIono, const char* path, VlAidingLoadFormat format);
int32_t VlAidingIonosphereLoadVlBinary(VlAgpsIonosphere* pIono, const char* path);
int32_t VlAidingIonosphereSaveVlBinary(const VlAgpsIonosphere* pIono, const char* path);
// Raw binary: the 11 body bytes alone, week high byte first, no header; a file
// of any other length is refused (-3).
constexpr uint32_t VL_IONOSPHERE_RAW_SIZE = VL_IONOSPHERE_BODY_SIZE;
int32_t VlAidingIonosphereLoadRawBinary(VlAgpsIonosphere* pIono, const char* path);
int32_t VlAidingIonosphereLoadRawBinaryFromBuf(VlAgpsIonosphere* pIono, const uint8_t* pRaw, uint32_t size);
// Text: ten numbers separated by spaces, tabs, CR or LF, in broadcast units:
// GPS week (full, or modulo 256), time of applicability (s, a multiple of
// 4096), alpha0 (s), alpha1 (s/sc), alpha2 (s/sc^2), alpha3 (s/sc^3), beta0 (s),
// beta1 (s/sc), beta2 (s/sc^2), beta3 (s/sc^3). Each coefficient is divided by
// its scale factor and rounded to the nearest step. -18 for a token that is
// not a number, -8 for a value that does not fit, -3 for too few or too many
// numbers or a file above VL_IONOSPHERE_TEXT_MAX bytes, -27 for week 0.
constexpr uint32_t VL_IONOSPHERE_TEXT_MAX = 1024;
int32_t VlAidingIonosphereLoadText(VlAgpsIonosphere* pIono, const char* path);
int32_t VlAidingIonosphereLoadTextFromBuf(VlAgpsIonosphere* pIono, const char* text, uint32_t length);

// Memory image (27 bytes); size = bytes available.
int32_t VlAidingIonosphereLoadFromBuf(VlAgpsIonosphere* pIono, const uint8_t* pImage, uint32_t size);
// pLength: in, the buffer's size (0 = at least 27); out, 27.
int32_t VlAidingIonosphereSaveToBuf(const VlAgpsIonosphere* pIono, uint8_t* pBuffer, uint32_t* pLength);

// The 11 body bytes: the bytes moved, 0 when not completely moved.
int32_t IonosphereReadFromFileEx(VlFileHandle file, VlAgpsIonosphere* pIono, const VlBinaryDataFile* pData);
int32_t IonosphereWriteToFileEx(VlFileHandle file, const VlAgpsIonosphere* pIono, const VlBinaryDataFile* pData);
int32_t IonosphereReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlAgpsIonosphere* pIono,
                                const uint32_t* pFlag);
int32_t IonosphereWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlAgpsIonosphere* pIono,
                               const uint32_t* pFlag);
// The 12-byte record as stored (host order).
int32_t IonosphereReadFromFile(VlFileHandle file, VlAgpsIonosphere* pIono);
int32_t IonosphereWriteToFile(VlFileHandle file, const VlAgpsIonosphere* pIono);

// -1 null arguments, else 0.
int32_t IonosphereParamsScale(const VlAgpsIonosphere* pIono, IonosphereParams* pParams);

// UTC-GPS difference image: header, one byte of whole seconds.
int32_t VlAidingUtcGpsDiffSecLoadFromBuf(uint32_t* pSeconds, const uint8_t* pImage, uint32_t size);
int32_t UtcGpsDiffSecReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t* pSeconds,
                                   const uint32_t* pFlag);

// Callbacks of the aiding data manager; pData is the record.
int32_t VlAidingIonosphereGetTime(void* pData, AgpsTime* pTime);
int32_t VlAidingIonosphereSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                              uint32_t expirationPeriod, uint8_t* pChanged);
int32_t VlAidingIonosphereClear(void* pData, uint32_t satelliteMask);
int32_t VlAidingIonosphereIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                                     uint32_t* pRequired);
int32_t VlAidingIonosphereIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod,
                                    uint32_t satelliteMask, uint32_t* pExpired);
// valid 1 and 0 when now - record time <= period; else valid 0 and -27.
int32_t VlAidingIonosphereIsValid(const VlAgpsIonosphere* pIono, const AgpsTime* pNow, uint32_t period,
                                  uint8_t* pValid);
int32_t VlIonosphereInvalidateSatellites(VlAgpsIonosphere* pIono);
