// Ionosphere record. Divisions: body codec, files, memory images, scaling,
// UTC-GPS difference image, manager callbacks. Loads decode the whole body
// (or text) into a copy before they touch the record, so a short or malformed
// file leaves it as it was.
#include "engine/aiding/ionosphere.h"

#include <cmath>
#include <cstring>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

constexpr uint32_t kLittleEndian = 1;
// Weeks are resolved on a cycle of 2^8 = 256 by every path here that calls VlAidingFullWeek: body
// decode, text decode and Set.
constexpr uint32_t kEightBitWeeks = 256;

// Scale factors of IS-GPS-200 (ionospheric parameters, subframe 4 page 18).
constexpr double kAlphaScale[4] = {0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24};
// IonosphereParamsScale multiplies by these tables and DecodeText divides by them, so a change
// here alters both directions together. A raw beta0 of 44 stands for 44 * 2048 = 90112.
constexpr double kBetaScale[4] = {0x1p11, 0x1p14, 0x1p16, 0x1p16};

// The eight coefficients in body order.
constexpr int8_t VlAgpsIonosphere::*kCoefficients[8] = {
    &VlAgpsIonosphere::alpha0, &VlAgpsIonosphere::alpha1, &VlAgpsIonosphere::alpha2, &VlAgpsIonosphere::alpha3,
    &VlAgpsIonosphere::beta0,  &VlAgpsIonosphere::beta1,  &VlAgpsIonosphere::beta2,  &VlAgpsIonosphere::beta3,
};

// Reads the week word, the toa byte and the eight coefficient bytes from *pCursor on, in the byte
// order *pFlag gives (1 little endian, 0 big endian). Returns the bytes consumed, or 0 when the
// buffer ends too early; then the record is unchanged but the cursor has moved.
uint32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlAgpsIonosphere* pIono,
                    const uint32_t* pFlag)
{
    const uint32_t start = *pCursor;
    // Starts from the present record, so anything the body does not carry keeps its value.
    VlAgpsIonosphere r = *pIono;
    r.week = BufReadWordEx(pBuf, size, pCursor, pFlag);
    r.toa = BufReadByte(pBuf, size, pCursor);
    // The cast restores the sign: byte 0xFF becomes -1. The order of kCoefficients is the order on
    // the wire.
    for (auto field : kCoefficients) r.*field = static_cast<int8_t>(BufReadByte(pBuf, size, pCursor));
    // One check after the last read covers them all, since the cursor shows whether any read went
    // past size. It must come before the record is replaced.
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    r.week = VlAidingFullWeek(r.week, kEightBitWeeks);
    *pIono = r;
    return *pCursor - start;
}

// The mirror of DecodeBody: the field order and the flag must stay the same in both. The week is
// written as stored, without reducing it to its 256-week cycle. A return of 0 means the buffer was
// too small, and its contents must then not be used.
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
    // The toa byte counts steps of VL_IONOSPHERE_TOA_SECONDS, so it is widened to 32 bits before
    // it is multiplied into seconds of the week.
    return AgpsTime{
        .week = r.week, .seconds = static_cast<uint32_t>(r.toa) * VL_IONOSPHERE_TOA_SECONDS, .nanoseconds = 0};
}

// 1 when now - (record time + period) > 0.
uint32_t IsPast(const VlAgpsIonosphere& r, const AgpsTime& now, uint32_t period)
{
    const AgpsTime t = RecordTime(r);
    double age = 0.0;
    VlTimeDiffDouble(&now, &t, &age);
    // The limit itself is not past: with a period of 3600, an age of 3600 s gives 0 and 3601 s
    // gives 1. A record time later than now has a negative age and is not past either.
    return age - static_cast<double>(period) > 0.0 ? 1 : 0;
}

// A body of week 0 says "no data": loading it would only wipe the record.
int32_t Commit(VlAgpsIonosphere* pIono, const VlAgpsIonosphere& r)
{
    // The raw binary and text loads end here, after a complete decode into a local copy, so a
    // refusal leaves the caller's record as it was.
    if (r.week == 0) return VL_ERR_AIDING_REFUSED;
    *pIono = r;
    return VL_OK;
}

