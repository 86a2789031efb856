// Every reader decodes into a collection of its own, checks it (length, count,
// PRN per slot, value ranges) and only then copies it over the caller's, so a
// bad file or image costs nothing but an error. Records are moved field by
// field with the runtime's buffer codec.
//
// Divisions: record codecs; body checks; files; memory images; SEM and YUMA
// text; manager callbacks; helpers without engine caller.
#include "engine/aiding/almanac.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "engine/aiding/almanac_builtin.h"
#include "engine/runtime/files.h"
#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// The buffer codec takes the byte order by pointer, so these two need an address and cannot be
// plain literals at the call.
constexpr uint32_t kLittleEndian = 1;
constexpr uint32_t kBigEndian = 0;
constexpr uint32_t kTenBitWeeks = 1024;
constexpr uint32_t kEightBitWeeks = 256;
// One count byte and 33 records of 37 bytes: 1222 bytes, without the file header.
constexpr uint32_t kBodySize = 1 + VL_AIDING_SLOT_COUNT * VL_ALMANAC_RECORD_SIZE;
constexpr uint32_t kRawZeroBytes = 8;  // after week, count, week again
constexpr uint32_t kMaxCount = VL_AIDING_SLOT_COUNT;
constexpr uint8_t kSetWholeCollection = 1;
constexpr uint8_t kSetOneRecord = 2;
constexpr int32_t kNotValid = -20;

// ---- Record codecs ----

bool IsMarked(uint32_t markMask, uint8_t prn)
{
    // The range test has to come first, because a shift by prn - 1 is undefined for PRN 0 or above
    // 32. PRN 1 is bit 0 and PRN 32 is bit 31.
    return prn >= 1 && prn <= VL_GPS_MAX_PRN && (markMask & (1u << (prn - 1))) != 0;
}

// The 37-byte record; withWeek false gives the 35-byte raw record.
uint32_t DecodeRecord(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AlmanacData* pRecord,
                      const uint32_t* pFlag, bool withWeek)
{
    // The reads are not checked one by one; the overrun test after the last of them covers the
    // whole record. On failure *pRecord is left alone but the cursor has moved, so a caller cannot
    // simply try again. Success returns the bytes used, 37 or 35.
    const uint32_t start = *pCursor;
    AlmanacData r{};
    r.prn = BufReadByte(pBuf, size, pCursor);
    r.health = BufReadByte(pBuf, size, pCursor);
    // Without a week field r.week stays 0, and DecodeRaw fills it in from the head of the file.
    if (withWeek) r.week = BufReadWordEx(pBuf, size, pCursor, pFlag);
    r.toa = BufReadByte(pBuf, size, pCursor);
    r.e = BufReadWordEx(pBuf, size, pCursor, pFlag);
    r.deltaI = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.m0 = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.sqrtA = BufReadLongEx(pBuf, size, pCursor, pFlag);
    r.omega0 = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.omegaDot = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.omega = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.af0 = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    r.af1 = static_cast<int16_t>(BufReadWordEx(pBuf, size, pCursor, pFlag));
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    *pRecord = r;
    return *pCursor - start;
}

uint32_t EncodeRecord(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AlmanacData* pRecord,
                      const uint32_t* pFlag, bool withWeek, uint32_t markMask)
{
    const uint32_t start = *pCursor;
    const AlmanacData& r = *pRecord;
    // A marked satellite goes out with the health it came in with.
    const uint8_t health = r.health == 0 && IsMarked(markMask, r.prn) ? VL_ALMANAC_HEALTH_MARK : r.health;
    // Order and widths have to mirror DecodeRecord exactly, or what is saved here cannot be read
    // back.
    BufWriteByte(pBuf, size, pCursor, r.prn);
    BufWriteByte(pBuf, size, pCursor, health);
    if (withWeek) BufWriteWordEx(pBuf, size, pCursor, r.week, pFlag);
    BufWriteByte(pBuf, size, pCursor, r.toa);
    BufWriteWordEx(pBuf, size, pCursor, r.e, pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.deltaI), pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.m0), pFlag);
    BufWriteLongEx(pBuf, size, pCursor, r.sqrtA, pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.omega0), pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.omegaDot), pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.omega), pFlag);
    BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(r.af0), pFlag);
    BufWriteWordEx(pBuf, size, pCursor, static_cast<uint16_t>(r.af1), pFlag);
    // Part of the record may already be in the buffer when this fails, so callers drop the whole
    // buffer on a 0.
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    return *pCursor - start;
}

bool IsEmptyRecord(const AlmanacData& r)
{
    // sqrtA is the square root of the orbit's semi-major axis and is never close to zero for a
    // real satellite. That makes it a better sign of an empty record than prn, which may be filled
    // in.
    return r.sqrtA <= VL_ALMANAC_EMPTY_SQRTA;
}

// A week handed in with a record: the page decoder gives WNa modulo 256,
// other sources 10-bit weeks. An almanac that has not expired (52 weeks)
// lies within 128 weeks of now, where either form widens alike modulo 256.
uint16_t ArrivingWeek(uint16_t week)
{
    if (week >= kTenBitWeeks) return week;
    // The widening reduces the week modulo 256 itself, so both forms may be passed in. With
    // reference week 2400, the 10-bit 352 and the 8-bit 96 both reduce to 96 and come out as 2400.
    return VlAidingWidenWeekNow(week, kEightBitWeeks);
}

// Counting starts at slot 1, because slot 0 may repeat a satellite that has its own slot and would
// be counted twice. A record with any non-zero health is not usable.
uint8_t CountUsable(const VlAgpsAlmanacCollection& c)
{
    uint8_t n = 0;
    for (uint32_t i = 1; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (c.records[i].prn != 0 && c.records[i].health == 0) ++n;
    }
    return n;
}

