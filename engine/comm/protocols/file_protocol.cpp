// FILE protocol. Divisions: name expressions, saving, loading, class slots,
// properties.
#include "engine/comm/protocols/file_protocol.h"

#include <cstring>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/position.h"
#include "engine/aiding/tlm.h"
#include "engine/comm/comm_text.h"
#include "engine/runtime/context.h"
#include "engine/runtime/files.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// Takes both the base pointer of the class slots and the untyped context of the property
// functions. The cast holds only while base stays the first member of VlCommFileProtocol.
VlCommFileProtocol* Self(void* p)
{
    return reinterpret_cast<VlCommFileProtocol*>(p);
}

// ------------------------------------------------------- name expressions

int32_t Print(char* out, uint32_t size, const char* format, int32_t value)
{
    // A length equal to size is refused too, because the terminator would not fit: the 32-byte
    // buffer the name builder passes takes at most 31 characters.
    const int32_t n = VlStringFormat(out, size, format, value);
    return n <= 0 || static_cast<uint32_t>(n) >= size ? VL_ERR_RANGE : VL_OK;
}

// Counts from 2000, so 2015 gives "15" and 2005 gives "05".
int32_t VlFileExpYear(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%02d", u->year - 2000);
}
int32_t VlFileExpYearWide(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%04d", u->year);
}
// The calendar record counts months and days from 0.
int32_t VlFileExpMonthWide(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%02d", u->month + 1);
}
// Day 4 of the record is the 5th and prints as "05".
int32_t VlFileExpDayWide(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%02d", u->day + 1);
}
int32_t VlFileExpMonth(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%d", u->month + 1);
}
int32_t VlFileExpDay(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%d", u->day + 1);
}
int32_t VlFileExpMinute(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%02d", u->minute);
}
int32_t VlFileExpHour24(const AgpsTime*, const VlSystemTime* u, char* out, uint32_t size)
{
    return Print(out, size, "%02d", u->hour);
}
// Whole days since the start of the GPS week, which begins on Sunday: Sunday is 0, and Thursday at
// noon is 4.5 days, cut to 4.
int32_t VlFileExpDayInWeek(const AgpsTime* g, const VlSystemTime*, char* out, uint32_t size)
{
    return Print(out, size, "%d", static_cast<int32_t>(g->seconds / VL_DAY_SECONDS));
}
// Counts from 1. Both times are taken to GPS time and subtracted, so leap years need no table
// here. 5 March 2015 at 12:34 lies 31 + 28 + 4 = 63 whole days after the new year, which gives 64.
int32_t VlFileExpDayInYear(const AgpsTime* g, const VlSystemTime* u, char* out, uint32_t size)
{
    // Month 0 and day 0 of the zeroed record are 1 January at midnight, so only the year has to be
    // set.
    VlSystemTime newYear{};
    newYear.year = u->year;
    AgpsTime start{};
    if (VlTimeSystemToGps(&newYear, &start) < 0) return VL_ERR_RANGE;
    double seconds = 0;
    VlTimeDiffDouble(g, &start, &seconds);
    return Print(out, size, "%d", static_cast<int32_t>(seconds / VL_DAY_SECONDS) + 1);
}
// The width is a minimum, so week 1834 prints all four digits.
int32_t VlFileExpGpsWeek(const AgpsTime* g, const VlSystemTime*, char* out, uint32_t size)
{
    return Print(out, size, "%02d", g->week);
}

// Longest field name that is looked up between the brackets. The key buffer has one byte more for
// the terminator, and a longer name is dropped without a lookup.
constexpr uint32_t kExpressionNameMax = 15;

// ----------------------------------------------------------------- saving

void LogFailure(const char* what, const char* file, uint32_t type, int32_t result)
{
    // The text in what names the step that failed. When no file name could be built, Send passes
    // the raw expression as file, so the log still shows which setting is concerned.
    VlOsLogPrint(VL_OS_LOG_ERROR, "comm FILE: %s of message type %u, file \"%s\": %d", what, type, file, result);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_COMM, "%s of message type %u, file \"%s\": %d", what, type, file, result);
}