// Reads a whole small file; -3 when it is longer than capacity.
int32_t ReadSmallFile(const char* path, uint32_t type, char* buffer, uint32_t capacity, uint32_t* pSize)
{
    VlFileHandle file = nullptr;
    int32_t result = VL_OK;
    if (type == VLFILE_TYPE_BINARY) {
        result = VlAidingOpenRawFile(path, &file);
    } else {
        result = VlFileOpen(path, &file, type, VLFILE_ACCESS_READ);
        // An open that reports success without a handle is turned into an error. Otherwise the
        // return below would pass on a success code while *pSize was never set.
        if (file == nullptr && result >= 0) result = VL_ERR_FAILED;
    }
    if (file == nullptr) return result;
    *pSize = VlFileRead(buffer, 1, capacity, file);
    char extra = 0;
    // Tries to read one byte beyond capacity. A file of exactly capacity bytes passes and one byte
    // more is refused, instead of being silently cut. Shorter files pass, with their length in
    // *pSize.
    const bool longer = VlFileRead(&extra, 1, 1, file) != 0;
    VlFileClose(&file);
    return longer ? VL_ERR_FAILED : VL_OK;
}

// ---- Text ----

constexpr uint32_t kTextTokenMax = 63;
// Two time values and eight coefficients; DecodeText accepts neither fewer nor more.
constexpr uint32_t kTextValues = 10;  // week, toa, alpha0..3, beta0..3

bool IsTextSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c)
{
    // Compares directly because the library's isdigit is undefined for negative char values and
    // text files may hold any byte.
    return c >= '0' && c <= '9';
}

// [+-] digits [. digits] [(e|E|d|D) [+-] digits], at least one mantissa digit;
// copied into out with the exponent letter as 'E' and its sign always written
// (the runtime's conversion reads the character after the letter as a sign).
bool NormaliseNumber(const char* p, const char* end, char* out)
{
    uint32_t n = 0;
    auto put = [&](char c) {
        // Stops at 63 characters so that the terminator still fits the caller's 64-byte token. A
        // longer number is refused as a whole, never shortened.
        if (n >= kTextTokenMax) return false;
        out[n++] = c;
        return true;
    };
    if (p < end && (*p == '+' || *p == '-') && !put(*p++)) return false;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." or a lone sign
    // does not.
    uint32_t digits = 0;
    while (p < end && IsDigit(*p)) {
        if (!put(*p++)) return false;
        ++digits;
    }
    if (p < end && *p == '.') {
        if (!put(*p++)) return false;
        while (p < end && IsDigit(*p)) {
            if (!put(*p++)) return false;
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D')) {
        ++p;
        if (!put('E')) return false;
        // "2e4" becomes "2E+4" and "1.5d-3" becomes "1.5E-3".
        const char sign = (p < end && (*p == '+' || *p == '-')) ? *p++ : '+';
        if (!put(sign)) return false;
        uint32_t expDigits = 0;
        while (p < end && IsDigit(*p)) {
            if (!put(*p++)) return false;
            ++expDigits;
        }
        // An exponent letter needs digits after it, so "1e" and "1e+" are refused.
        if (expDigits == 0) return false;
    }
    // Anything left over makes the token invalid, for example "12abc" or "1.2.3".
    if (p != end) return false;
    // Only a successful call ends the string, so the caller must not read out after false.
    out[n] = '\0';
    return true;
}

// The next token as a number: -3 when the text has no more tokens, -18 when
// the token is not a number.
int32_t NextTextNumber(const char** pp, const char* end, double* pValue)
{
    // Scans with a local pointer and stores it back to *pp on both ways out of the scan. After a
    // bad token *pp already stands behind it.
    const char* p = *pp;
    while (p < end && IsTextSeparator(*p)) ++p;
    if (p >= end) {
        *pp = p;
        // The end of the text is an error here because DecodeText calls this only while it still
        // expects a value.
        return VL_ERR_FAILED;
    }
    const char* start = p;
    while (p < end && !IsTextSeparator(*p)) ++p;
    *pp = p;
    char token[kTextTokenMax + 1];
    if (!NormaliseNumber(start, p, token)) return VL_ERR_BAD_NUMBER;
    double v = 0.0;
    VlStringToDouble(token, &v);
    // A well-formed number can still be too large for a double, so the converted value is checked
    // as well.
    if (!std::isfinite(v)) return VL_ERR_BAD_NUMBER;
    *pValue = v;
    return VL_OK;
}

// value / scale rounded to the nearest step, refused outside [lo, hi].
int32_t TextSteps(double value, double scale, double lo, double hi, int32_t* pOut)
{
    // An alpha0 of 1.2e-8 divided by 2^-30 is about 12.88 and becomes 13 steps. Halves round away
    // from zero.
    const double steps = std::round(value / scale);
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused too. It must precede the cast, since converting a double outside the int32_t range
    // is undefined.
    if (!(steps >= lo && steps <= hi)) return VL_ERR_RANGE;
    *pOut = static_cast<int32_t>(steps);
    return VL_OK;
}

// Takes exactly ten numbers, in the order week, toa in seconds, alpha0 to alpha3, beta0 to beta3,
// the coefficients in their scaled units. The first error is returned, and *pIono is replaced only
// when all ten have been accepted.
int32_t DecodeText(const char* text, uint32_t length, VlAgpsIonosphere* pIono)
{
    const char* p = text;
    const char* end = text + length;
    double v[kTextValues] = {};
    for (double& value : v) {
        const int32_t r = NextTextNumber(&p, end, &value);
        if (r < 0) return r;
    }
    while (p < end && IsTextSeparator(*p)) ++p;
    if (p != end) return VL_ERR_FAILED;  // more than ten values

    VlAgpsIonosphere r = *pIono;
    int32_t week = 0, toa = 0;
    // The trunc test is needed because TextSteps rounds: without it a week of 2200.4 would be
    // taken as 2200.
    if (v[0] != std::trunc(v[0]) || TextSteps(v[0], 1.0, 0, 0xFFFF, &week) < 0) return VL_ERR_RANGE;
    const double toaUnits = v[1] / VL_IONOSPHERE_TOA_SECONDS;
    // The text gives toa in seconds but the record stores steps. A time that is not a whole number
    // of steps is refused instead of rounded, and the count must fit the toa byte.
    if (toaUnits != std::trunc(toaUnits) || TextSteps(v[1], VL_IONOSPHERE_TOA_SECONDS, 0, 255, &toa) < 0) {
        return VL_ERR_RANGE;
    }
    const double* scales[2] = {kAlphaScale, kBetaScale};
    for (int i = 0; i < 8; ++i) {
        int32_t c = 0;
        // i / 4 picks the alpha or beta table and i % 4 the term: i = 6 reads v[8], divides by
        // kBetaScale[2] = 2^16 and lands in beta2. The limits are those of int8_t, -128 to 127.
        const int32_t result = TextSteps(v[2 + i], scales[i / 4][i % 4], INT8_MIN, INT8_MAX, &c);
        if (result < 0) return result;
        r.*kCoefficients[i] = static_cast<int8_t>(c);
    }
    r.week = VlAidingFullWeek(static_cast<uint16_t>(week), kEightBitWeeks);
    r.toa = static_cast<uint8_t>(toa);
    *pIono = r;
    return VL_OK;
}
}  // namespace