// ---- Body checks ----

// Slot 0 may hold any satellite (the built-in almanac repeats PRN 1 there);
// slot n holds PRN n or nothing.
int32_t CheckSlots(const VlAgpsAlmanacCollection& c, const char* what)
{
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        const uint8_t prn = c.records[i].prn;
        if (prn == 0) continue;
        // The expiry and request checks take satellite n from records[n] and look at prn only to
        // see whether the slot is empty. A record in the wrong slot would therefore be used for
        // another satellite.
        if (prn > VL_GPS_MAX_PRN || (i != 0 && prn != i)) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "almanac %s: slot %u holds PRN %u", what, i, prn);
            return VL_ERR_RANGE;
        }
    }
    return VL_OK;
}

int32_t CheckCount(uint32_t count, const char* what)
{
    // 33 passes, since slot 0 may be counted too; 34 is refused.
    if (count <= kMaxCount) return VL_OK;
    VlOsLogPrint(VL_OS_LOG_ERROR, "almanac %s: count %u beyond the slots", what, count);
    return VL_ERR_FAILED;
}

// Count byte and 33 records in the order of *pFlag; records from the
// built-in almanac in place of empty ones when substitute is set.
int32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag, bool substitute,
                   VlAgpsAlmanacCollection* pOut, const char* what)
{
    // On an empty buffer this read has no check of its own; the failure shows up as truncation at
    // slot 0. The records of *pOut are overwritten before the count and slot checks run, so
    // callers have to pass a local copy and keep it only on success.
    const uint8_t count = BufReadByte(pBuf, size, pCursor);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        AlmanacData r{};
        if (DecodeRecord(pBuf, size, pCursor, &r, pFlag, true) == 0) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "almanac %s: truncated at slot %u", what, i);
            return VL_ERR_FAILED;
        }
        // A built-in record keeps its own week and skips the widening below. Widening applies only
        // to records with a PRN, and a stored week of 0 stays 0 there.
        if (substitute && IsEmptyRecord(r)) {
            r = VlAlmDefined[i];
        } else if (r.prn != 0) {
            r.week = VlAidingFullWeek(r.week, kTenBitWeeks);
        }
        pOut->records[i] = r;
    }
    int32_t result = CheckCount(count, what);
    if (result == VL_OK) result = CheckSlots(*pOut, what);
    if (result < 0) return result;
    pOut->count = count;
    return VL_OK;
}

int32_t EncodeBody(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag,
                   const VlAgpsAlmanacCollection& c)
{
    // The count goes out as it is held, without being recounted from the records.
    if (BufWriteByte(pBuf, size, pCursor, c.count) == 0) return VL_ERR_FAILED;
    for (const AlmanacData& r : c.records) {
        // Passing the mark mask lets EncodeRecord restore the health that Store replaced with 0.
        if (EncodeRecord(pBuf, size, pCursor, &r, pFlag, true, c.markMask) == 0) return VL_ERR_FAILED;
    }
    return VL_OK;
}

// Week of the last usable record among the first count slots; unchanged when
// there is none.
void WeekFromRecords(VlAgpsAlmanacCollection* pColl)
{
    // The clamp keeps the loop inside the array even if a caller has set a larger count.
    const uint32_t n = pColl->count < VL_AIDING_SLOT_COUNT ? pColl->count : VL_AIDING_SLOT_COUNT;
    for (uint32_t i = 0; i < n; ++i) {
        const AlmanacData& r = pColl->records[i];
        if (r.prn != 0 && r.health == 0) pColl->week = r.week;
    }
}

// The raw layout: week, count, week again, 8 zeros, 33 records without week.
int32_t DecodeRaw(const uint8_t* pBuf, uint32_t size, VlAgpsAlmanacCollection* pOut, const char* what)
{
    // The layout is 13 bytes of head (2 + 1 + 2 + 8) and 33 records of 35 bytes, 1168 bytes in
    // all. It has no byte-order flag and is always big-endian.
    uint32_t cursor = 0;
    const uint16_t week = BufReadWordFlip(pBuf, size, &cursor);
    const uint8_t count = BufReadByte(pBuf, size, &cursor);
    // The repeated week is read only to move the cursor; its value is neither used nor compared
    // with the first.
    BufReadWordFlip(pBuf, size, &cursor);
    for (uint32_t i = 0; i < kRawZeroBytes; ++i) BufReadByte(pBuf, size, &cursor);
    if (VlBufCursorIsOverrun(cursor, size)) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "almanac %s: truncated head", what);
        return VL_ERR_FAILED;
    }
    int32_t result = CheckCount(count, what);
    if (result < 0) return result;
    // Raw records carry no week, so this one is widened once and given to every slot. With
    // reference week 2400, a stored 352 becomes 2400, while a stored 0 stays 0 and means no date.
    const uint16_t fullWeek = VlAidingFullWeek(week, kTenBitWeeks);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        AlmanacData r{};
        if (DecodeRecord(pBuf, size, &cursor, &r, &kBigEndian, false) == 0) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "almanac %s: truncated at record %u", what, i);
            return VL_ERR_FAILED;
        }
        r.week = fullWeek;
        pOut->records[i] = r;
    }
    result = CheckSlots(*pOut, what);
    if (result < 0) return result;
    // Week and count are set only after the slot check, but the records are already overwritten by
    // then, so callers decode into a local copy here too.
    pOut->week = fullWeek;
    pOut->count = count;
    return VL_OK;
}

