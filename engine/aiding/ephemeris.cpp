// Ephemeris collection. Divisions: record codec (one field table for every
// medium), own binary file and image, raw big-endian file, engineering-unit
// record, manager callbacks and helpers.
//
// Every load decodes into a local collection and checks it (complete body,
// count within the slots, PRN of each record 0 or its slot) before it
// replaces the caller's, so a damaged file never half-overwrites good data.
#include "engine/aiding/ephemeris.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// ---- Record codec ----

struct FieldLayout {
    // Byte position of the member inside EphemerisData in memory, not on the medium. The position
    // on the medium follows from the order of the table entries.
    uint8_t offset;
    // Width in bytes, the same in memory and on the medium. The codec tests for 1 and 2 and
    // handles anything else as 4, so a new width needs its own branch in both DecodeRecord and
    // EncodeRecord.
    uint8_t size;
};

// Field order on every medium; the raw file leaves out the week.
constexpr FieldLayout kFields[] = {
    {offsetof(EphemerisData, prn), 1},    {offsetof(EphemerisData, health), 1},   {offsetof(EphemerisData, iode), 1},
    {offsetof(EphemerisData, toe), 2},    {offsetof(EphemerisData, week), 2},     {offsetof(EphemerisData, crc), 2},
    {offsetof(EphemerisData, crs), 2},    {offsetof(EphemerisData, cic), 2},      {offsetof(EphemerisData, cis), 2},
    {offsetof(EphemerisData, cuc), 2},    {offsetof(EphemerisData, cus), 2},      {offsetof(EphemerisData, e), 4},
    {offsetof(EphemerisData, m0), 4},     {offsetof(EphemerisData, sqrtA), 4},    {offsetof(EphemerisData, deltaN), 2},
    {offsetof(EphemerisData, omega0), 4}, {offsetof(EphemerisData, omegaDot), 4}, {offsetof(EphemerisData, i0), 4},
    {offsetof(EphemerisData, idot), 2},   {offsetof(EphemerisData, omega), 4},    {offsetof(EphemerisData, tgd), 1},
    {offsetof(EphemerisData, toc), 2},    {offsetof(EphemerisData, af0), 4},      {offsetof(EphemerisData, af1), 2},
    {offsetof(EphemerisData, af2), 1},
};
// Identifies the week entry while walking kFields. Members have distinct offsets, so comparing the
// offset is enough.
constexpr uint8_t kWeekOffset = offsetof(EphemerisData, week);

// Byte-order flags with the same meaning as littleEndian in the binary file header. They are named
// constants because the buffer functions take the flag by pointer.
constexpr uint32_t kLittleEndian = 1;
constexpr uint32_t kBigEndian = 0;
// Number of usable records from which VlAidingEphemerisIsValid calls the collection valid.
constexpr uint32_t kMinValidRecords = 5;
// Modulus of a ten-bit week number: full week 2300 is carried as 2300 - 2 * 1024 = 252.
constexpr uint16_t kTenBitWeeks = 1024;

// Walks kFields and returns the bytes consumed, 61 with the week and 59 without, or 0 when the
// buffer ran out. On failure *pRecord keeps its old content, but the cursor has already moved.
uint32_t DecodeRecord(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, EphemerisData* pRecord,
                      const uint32_t* pFlag, bool withWeek)
{
    const uint32_t start = *pCursor;
    // Zeroed first, so the week is 0 when withWeek is false; the caller then has to fill it in,
    // because week 0 fails CheckEphemerisValidity.
    EphemerisData r{};
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    for (const FieldLayout& f : kFields) {
        if (!withWeek && f.offset == kWeekOffset) continue;
        if (f.size == 1) {
            const uint8_t v = BufReadByte(pBuf, size, pCursor);
            // Copying the raw bits keeps the sign of signed members, though the buffer functions
            // deliver unsigned values.
            memcpy(bytes + f.offset, &v, 1);
        } else if (f.size == 2) {
            const uint16_t v = BufReadWordEx(pBuf, size, pCursor, pFlag);
            memcpy(bytes + f.offset, &v, 2);
        } else {
            const uint32_t v = BufReadLongEx(pBuf, size, pCursor, pFlag);
            memcpy(bytes + f.offset, &v, 4);
        }
    }
    // One test after the loop covers all fields. It relies on the cursor still showing an overrun
    // after further reads, so a single short field rejects the whole record.
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    *pRecord = r;
    return *pCursor - start;
}