// ---- Files ----

int32_t VlAidingIonosphereLoad(VlAgpsIonosphere* pIono, const char* path, VlAidingLoadFormat format)
{
    // Passes the work to the loader for the format; whether and when the record changes is decided
    // there.
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingIonosphereLoadVlBinary(pIono, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingIonosphereLoadRawBinary(pIono, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingIonosphereLoadText(pIono, path);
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
            // Raw binary and text can only be loaded. They are known formats, so they get a
            // different code from a value outside the enumeration.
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
    // The body is decoded in the byte order named by the header in file, so the open must come
    // first.
    const int32_t got = IonosphereReadFromFileEx(file.file, &local, &file);
    // Closed before the result is examined, so both the failure and the success path release the
    // file.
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
    // Set before the open because this same header field later selects the byte order in
    // IonosphereWriteToFileEx.
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_IONOSPHERE, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    if (IonosphereWriteToFileEx(file.file, pIono, &file) == 0) {
        // A body that was not fully written ends in Discard and never reaches the normal close.
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The result of the close is the result of the save, so an error that appears only at closing
    // still reaches the caller.
    return VlBinaryDataFileClose(&file);
}

int32_t VlAidingIonosphereLoadRawBinary(VlAgpsIonosphere* pIono, const char* path)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    uint8_t raw[VL_IONOSPHERE_RAW_SIZE];
    uint32_t size = 0;
    // The buffer is exactly one raw body long. A longer file fails here; a shorter one passes with
    // its size and is refused by the size check in VlAidingIonosphereLoadRawBinaryFromBuf.
    const int32_t result = ReadSmallFile(path, VLFILE_TYPE_BINARY, reinterpret_cast<char*>(raw), sizeof raw, &size);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ionosphere file %s: not read (%d)", path, result);
        return result;
    }
    return VlAidingIonosphereLoadRawBinaryFromBuf(pIono, raw, size);
}

int32_t VlAidingIonosphereLoadRawBinaryFromBuf(VlAgpsIonosphere* pIono, const uint8_t* pRaw, uint32_t size)
{
    if (pIono == nullptr || pRaw == nullptr) return VL_ERR_ARGUMENT;
    // A raw body has no header or tag, so its exact length is the one check made on its form.
    if (size != VL_IONOSPHERE_RAW_SIZE) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "raw ionosphere: %u bytes, not %u", size, VL_IONOSPHERE_RAW_SIZE);
        return VL_ERR_FAILED;
    }
    // Raw bodies carry the week with its high byte first: bytes 08 98 read as 0x0898 = 2200. It is
    // a named constant because DecodeBody takes the flag by address.
    constexpr uint32_t kBigEndian = 0;
    VlAgpsIonosphere local = *pIono;
    uint32_t cursor = 0;
    if (DecodeBody(pRaw, size, &cursor, &local, &kBigEndian) == 0) return VL_ERR_FAILED;
    return Commit(pIono, local);
}