int32_t EncodeRaw(uint8_t* pBuf, uint32_t size, const VlAgpsAlmanacCollection& c)
{
    uint32_t cursor = 0;
    // The full week is written, not its 10-bit form; on loading, VlAidingFullWeek lets values from
    // 1024 up through unchanged. Weeks that differ between records are lost, since this single
    // week comes back for all of them.
    BufWriteWordFlip(pBuf, size, &cursor, c.week);
    BufWriteByte(pBuf, size, &cursor, c.count);
    BufWriteWordFlip(pBuf, size, &cursor, c.week);
    BufFillByte(pBuf, size, &cursor, 0, kRawZeroBytes);
    for (const AlmanacData& r : c.records) {
        // The raw layout has no mark: the record goes out as it is held.
        if (EncodeRecord(pBuf, size, &cursor, &r, &kBigEndian, false, 0) == 0) return VL_ERR_FAILED;
    }
    return VlBufCursorIsOverrun(cursor, size) ? VL_ERR_FAILED : VL_OK;
}

void FillBuiltIn(VlAgpsAlmanacCollection* pColl)
{
    // Only the records are replaced; count, week, valid and markMask stay as the caller had them.
    memcpy(pColl->records, VlAlmDefined, sizeof pColl->records);
}

// Own binary file into *pColl. *pOpenFailed: the file could not be opened
// (the built-in almanac then fills the slots).
int32_t LoadVlBinary(VlAgpsAlmanacCollection* pColl, const char* path, bool* pOpenFailed)
{
    *pOpenFailed = false;
    VlBinaryDataFile file{};
    int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_ALMANAC, VL_BINARY_MODE_READ);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_WARN, "almanac file %s not opened (%d): built-in almanac", path, result);
        FillBuiltIn(pColl);
        *pOpenFailed = true;
        return result;
    }
    uint8_t body[kBodySize];
    // A short read is not an error yet: the number of bytes read becomes the buffer size, and
    // DecodeBody reports the truncation with its slot.
    const uint32_t got = VlFileRead(body, 1, kBodySize, file.file);
    // Closing before the decoding means that the error returns below have no file left to release.
    VlBinaryDataFileClose(&file);

    // Starting from the caller's collection keeps the fields the file does not hold, such as
    // markMask and valid.
    VlAgpsAlmanacCollection local = *pColl;
    uint32_t cursor = 0;
    result = DecodeBody(body, got, &cursor, &file.header.littleEndian, true, &local, path);
    if (result < 0) return result;
    // The own binary body has no week for the whole set, so it is taken from the records.
    WeekFromRecords(&local);
    *pColl = local;
    return VL_OK;
}

int32_t LoadRawBinary(VlAgpsAlmanacCollection* pColl, const char* path, bool* pOpenFailed)
{
    *pOpenFailed = false;
    VlFileHandle file = nullptr;
    const int32_t opened = VlFileOpen(path, &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
    // The handle decides whether the open worked. The flag tells VlAidingAlmanacLoad that the file
    // was never read, as opposed to being damaged.
    if (file == nullptr) {
        *pOpenFailed = true;
        if (opened != VL_ERR_FILE_OPEN) return opened < 0 ? opened : VL_ERR_FAILED;
        // The open's own code says nothing of why: missing file or no access.
        int32_t raw = 0;
        const int32_t os = VlOsErrorGetLast(&raw);
        return os < 0 ? os : VL_ERR_FAILED;
    }
    uint8_t raw[VL_ALMANAC_RAW_FILE_SIZE];
    // As with the own binary, a short file is found by DecodeRaw through the smaller size.
    const uint32_t got = VlFileRead(raw, 1, sizeof raw, file);
    VlFileClose(&file);
    VlAgpsAlmanacCollection local = *pColl;
    const int32_t result = DecodeRaw(raw, got, &local, path);
    if (result < 0) return result;
    *pColl = local;
    return VL_OK;
}

bool PathUsable(const char* path)
{
    return path != nullptr && path[0] != '\0';
}

}  // namespace

// ---- Files ----

int32_t VlAidingAlmanacLoad(VlAgpsAlmanacCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    // Starting from zeros means that marks and the valid flag of the old collection do not survive
    // this load. VlAidingAlmanacLoadVlBinary and VlAidingAlmanacLoadRawBinary start from the
    // caller's collection instead and keep them.
    VlAgpsAlmanacCollection local{};
    bool openFailed = false;
    int32_t result;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            result = LoadVlBinary(&local, path, &openFailed);
            break;
        case VL_AIDING_FORMAT_RAW_BINARY:
            result = LoadRawBinary(&local, path, &openFailed);
            break;
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingAlmanacLoadText(pColl, path);
        default:
            return VL_ERR_ARGUMENT;
    }
    // A file that is not there gives what the format falls back on (the
    // built-in almanac, or nothing); a damaged one changes nothing.
    if (result >= 0 || openFailed) *pColl = local;
    // The open error is returned even when the built-in almanac was put in place, so a negative
    // result does not mean that the collection is unchanged.
    return result;
}