// Mirror of DecodeRecord over the same table, so both directions change together when kFields
// does. A return of 0 means the record did not fit; the fields before that point may already be in
// the buffer.
uint32_t EncodeRecord(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const EphemerisData* pRecord,
                      const uint32_t* pFlag, bool withWeek)
{
    const uint32_t start = *pCursor;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pRecord);
    for (const FieldLayout& f : kFields) {
        if (!withWeek && f.offset == kWeekOffset) continue;
        if (f.size == 1) {
            BufWriteByte(pBuf, size, pCursor, bytes[f.offset]);
        } else if (f.size == 2) {
            uint16_t v = 0;
            memcpy(&v, bytes + f.offset, 2);
            BufWriteWordEx(pBuf, size, pCursor, v, pFlag);
        } else {
            uint32_t v = 0;
            memcpy(&v, bytes + f.offset, 4);
            BufWriteLongEx(pBuf, size, pCursor, v, pFlag);
        }
    }
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    return *pCursor - start;
}

// Stricter than CheckEphemerisValidity, which accepts unhealthy records. These may occupy a slot,
// but they are not counted and do not influence the collection's time.
bool IsUsable(const EphemerisData& r)
{
    return CheckEphemerisValidity(&r) == 1 && r.health == 0;
}

AgpsTime RecordTime(const EphemerisData& r)
{
    AgpsTime t{};
    // toe is kept in units of 16 seconds, so toe 450 stands for second 7200 of the week. The
    // multiplication is done in 32 bits because the product can exceed 65535.
    VlTimeSet(&t, r.week, static_cast<uint32_t>(r.toe) * 16u, 0);
    return t;
}

// Count byte and 33 records, as the own binary body and image hold them.
int32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag,
                   VlAgpsEphemerisCollection* pOut)
{
    // The range test on the count waits until the records are read, so a buffer that ends early is
    // reported as truncated and not as a bad count.
    pOut->count = BufReadByte(pBuf, size, pCursor);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (DecodeRecord(pBuf, size, pCursor, &pOut->records[i], pFlag, true) == 0) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris: body truncated at slot %u", i);
            return VL_ERR_FAILED;
        }
    }
    if (pOut->count > VL_GPS_MAX_PRN) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris: count %u beyond the slots", pOut->count);
        return VL_ERR_RANGE;
    }
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        EphemerisData& r = pOut->records[i];
        // Other functions reach a satellite's record by using its PRN as index, so a record in
        // another slot would be taken for the wrong satellite. For slot 0 this leaves PRN 0 as the
        // sole accepted value.
        if (r.prn != 0 && r.prn != i) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris: slot %u holds PRN %u", i, r.prn);
            return VL_ERR_RANGE;
        }
        // Ages and the search for the oldest record compare full weeks, so the week is widened
        // here, before a caller sees the record.
        r.week = VlAidingFullWeek(r.week, kTenBitWeeks);
    }
    return VL_OK;
}

// Layout counterpart of DecodeBody. It stops at the first item that does not fit and leaves a
// partly filled buffer, which callers must not use after an error.
int32_t EncodeBody(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag,
                   const VlAgpsEphemerisCollection* pColl)
{
    // The count is written as the collection holds it; it is not recomputed from the records here.
    if (BufWriteByte(pBuf, size, pCursor, pColl->count) == 0) return VL_ERR_FAILED;
    for (const EphemerisData& r : pColl->records) {
        if (EncodeRecord(pBuf, size, pCursor, &r, pFlag, true) == 0) return VL_ERR_FAILED;
    }
    return VL_OK;
}

// One count byte plus all slots, empty ones included, so the body has a fixed size: with 33 slots
// of 61 bytes, 1 + 33 * 61 = 2014.
constexpr uint32_t kBodySize = 1 + VL_AIDING_SLOT_COUNT * VL_EPHEMERIS_RECORD_SIZE;

// ---- Engineering units ----