int32_t VlAidingIonosphereLoadText(VlAgpsIonosphere* pIono, const char* path)
{
    if (pIono == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    char text[VL_IONOSPHERE_TEXT_MAX];
    uint32_t size = 0;
    const int32_t result = ReadSmallFile(path, VLFILE_TYPE_TEXT, text, sizeof text, &size);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ionosphere text %s: not read (%d)", path, result);
        return result;
    }
    // The text is not zero-terminated; its end is known only from size, which must travel with it.
    return VlAidingIonosphereLoadTextFromBuf(pIono, text, size);
}

int32_t VlAidingIonosphereLoadTextFromBuf(VlAgpsIonosphere* pIono, const char* text, uint32_t length)
{
    if (pIono == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    // The same limit as the file buffer, so text is accepted or refused alike from a file or from
    // memory.
    if (length > VL_IONOSPHERE_TEXT_MAX) return VL_ERR_FAILED;
    VlAgpsIonosphere local = *pIono;
    const int32_t result = DecodeText(text, length, &local);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ionosphere text refused (%d)", result);
        return result;
    }
    return Commit(pIono, local);
}

int32_t IonosphereReadFromFileEx(VlFileHandle file, VlAgpsIonosphere* pIono, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pIono == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_IONOSPHERE_BODY_SIZE];
    // A short read needs no check of its own: got is passed as the buffer size, so DecodeBody runs
    // past it and returns 0.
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
    // A partial write counts as a failure and returns 0, never the partial length.
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

int32_t IonosphereReadFromFile(VlFileHandle file, VlAgpsIonosphere* pIono)
{
    if (file == nullptr || pIono == nullptr) return 0;
    // Reads the record's memory image, without a byte order flag or week resolution. It goes
    // straight into *pIono, so a count below sizeof *pIono means that only the leading bytes were
    // replaced.
    return static_cast<int32_t>(VlFileRead(pIono, 1, sizeof *pIono, file));
}

int32_t IonosphereWriteToFile(VlFileHandle file, const VlAgpsIonosphere* pIono)
{
    if (file == nullptr || pIono == nullptr) return 0;
    // Writes the struct as it lies in memory, so it suits only a reader with the same layout and
    // byte order.
    return static_cast<int32_t>(VlFileWrite(pIono, 1, sizeof *pIono, file));
}

// ---- Memory images ----