// Types saved only as whole data sets.
bool WholeSet(uint32_t type)
{
    // Save asks this twice: before making folders, and to tell a partial set, which is passed over
    // with VL_OK, from a type that has no file format. Positions are left out because they are
    // saved whatever complete says.
    switch (type) {
        case VL_MSG_EPHEMERIS:
        case VL_MSG_ALMANAC:
        case VL_MSG_LT_EPHEMERIS:
        case VL_MSG_IONOSPHERE:
        case VL_MSG_TLM:
        case VL_MSG_BITS:
            return true;
        default:
            return false;
    }
}

// The file's folders, made when missing: a fresh device has the data path
// but not the folders the configured names add to it.
int32_t MakeFolders(const char* file)
{
    // From the second save on the folders normally exist, so that result counts as success. Other
    // failures go back to Save, which then stops before it writes.
    const int32_t rc = VlFileMkDir(file);
    return rc == VL_ERR_EXISTS ? VL_OK : rc;
}

// Writes one DATA message to its file. The checks run from cheap to costly, and folders are made
// only once it is settled that a file will follow.
int32_t Save(const VlCommMessage& message, const char* file)
{
    const uint32_t type = VlMsgType(message.id);
    const VlCommDataMsg* data = static_cast<const VlCommDataMsg*>(message.payload);
    // Refused before the type is looked at, so a message without data is an error even for a type
    // that would be passed over.
    if (data == nullptr || data->pData == nullptr) return VL_ERR_ARGUMENT;
    // Accepted and dropped: the sender sees success, and neither folder nor file is made.
    if (type == VL_MSG_SA_EPHEMERIS) return VL_OK;
    // The same conditions as the saves below. A new type needs its case in the switch and its
    // entry in WholeSet, or its folders are not made.
    if (type == VL_MSG_POSITION || (data->complete == 1 && WholeSet(type))) {
        const int32_t made = MakeFolders(file);
        if (made < 0) return made;
    }
    // Has to come before the test of complete, since a position is a single record and may arrive
    // with complete 0.
    if (type == VL_MSG_POSITION) {
        return VlAidingPositionSave(static_cast<const VlGpsPosition*>(data->pData), file, VL_AIDING_FORMAT_VL_BINARY);
    }
    if (data->complete != 1) return WholeSet(type) ? VL_OK : VL_ERR_NOT_SUPPORTED;  // only whole sets are kept
    switch (type) {
        case VL_MSG_EPHEMERIS:
            return VlAidingEphemerisSave(static_cast<const VlAgpsEphemerisCollection*>(data->pData), file,
                                         VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_ALMANAC:
            return VlAidingAlmanacSave(static_cast<const VlAgpsAlmanacCollection*>(data->pData), file,
                                       VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_LT_EPHEMERIS:
            // Passed on untyped: the size of this collection is asked for at run time, as Load
            // does for its buffer.
            return VlAidingLongTermEphemerisSave(data->pData, file, VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_IONOSPHERE:
            return VlAidingIonosphereSave(static_cast<const VlAgpsIonosphere*>(data->pData), file,
                                          VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_TLM:
            return VlAidingTlmSave(static_cast<const VlAgpsTlmCollection*>(data->pData), file,
                                   VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_BITS:
            // The one type written as raw binary. LoadInto must name the same format, or the saved
            // bits could not be read back.
            return VlAidingBitsSave(static_cast<const VlGpsBits*>(data->pData), file, VL_AIDING_FORMAT_RAW_BINARY);
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------- loading

struct LoadRow {
    // Message type taken from the request's id, without its class.
    uint16_t requested;
    uint16_t answer;  // 0: no load, no answer
    uint32_t size;    // buffer bytes
};

// Maps a requested type to the type of its answer. The INITIAL types read the same file as the
// plain type and answer under the plain id, so one handler serves both; HCA uses the almanac
// collection but keeps its own id. Size 0 marks the long-term ephemeris, whose size is known only
// at run time.
constexpr LoadRow kLoads[] = {
    {.requested = VL_MSG_EPHEMERIS, .answer = VL_MSG_EPHEMERIS, .size = sizeof(VlAgpsEphemerisCollection)},
    {.requested = VL_MSG_INITIAL_EPHEMERIS, .answer = VL_MSG_EPHEMERIS, .size = sizeof(VlAgpsEphemerisCollection)},
    {.requested = VL_MSG_SA_EPHEMERIS, .answer = 0, .size = sizeof(VlAgpsEphemerisCollection)},
    {.requested = VL_MSG_ALMANAC, .answer = VL_MSG_ALMANAC, .size = sizeof(VlAgpsAlmanacCollection)},
    {.requested = VL_MSG_INITIAL_ALMANAC, .answer = VL_MSG_ALMANAC, .size = sizeof(VlAgpsAlmanacCollection)},
    {.requested = VL_MSG_HCA, .answer = VL_MSG_HCA, .size = sizeof(VlAgpsAlmanacCollection)},
    {.requested = VL_MSG_LT_EPHEMERIS, .answer = VL_MSG_LT_EPHEMERIS, .size = 0},
    {.requested = VL_MSG_INITIAL_LT_EPHEMERIS, .answer = VL_MSG_LT_EPHEMERIS, .size = 0},
    {.requested = VL_MSG_IONOSPHERE, .answer = VL_MSG_IONOSPHERE, .size = sizeof(VlAgpsIonosphere)},
    {.requested = VL_MSG_INITIAL_IONOSPHERE, .answer = VL_MSG_IONOSPHERE, .size = sizeof(VlAgpsIonosphere)},
    {.requested = VL_MSG_TLM, .answer = VL_MSG_TLM, .size = sizeof(VlAgpsTlmCollection)},
    {.requested = VL_MSG_INITIAL_TLM, .answer = VL_MSG_TLM, .size = sizeof(VlAgpsTlmCollection)},
    {.requested = VL_MSG_BITS, .answer = VL_MSG_BITS, .size = sizeof(VlGpsBits)},
    {.requested = VL_MSG_INITIAL_BITS, .answer = VL_MSG_BITS, .size = sizeof(VlGpsBits)},
};

// A null result means that the type has no row, and Send then skips the request with VL_OK. The SA
// ephemeris has a row, so it reaches Load and is turned away there by its answer 0.
const LoadRow* FindLoad(uint32_t type)
{
    for (const LoadRow& row : kLoads) {
        if (row.requested == type) return &row;
    }
    return nullptr;
}

// Every type is read in the format it is written in, so the engine reads
// back what it saved (the almanac too, whatever FILE-TYPE says).
int32_t LoadInto(uint16_t answer, void* buffer, const char* file)
{
    // Switches on the answer type, not the requested one, so the INITIAL types need no cases of
    // their own.
    switch (answer) {
        case VL_MSG_EPHEMERIS:
            return VlAidingEphemerisLoad(static_cast<VlAgpsEphemerisCollection*>(buffer), file,
                                         VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_ALMANAC:
        // HCA data has the almanac's layout and goes through the same loader. Requests for both
        // through one protocol object with a fixed path read the same file.
        case VL_MSG_HCA:
            return VlAidingAlmanacLoad(static_cast<VlAgpsAlmanacCollection*>(buffer), file, VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_LT_EPHEMERIS:
            return VlAidingLongTermEphemerisLoad(buffer, file, VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_IONOSPHERE:
            return VlAidingIonosphereLoad(static_cast<VlAgpsIonosphere*>(buffer), file, VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_TLM:
            return VlAidingTlmLoad(static_cast<VlAgpsTlmCollection*>(buffer), file, VL_AIDING_FORMAT_VL_BINARY);
        case VL_MSG_BITS:
            return VlAidingBitsLoad(static_cast<VlGpsBits*>(buffer), file, VL_AIDING_FORMAT_RAW_BINARY);
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
}

// Answers a request: the loaded data, or complete 0 and no data, so that
// the requester is never left waiting for a file that cannot be read.
int32_t Load(VlCommObject* p, uint32_t type, const char* file)
{
    const LoadRow* row = FindLoad(type);
    // Leaves before anything is allocated, logged or answered. Send does not pass this result on
    // to the sender.
    if (row == nullptr || row->answer == 0) return VL_ERR_NOT_SUPPORTED;
    VlAidingLoadFormat format = VL_AIDING_FORMAT_VL_BINARY;
    // From here on a failure does not return: it skips the remaining steps and falls through to
    // the answer, which then goes out with complete 0.
    int32_t result = VlAidingConvertFileType(Self(p)->fileType, &format);
    void* buffer = nullptr;
    // The table cannot hold this size as a constant, so it is asked for at each load.
    uint32_t size = row->answer == VL_MSG_LT_EPHEMERIS ? VlLongTermEphemerisSizeOfGlobals() : row->size;
    if (result >= 0) result = VlMemoryAllocateEx(&buffer, size, "file", "data", __FILE__, __LINE__);
    if (result >= 0) result = LoadInto(row->answer, buffer, file);
    // Starts out as the successful answer. The block below takes back complete and pData together,
    // so a half-filled buffer is not handed out.
    VlCommDataMsg answer{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = buffer};
    if (result < 0) {
        LogFailure("load", file, type, result);
        answer.complete = 0;
        answer.pData = nullptr;
    }
    // Runs before the buffer is freed, and the data is valid only during this call: a receiver
    // that wants to keep it must copy it.
    const int32_t delivered = VlCommProtocolHandleMsg(p, row->answer, &answer);
    if (delivered < 0) LogFailure("answer", file, row->answer, delivered);
    // Tests the buffer and not the result, because a load can fail after the allocation succeeded.
    if (buffer != nullptr) VlMemoryFreeEx(&buffer, __FILE__, __LINE__);
    // The load's own failure wins over that of the delivery, being the earlier cause.
    return result < 0 ? result : delivered;
}

// ------------------------------------------------------------- class slots

int32_t Create(VlCommObject* p, void*)
{
    // The empty expression marks an object without a path. Send refuses to work until one of the
    // path properties has been set.
    Self(p)->fileType = VL_AIDING_FILE_VL;
    Self(p)->expression[0] = '\0';
    return VL_OK;
}

int32_t Start(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    // An atomic update of one bit, so the other flags keep their values even when another thread
    // changes them at the same time.
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

// Nothing to release: the settings lie inside the object itself, and Load frees its buffer before
// it returns.
int32_t Destroy(VlCommObject**)
{
    return VL_OK;
}

// Requests load, DATA messages save. The first failure is returned (after
// every message was handled), so a sender learns that its data was not kept.
int32_t Send(VlCommObject* p, VlCommMessageBundle* pBundle)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommFileProtocol* self = Self(p);
    // Comes before the look at the bundle, so an object without a path reports VL_ERR_FAILED
    // whatever it is sent, and no file is touched.
    if (self->expression[0] == '\0') return VL_ERR_FAILED;
    if (pBundle == nullptr) return VL_ERR_NULL_HANDLE;
    int32_t first = VL_OK;
    // Caps the count so that the loop stays within the bundle's limit; messages counted beyond it
    // are ignored.
    const uint32_t count = pBundle->count < VL_COMM_BUNDLE_MAX ? pBundle->count : VL_COMM_BUNDLE_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const VlCommMessage& message = pBundle->messages[i];
        const uint32_t type = VlMsgType(message.id);
        char file[VL_COMM_FILE_EXPRESSION_MAX + 1];
        // Built anew for each message from the current clock. Messages of one bundle can therefore
        // land in different files when a field such as the day changes between them.
        int32_t result = VlFileGetNameByExpression(self->expression, file, sizeof file);
        if (result >= 0) {
            // Any class other than REQUEST is treated as data to be saved.
            if (VlMsgClass(message.id) == VL_MSG_CLASS_REQUEST) {
                // A type without a row, such as the time, is no error here: the request is passed
                // over so that another source may serve it.
                result = FindLoad(type) != nullptr ? Load(p, type, file) : VL_OK;
            } else {
                result = Save(message, file);
                if (result < 0) LogFailure("save", file, type, result);
            }
        } else {
            LogFailure("file name", self->expression, type, result);
        }
        // An unsupported type does not count as a failure for the sender. Of several real failures
        // the earliest stays: VL_ERR_ARGUMENT followed by VL_ERR_RANGE returns VL_ERR_ARGUMENT.
        if (result < 0 && result != VL_ERR_NOT_SUPPORTED && first == VL_OK) first = result;
    }
    return first;
}

// Accepts and ignores incoming bytes, since Load delivers its answers directly.
int32_t HandleIncoming(VlCommObject*, const char*, uint32_t)
{
    return VL_OK;
}

}  // namespace

// ------------------------------------------------------------- expressions

const VlLookupRow gExpressionType[] = {
    {.name = "YY", .value = VlLookupFromPointer(&VlFileExpYear)},
    {.name = "YYYY", .value = VlLookupFromPointer(&VlFileExpYearWide)},
    {.name = "MM", .value = VlLookupFromPointer(&VlFileExpMonthWide)},
    {.name = "DD", .value = VlLookupFromPointer(&VlFileExpDayWide)},
    {.name = "M", .value = VlLookupFromPointer(&VlFileExpMonth)},
    {.name = "D", .value = VlLookupFromPointer(&VlFileExpDay)},
    {.name = "MIN", .value = VlLookupFromPointer(&VlFileExpMinute)},
    {.name = "H24", .value = VlLookupFromPointer(&VlFileExpHour24)},
    {.name = "DW", .value = VlLookupFromPointer(&VlFileExpDayInWeek)},
    {.name = "DY", .value = VlLookupFromPointer(&VlFileExpDayInYear)},
    {.name = "GW", .value = VlLookupFromPointer(&VlFileExpGpsWeek)},
    {.name = nullptr, .value = 0},
};

// Copies the expression and replaces each "*[NAME]" by the field the table formats for it. Unknown
// fields vanish instead of failing, so a result of VL_OK does not prove that every field was
// recognised.
int32_t VlFileGetNameByExpressionAt(const char* expression, const AgpsTime* pTime, char* name, uint32_t size)
{
    if (expression == nullptr || pTime == nullptr || name == nullptr || size == 0) return VL_ERR_ARGUMENT;
    // A larger buffer does not allow a longer name, so the result depends on the expression and
    // the time and not on the caller's buffer, once that has 260 bytes.
    if (size > VL_COMM_FILE_EXPRESSION_MAX + 1) size = VL_COMM_FILE_EXPRESSION_MAX + 1;
    VlSystemTime utc{};
    // Converted once, so that all the fields of a name describe the same moment.
    VlTimeGpsToSystem(pTime, &utc);
    uint32_t length = 0;
    // Keeps one byte free for the terminator. With size 260, 255 characters plus a 4-digit year
    // make 259 and fit; 256 plus 4 make 260 and are refused.
    auto append = [&](const char* text, uint32_t n) {
        if (length + n >= size) return false;
        memcpy(name + length, text, n);
        length += n;
        return true;
    };
    name[0] = '\0';
    for (const char* c = expression; *c != '\0';) {
        if (*c != '*') {
            if (!append(c, 1)) return VL_ERR_RANGE;
            ++c;
            continue;
        }
        const char next = c[1];
        if (next == '\0') break;  // a trailing asterisk is dropped
        if (next == '*') {
            if (!append(c, 1)) return VL_ERR_RANGE;  // the second of two is dropped
            c += 2;
            continue;
        }
        // An asterisk before any other character is plain text, and both are copied: "a*Xb" stays
        // "a*Xb".
        if (next != '[') {
            if (!append(c, 2)) return VL_ERR_RANGE;
            c += 2;
            continue;
        }
        // Without a closing bracket the rest of the expression is the field name, so "open*[YYYY"
        // gives "open2015".
        const char* close = strchr(c + 2, ']');
        const char* end = close != nullptr ? close : c + 2 + strlen(c + 2);
        const size_t nameLength = static_cast<size_t>(end - (c + 2));
        if (nameLength <= kExpressionNameMax) {
            char key[kExpressionNameMax + 1];
            memcpy(key, c + 2, nameLength);
            key[nameLength] = '\0';
            VlLookupValue value = 0;
            // A name missing from the table adds nothing and the copying goes on: "a*[NOPE]b"
            // gives "ab".
            if (VlLookupGet(gExpressionType, key, nullptr, &value, nullptr) >= 0) {
                char text[32];
                // The table keeps the functions as plain lookup values, so each function listed
                // there must have exactly this signature.
                const auto format = reinterpret_cast<VlFileExpressionFn>(value);
                // A field whose function fails is left out like an unknown one. Only text that
                // does not fit ends the whole name with an error.
                if (format(pTime, &utc, text, sizeof text) >= 0 && !append(text, strlen(text))) return VL_ERR_RANGE;
            }
        }
        // Goes on behind the bracket, or at the terminator when there was none, which ends the
        // loop.
        c = close != nullptr ? close + 1 : end;
    }
    // The terminator is written only after everything fitted, so name is to be read only after
    // VL_OK.
    name[length] = '\0';
    return VL_OK;
}

int32_t VlFileGetNameByExpression(const char* expression, char* name, uint32_t size)
{
    AgpsTime now{};
    VlTimeSystemGet(&now);
    return VlFileGetNameByExpressionAt(expression, &now, name, size);
}

int32_t IsAidingFormatSupported(uint32_t fileType, uint16_t messageId)
{
    // Drops the class, so a request and a DATA message of one type get the same result.
    const uint32_t type = VlMsgType(messageId);
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_NOT_SUPPORTED;
    switch (type) {
        case VL_MSG_EPHEMERIS:
        case VL_MSG_ALMANAC:
        case VL_MSG_IONOSPHERE:
        case VL_MSG_LT_EPHEMERIS:
        case VL_MSG_SA_EPHEMERIS:
        case VL_MSG_HCA:
        case VL_MSG_INITIAL_EPHEMERIS:
        case VL_MSG_INITIAL_ALMANAC:
        case VL_MSG_INITIAL_IONOSPHERE:
        case VL_MSG_INITIAL_LT_EPHEMERIS:
            return fileType == VL_AIDING_FILE_VL ? VL_OK : VL_ERR_NOT_SUPPORTED;
        case VL_MSG_BITS:
        case VL_MSG_INITIAL_BITS:
            // Bits may be kept under either file type, unlike the types above, which need the VL
            // type.
            return fileType == VL_AIDING_FILE_BINARY || fileType == VL_AIDING_FILE_VL ? VL_OK : VL_ERR_NOT_SUPPORTED;
        default:
            // The remaining types do not depend on the file type: a position is accepted even with
            // the text type.
            return VL_OK;
    }
}

// -------------------------------------------------------------- properties

// Paths that do not fit are refused, never cut: a cut name is another file.
int32_t SetFileProtocolFullPath(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t,
                                uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    // The text is stored as an expression; its fields are filled in at each Send, not here.
    return VlCommTextCopy(Self(context)->expression, sizeof Self(context)->expression, value->value.text, false);
}

int32_t GetFileProtocolFullPath(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t,
                                uint32_t)
{
    if (context == nullptr) return VL_ERR_ARGUMENT;
    return VlCommTextGet(value, Self(context)->expression);
}

int32_t SetFileProtocolRelativePath(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t,
                                    uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    const char* root = nullptr;
    // The data path must be registered in the context before this property is set. It is copied
    // into the expression now, so a later change of ROOT does not reach this object.
    const int32_t found = VlContextGet("ROOT", reinterpret_cast<void**>(const_cast<char**>(&root)));
    if (found < 0) return found;
    // A null text counts as empty and leaves the data path alone as the expression.
    const char* relative = value->value.text != nullptr ? value->value.text : "";
    const size_t rootLength = strnlen(root, VLFILE_PATH_SIZE);
    const size_t relativeLength = strnlen(relative, VLFILE_PATH_SIZE);
    // Checked before the first byte is written, so a refused path leaves the old expression whole.
    // The most is 258 characters, for instance 9 of data path and 249 of relative path.
    if (rootLength + relativeLength > VL_COMM_FILE_EXPRESSION_MAX - 1) return VL_ERR_RANGE;
    char* expression = Self(context)->expression;
    // Joined without a separator, so the data path has to end in a slash. Asterisks in either part
    // are read as fields later.
    memcpy(expression, root, rootLength);
    memcpy(expression + rootLength, relative, relativeLength);
    expression[rootLength + relativeLength] = '\0';
    return VL_OK;
}

int32_t GetFileProtocolRelativePath(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                    uint32_t user1, uint32_t user2)
{
    // Gives the joined expression with the data path in front, because the two parts are not kept
    // apart.
    return GetFileProtocolFullPath(context, name, value, child, user1, user2);
}

int32_t SetVlCommProtocolFileFileType(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t,
                                      uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    VlLookupValue type = 0;
    const int32_t found = VlLookupGet(gAidingFileType, value->value.text, nullptr, &type, nullptr);
    // The lookup's failures all become this one code, and the previous file type stays in force.
    if (found < 0) return VL_ERR_NOT_FOUND;
    Self(context)->fileType = static_cast<uint32_t>(type);
    return VL_OK;
}

// No count goes with this list; the empty entry at its end closes it.
const VlPropertyEntry gVlCommFileProtocolProperties[] = {
    {.name = "FULL-PATH",
     .type = VL_VARIANT_TEXT,
     .getter = GetFileProtocolFullPath,
     .setter = SetFileProtocolFullPath},
    // Written back as FULL-PATH only: the expression already holds the data
    // path, and a RELATIVE-PATH read back would put it in front a second time.
    {.flags = VL_PROPERTY_WRITE_ONLY,
     .name = "RELATIVE-PATH",
     .type = VL_VARIANT_TEXT,
     .setter = SetFileProtocolRelativePath},
    {.flags = VL_PROPERTY_WRITE_ONLY,
     .name = "FILE-TYPE",
     .type = VL_VARIANT_TEXT,
     .setter = SetVlCommProtocolFileFileType},
    {},
};

// Send does the whole work, answers included, so the slots from Write on stay null. The size must
// be that of the full struct, because Create writes to the members behind base.
const VlCommClass VlCommProtocolFileObject = {
    .objectSize = sizeof(VlCommFileProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .properties = gVlCommFileProtocolProperties,
    .Create = Create,
    .Start = Start,
    .Stop = Stop,
    .Destroy = Destroy,
    .Send = Send,
    .HandleIncoming = HandleIncoming,
    .Write = nullptr,
    .Receive = nullptr,
    .Connect = nullptr,
    .DisConnect = nullptr,
};