// Divisors of the engineering-unit record (the powers of two of the
// broadcast scale factors, times pi where the unit is semicircles).
constexpr double kDivSemicircle31 = 1.4629180792e-9;  // 2^-31 pi
constexpr double kDivSemicircle43 = 3.571577341e-13;  // 2^-43 pi
constexpr double kDivE = 1.164153218e-10;             // 2^-33
constexpr double kDivSqrtA = 1.9073486328e-6;         // 2^-19
constexpr double kDivHarmonic = 1.862645149e-9;       // 2^-29
constexpr double kDiv31 = 4.656612873e-10;            // 2^-31
constexpr double kDiv43 = 1.136868377e-13;            // 2^-43
constexpr double kDiv55 = 2.775557562e-17;            // 2^-55
// Used as a multiplier, unlike the divisors above: the field counts 1/32 metre, so 250.5 m becomes
// 8016.
constexpr double kCrPerMetre = 32.0;                  // 2^5

// Assembles the value from the highest byte down, which makes the result independent of the host's
// byte order and of the alignment of p. The caller guarantees 8 readable bytes.
double ReadDoubleLe(const uint8_t* p)
{
    uint64_t bits = 0;
    for (int32_t i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double v = 0.0;
    // Reinterprets the 64 bits as a double; an assignment would convert the integer's numeric
    // value instead.
    memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t ReadU32Le(const uint8_t* p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 as a
    // signed int would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Truncated toward zero and held inside [lo, hi]: a value from outside that
// does not fit its field must not be undefined behaviour.
int64_t Truncate(double v, double lo, double hi)
{
    // NaN compares false with both limits and would reach the cast below, so it is turned into 0
    // first. Infinities need no such case: they end at lo or hi.
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t < lo) return static_cast<int64_t>(lo);
    if (t > hi) return static_cast<int64_t>(hi);
    return static_cast<int64_t>(t);
}

int8_t ToI8(double v)
{
    // With these limits 200.7 becomes 127, -300.0 becomes -128 and -0.9 becomes 0.
    return static_cast<int8_t>(Truncate(v, -128.0, 127.0));
}
int16_t ToI16(double v)
{
    return static_cast<int16_t>(Truncate(v, -32768.0, 32767.0));
}
int32_t ToI32(double v)
{
    return static_cast<int32_t>(Truncate(v, -2147483648.0, 2147483647.0));
}
uint32_t ToU32(double v)
{
    // Negative input becomes 0 instead of wrapping round to a large unsigned value.
    return static_cast<uint32_t>(Truncate(v, 0.0, 4294967295.0));
}

// The manager callbacks receive their collection as void*. Each checks it for null before using
// the result.
VlAgpsEphemerisCollection* AsCollection(void* pData)
{
    return static_cast<VlAgpsEphemerisCollection*>(pData);
}

// Stores one acceptable record in slot PRN: 1 when stored, 0 when refused.
int32_t StoreRecord(VlAgpsEphemerisCollection* pColl, const EphemerisData& source, const AgpsTime& callerTime)
{
    // Works on a copy, since both the week and, for unhealthy records, the time may be rewritten
    // while the source is const.
    EphemerisData r = source;
    r.week = VlAidingFullWeek(r.week, kTenBitWeeks);
    // The validity test also guards the array index below: it admits PRNs from 1 to
    // VL_GPS_MAX_PRN. It comes after the widening because it rejects week 0.
    if (CheckEphemerisValidity(&r) != 1) return 0;
    if (r.health != 0 && callerTime.week != 0) {
        // An unhealthy record is timed from when it was seen, so it expires
        // and is asked for again like any other. Before the caller knows the
        // time (week 0) it keeps its own: timed from "not set" it would look
        // ages old and be asked for again as soon as the time is known.
        r.week = callerTime.week;
        // Same 16-second units as a broadcast toe. The last second of a week, 604799, gives 37799
        // and fits 16 bits; the remainder is dropped, so the record may appear up to 15 seconds
        // older.
        r.toe = static_cast<uint16_t>(callerTime.seconds / 16u);
    }
    // Replaces whatever the slot held, without comparing ages, so the record set last wins.
    pColl->records[r.prn] = r;
    return 1;
}

// Reads at most capacity bytes and reports how many arrived. A short file is not an error here;
// the decoder notices it when it runs past *pRead.
int32_t ReadWholeFile(const char* path, uint8_t* pBuf, uint32_t capacity, uint32_t* pRead)
{
    VlFileHandle file = nullptr;
    const int32_t r = VlAidingOpenRawFile(path, &file);
    // The open error is passed on unchanged, so the caller can tell a missing file from other
    // failures.
    if (r < 0) return r;
    *pRead = VlFileRead(pBuf, 1, capacity, file);
    VlFileClose(&file);
    return VL_OK;
}

}  // namespace

// ---- Files ----

int32_t VlAidingEphemerisLoad(VlAgpsEphemerisCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    // Checked before the format, so a null argument gives the same error for every format.
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingEphemerisLoadVlBinary(pColl, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingEphemerisLoadRawBinary(pColl, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingEphemerisLoadText(pColl, path);
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingEphemerisSave(const VlAgpsEphemerisCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingEphemerisSaveVlBinary(pColl, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingEphemerisSaveRawBinary(pColl, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingEphemerisSaveText(pColl, path);
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingEphemerisLoadVlBinary(VlAgpsEphemerisCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    // Opening also provides the header, whose littleEndian flag decides how the body is decoded
    // below.
    int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_EPHEMERIS, VL_BINARY_MODE_READ);
    if (result == VL_ERR_FILE_NOT_FOUND) {
        // No file: no ephemerides.
        memset(pColl, 0, sizeof *pColl);
        return result;
    }
    // Any other open error leaves the caller's collection as it was, in contrast to a missing
    // file, which empties it.
    if (result < 0) return result;
    uint8_t body[kBodySize];
    // The number of bytes actually read is passed on as the buffer size, so a short file fails in
    // DecodeBody and leftover stack bytes are never decoded.
    const uint32_t got = VlFileRead(body, 1, kBodySize, file.file);
    // Closed before decoding, so the error returns below have no handle left to release.
    VlBinaryDataFileClose(&file);

    // Starts zeroed, so members that the body does not carry, such as disabled, are 0 after a
    // successful load.
    VlAgpsEphemerisCollection local{};
    uint32_t cursor = 0;
    result = DecodeBody(body, got, &cursor, &file.header.littleEndian, &local);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris file %s refused (%d)", path, result);
        return result;
    }
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingEphemerisSaveVlBinary(const VlAgpsEphemerisCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    uint8_t body[kBodySize];
    uint32_t cursor = 0;
    // The body is completed in memory before the file is created, so an encoding failure does not
    // touch an existing file.
    if (EncodeBody(body, kBodySize, &cursor, &kLittleEndian, pColl) < 0) return VL_ERR_FAILED;

    VlBinaryDataFile file{};
    // Must agree with the kLittleEndian flag used for the body, because the loader takes the byte
    // order from this header.
    file.header.littleEndian = 1;
    int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_EPHEMERIS, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    // A short write is discarded instead of closed normally, so an incomplete body is not kept as
    // a finished save.
    if (VlFileWrite(body, 1, kBodySize, file.file) != kBodySize) {
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The save counts as successful when the close succeeds as well, hence its result is returned.
    return VlBinaryDataFileClose(&file);
}

int32_t VlAidingEphemerisLoadRawBinary(VlAgpsEphemerisCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    uint8_t raw[VL_EPHEMERIS_RAW_FILE_SIZE];
    uint32_t got = 0;
    int32_t result = ReadWholeFile(path, raw, sizeof raw, &got);
    if (result == VL_ERR_FILE_NOT_FOUND) {
        memset(pColl, 0, sizeof *pColl);
        return result;
    }
    if (result < 0) return result;

    uint32_t cursor = 0;
    // The file opens with one big-endian week shared by all records, then the count byte. With 33
    // records of 59 bytes that makes 2 + 1 + 33 * 59 = 1950 bytes.
    const uint16_t week = VlAidingFullWeek(BufReadWordFlip(raw, got, &cursor), kTenBitWeeks);
    const uint8_t count = BufReadByte(raw, got, &cursor);
    VlAgpsEphemerisCollection local{};
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        EphemerisData r{};
        if (DecodeRecord(raw, got, &cursor, &r, &kBigEndian, false) == 0) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris raw file %s truncated at record %u", path, i);
            return VL_ERR_FAILED;
        }
        // Empty records are skipped but still had to be decoded, because that is what moves the
        // cursor to the next one.
        if (r.prn == 0) continue;
        // Has to precede the store below, which uses the PRN as array index.
        if (r.prn > VL_GPS_MAX_PRN) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris raw file %s: PRN %u", path, r.prn);
            return VL_ERR_RANGE;
        }
        r.week = week;
        // The slot comes from the PRN, not from the position in the file, so records may appear in
        // any order. If a PRN occurs twice, the later record stays.
        local.records[r.prn] = r;
    }
    // The file's count is merely checked for range, as a sign of damage; the value the collection
    // gets is counted from the records below.
    if (count > VL_GPS_MAX_PRN) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "ephemeris raw file %s: count %u beyond the slots", path, count);
        return VL_ERR_RANGE;
    }
    SetEphCollCount(&local);
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingEphemerisSaveRawBinary(const VlAgpsEphemerisCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    // The format has room for a single week, so the latest one among the occupied slots is
    // written. With records from weeks 2300 and 2301, both go out under 2301. An empty collection
    // writes week 0.
    uint16_t week = 0;
    for (const EphemerisData& r : pColl->records) {
        if (r.prn != 0 && r.week > week) week = r.week;
    }
    uint8_t raw[VL_EPHEMERIS_RAW_FILE_SIZE];
    uint32_t cursor = 0;
    BufWriteWordFlip(raw, sizeof raw, &cursor, week);
    BufWriteByte(raw, sizeof raw, &cursor, pColl->count);
    // The individual results are not needed: an overrun in any record still shows in the cursor,
    // which is tested once afterwards, before the file is opened.
    for (const EphemerisData& r : pColl->records) EncodeRecord(raw, sizeof raw, &cursor, &r, &kBigEndian, false);
    if (VlBufCursorIsOverrun(cursor, sizeof raw)) return VL_ERR_NOT_SUPPORTED;

    VlFileHandle file = nullptr;
    const int32_t result = VlFileSaveBegin(path, &file, VLFILE_TYPE_BINARY);
    // The handle decides whether the open worked. Should it be null while the result is not
    // negative, the caller still gets an error.
    if (file == nullptr) return result < 0 ? result : VL_ERR_FAILED;
    // An incomplete write is aborted, so it never reaches the commit below.
    if (VlFileWrite(raw, 1, cursor, file) != cursor) {
        VlFileSaveAbort(path, &file);
        return VL_ERR_NOT_SUPPORTED;
    }
    return VlFileSaveCommit(path, &file);
}

int32_t VlAidingEphemerisLoadText(VlAgpsEphemerisCollection*, const char*)
{
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingEphemerisSaveText(const VlAgpsEphemerisCollection*, const char*)
{
    return VL_ERR_NOT_SUPPORTED;
}

// Like the other record functions in this group, returns a byte count and uses 0 for failure, not
// the VL_ERR codes. The record is decoded as stored: there is no week widening and no PRN check,
// both of which DecodeBody adds for whole collections.
int32_t EphemerisDataReadFromFileEx(VlFileHandle file, EphemerisData* pRecord, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_EPHEMERIS_RECORD_SIZE];
    // After a short read the record is unchanged, but the file position has moved on.
    if (VlFileRead(buf, 1, sizeof buf, file) != sizeof buf) return 0;
    uint32_t cursor = 0;
    return static_cast<int32_t>(DecodeRecord(buf, sizeof buf, &cursor, pRecord, &pData->header.littleEndian, true));
}

int32_t EphemerisDataWriteToFileEx(VlFileHandle file, const EphemerisData* pRecord, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_EPHEMERIS_RECORD_SIZE];
    uint32_t cursor = 0;
    if (EncodeRecord(buf, sizeof buf, &cursor, pRecord, &pData->header.littleEndian, true) == 0) return 0;
    // A partial write is reported as 0, so a nonzero result means the complete record was written.
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

// Transfers the struct exactly as it lies in memory, with the host's byte order and any padding.
// Such data is therefore not interchangeable with the Ex variants, which write packed fields in
// table order.
int32_t EphemerisDataReadFromFile(VlFileHandle file, EphemerisData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    // The result may be anything from 0 to the struct size. Only the full size means a complete
    // record; after a short read *pRecord may be partly overwritten.
    return static_cast<int32_t>(VlFileRead(pRecord, 1, sizeof *pRecord, file));
}

int32_t EphemerisDataWriteToFile(VlFileHandle file, const EphemerisData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    return static_cast<int32_t>(VlFileWrite(pRecord, 1, sizeof *pRecord, file));
}

// ---- Memory images ----

int32_t VlAidingEphemerisLoadVlBinaryFromBuf(VlAgpsEphemerisCollection* pColl, const uint8_t* pImage, uint32_t size)
{
    if (pColl == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    // Leaves the cursor behind the header, where DecodeBody continues. Both use the same size,
    // that of the whole image.
    int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    VlAgpsEphemerisCollection local{};
    VlEphemerisInvalidateSatellites(&local);
    result = DecodeBody(pImage, size, &cursor, &header.header.littleEndian, &local);
    if (result < 0) return result;
    // The stored count has passed the range check in DecodeBody, but it is replaced here by the
    // number of usable records.
    SetEphCollCount(&local);
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingEphemerisSaveVlBinaryToBuf(const VlAgpsEphemerisCollection* pColl, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pColl == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    // On entry *pLength is the capacity, and 0 stands for VL_EPHEMERIS_FILE_SIZE, in which case
    // the buffer must really be that large. It is then set to 0 and receives the written length at
    // the end, so it stays 0 after a failure in the steps below.
    const uint32_t size = *pLength == 0 ? VL_EPHEMERIS_FILE_SIZE : *pLength;
    *pLength = 0;
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderWrite(&header, pBuffer, size, VL_AGPS_TAG_EPHEMERIS, &cursor);
    if (result < 0) return result;
    if (EncodeBody(pBuffer, size, &cursor, &header.header.littleEndian, pColl) < 0) return VL_ERR_FAILED;
    *pLength = cursor;
    return VL_OK;
}

// Since the cursor moves on by one record per call, repeated calls read records back to back. A
// return of 0 covers both null arguments and a buffer that is too short.
int32_t EphemerisDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, EphemerisData* pRecord,
                                   const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(DecodeRecord(pBuf, size, pCursor, pRecord, pFlag, true));
}

int32_t EphemerisDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const EphemerisData* pRecord,
                                  const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(EncodeRecord(pBuf, size, pCursor, pRecord, pFlag, true));
}

// ---- Engineering units ----

int32_t VlDmbEphemerisReadFromBuf(const uint8_t* pSource, uint32_t length, EphemerisData* pRecord)
{
    if (pSource == nullptr || pRecord == nullptr) return VL_ERR_ARGUMENT;
    // The length must match exactly, because the fields sit at fixed offsets. This return leaves
    // *pRecord untouched, whereas the refusal at the end comes after the record was written, so
    // callers have to go by the return code.
    if (length != VL_EPHEMERIS_ENGINEERING_SIZE) return VL_ERR_AIDING_LENGTH;
    // Offsets below are bytes from the start of the source. Bytes 4 to 5, 32 to 39 and 168 to 171
    // are not read.
    const uint8_t* s = pSource;
    // Kept in 16 bits for the range check at the end. The record holds just the low byte, so 257
    // would pass for PRN 1 if the check used r.prn.
    const auto prn = static_cast<int16_t>(s[0] | s[1] << 8);
    // Reduced to ten bits, so a source that supplies the full week works too: 2300 and 252 both
    // give 252.
    const auto week10 = static_cast<uint16_t>((s[2] | s[3] << 8) % kTenBitWeeks);
    EphemerisData r{};
    r.prn = static_cast<uint8_t>(prn & 0xFF);
    // Widened to the full week nearest to now; never 0 (which means empty).
    r.week = VlAidingWidenWeekNow(week10, kTenBitWeeks);
    if (r.week == 0) r.week = kTenBitWeeks;
    r.iode = s[6];
    // Second copy of the issue number, compared with iode at the end; a mismatch refuses the
    // record.
    const uint8_t iodcLow = s[7];
    // From here on physical values are turned back into scaled integers: each is divided by the
    // weight of its lowest bit, truncated, and clamped to the width of its field.
    r.m0 = ToI32(ReadDoubleLe(s + 8) / kDivSemicircle31);
    r.deltaN = ToI16(ReadDoubleLe(s + 16) / kDivSemicircle43);
    r.e = ToU32(ReadDoubleLe(s + 24) / kDivE);
    // Needs the unsigned range: 5153.5 / 2^-19 = 2701918208, which is more than a signed 32-bit
    // field can hold.
    r.sqrtA = ToU32(ReadDoubleLe(s + 40) / kDivSqrtA);
    r.omega0 = ToI32(ReadDoubleLe(s + 48) / kDivSemicircle31);
    r.i0 = ToU32(ReadDoubleLe(s + 56) / kDivSemicircle31);
    r.omega = ToI32(ReadDoubleLe(s + 64) / kDivSemicircle31);
    r.omegaDot = ToI32(ReadDoubleLe(s + 72) / kDivSemicircle43);
    r.idot = ToI16(ReadDoubleLe(s + 80) / kDivSemicircle43);
    r.cuc = ToI16(ReadDoubleLe(s + 88) / kDivHarmonic);
    r.cus = ToI16(ReadDoubleLe(s + 96) / kDivHarmonic);
    // crc and crs are multiplied, since kCrPerMetre is the number of steps per metre and not the
    // size of a step.
    r.crc = ToI16(ReadDoubleLe(s + 104) * kCrPerMetre);
    r.crs = ToI16(ReadDoubleLe(s + 112) * kCrPerMetre);
    r.cic = ToI16(ReadDoubleLe(s + 120) / kDivHarmonic);
    r.cis = ToI16(ReadDoubleLe(s + 128) / kDivHarmonic);
    r.tgd = ToI8(ReadDoubleLe(s + 136) / kDiv31);
    r.af0 = ToI32(ReadDoubleLe(s + 144) / kDiv31);
    r.af1 = ToI16(ReadDoubleLe(s + 152) / kDiv43);
    r.af2 = ToI8(ReadDoubleLe(s + 160) / kDiv55);
    r.health = static_cast<uint8_t>(ReadU32Le(s + 172) & 0xFF);
    // Seconds become units of 16 s, so 7200 gives 450. RecordTime reverses this for toe.
    r.toc = static_cast<uint16_t>(ReadU32Le(s + 176) / 16u);
    r.toe = static_cast<uint16_t>(ReadU32Le(s + 180) / 16u);
    *pRecord = r;
    // Refused here, where the PRN is read, not first by the collection's Set.
    if (r.iode != iodcLow || prn < 1 || prn > VL_GPS_MAX_PRN) return VL_ERR_ARGUMENT;
    return VL_OK;
}

// ---- Manager callbacks ----

int32_t VlAidingEphemerisGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    const VlAgpsEphemerisCollection* pColl = AsCollection(pData);
    // This zero time is also the answer when no record is usable; the function still returns VL_OK
    // then.
    VlTimeZERO(pTime);
    // Needed because *pTime starts at zero, which is older than any real record and would
    // otherwise win every comparison.
    bool found = false;
    for (const EphemerisData& r : pColl->records) {
        if (!IsUsable(r)) continue;
        const AgpsTime t = RecordTime(r);
        // The oldest record: compared as full times, week first.
        if (!found || VlTimeGreater(pTime, &t) == 1) {
            *pTime = t;
            found = true;
        }
    }
    return VL_OK;
}

int32_t VlAidingEphemerisSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime, uint32_t,
                             uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pCallerTime == nullptr || pChanged == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    VlAgpsEphemerisCollection* pColl = AsCollection(pData);
    *pChanged = 0;
    int32_t stored = 0;
    bool nonEmpty = false;
    // Kind 1 passes a whole collection, which is merged: slots that are empty in the source leave
    // the stored record alone. Kind 2 passes a single record.
    if (kind == 1) {
        const auto* pSrc = static_cast<const VlAgpsEphemerisCollection*>(pSource);
        for (const EphemerisData& r : pSrc->records) {
            if (r.prn == 0) continue;
            nonEmpty = true;
            // A refused record does not stop the loop, so the remaining ones can still be stored.
            stored += StoreRecord(pColl, r, *pCallerTime);
        }
    } else if (kind == 2) {
        const auto* pRec = static_cast<const EphemerisData*>(pSource);
        nonEmpty = pRec->prn != 0;
        if (nonEmpty) stored = StoreRecord(pColl, *pRec, *pCallerTime);
    } else {
        return VL_ERR_NOT_SUPPORTED;
    }
    // An empty source is accepted as nothing to do, while a source whose records were all refused
    // is an error. One stored record is enough for success.
    if (stored == 0) return nonEmpty ? VL_ERR_AIDING_REFUSED : VL_OK;
    *pChanged = 1;
    // Recounted because a store can raise the count or lower it, as when an unhealthy record
    // replaces a healthy one.
    SetEphCollCount(pColl);
    return VL_OK;
}

int32_t VlAidingEphemerisClear(void* pData, uint32_t satelliteMask)
{
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    VlAgpsEphemerisCollection* pColl = AsCollection(pData);
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        // Bit i belongs to PRN i + 1, so mask 0x5 clears PRNs 1 and 3. PRN 0 alone marks the slot
        // empty; the other members keep their old values.
        if ((satelliteMask & (1u << i)) != 0) pColl->records[i + 1].prn = 0;
    }
    pColl->count = 0;
    return VL_OK;
}

