// Ionosphere record. Divisions: body codec, files, memory images, scaling,
// UTC-GPS difference image, manager callbacks. Loads decode the whole body
// before they touch the record, so a short file leaves it as it was.
#include "engine/aiding/ionosphere.h"

#include <cstring>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kLittleEndian = 1;
constexpr uint32_t kEightBitWeeks = 256;

// Scale factors of IS-GPS-200 (ionospheric parameters, subframe 4 page 18).
constexpr double kAlphaScale[4] = {0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24};
constexpr double kBetaScale[4] = {0x1p11, 0x1p14, 0x1p16, 0x1p16};

// The eight coefficients in body order.
constexpr int8_t VlAgpsIonosphere::*kCoefficients[8] = {
    &VlAgpsIonosphere::alpha0, &VlAgpsIonosphere::alpha1, &VlAgpsIonosphere::alpha2, &VlAgpsIonosphere::alpha3,
    &VlAgpsIonosphere::beta0,  &VlAgpsIonosphere::beta1,  &VlAgpsIonosphere::beta2,  &VlAgpsIonosphere::beta3,
};

uint32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlAgpsIonosphere* pIono,
                    const uint32_t* pFlag)
{
    const uint32_t start = *pCursor;
    VlAgpsIonosphere r = *pIono;
    r.week = BufReadWordEx(pBuf, size, pCursor, pFlag);
    r.toa = BufReadByte(pBuf, size, pCursor);
    for (auto field : kCoefficients) r.*field = static_cast<int8_t>(BufReadByte(pBuf, size, pCursor));
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    r.week = VlAidingFullWeek(r.week, kEightBitWeeks);
    *pIono = r;
    return *pCursor - start;
}

uint32_t EncodeBody(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlAgpsIonosphere* pIono,
                    const uint32_t* pFlag)
{
    const uint32_t start = *pCursor;
    BufWriteWordEx(pBuf, size, pCursor, pIono->week, pFlag);
    BufWriteByte(pBuf, size, pCursor, pIono->toa);
    for (auto field : kCoefficients) BufWriteByte(pBuf, size, pCursor, static_cast<uint8_t>(pIono->*field));
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    return *pCursor - start;
}

AgpsTime RecordTime(const VlAgpsIonosphere& r)
{
    return AgpsTime{
        .week = r.week, .seconds = static_cast<uint32_t>(r.toa) * VL_IONOSPHERE_TOA_SECONDS, .nanoseconds = 0};
}

// 1 when now - (record time + period) > 0.
uint32_t IsPast(const VlAgpsIonosphere& r, const AgpsTime& now, uint32_t period)
{
    const AgpsTime t = RecordTime(r);
    double age = 0.0;
    VlTimeDiffDouble(&now, &t, &age);
    return age - static_cast<double>(period) > 0.0 ? 1 : 0;
}

}  // namespace

// ---- Files ----

int32_t VlAidingIonosphereLoad(VlAgpsIonosphere* pIono, const char* path, VlAidingLoadFormat format)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingIonosphereLoadVlBinary(pIono, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
        case VL_AIDING_FORMAT_TEXT:
            pIono->week = 0;
            return VL_ERR_NOT_SUPPORTED;
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingIonosphereSave(const VlAgpsIonosphere* pIono, const char* path, VlAidingLoadFormat format)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingIonosphereSaveVlBinary(pIono, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
        case VL_AIDING_FORMAT_TEXT:
            return VL_ERR_NOT_SUPPORTED;
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingIonosphereLoadVlBinary(VlAgpsIonosphere* pIono, const char* path)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_IONOSPHERE, VL_BINARY_MODE_READ);
    if (result < 0) return result;
    VlAgpsIonosphere local = *pIono;
    const int32_t got = IonosphereReadFromFileEx(file.file, &local, &file);
    VlBinaryDataFileClose(&file);
    if (got == 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ionosphere file %s: body truncated", path);
        return VL_ERR_FAILED;
    }
    *pIono = local;
    return VL_OK;
}

int32_t VlAidingIonosphereSaveVlBinary(const VlAgpsIonosphere* pIono, const char* path)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_IONOSPHERE, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    if (IonosphereWriteToFileEx(file.file, pIono, &file) == 0) {
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    return VlBinaryDataFileClose(&file);
}

int32_t IonosphereReadFromFileEx(VlFileHandle file, VlAgpsIonosphere* pIono, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pIono == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_IONOSPHERE_BODY_SIZE];
    const uint32_t got = VlFileRead(buf, 1, sizeof buf, file);
    uint32_t cursor = 0;
    return static_cast<int32_t>(DecodeBody(buf, got, &cursor, pIono, &pData->header.littleEndian));
}

int32_t IonosphereWriteToFileEx(VlFileHandle file, const VlAgpsIonosphere* pIono, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pIono == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_IONOSPHERE_BODY_SIZE];
    uint32_t cursor = 0;
    if (EncodeBody(buf, sizeof buf, &cursor, pIono, &pData->header.littleEndian) == 0) return 0;
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

int32_t IonosphereReadFromFile(VlFileHandle file, VlAgpsIonosphere* pIono)
{
    if (file == nullptr || pIono == nullptr) return 0;
    return static_cast<int32_t>(VlFileRead(pIono, 1, sizeof *pIono, file));
}

int32_t IonosphereWriteToFile(VlFileHandle file, const VlAgpsIonosphere* pIono)
{
    if (file == nullptr || pIono == nullptr) return 0;
    return static_cast<int32_t>(VlFileWrite(pIono, 1, sizeof *pIono, file));
}

