/*
 * Turns aiding file-type names and numbers into load formats and memory image sizes, and widens
 * truncated GPS weeks to full ones. A name goes through gAidingFileType to a number, which then
 * indexes the format table or selects a buffer size. Week widening is layered: VlAidingFullWeek
 * lets zero and already full weeks through and hands the rest to VlAidingWidenWeekNow, whose
 * reference is the engine clock or else the build date. The raw-file opener reduces a failed open
 * to one negative reason code.
 */
#include "engine/aiding/aiding_format.h"

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/status.h"

// Rows stand in name order, not number order: SEM is the fourth row but has number 6. Take the
// file type from .value, not from the row index.
const VlLookupRow gAidingFileType[] = {
    {.name = "BINARY", .value = VL_AIDING_FILE_BINARY},
    {.name = "TEXT", .value = VL_AIDING_FILE_TEXT},
    {.name = "VL", .value = VL_AIDING_FILE_VL},
    {.name = "SEM", .value = VL_AIDING_FILE_SEM},
    {.name = "YUMA", .value = VL_AIDING_FILE_YUMA},
    {.name = "BIN.Z", .value = VL_AIDING_FILE_BIN_Z},
    {.name = "TXT.Z", .value = VL_AIDING_FILE_TXT_Z},
    {.name = "VL.Z", .value = VL_AIDING_FILE_VL_Z},
    {.name = nullptr, .value = 0},
};