int32_t VlAidingEphemerisIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                                    uint32_t* pRequired)
{
    if (pData == nullptr || pNow == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    const VlAgpsEphemerisCollection* pColl = AsCollection(pData);
    *pRequired = 0;
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        const uint32_t bit = 1u << i;
        if ((satelliteMask & bit) == 0) continue;
        const EphemerisData& r = pColl->records[i + 1];
        // An empty slot skips the age test and is always required if its mask bit is set.
        // Unhealthy records are aged like healthy ones, using the time StoreRecord gave them.
        if (r.prn != 0) {
            const AgpsTime t = RecordTime(r);
            double age = 0.0;
            VlTimeDiffDouble(pNow, &t, &age);
            // With a period of 7200 s, an age of exactly 7200 is not yet required but 7201 is. A
            // record timed after now has a negative age and is not required either.
            if (!(age - static_cast<double>(updatePeriod) > 0.0)) continue;
        }
        *pRequired |= bit;
    }
    return VL_OK;
}

int32_t VlAidingEphemerisIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                                   uint32_t* pExpired)
{
    if (pData == nullptr || pNow == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    const VlAgpsEphemerisCollection* pColl = AsCollection(pData);
    // With no usable record counted, all 32 bits are reported, whatever the mask says.
    if (pColl->count == 0) {
        *pExpired = 0xFFFFFFFFu;
        return VL_OK;
    }
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        const uint32_t bit = 1u << i;
        const EphemerisData& r = pColl->records[i + 1];
        // Empty slots are not reported as expired here; VlAidingEphemerisIsRequired is what asks
        // for them.
        if ((satelliteMask & bit) == 0 || r.prn == 0) continue;
        const AgpsTime t = RecordTime(r);
        double age = 0.0;
        VlTimeDiffDouble(pNow, &t, &age);
        // The distance counts in both directions, because toe may lie ahead of now: with a period
        // of 14400 s, a toe 15000 s in the future is expired just like one 15000 s in the past.
        if (std::fabs(age) > static_cast<double>(expirationPeriod)) *pExpired |= bit;
    }
    return VL_OK;
}