// ---- Memory images ----

int32_t VlAidingIonosphereLoadFromBuf(VlAgpsIonosphere* pIono, const uint8_t* pImage, uint32_t size)
{
    if (pIono == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    VlAgpsIonosphere local = *pIono;
    if (DecodeBody(pImage, size, &cursor, &local, &header.header.littleEndian) == 0) return VL_ERR_FAILED;
    *pIono = local;
    return VL_OK;
}

int32_t VlAidingIonosphereSaveToBuf(const VlAgpsIonosphere* pIono, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pIono == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t size = *pLength == 0 ? VL_IONOSPHERE_IMAGE_SIZE : *pLength;
    *pLength = 0;
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderWrite(&header, pBuffer, size, VL_AGPS_TAG_IONOSPHERE, &cursor);
    if (result < 0) return result;
    if (EncodeBody(pBuffer, size, &cursor, pIono, &header.header.littleEndian) == 0) return VL_ERR_FAILED;
    *pLength = cursor;
    return VL_OK;
}

int32_t IonosphereReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlAgpsIonosphere* pIono,
                                const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pIono == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(DecodeBody(pBuf, size, pCursor, pIono, pFlag));
}

int32_t IonosphereWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlAgpsIonosphere* pIono,
                               const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pIono == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(EncodeBody(pBuf, size, pCursor, pIono, pFlag));
}

// ---- Scaling ----

int32_t IonosphereParamsScale(const VlAgpsIonosphere* pIono, IonosphereParams* pParams)
{
    if (pIono == nullptr || pParams == nullptr) return VL_ERR_ARGUMENT;
    pParams->week = pIono->week;
    pParams->toa = pIono->toa;
    pParams->alpha0 = pIono->alpha0 * kAlphaScale[0];
    pParams->alpha1 = pIono->alpha1 * kAlphaScale[1];
    pParams->alpha2 = pIono->alpha2 * kAlphaScale[2];
    pParams->alpha3 = pIono->alpha3 * kAlphaScale[3];
    pParams->beta0 = pIono->beta0 * kBetaScale[0];
    pParams->beta1 = pIono->beta1 * kBetaScale[1];
    pParams->beta2 = pIono->beta2 * kBetaScale[2];
    pParams->beta3 = pIono->beta3 * kBetaScale[3];
    return VL_OK;
}

// ---- UTC-GPS difference ----

int32_t VlAidingUtcGpsDiffSecLoadFromBuf(uint32_t* pSeconds, const uint8_t* pImage, uint32_t size)
{
    if (pSeconds == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    if (UtcGpsDiffSecReadFromBufEx(pImage, size, &cursor, pSeconds, &header.header.littleEndian) == 0) {
        return VL_ERR_FAILED;
    }
    return VL_OK;
}

int32_t UtcGpsDiffSecReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t* pSeconds,
                                   const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pSeconds == nullptr || pFlag == nullptr) return 0;
    const uint8_t v = BufReadByte(pBuf, size, pCursor);
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    *pSeconds = v;
    return 1;
}

// ---- Manager callbacks ----

int32_t VlAidingIonosphereGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    *pTime = RecordTime(*static_cast<const VlAgpsIonosphere*>(pData));
    return VL_OK;
}

int32_t VlAidingIonosphereSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime*, uint32_t,
                              uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    *pChanged = 0;
    if (kind != 1 && kind != 2) return VL_ERR_NOT_SUPPORTED;
    VlAgpsIonosphere r = *static_cast<const VlAgpsIonosphere*>(pSource);
    if (r.week == 0) return VL_ERR_AIDING_REFUSED;
    r.week = VlAidingFullWeek(r.week, kEightBitWeeks);
    *static_cast<VlAgpsIonosphere*>(pData) = r;
    *pChanged = 1;
    return VL_OK;
}

int32_t VlAidingIonosphereClear(void* pData, uint32_t)
{
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    auto* p = static_cast<VlAgpsIonosphere*>(pData);
    p->week = 0;
    p->toa = 0;
    for (auto field : kCoefficients) p->*field = 0;
    return VL_OK;
}

int32_t VlAidingIonosphereIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t,
                                     uint32_t* pRequired)
{
    if (pData == nullptr || pNow == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    *pRequired = IsPast(*static_cast<const VlAgpsIonosphere*>(pData), *pNow, updatePeriod);
    return VL_OK;
}

int32_t VlAidingIonosphereIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t,
                                    uint32_t* pExpired)
{
    if (pData == nullptr || pNow == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    *pExpired = IsPast(*static_cast<const VlAgpsIonosphere*>(pData), *pNow, expirationPeriod);
    return VL_OK;
}

int32_t VlAidingIonosphereIsValid(const VlAgpsIonosphere* pIono, const AgpsTime* pNow, uint32_t period, uint8_t* pValid)
{
    if (pIono == nullptr || pNow == nullptr || pValid == nullptr) return VL_ERR_ARGUMENT;
    const bool valid = IsPast(*pIono, *pNow, period) == 0;
    *pValid = valid ? 1 : 0;
    return valid ? VL_OK : VL_ERR_AIDING_REFUSED;
}

int32_t VlIonosphereInvalidateSatellites(VlAgpsIonosphere* pIono)
{
    if (pIono == nullptr) return VL_ERR_ARGUMENT;
    memset(pIono, 0, sizeof *pIono);
    return VL_OK;
}