namespace {

// Indexed by file type number.
constexpr VlAidingLoadFormat kFormatOfFileType[] = {
    VL_AIDING_FORMAT_RAW_BINARY,  // BINARY
    VL_AIDING_FORMAT_TEXT,        // TEXT
    VL_AIDING_FORMAT_VL_BINARY,   // VL
    VL_AIDING_FORMAT_RAW_BINARY,  // BIN.Z
    VL_AIDING_FORMAT_TEXT,        // TXT.Z
    VL_AIDING_FORMAT_VL_BINARY,   // VL.Z
    VL_AIDING_FORMAT_SEM,         // SEM
    VL_AIDING_FORMAT_YUMA,        // YUMA
};
// Doubles as the bound in VlAidingConvertFileType, so a format added to the array extends the
// accepted range by itself.
constexpr uint32_t kFileTypeCount = sizeof(kFormatOfFileType) / sizeof(kFormatOfFileType[0]);

// Message types of the communication manager that have memory images.
constexpr uint32_t kMsgEphemeris = 1;
constexpr uint32_t kMsgAlmanac = 2;
constexpr uint32_t kMsgLtEphemeris = 5;
constexpr uint32_t kMsgIonosphere = 6;
constexpr uint32_t kMsgSaEphemeris = 16;
constexpr uint32_t kMsgUtcGpsTimeDiff = 32;

constexpr uint32_t kEphemerisBufSize = 2035;
constexpr uint32_t kAlmanacBufSize = 1344;
constexpr uint32_t kLtEphemerisBufSize = 405504;
constexpr uint32_t kIonosphereBufSize = 28;
constexpr uint32_t kUtcGpsTimeDiffBufSize = 20;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
constexpr int32_t DaysFromCivil(int32_t y, int32_t m, int32_t d)
{
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years, so yoe stays within 0 to
    // 399.
    const int32_t era = (y >= 0 ? y : y - 399) / 400;
    const int32_t yoe = y - era * 400;
    const int32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// 1980-01-06 counts as March-based year 1979: era 4, yoe 379, doy 311, doe 138737, which gives
// 3657.
constexpr int32_t kGpsEpochDays = DaysFromCivil(1980, 1, 6);

}  // namespace

int32_t VlAidingConvertFileType(uint32_t fileType, VlAidingLoadFormat* pFormat)
{
    if (pFormat == nullptr) return VL_ERR_ARGUMENT;
    if (fileType >= kFileTypeCount) return VL_ERR_NOT_SUPPORTED;
    *pFormat = kFormatOfFileType[fileType];
    return VL_OK;
}

uint32_t VlAidingBufSize(uint32_t messageType, uint32_t fileType)
{
    switch (messageType) {
        case kMsgEphemeris:
        case kMsgSaEphemeris:
            return fileType == VL_AIDING_FILE_VL ? kEphemerisBufSize : 0;
        case kMsgAlmanac:
            switch (fileType) {
                case VL_AIDING_FILE_BINARY:
                case VL_AIDING_FILE_TEXT:
                case VL_AIDING_FILE_VL:
                case VL_AIDING_FILE_SEM:
                case VL_AIDING_FILE_YUMA:
                    return kAlmanacBufSize;
                default:
                    return 0;
            }
        case kMsgLtEphemeris:
            // Numbers 0 to 5 have an image; SEM and YUMA, 6 and 7, lie above VL.Z and give 0.
            return fileType <= VL_AIDING_FILE_VL_Z ? kLtEphemerisBufSize + VlLongTermEphemerisSizeOfGlobals() : 0;
        case kMsgIonosphere:
            return fileType == VL_AIDING_FILE_VL ? kIonosphereBufSize : 0;
        case kMsgUtcGpsTimeDiff:
            return fileType == VL_AIDING_FILE_VL ? kUtcGpsTimeDiffBufSize : 0;
        default:
            return 0;
    }
}

uint16_t VlAidingWidenWeek(uint16_t week, uint32_t modulus, uint16_t referenceWeek)
{
    // Modulus 0 would divide by zero below.
    if (modulus == 0 || modulus > 0x8000) return week;
    const int32_t m = static_cast<int32_t>(modulus);
    const int32_t w = week % m;
    // The full week congruent to w that is nearest to the reference, never
    // below the broadcast value itself.
    const int32_t diff = static_cast<int32_t>(referenceWeek) - w;
    // Adding m / 2 rounds to the nearest multiple, and an exact half goes to the later week. For
    // 142 modulo 1024 near 2190, diff is 2048, k is 2560 / 1024 = 2 and the week is 2190.
    int32_t k = diff >= 0 ? (diff + m / 2) / m : 0;
    int32_t full = w + k * m;
    while (full > 0xFFFF) full -= m;
    return static_cast<uint16_t>(full);
}

uint16_t VlAidingBuildWeek()
{
    // __DATE__ is "Mmm dd yyyy".
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    int32_t month = 1;
    for (int32_t i = 0; i < 12; ++i) {
        if (date[0] == kMonths[3 * i] && date[1] == kMonths[3 * i + 1] && date[2] == kMonths[3 * i + 2]) {
            month = i + 1;
        }
    }
    // A one-digit day is padded with a space, which has to count as 0.
    const int32_t day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    const int32_t year = (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
    const int32_t days = DaysFromCivil(year, month, day) - kGpsEpochDays;
    return days > 0 ? static_cast<uint16_t>(days / 7) : 0;
}

uint16_t VlAidingReferenceWeek()
{
    AgpsTime now{};
    // A reference of 0 would leave truncated weeks as sent, so a clock at week 0 counts as not
    // set.
    if (VlTimeSystemGet(&now) == VL_OK && now.week != 0) return now.week;
    return VlAidingBuildWeek();
}

uint16_t VlAidingWidenWeekNow(uint16_t week, uint32_t modulus)
{
    return VlAidingWidenWeek(week, modulus, VlAidingReferenceWeek());
}

uint16_t VlAidingFullWeek(uint16_t week, uint32_t modulus)
{
    // Near week 2400 a 0 would widen to 2048 and make an empty record look dated.
    if (week == 0 || week >= modulus) return week;
    return VlAidingWidenWeekNow(week, modulus);
}

int32_t VlAidingOpenRawFile(const char* path, VlFileHandle* pFile)
{
    if (path == nullptr || pFile == nullptr) return VL_ERR_ARGUMENT;
    *pFile = nullptr;
    const int32_t result = VlFileOpen(path, pFile, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
    if (*pFile != nullptr) return VL_OK;
    // A result that is not negative but came without a handle becomes VL_ERR_FAILED, so the caller
    // never sees success with a null file.
    if (result != VL_ERR_FILE_OPEN) return result < 0 ? result : VL_ERR_FAILED;
    int32_t raw = 0;
    const int32_t os = VlOsErrorGetLast(&raw);
    return os < 0 ? os : VL_ERR_FAILED;
}

int32_t VlAidingLongTermEphemerisLoad(void*, const char*, VlAidingLoadFormat)
{
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingLongTermEphemerisSave(const void*, const char*, VlAidingLoadFormat)
{
    return VL_ERR_NOT_SUPPORTED;
}

uint32_t VlLongTermEphemerisSizeOfGlobals()
{
    // VlAidingBufSize adds this to the long-term ephemeris image size.
    return 0;
}