// ---- Helpers ----

int32_t CheckEphemerisValidity(const EphemerisData* pRecord)
{
    if (pRecord == nullptr) return 0;
    // Health is deliberately left out of the test, so that StoreRecord can accept unhealthy
    // records; IsUsable adds it.
    return pRecord->prn >= 1 && pRecord->prn <= VL_GPS_MAX_PRN && pRecord->week != 0 ? 1 : 0;
}

// Has to run after records change, because VlAidingEphemerisIsExpired relies on the count. Returns
// the count, or a negative error for null.
int32_t SetEphCollCount(VlAgpsEphemerisCollection* pColl)
{
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    uint8_t count = 0;
    for (const EphemerisData& r : pColl->records) {
        if (IsUsable(r)) ++count;
    }
    pColl->count = count;
    return count;
}

int32_t VlEphemerisInvalidateSatellites(VlAgpsEphemerisCollection* pColl)
{
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        // Unlike Clear, this leaves slots 1 and up occupied by their own PRN; marking them
        // unhealthy is what makes IsUsable reject them. Slot 0 gets PRN 0 and so stays empty.
        pColl->records[i].prn = static_cast<uint8_t>(i);
        pColl->records[i].health = 1;
    }
    pColl->count = 0;
    return VL_OK;
}

int32_t VlEphemerisCollecationEnableDisable(VlAgpsEphemerisCollection* pColl, uint8_t disable)
{
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    // Stored as given; records and count are not changed.
    pColl->disabled = disable;
    return VL_OK;
}

int32_t VlAidingEphemerisIsValid(VlAgpsEphemerisCollection* pColl, const AgpsTime*, uint32_t, uint8_t* pValid)
{
    if (pColl == nullptr || pValid == nullptr) return VL_ERR_ARGUMENT;
    // Counts afresh instead of using pColl->count, so the answer does not depend on a recount
    // having been done. Five usable records are valid; with four, *pValid is 0 and the return is
    // VL_ERR_AIDING_INVALID.
    uint32_t usable = 0;
    for (const EphemerisData& r : pColl->records) {
        if (IsUsable(r)) ++usable;
    }
    *pValid = usable >= kMinValidRecords ? 1 : 0;
    return *pValid != 0 ? VL_OK : VL_ERR_AIDING_INVALID;
}