int32_t VlAidingAlmanacSave(const VlAgpsAlmanacCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingAlmanacSaveVlBinary(pColl, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingAlmanacSaveRawBinary(pColl, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingAlmanacSaveText(pColl, path);
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingAlmanacLoadVlBinary(VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    bool openFailed = false;
    // The flag is not needed here: if the file cannot be opened, LoadVlBinary has already put the
    // built-in records straight into *pColl.
    return LoadVlBinary(pColl, path, &openFailed);
}

int32_t VlAidingAlmanacSaveVlBinary(const VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    uint8_t body[kBodySize];
    uint32_t cursor = 0;
    // The whole body is encoded before the file is created, so a failure here leaves whatever is
    // stored at the path untouched.
    if (EncodeBody(body, kBodySize, &cursor, &kLittleEndian, *pColl) < 0) return VL_ERR_FAILED;

    VlBinaryDataFile file{};
    // Has to agree with kLittleEndian used for the body above, because readers choose the byte
    // order of the body from this header field.
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_ALMANAC, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    // After a short write the file is discarded instead of closed, so that an incomplete almanac
    // is not kept as a good one.
    if (VlFileWrite(body, 1, kBodySize, file.file) != kBodySize) {
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The result of the close is passed on, because a save can still fail at this last step.
    return VlBinaryDataFileClose(&file);
}

int32_t VlAidingAlmanacLoadRawBinary(VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    bool openFailed = false;
    return LoadRawBinary(pColl, path, &openFailed);
}

int32_t VlAidingAlmanacSaveRawBinary(const VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    uint8_t raw[VL_ALMANAC_RAW_FILE_SIZE];
    if (EncodeRaw(raw, sizeof raw, *pColl) < 0) return VL_ERR_FAILED;
    VlFileHandle file = nullptr;
    const int32_t result = VlFileSaveBegin(path, &file, VLFILE_TYPE_BINARY);
    if (file == nullptr) return result < 0 ? result : VL_ERR_FAILED;
    // An incomplete file is aborted; only a full write goes on to the commit, whose result decides
    // the save.
    if (VlFileWrite(raw, 1, sizeof raw, file) != sizeof raw) {
        VlFileSaveAbort(path, &file);
        return VL_ERR_FAILED;
    }
    return VlFileSaveCommit(path, &file);
}

int32_t VlAidingAlmanacLoadText(VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    // Bad arguments are reported first, so VL_ERR_NOT_SUPPORTED tells the caller that the
    // arguments themselves were acceptable.
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingAlmanacSaveText(const VlAgpsAlmanacCollection* pColl, const char* path)
{
    if (pColl == nullptr || !PathUsable(path)) return VL_ERR_ARGUMENT;
    return VL_ERR_NOT_SUPPORTED;
}

int32_t AlmanacDataReadFromFileEx(VlFileHandle file, AlmanacData* pRecord, const VlBinaryDataFile* pData, uint32_t slot)
{
    // This function and the three record functions after it return a number of bytes, not a status
    // code: failure is 0, not a negative value.
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_ALMANAC_RECORD_SIZE];
    // The record is read whole before it is decoded, so a file that ends early leaves *pRecord
    // unchanged.
    if (VlFileRead(buf, 1, sizeof buf, file) != sizeof buf) return 0;
    uint32_t cursor = 0;
    AlmanacData r{};
    if (DecodeRecord(buf, sizeof buf, &cursor, &r, &pData->header.littleEndian, true) == 0) return 0;
    // A slot of 33 or more turns the replacement off and returns the empty record as read. The
    // week is not widened here, unlike in DecodeBody.
    if (IsEmptyRecord(r) && slot < VL_AIDING_SLOT_COUNT) r = VlAlmDefined[slot];
    *pRecord = r;
    return static_cast<int32_t>(sizeof buf);
}

int32_t AlmanacDataWriteToFileEx(VlFileHandle file, const AlmanacData* pRecord, const VlBinaryDataFile* pData,
                                 uint32_t markMask)
{
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_ALMANAC_RECORD_SIZE];
    uint32_t cursor = 0;
    if (EncodeRecord(buf, sizeof buf, &cursor, pRecord, &pData->header.littleEndian, true, markMask) == 0) {
        return 0;
    }
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

int32_t AlmanacDataReadFromFile(VlFileHandle file, AlmanacData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    // Copies the struct as it lies in memory, with the padding and byte order of the machine, so
    // the bytes are not the 37-byte record of DecodeRecord. A short read returns a smaller count
    // and leaves the record partly overwritten.
    return static_cast<int32_t>(VlFileRead(pRecord, 1, sizeof *pRecord, file));
}

int32_t AlmanacDataWriteToFile(VlFileHandle file, const AlmanacData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    return static_cast<int32_t>(VlFileWrite(pRecord, 1, sizeof *pRecord, file));
}

// ---- Memory images ----

int32_t VlAidingAlmanacLoadFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size,
                                   VlAidingLoadFormat format)
{
    if (pColl == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingAlmanacLoadVlBinaryFromBuf(pColl, pImage, size);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingAlmanacLoadRawBinaryFromBuf(pColl, pImage, size);
        case VL_AIDING_FORMAT_TEXT:
            // Returns success without touching the collection.
            return VL_OK;
        default:
            // SEM and YUMA text end up here as well; they have loaders of their own that take
            // characters instead of bytes.
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingAlmanacSaveVlBinaryToBuf(const VlAgpsAlmanacCollection* pColl, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pColl == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    // A length of 0 stands for a buffer of VL_ALMANAC_FILE_SIZE bytes, so a caller with a smaller
    // buffer has to state its size. After a failure *pLength is 0.
    const uint32_t size = *pLength == 0 ? VL_ALMANAC_FILE_SIZE : *pLength;
    *pLength = 0;
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderWrite(&header, pBuffer, size, VL_AGPS_TAG_ALMANAC, &cursor);
    if (result < 0) return result;
    // The cursor already stands behind the header, so the body follows it directly.
    if (EncodeBody(pBuffer, size, &cursor, &header.header.littleEndian, *pColl) < 0) return VL_ERR_FAILED;
    *pLength = cursor;
    return VL_OK;
}

int32_t VlAidingAlmanacLoadVlBinaryFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size)
{
    if (pColl == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "almanac image: no valid header");
        return result;
    }
    // The image is decoded into an empty collection, and DecodeBody sets only records and count;
    // week, valid and markMask therefore end up as 0. Empty records stay empty too, since
    // substitution is off.
    VlAgpsAlmanacCollection local{};
    result = DecodeBody(pImage, size, &cursor, &header.header.littleEndian, false, &local, "image");
    if (result < 0) return result;
    // The count byte of the image is only checked for its range and then replaced. With 32
    // satellites of which one is unhealthy, the result is 31 whatever the byte said.
    local.count = CountUsable(local);
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingAlmanacLoadRawBinaryFromBuf(VlAgpsAlmanacCollection* pColl, const uint8_t* pImage, uint32_t size)
{
    if (pColl == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlAgpsAlmanacCollection local{};
    const int32_t result = DecodeRaw(pImage, size, &local, "raw image");
    // The stored count is kept here, in contrast to the own binary image, where the usable records
    // are counted again.
    if (result < 0) return result;
    *pColl = local;
    return VL_OK;
}

int32_t AlmanacDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AlmanacData* pRecord,
                                 const uint32_t* pFlag)
{
    // Null arguments give 0 bytes, the same answer as a record that does not fit.
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(DecodeRecord(pBuf, size, pCursor, pRecord, pFlag, true));
}

int32_t AlmanacDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AlmanacData* pRecord,
                                const uint32_t* pFlag, uint32_t markMask)
{
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(EncodeRecord(pBuf, size, pCursor, pRecord, pFlag, true, markMask));
}

// ---- SEM and YUMA text ----

namespace {

constexpr double kInclinationRef = 0.3;  // sc, reference of delta-i
constexpr uint32_t kTokenMax = 63;       // characters of one number

// Scale factors (IS-GPS-200 almanac).
const double kScaleE = std::ldexp(1.0, -21);
const double kScaleDeltaI = std::ldexp(1.0, -19);    // sc
const double kScaleOmegaDot = std::ldexp(1.0, -38);  // sc/s
const double kScaleSqrtA = std::ldexp(1.0, -11);     // m^1/2
const double kScaleAngle = std::ldexp(1.0, -23);     // sc
const double kScaleAf0 = std::ldexp(1.0, -20);       // s
const double kScaleAf1 = std::ldexp(1.0, -38);       // s/s

int32_t ParseNumber(const char* begin, const char* end, double* pValue)
{
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
    // The length limit keeps the token and its terminator within the local array. Empty text is
    // refused here, since strtod would return 0 for it without complaint.
    const uint32_t n = static_cast<uint32_t>(end - begin);
    if (n == 0 || n > kTokenMax) return VL_ERR_BAD_NUMBER;
    char token[kTokenMax + 1];
    // strtod needs a terminated string, and the text given here is only a range inside a larger
    // buffer.
    memcpy(token, begin, n);
    token[n] = '\0';
    char* stop = nullptr;
    const double v = strtod(token, &stop);
    // The whole token has to be used up, so "12abc" is refused, as are "nan", "inf" and numbers
    // too large for a double.
    if (stop != token + n || !std::isfinite(v)) return VL_ERR_BAD_NUMBER;
    *pValue = v;
    return VL_OK;
}

// value / scale truncated toward zero, refused outside [lo, hi].
int32_t Scaled(double value, double scale, double lo, double hi, int64_t* pOut)
{
    const double t = std::trunc(value / scale);
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too. An eccentricity of 0.01 divided by 2^-21 is 20971.52 and is stored as 20971.
    if (!(t >= lo && t <= hi)) return VL_ERR_RANGE;
    *pOut = static_cast<int64_t>(t);
    return VL_OK;
}

// Orbit values in engineering units: angles in semicircles.
struct TextOrbit {
    // PRN and health are doubles as well, because both text readers deliver every number through
    // ParseNumber; ToRecord does the checks and conversions.
    double prn, health, e, toaSeconds, deltaI, omegaDot, sqrtA, omega0, omega, m0, af0, af1;
};

int32_t ToRecord(const TextOrbit& o, uint16_t week, AlmanacData* pRecord)
{
    // A fractional PRN is refused, not truncated, because it becomes the slot index and 3.5 would
    // overwrite satellite 3.
    if (!(o.prn >= 1 && o.prn <= VL_GPS_MAX_PRN) || o.prn != std::trunc(o.prn)) return VL_ERR_RANGE;
    // The entries follow the order of the checks below, not that of the record: m0 is v[8] and e
    // is v[1]. A change to one list has to be carried over to the other.
    int64_t v[12] = {};
    int32_t r = VL_OK;
    // Angles go through radians, as the broadcast values do.
    auto angle = [](double sc, double scale) { return sc * std::numbers::pi / (scale * std::numbers::pi); };
    // The first value out of range stops the chain, and *pRecord is then left unwritten.
    if (r == VL_OK) r = Scaled(o.health, 1.0, 0, 255, &v[0]);
    if (r == VL_OK) r = Scaled(o.e, kScaleE, 0, 65535, &v[1]);
    // Seconds become whole units of toa, which RecordTime multiplies back; a remainder below one
    // unit is dropped.
    if (r == VL_OK) r = Scaled(o.toaSeconds, VL_ALMANAC_TOA_UNIT, 0, 255, &v[2]);
    if (r == VL_OK) r = Scaled(angle(o.deltaI, kScaleDeltaI), 1.0, INT32_MIN, INT32_MAX, &v[3]);
    if (r == VL_OK) r = Scaled(angle(o.omegaDot, kScaleOmegaDot), 1.0, INT32_MIN, INT32_MAX, &v[4]);
    if (r == VL_OK) r = Scaled(o.sqrtA, kScaleSqrtA, 0, UINT32_MAX, &v[5]);
    // An ascending node of 0.5 sc at 2^-23 sc per unit gives 4194304.
    if (r == VL_OK) r = Scaled(angle(o.omega0, kScaleAngle), 1.0, INT32_MIN, INT32_MAX, &v[6]);
    if (r == VL_OK) r = Scaled(angle(o.omega, kScaleAngle), 1.0, INT32_MIN, INT32_MAX, &v[7]);
    if (r == VL_OK) r = Scaled(angle(o.m0, kScaleAngle), 1.0, INT32_MIN, INT32_MAX, &v[8]);
    if (r == VL_OK) r = Scaled(o.af0, kScaleAf0, INT32_MIN, INT32_MAX, &v[9]);
    if (r == VL_OK) r = Scaled(o.af1, kScaleAf1, INT16_MIN, INT16_MAX, &v[10]);
    if (r < 0) return r;
    *pRecord = AlmanacData{
        .prn = static_cast<uint8_t>(o.prn),
        .health = static_cast<uint8_t>(v[0]),
        .week = week,
        .toa = static_cast<uint8_t>(v[2]),
        .e = static_cast<uint16_t>(v[1]),
        .deltaI = static_cast<int32_t>(v[3]),
        .m0 = static_cast<int32_t>(v[8]),
        .sqrtA = static_cast<uint32_t>(v[5]),
        .omega0 = static_cast<int32_t>(v[6]),
        .omegaDot = static_cast<int32_t>(v[4]),
        .omega = static_cast<int32_t>(v[7]),
        .af0 = static_cast<int32_t>(v[9]),
        .af1 = static_cast<int16_t>(v[10]),
    };
    return VL_OK;
}

// A week of the text: 0 to 1023 as broadcast (where 0 is a real week, the
// one after a roll-over), or already full.
int32_t TextWeek(double value, uint16_t* pWeek)
{
    if (!(value >= 0 && value <= 0xFFFF) || value != std::trunc(value)) return VL_ERR_RANGE;
    // VlAidingFullWeek would keep a 0 as "not set", so the widening is called directly. With
    // reference week 2047, a text week of 0 becomes 2048.
    const auto week = static_cast<uint16_t>(value);
    *pWeek = week >= kTenBitWeeks ? week : VlAidingWidenWeekNow(week, kTenBitWeeks);
    return VL_OK;
}

void Finish(VlAgpsAlmanacCollection* pColl)
{
    pColl->count = CountUsable(*pColl);
    // Needs the count from the line above. One usable satellite is not enough for a valid almanac.
    pColl->valid = pColl->count >= 2 ? 1 : 0;
}

// Tokens separated by CR, LF, space (and tab).
struct Tokens {
    // The text needs no terminator, since end bounds it, but a zero character before end also
    // stops the reading.
    const char* p;
    const char* end;
};

bool IsSeparator(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

int32_t NextNumber(Tokens* t, double* pValue)
{
    while (t->p < t->end && IsSeparator(*t->p)) ++t->p;
    // Running out of text has its own code, distinct from VL_ERR_BAD_NUMBER for a token that is no
    // number. SkipToken relies on the difference.
    if (t->p >= t->end || *t->p == '\0') return VL_ERR_FAILED;
    const char* start = t->p;
    while (t->p < t->end && *t->p != '\0' && !IsSeparator(*t->p)) ++t->p;
    return ParseNumber(start, t->p, pValue);
}

int32_t SkipToken(Tokens* t)
{
    double ignored = 0;
    const int32_t r = NextNumber(t, &ignored);
    // NextNumber has already moved past the token when the parsing fails, so the error can be
    // dropped. A name with a space in it would count as two tokens and shift the fields after it.
    return r == VL_ERR_FAILED ? r : VL_OK;  // any text will do
}

// Lines of YUMA text; blank lines are skipped.
struct Lines {
    const char* p;
    const char* end;
};

bool NextLine(Lines* l, const char** pBegin, const char** pEnd)
{
    // A last line without a newline is still returned. The range handed out excludes the newline
    // but may end in CR, which ParseNumber trims.
    while (l->p < l->end && *l->p != '\0') {
        const char* begin = l->p;
        while (l->p < l->end && *l->p != '\0' && *l->p != '\n') ++l->p;
        const char* stop = l->p;
        if (l->p < l->end && *l->p == '\n') ++l->p;
        bool blank = true;
        for (const char* c = begin; c < stop; ++c) blank = blank && IsSeparator(*c);
        if (blank) continue;
        *pBegin = begin;
        *pEnd = stop;
        return true;
    }
    return false;
}

// Twelve orbit values and the week, which ends up in v[12].
constexpr uint32_t kYumaValueLines = 13;

}  // namespace

int32_t VlAidingAlmanacLoadSemFromBuf(VlAgpsAlmanacCollection* pColl, const char* text, uint32_t length)
{
    if (pColl == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    Tokens t{.p = text, .end = text + length};
    double count = 0, weekValue = 0, toaSeconds = 0;
    int32_t r = NextNumber(&t, &count);
    if (r == VL_OK) r = SkipToken(&t);  // almanac name
    if (r == VL_OK) r = NextNumber(&t, &weekValue);
    if (r == VL_OK) r = NextNumber(&t, &toaSeconds);
    uint16_t week = 0;
    if (r == VL_OK) r = TextWeek(weekValue, &week);
    // The range test comes before the cast to uint32_t in the loop below. A count of 0 is accepted
    // and gives an empty almanac that is not valid.
    if (r == VL_OK && !(count >= 0 && count <= VL_GPS_MAX_PRN && count == std::trunc(count))) r = VL_ERR_RANGE;
    VlAgpsAlmanacCollection local{};
    local.week = week;
    for (uint32_t i = 0; r == VL_OK && i < static_cast<uint32_t>(count); ++i) {
        TextOrbit o{};
        double skipped = 0, config = 0;
        o.toaSeconds = toaSeconds;
        // The pointers stand in the order of the numbers in the text, so moving one assigns values
        // to the wrong field. Two numbers are read into the same throwaway variable, and config is
        // read but not used. Angles are already in semicircles and deltaI is already an offset, so
        // no conversion is needed here.
        double* fields[] = {&o.prn,    &skipped, &skipped, &o.e,   &o.deltaI, &o.omegaDot, &o.sqrtA,
                            &o.omega0, &o.omega, &o.m0,    &o.af0, &o.af1,    &o.health,   &config};
        for (double* f : fields) {
            if (r == VL_OK) r = NextNumber(&t, f);
        }
        AlmanacData rec{};
        if (r == VL_OK) r = ToRecord(o, week, &rec);
        // ToRecord has limited the PRN to 1 to 32, so the index is in range. If a PRN appears
        // twice, the later record wins.
        if (r == VL_OK) local.records[rec.prn] = rec;
    }
    // One bad value refuses the whole text, and the caller's almanac stays as it was.
    if (r < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "SEM almanac refused (%d)", r);
        return r;
    }
    Finish(&local);
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingAlmanacLoadYumaFromBuf(VlAgpsAlmanacCollection* pColl, const char* text, uint32_t length)
{
    if (pColl == nullptr || text == nullptr) return VL_ERR_ARGUMENT;
    Lines l{.p = text, .end = text + length};
    VlAgpsAlmanacCollection local{};
    int32_t r = VL_OK;
    uint32_t satellites = 0;
    const char* begin = nullptr;
    const char* end = nullptr;
    while (r == VL_OK && NextLine(&l, &begin, &end)) {  // the heading line
        // The heading is not examined: any non-blank line in this place starts a satellite. The
        // limit counts blocks, so repeated PRNs use it up as well.
        if (++satellites > VL_GPS_MAX_PRN) {
            r = VL_ERR_RANGE;
            break;
        }
        double v[kYumaValueLines] = {};
        for (uint32_t i = 0; r == VL_OK && i < kYumaValueLines; ++i) {
            // Text that ends inside a satellite's block refuses the whole almanac, including the
            // satellites already read.
            if (!NextLine(&l, &begin, &end)) {
                r = VL_ERR_FAILED;
                break;
            }
            // Labels are not compared; a value gets its meaning from its line number within the
            // block. Only the part after the first colon is parsed.
            const char* colon = static_cast<const char*>(memchr(begin, ':', static_cast<size_t>(end - begin)));
            r = colon == nullptr ? VL_ERR_FAILED : ParseNumber(colon + 1, end, &v[i]);
        }
        if (r < 0) break;
        uint16_t week = 0;
        r = TextWeek(v[12], &week);
        if (r < 0) break;
        // ID, Health, e, toa, i (rad), OMEGADOT (rad/s), sqrtA, OMEGA0, omega, M0 (rad), af0, af1.
        const TextOrbit o{.prn = v[0],
                          .health = v[1],
                          .e = v[2],
                          .toaSeconds = v[3],
                          .deltaI = v[4] / std::numbers::pi - kInclinationRef,
                          .omegaDot = v[5] / std::numbers::pi,
                          .sqrtA = v[6],
                          .omega0 = v[7] / std::numbers::pi,
                          .omega = v[8] / std::numbers::pi,
                          .m0 = v[9] / std::numbers::pi,
                          .af0 = v[10],
                          .af1 = v[11]};
        AlmanacData rec{};
        r = ToRecord(o, week, &rec);
        if (r < 0) break;
        local.records[rec.prn] = rec;
        // Weeks are given per satellite, so the set ends up with the week of the last one in the
        // text.
        local.week = week;
    }
    // Blank text would otherwise replace the caller's almanac with an empty one.
    if (r == VL_OK && satellites == 0) r = VL_ERR_FAILED;
    if (r < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "YUMA almanac refused (%d)", r);
        return r;
    }
    Finish(&local);
    *pColl = local;
    return VL_OK;
}

// ---- Manager callbacks ----

namespace {

VlAgpsAlmanacCollection* Coll(void* pData)
{
    return static_cast<VlAgpsAlmanacCollection*>(pData);
}

AgpsTime RecordTime(const AlmanacData& r)
{
    AgpsTime t{};
    // Needs a full week: a record still holding a 10-bit week would be placed many years in the
    // past and count as expired.
    VlTimeSet(&t, r.week, static_cast<uint32_t>(r.toa) * VL_ALMANAC_TOA_UNIT, 0);
    return t;
}

// now - (record time + period) > 0
bool IsPast(const AgpsTime& now, const AlmanacData& r, uint32_t period)
{
    AgpsTime limit = RecordTime(r);
    // VlTimeAddSec takes signed seconds. Without the cap, a period above INT32_MAX would turn
    // negative and put the limit before the record's own time.
    VlTimeAddSec(&limit, static_cast<int32_t>(period > INT32_MAX ? INT32_MAX : period));
    double d = 0;
    VlTimeDiffDouble(&now, &limit, &d);
    // A record exactly at its limit is not past yet.
    return d > 0;
}

// Puts one record into the slot of its PRN, replacing what was there without comparing ages. Count
// and valid are left to the caller, VlAidingAlmanacSet.
int32_t Store(VlAgpsAlmanacCollection* pColl, const AlmanacData& source)
{
    // Week 0 means "not set" in this collection, so a record without a date is refused along with
    // a bad PRN.
    if (source.prn < 1 || source.prn > VL_GPS_MAX_PRN || source.week == 0) return VL_ERR_AIDING_REFUSED;
    AlmanacData r = source;
    r.week = ArrivingWeek(r.week);
    const uint32_t bit = 1u << (r.prn - 1);
    // The mark is moved from the health field to a bit of its own. With health 0 the satellite
    // counts as usable, while the bit makes VlAidingAlmanacIsRequired go on asking for a new
    // record.
    if (r.health == VL_ALMANAC_HEALTH_MARK) {
        pColl->markMask |= bit;
        r.health = 0;
    } else {
        // A newer record without the mark ends the request that an earlier marked one caused.
        pColl->markMask &= ~bit;
    }
    pColl->records[r.prn] = r;
    pColl->week = r.week;
    return VL_OK;
}

}  // namespace

int32_t VlAidingAlmanacGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    *pTime = AgpsTime{};
    // Needed because a zero time is older than any record and would otherwise win each comparison.
    // With no record in the collection, the caller gets the zero time together with VL_OK.
    bool found = false;
    for (const AlmanacData& r : Coll(pData)->records) {
        if (r.prn == 0) continue;
        const AgpsTime t = RecordTime(r);
        // The oldest record stands for the set: compare whole times, so a
        // record of an earlier week counts as older whatever its toa.
        if (!found || VlTimeGreater(pTime, &t) == 1) *pTime = t;
        found = true;
    }
    return VL_OK;
}

int32_t VlAidingAlmanacSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime*, uint32_t, uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    VlAgpsAlmanacCollection* pColl = Coll(pData);
    *pChanged = 0;
    // Holds the result of the latest record, which is reported only if nothing at all was stored.
    int32_t last = VL_OK;
    if (kind == kSetWholeCollection) {
        const auto* src = static_cast<const VlAgpsAlmanacCollection*>(pSource);
        for (const AlmanacData& r : src->records) {
            if (r.prn == 0) continue;
            // A refused record does not stop the others. Slot 0 is stored under its own PRN, so if
            // it repeats PRN 1, the record in slot 1 overwrites it a step later.
            last = Store(pColl, r);
            if (last == VL_OK) *pChanged = 1;
        }
    } else if (kind == kSetOneRecord) {
        last = Store(pColl, *static_cast<const AlmanacData*>(pSource));
        if (last == VL_OK) *pChanged = 1;
    } else {
        return VL_ERR_NOT_SUPPORTED;
    }
    // An empty source collection ends here with VL_OK, and *pChanged stays 0.
    if (*pChanged == 0) return last;
    pColl->count = CountUsable(*pColl);
    // The flag is only raised here; a count below two leaves an earlier 1 in place.
    if (pColl->count >= 2) pColl->valid = 1;
    return VL_OK;
}

int32_t VlAidingAlmanacClear(void* pData, uint32_t satelliteMask)
{
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    VlAgpsAlmanacCollection* pColl = Coll(pData);
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        // Clearing prn is enough to mark the slot as empty; the orbit values stay in memory. Bit i
        // stands for PRN i + 1.
        if ((satelliteMask & (1u << i)) != 0) pColl->records[i + 1].prn = 0;
    }
    // Falls whatever the mask, even if usable satellites remain. A later VlAidingAlmanacSet that
    // stores something and counts two usable ones raises it again.
    pColl->valid = 0;
    pColl->markMask &= ~satelliteMask;
    return VL_OK;
}

int32_t VlAidingAlmanacIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                                  uint32_t* pRequired)
{
    if (pData == nullptr || pNow == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    const VlAgpsAlmanacCollection* pColl = Coll(pData);
    *pRequired = 0;
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        const uint32_t bit = 1u << i;
        if ((satelliteMask & bit) == 0) continue;
        const AlmanacData& r = pColl->records[i + 1];
        // A satellite is requested if it is missing, marked or older than the update period.
        // Unhealthy satellites with a recent record are not requested again.
        if (r.prn == 0 || (pColl->markMask & bit) != 0 || IsPast(*pNow, r, updatePeriod)) *pRequired |= bit;
    }
    return VL_OK;
}