int32_t VlAidingIonosphereLoadFromBuf(VlAgpsIonosphere* pIono, const uint8_t* pImage, uint32_t size)
{
    if (pIono == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    // Leaves the cursor at the start of the body, where DecodeBody goes on. Both use offsets from
    // the start of the image, so size stays the size of the whole image.
    const int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    VlAgpsIonosphere local = *pIono;
    // Bytes behind the body are not looked at, so an image may be longer than its content.
    if (DecodeBody(pImage, size, &cursor, &local, &header.header.littleEndian) == 0) return VL_ERR_FAILED;
    *pIono = local;
    return VL_OK;
}

int32_t VlAidingIonosphereSaveToBuf(const VlAgpsIonosphere* pIono, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pIono == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    // On entry *pLength is the capacity of pBuffer, and 0 means the standard image size, so a
    // caller passing 0 must supply at least VL_IONOSPHERE_IMAGE_SIZE bytes. It is then set to 0
    // and receives the written length only on success.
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
    // A return of 0 covers both a null pointer and a truncated body; the caller cannot tell them
    // apart.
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
    // Copied as stored, in steps and not in seconds, unlike the time RecordTime builds.
    pParams->toa = pIono->toa;
    // The factors are powers of two, so each product is exact in a double. A raw alpha0 of -2
    // gives -2^-29, and a raw beta1 of 4 gives 4 * 16384 = 65536.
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
    // Behind the header the image holds a single byte, so the difference is a whole number of
    // seconds from 0 to 255.
    if (UtcGpsDiffSecReadFromBufEx(pImage, size, &cursor, pSeconds, &header.header.littleEndian) == 0) {
        return VL_ERR_FAILED;
    }
    return VL_OK;
}

int32_t UtcGpsDiffSecReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t* pSeconds,
                                   const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pSeconds == nullptr || pFlag == nullptr) return 0;
    // Read into a local first, so that an overrun leaves *pSeconds unchanged. The 1 returned on
    // success is the number of bytes consumed.
    const uint8_t v = BufReadByte(pBuf, size, pCursor);
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    *pSeconds = v;
    return 1;
}

// ---- Manager callbacks ----

int32_t VlAidingIonosphereGetTime(void* pData, AgpsTime* pTime)
{
    // The callbacks receive the record as void*; it must point to a VlAgpsIonosphere, as nothing
    // here can check its type.
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    *pTime = RecordTime(*static_cast<const VlAgpsIonosphere*>(pData));
    return VL_OK;
}

int32_t VlAidingIonosphereSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime*, uint32_t,
                              uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    *pChanged = 0;
    // *pChanged is already 0 at this point, so each refusal from here on reports an unchanged
    // record.
    if (kind != 1 && kind != 2) return VL_ERR_NOT_SUPPORTED;
    VlAgpsIonosphere r = *static_cast<const VlAgpsIonosphere*>(pSource);
    // Tested on the week as supplied, before it is resolved, by the same rule as Commit. The
    // source is copied, so it is not modified.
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
    // Week 0 is the value Commit and Set refuse as "no data", so a cleared record cannot be
    // mistaken for a loaded one.
    p->week = 0;
    p->toa = 0;
    for (auto field : kCoefficients) p->*field = 0;
    return VL_OK;
}

int32_t VlAidingIonosphereIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t,
                                     uint32_t* pRequired)
{
    // A cleared record has week 0 and toa 0, so its age is the whole of the current time, and it
    // is reported as required once that exceeds the period.
    if (pData == nullptr || pNow == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    *pRequired = IsPast(*static_cast<const VlAgpsIonosphere*>(pData), *pNow, updatePeriod);
    return VL_OK;
}

int32_t VlAidingIonosphereIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t,
                                    uint32_t* pExpired)
{
    // The same age test as in VlAidingIonosphereIsRequired; only the period the caller passes
    // differs.
    if (pData == nullptr || pNow == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    *pExpired = IsPast(*static_cast<const VlAgpsIonosphere*>(pData), *pNow, expirationPeriod);
    return VL_OK;
}

int32_t VlAidingIonosphereIsValid(const VlAgpsIonosphere* pIono, const AgpsTime* pNow, uint32_t period, uint8_t* pValid)
{
    if (pIono == nullptr || pNow == nullptr || pValid == nullptr) return VL_ERR_ARGUMENT;
    // The exact opposite of IsPast, so a record whose age equals the period is still valid.
    const bool valid = IsPast(*pIono, *pNow, period) == 0;
    *pValid = valid ? 1 : 0;
    // The answer comes twice, in *pValid and in the result. VL_ERR_AIDING_REFUSED means too old,
    // while VL_ERR_ARGUMENT means that *pValid was not written.
    return valid ? VL_OK : VL_ERR_AIDING_REFUSED;
}

int32_t VlIonosphereInvalidateSatellites(VlAgpsIonosphere* pIono)
{
    if (pIono == nullptr) return VL_ERR_ARGUMENT;
    // Zeroes the whole struct, whereas VlAidingIonosphereClear resets the week, toa and
    // coefficients one by one.
    memset(pIono, 0, sizeof *pIono);
    return VL_OK;
}