int32_t VlAidingAlmanacIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                                 uint32_t* pExpired)
{
    if (pData == nullptr || pNow == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    const VlAgpsAlmanacCollection* pColl = Coll(pData);
    *pExpired = 0;
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        const uint32_t bit = 1u << i;
        if ((satelliteMask & bit) == 0) continue;
        const AlmanacData& r = pColl->records[i + 1];
        // Health counts here, but the mark does not: a marked satellite is held with health 0, so
        // it stays in use until it is too old, while a fresh record is already being requested.
        if (r.prn == 0 || r.health != 0 || IsPast(*pNow, r, expirationPeriod)) *pExpired |= bit;
    }
    return VL_OK;
}

// ---- Helpers without engine caller ----

int32_t VlAidingAlmanacIsValid(VlAgpsAlmanacCollection* pColl, const AgpsTime*, uint32_t, uint8_t* pValid)
{
    if (pColl == nullptr || pValid == nullptr) return VL_ERR_ARGUMENT;
    *pValid = 0;
    uint32_t counted = 0;
    // Only the first count slots are examined; the clamp keeps a larger count from running past
    // the array.
    const uint32_t n = pColl->count < VL_AIDING_SLOT_COUNT ? pColl->count : VL_AIDING_SLOT_COUNT;
    for (uint32_t i = 0; i < n; ++i) {
        AlmanacData& r = pColl->records[i];
        if (r.prn >= 1 && r.prn <= VL_AIDING_SLOT_COUNT && r.week != 0) {
            ++counted;
        } else {
            // The check also changes the collection: a record without a week or with a PRN out of
            // range is emptied on the way.
            r.prn = 0;
        }
    }
    *pValid = counted != 0 ? 1 : 0;
    pColl->valid = *pValid;
    // One dated record is enough here, in contrast to the two usable ones that VlAidingAlmanacSet
    // asks for.
    return counted != 0 ? VL_OK : kNotValid;
}

int32_t VlAlmanacInvalidateSatellites(VlAgpsAlmanacCollection* pColl)
{
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        // Slots 1 to 32 look occupied but unhealthy afterwards, so CountUsable gives 0 and
        // VlAidingAlmanacIsExpired reports them. Slot 0 gets PRN 0 and is thereby empty.
        pColl->records[i].prn = static_cast<uint8_t>(i);
        pColl->records[i].health = 1;
    }
    pColl->count = 0;
    pColl->valid = 0;
    return VL_OK;
}
