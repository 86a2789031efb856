// NMEA protocol, output side. Divisions: process-wide state, class slots,
// writer, rates, position fields, fix sentences, satellite sentences, hold
// logic and Send, properties and services.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/property.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// 180 divided by pi; PrepareFix uses it because the fix record holds its angles in radians.
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMsToKnots = 1.9438452;
constexpr double kKnotsToKmh = 1.852;
constexpr double kSpeedCapKnots = 9999.999999;
// The count starts at 0 and is compared with <=, so counts 0 to 14 pass and 15 satellite outputs
// are held.
constexpr int32_t kHoldOutputsMax = 14;  // held outputs after a lost fix

// ------------------------------------------------------ process-wide state

// One set for all NMEA protocols; guarded by gHoldLock (taken inside
// "NmeaSend", never the other way round).
struct NmeaHoldState {
    // Set by the first Send while it is null and cleared when that object is destroyed.
    // VlCommProtocolNmeaPeriodSet changes the rates of this one protocol.
    VlCommNmeaProtocol* ofRecord;  // first protocol whose Send ran
    uint32_t modeState;            // gModeState
    // Written by WriteRmc, 1 for status A and 0 for status V, so it changes only when an RMC
    // sentence is due.
    uint8_t preFix;                // gbPreFix
    // Set from the navigation result and read for the satellite result, so the satellite output
    // follows the latest navigation result handled.
    uint8_t rmcState;              // gbRMCState
    NavFixRecord nav;              // gnav
    SatInfoResult satInfo;         // gSatInfo
    // Valid fixes counted up to 2; the hold needs the full 2.
    int32_t stoppingCount;         // gnStoppingCount, 0..2
    // Held satellite outputs since the last valid fix; navigation outputs read it but do not raise
    // it.
    int32_t count;                 // gnCount
    uint8_t moving;                // gbMoving
};
NmeaHoldState gHold{};
std::mutex gHoldLock;
std::atomic<const VlPropertyEntry*> gSoftwareTable{nullptr};
std::atomic<void*> gSoftwareContext{nullptr};

// The cast relies on the object header being at the very start of VlCommNmeaProtocol, and on the
// class's objectSize covering the whole structure.
VlCommNmeaProtocol* Self(void* p)
{
    return reinterpret_cast<VlCommNmeaProtocol*>(p);
}

// A counter of 0 is due at any rate but 0, so the enabled sentences go out at the next chance and
// not after the rest of their period.
void ResetCounters(VlCommNmeaProtocol* p)
{
    for (VlNmeaRate& r : p->rates) r.counter = 0;
}

// Appends formatted text at *pLength; false when it does not fit.
bool Append(VlCommNmeaProtocol* p, uint32_t* pLength, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Append(VlCommNmeaProtocol* p, uint32_t* pLength, const char* format, ...)
{
    // Without this test the room computed below could wrap round to a huge unsigned number.
    if (*pLength >= VL_NMEA_BUFFER_SIZE) return false;
    va_list args;
    va_start(args, format);
    const int32_t n = VlStringFormatV(p->output + *pLength, VL_NMEA_BUFFER_SIZE - *pLength, format, args);
    va_end(args);
    // The terminator needs a byte as well, hence >=. On failure the length stays put, so it still
    // marks the end of the last piece that fitted.
    if (n < 0 || *pLength + static_cast<uint32_t>(n) >= VL_NMEA_BUFFER_SIZE) return false;
    *pLength += static_cast<uint32_t>(n);
    return true;
}

const char* SoftwareText(const char* row)
{
    // The table is read before the context, the reverse of the order in which
    // VlCommNmeaSoftwareTableSet stores them. A reader that sees a new table therefore sees its
    // context too.
    const VlPropertyEntry* table = gSoftwareTable.load();
    void* context = gSoftwareContext.load();
    if (table == nullptr || context == nullptr) return "";
    VlVariant value{};
    if (VlPropertyGet(table, row, &value, context) < 0 || value.type != VL_VARIANT_TEXT ||
        value.value.text == nullptr) {
        return "";
    }
    // This is the pointer the property delivered, not a copy; the caller formats it into its own
    // buffer at once.
    return value.value.text;
}

// Leaves the finished sentence in p->version, from where SendVersionMessage repeats it. Texts that
// change later appear only after the next Start.
void BuildVersionSentence(VlCommNmeaProtocol* p)
{
    char* v = p->version;
    // The 8 bytes held back leave room for "*XX", CR, LF and the terminator, 6 in all.
    const int32_t n = VlStringFormat(v, VL_NMEA_BUFFER_SIZE - 8, "$%s,Version %s Build %s Date %s ", "PVLDV",
                                     SoftwareText("VERSION"), SoftwareText("BUILD"), SoftwareText("DATE"));
    uint32_t length = n < 0 ? 0 : static_cast<uint32_t>(n);
    // The reported length may exceed the room given, and the loops below must stay inside the
    // buffer.
    if (length > VL_NMEA_BUFFER_SIZE - 8) length = VL_NMEA_BUFFER_SIZE - 8;
    // The texts come from the engine's tables; none may break the framing.
    for (uint32_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        // '$' would start a new sentence and '*' would end this one at the receiver. A NUL is
        // blanked as well, since SendVersionMessage takes the length with strnlen and would stop
        // there.
        if (c < 0x20 || c >= 0x7F || c == '$' || c == '*') v[i] = ' ';
    }
    // Summed after the blanking, because the checksum must match the bytes that are sent.
    uint8_t sum = 0;
    for (uint32_t i = 1; i < length; ++i) sum ^= static_cast<uint8_t>(v[i]);
    VlStringFormat(v + length, VL_NMEA_BUFFER_SIZE - length, "*%02X\r\n", sum);
}

// One failing interface does not keep the bytes from the others. The lowest result is returned: 0,
// -8 and -3 give -8, and positive results count as VL_OK.
int32_t WriteToInterfaces(VlCommNmeaProtocol* p, const char* bytes, uint32_t length, bool startedOnly)
{
    int32_t result = VL_OK;
    const uint32_t count = p->base.interfaceCount < VL_COMM_ATTACH_MAX ? p->base.interfaceCount : VL_COMM_ATTACH_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        VlCommObject* iface = p->base.interfaces[i];
        // Empty slots and classes without a Write, such as a protocol class, are passed over
        // without an error.
        if (iface == nullptr || iface->commClass == nullptr || iface->commClass->Write == nullptr) continue;
        if (startedOnly && (iface->flags.load() & VL_COMM_FLAG_STARTED) == 0) continue;
        const int32_t r = iface->commClass->Write(iface, bytes, length);
        if (r < result) result = r;
    }
    return result;
}

}  // namespace

void VlCommNmeaSoftwareTableSet(const VlPropertyEntry* table, void* context)
{
    // Context first, table second: SoftwareText loads them the other way round and so cannot pair
    // a new table with the context from before.
    gSoftwareContext.store(context);
    gSoftwareTable.store(table);
}

void VlCommNmeaHoldStateReset()
{
    std::lock_guard<std::mutex> guard(gHoldLock);
    // The protocol of record survives the reset; otherwise VlCommProtocolNmeaPeriodSet would fail
    // until the next Send.
    VlCommNmeaProtocol* ofRecord = gHold.ofRecord;
    gHold = NmeaHoldState{};
    gHold.ofRecord = ofRecord;
}

// ------------------------------------------------------------- class slots

int32_t VlCommProtocolNmeaCreate(VlCommObject* pObject, void*)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommNmeaProtocol* p = Self(pObject);
    p->drReport = 1;
    // The slot order is that of user1 in gCommNmeaTable: GGA, GSV, GSA, RMC, GLL, VTG, ZDA. VTG
    // and ZDA are thus off until a rate is set.
    constexpr uint32_t kDefaultRates[VL_NMEA_RATE_SLOTS] = {1, 1, 1, 1, 1, 0, 0};
    for (uint32_t i = 0; i < VL_NMEA_RATE_SLOTS; ++i) p->rates[i] = {.rate = kDefaultRates[i], .counter = 0};
    p->state = VL_NMEA_WAIT_DOLLAR;
    const int32_t result = VlLockCreate(&p->inputLock, "NmeaInput");
    // Returning here skips the second lock; Destroy tests both pointers for null before it
    // destroys them.
    if (result < 0) return result;
    return VlLockCreate(&p->sendLock, "NmeaSend");
}

int32_t VlCommProtocolNmeaStart(VlCommObject* pObject)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommNmeaProtocol* p = Self(pObject);
    pObject->flags.fetch_or(VL_COMM_FLAG_STARTED);
    // p->output is shared by the senders, so even this first message needs the lock that Send
    // takes.
    VlLockGuardable sendLock{p->sendLock};
    std::lock_guard<VlLockGuardable> guard(sendLock);
    BuildVersionSentence(p);
    SendVersionMessage(p);
    return VL_OK;
}

int32_t VlCommProtocolNmeaStop(VlCommObject* pObject)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    // Only the flag changes. Rates, locks and version text stay, so a later Start needs no new
    // Create.
    pObject->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t VlCommProtocolNmeaDestroy(VlCommObject** ppObject)
{
    if (ppObject == nullptr || *ppObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommNmeaProtocol* p = Self(*ppObject);
    {
        // The protocol of record must not outlive its object.
        std::lock_guard<std::mutex> guard(gHoldLock);
        // VlCommProtocolNmeaPeriodSet would otherwise write rates into a destroyed object. The
        // next protocol to send takes the empty place.
        if (gHold.ofRecord == p) gHold.ofRecord = nullptr;
    }
    if (p->inputLock != nullptr) VlLockDestroy(&p->inputLock);
    return p->sendLock != nullptr ? VlLockDestroy(&p->sendLock) : VL_OK;
}

// ------------------------------------------------------------------ writer

int32_t SendVersionMessage(VlCommNmeaProtocol* p)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    // A length of 0 means that Start has not built the text yet, which is refused below.
    const uint32_t length = static_cast<uint32_t>(strnlen(p->version, VL_NMEA_BUFFER_SIZE - 1));
    if (length == 0) return VL_ERR_ARGUMENT;
    // Overwrites p->output, so the call belongs between two sentences and never in the middle of
    // building one. The caller holds the send lock.
    memcpy(p->output, p->version, length);
    p->output[length] = '\0';
    // With false the sentence also goes to attached interfaces that are not started, unlike the
    // sentences from CalcChecksumAndSend.
    return WriteToInterfaces(p, p->output, length, false);
}

int32_t CalcChecksumAndSend(VlCommNmeaProtocol* p, uint32_t length, uint8_t scramble)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    if (length == 0) return VL_ERR_ARGUMENT;
    // A body that is too long is cut, not refused.
    if (length > VL_NMEA_BUFFER_SIZE - 6) length = VL_NMEA_BUFFER_SIZE - 6;  // room for "*XX\r\n"
    p->output[length] = '\0';
    if (scramble != 0) {
        // Only what follows the first comma is scrambled, in place and at the same length, so the
        // sentence name stays readable for the receiver.
        char* comma = static_cast<char*>(memchr(p->output, ',', length));
        if (comma != nullptr) {
            char* payload = comma + 1;
            VlNmeaXLogScramble(payload, static_cast<uint32_t>(p->output + length - payload));
        }
    }
    uint8_t sum = 0;
    // Runs after the scrambling, so that the sum covers the bytes on the wire, without the '$'.
    // The body "$PVLDS,hello world" gets "*51".
    for (uint32_t i = 1; i < length; ++i) sum ^= static_cast<uint8_t>(p->output[i]);
    const int32_t n = VlStringFormat(p->output + length, VL_NMEA_BUFFER_SIZE + 1 - length, "*%02X\r\n", sum);
    if (n != 5) return VL_ERR_RANGE;
    return WriteToInterfaces(p, p->output, length + 5, true);
}

// ------------------------------------------------------------------- rates

bool TimeToSendNmeaMessage(uint32_t rate, uint32_t* pCounter)
{
    if (rate == 0 || pCounter == nullptr) return false;
    // The test comes before the count, so the first call after a reset is due. With rate 5 the
    // counters 0, 5 and 10 are due and those between are not; rate 0 returned above and does not
    // count at all.
    const bool due = *pCounter % rate == 0;
    ++*pCounter;
    return due;
}

// The GSA fix type: 1 is no fix, 2 is 2D, 3 is 3D. Four satellites are the fewest for a 3D fix, so
// 4 gives 3 and 3 gives 2.
uint32_t TypeOfSolution(int32_t used, uint32_t status)
{
    if (status == NAV_FIX_STATUS_NO_FIX) return 1;
    return used > 3 ? 3 : 2;
}

// Horizontal speed from metres per second: 3 east and 4 north make 5 m/s, or 9.72 knots. Values
// below 0.01 become 0, so that a receiver at rest shows no drift.
double CalculateVelocity(double east, double north)
{
    double knots = std::sqrt(east * east + north * north) * kMsToKnots;
    if (knots < 0.01) knots = 0;
    if (knots > 10000) knots = 10000;
    return knots;
}

// --------------------------------------------------------- position fields

namespace {

// Splits the angle by truncating, never rounding, so minutes stay below 60 and the fraction below
// 10000 with no carry. 48.125 gives 48, 7 and 5000, written as 4807.5000 for a latitude. The sign
// is dropped here; the caller puts it into the hemisphere letter.
int32_t FormatAngle(double degrees, char* buffer, uint32_t room, uint32_t status, const char* format, char hemisphere)
{
    const double a = std::fabs(degrees);
    const int32_t whole = static_cast<int32_t>(a);
    const double minutesAll = (a - whole) * 60.0;
    const int32_t minutes = static_cast<int32_t>(minutesAll);
    const int32_t fraction = static_cast<int32_t>((minutesAll - minutes) * 10000.0);
    // Without a fix, an angle that would print as zero leaves value and hemisphere empty. With
    // status 0 it is written out, since the equator and the zero meridian are real positions.
    if (status != 0 && whole == 0 && minutes == 0 && fraction == 0) return VlStringFormat(buffer, room, ",,");
    return VlStringFormat(buffer, room, format, whole, minutes, fraction, hemisphere);
}

}  // namespace

int32_t FormatLatitude(double degrees, char* buffer, uint32_t room, uint32_t status)
{
    return FormatAngle(degrees, buffer, room, status, "%02d%02d.%04d,%c,", degrees < 0 ? 'S' : 'N');
}

int32_t FormatLongitude(double degrees, char* buffer, uint32_t room, uint32_t status)
{
    char hemisphere = degrees < 0 ? 'W' : 'E';
    // Longitudes may also come as 0 to 360, which PrepareFix lets through. 190 becomes 170 with
    // the letter W.
    if (degrees > 180) {
        degrees = 360 - degrees;
        hemisphere = 'W';
    }
    return FormatAngle(degrees, buffer, room, status, "%03d%02d.%04d,%c,", hemisphere);
}

// ----------------------------------------------------------- fix sentences

namespace {

// Reads the degrees that PrepareFix stored in p, so PrepareFix must have run for this fix.
bool AppendPosition(VlCommNmeaProtocol* p, uint32_t* pLength, uint32_t status)
{
    char field[64];
    if (FormatLatitude(p->latitude, field, sizeof field, status) < 0) return false;
    if (!Append(p, pLength, "%s", field)) return false;
    if (FormatLongitude(p->longitude, field, sizeof field, status) < 0) return false;
    return Append(p, pLength, "%s", field);
}

double Course(const NavFixRecord* f)
{
    // Headings may be negative, while the sentences hold 0 to 360: -90 is written as 270.
    return f->heading < 0 ? f->heading + 360 : f->heading;
}

// With DR-REPORT off a predicted position is marked like an ordinary one: quality 1 in GGA and
// mode A in GLL.
bool DeadReckoned(const VlCommNmeaProtocol* p, const NavFixRecord* f)
{
    return (f->fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) != 0 && p->drReport == 1;
}

double Clamp(double v, double low, double high)
{
    // A NaN fails both comparisons and passes through unchanged.
    return v < low ? low : (v > high ? high : v);
}

int32_t WriteGga(VlCommNmeaProtocol* p, const NavFixRecord* f)
{
    uint32_t n = 0;
    // The chain on ok stops the appending at the first piece that does not fit. The sentence is
    // then dropped with VL_ERR_RANGE and no part of it is sent.
    bool ok = Append(p, &n, "$GPGGA,%s,", p->timeText) && AppendPosition(p, &n, f->status);
    if (f->status == NAV_FIX_STATUS_NO_FIX || f->positionSuppressed == 1) {
        ok = ok && Append(p, &n, "0,0,");
    } else {
        // GGA quality 6 is an estimated position, 1 an ordinary GPS fix; the branch above writes 0
        // for none.
        ok = ok && Append(p, &n, DeadReckoned(p, f) ? "6,%02d," : "1,%02d,", static_cast<int>(f->satsUsed));
    }
    double h = f->hdop;
    // Draws values above 0.6 together: 1.6 is reported as 1.0 and 2.6 as 1.4. WriteGsa writes the
    // hdop without this step, so the two sentences can differ for the same fix.
    if (h > 0.6) h = (h - 0.6) * 0.4 + 0.6;
    h = Clamp(h, 0.001, 99);
    // An hdop of 0 was raised to 0.001 by the clamp and so ends as an empty field, not as a
    // perfect 0.0.
    ok = ok && (h > 0.01 ? Append(p, &n, "%01.1f,", h) : Append(p, &n, ","));
    ok = ok && Append(p, &n, "%03.1f,", f->altitude) && Append(p, &n, "M,,M,,0000");
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

int32_t WriteGsa(VlCommNmeaProtocol* p, const NavFixRecord* f)
{
    const uint32_t type = f->positionSuppressed == 1 ? 1 : TypeOfSolution(f->satsUsed, f->status);
    uint32_t n = 0;
    bool ok = Append(p, &n, "$GPGSA,A,%1d,", static_cast<int>(type));
    // Runs over 12 slots whatever the number of satellites, since receivers find the DOP values by
    // position; unused slots become empty fields.
    for (int32_t i = 0; i < 12; ++i) {
        const bool used =
            i < f->satsUsed && f->usedPrns[i] != 0 && f->status != NAV_FIX_STATUS_NO_FIX && f->positionSuppressed == 0;
        ok = ok && (used ? Append(p, &n, "%02d,", static_cast<int>(f->usedPrns[i])) : Append(p, &n, ","));
    }
    const double pdop = f->pdop > 99 ? 99 : f->pdop;
    const double hdop = Clamp(f->hdop, 0.001, 99);
    const double vdop = f->vdop > 99 ? 99 : f->vdop;
    // One usable value is enough to print the three; otherwise two commas keep the fields in
    // place.
    if (pdop > 0.01 || hdop > 0.01 || vdop > 0.01) {
        ok = ok && Append(p, &n, "%01.1f,%01.1f,%01.1f", pdop, hdop, vdop);
    } else {
        ok = ok && Append(p, &n, ",,");
    }
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

// Besides the sentence, this sets preFix in the hold state, which decides whether NavResultOutput
// and SatInfoOutput may hold at all. The caller must hold gHoldLock.
int32_t WriteRmc(VlCommNmeaProtocol* p, const NavFixRecord* f, NmeaHoldState* h)
{
    uint32_t n = 0;
    double speed = p->groundSpeedKnots;
    bool ok;
    if (f->status != 0 || f->positionSuppressed != 0) {
        ok = Append(p, &n, "$GPRMC,%s,V,", p->timeText);
        speed = 0;
        h->preFix = 0;
    } else {
        ok = Append(p, &n, "$GPRMC,%s,A,", p->timeText);
        h->preFix = 1;
    }
    ok = ok && AppendPosition(p, &n, f->status);
    // The calendar record counts days and months from 0.
    const int day = p->calendar.day + 1;
    const int month = p->calendar.month + 1;
    // RMC has a two-digit year, 2015 as 15; ZDA writes it in full.
    const int year = p->calendar.year % 100;
    // With an unreliable velocity the course stays empty, while the speed is still written.
    if ((f->fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE) != 0) {
        ok = ok && Append(p, &n, "%2.2f,,%02d%02d%02d,,A", speed, day, month, year);
    } else {
        ok = ok && Append(p, &n, "%2.2f,%3.2f,%02d%02d%02d,,A", speed, Course(f), day, month, year);
    }
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

int32_t WriteGll(VlCommNmeaProtocol* p, const NavFixRecord* f)
{
    uint32_t n = 0;
    bool ok = Append(p, &n, "$GPGLL,") && AppendPosition(p, &n, f->status);
    // The letters after the time are status and mode: V,N without a fix, A,E for an estimated
    // position, A,A for an ordinary one.
    const char* tail = f->status == NAV_FIX_STATUS_NO_FIX ? "%s,V,N" : (DeadReckoned(p, f) ? "%s,A,E" : "%s,A,A");
    ok = ok && Append(p, &n, tail, p->timeText);
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

int32_t WriteVtg(VlCommNmeaProtocol* p, const NavFixRecord* f)
{
    // Without a fix the speed is written as 0 in both units. 10 knots give 10.0,N and 18.5,K.
    const double knots = f->status != 0 ? 0 : p->groundSpeedKnots;
    uint32_t n = 0;
    bool ok = Append(p, &n, "$GPVTG,%03.1f,T,,,%03.1f,N,%03.1f,K,", Course(f), knots, knots * kKnotsToKmh) &&
              Append(p, &n, "%s", f->status == NAV_FIX_STATUS_NO_FIX ? "N" : "A");
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

int32_t WriteZda(VlCommNmeaProtocol* p)
{
    uint32_t n = 0;
    // Day and month are counted from 0 in the calendar record, as in WriteRmc. The two commas at
    // the end are the empty local zone fields.
    const bool ok = Append(p, &n, "$GPZDA,%s,", p->timeText) &&
                    Append(p, &n, "%02d,%02d,%02d", p->calendar.day + 1, p->calendar.month + 1, p->calendar.year) &&
                    Append(p, &n, ",,");
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

// Degrees, calendar time and time text of a fix; the conversion's error.
int32_t PrepareFix(VlCommNmeaProtocol* p, NavFixRecord* f)
{
    // f is the caller's copy, so the status may be changed below without touching the original
    // fix.
    p->latitude = f->latitude * kRadToDeg;
    p->longitude = f->longitude * kRadToDeg;
    // Implausible values turn the fix into "no fix" instead of failing, so the sentences still go
    // out, marked as invalid.
    if (f->altitude > 16000 || f->altitude < -600 || p->latitude > 90 || p->latitude < -90 || p->longitude < -180 ||
        p->longitude > 360 || f->time.seconds > VL_GPS_WEEK_SECONDS) {
        f->status = NAV_FIX_STATUS_NO_FIX;
    }
    p->groundSpeedKnots = CalculateVelocity(f->velEast, f->velNorth);
    const int32_t converted = VlTimeGpsToSystem(&f->time, &p->calendar);
    // Without a calendar time no sentence can be built; the caller returns the error before it
    // writes anything.
    if (converted < 0) return converted;
    // The remainders keep every part at two digits, and the last one is hundredths of a second:
    // 500000 microseconds give 50.
    VlStringFormat(p->timeText, sizeof p->timeText, "%02d%02d%02d.%02d", p->calendar.hour % 100,
                   p->calendar.minute % 100, p->calendar.second % 100,
                   static_cast<int>(p->calendar.microseconds / 10000 % 100));
    return VL_OK;
}

}  // namespace

int32_t SendNavResultNmeaMessages(VlCommNmeaProtocol* p, const NavFixRecord* pFix)
{
    if (p == nullptr || pFix == nullptr) return VL_ERR_ARGUMENT;
    NavFixRecord f = *pFix;
    // Gaining or losing the fix resets the counters, so even sentences with a slow rate report the
    // change at once. The test uses the status as received, before PrepareFix may lower it.
    if (f.status == 0 && p->fixValid == 0) {
        p->fixValid = 1;
        ResetCounters(p);
    } else if (f.status != 0 && p->fixValid == 1) {
        p->fixValid = 0;
        ResetCounters(p);
    }
    const int32_t prepared = PrepareFix(p, &f);
    if (prepared < 0) return prepared;
    int32_t result = VL_OK;
    // The function returns the result of the last sentence written, or VL_OK when none was due.
    auto note = [&result](int32_t r) { result = r; };
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_GGA].rate, &p->rates[VL_NMEA_GGA].counter)) note(WriteGga(p, &f));
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_GSA].rate, &p->rates[VL_NMEA_GSA].counter)) note(WriteGsa(p, &f));
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_RMC].rate, &p->rates[VL_NMEA_RMC].counter)) {
        // Takes the global state directly, so this function must run under gHoldLock, as it does
        // from Send.
        note(WriteRmc(p, &f, &gHold));
    }
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_GLL].rate, &p->rates[VL_NMEA_GLL].counter)) note(WriteGll(p, &f));
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_VTG].rate, &p->rates[VL_NMEA_VTG].counter)) note(WriteVtg(p, &f));
    if (TimeToSendNmeaMessage(p->rates[VL_NMEA_ZDA].rate, &p->rates[VL_NMEA_ZDA].counter)) note(WriteZda(p));
    return result;
}

// ----------------------------------------------------- satellite sentences

int32_t SendSatInfoResultNmeaMessages(VlCommNmeaProtocol* p, const SatInfoResult* pInfo)
{
    if (p == nullptr || pInfo == nullptr) return VL_ERR_ARGUMENT;
    const uint32_t count = pInfo->count;
    // More satellites than last time, or none after some, count as a change worth showing at once.
    // The counters of the fix sentences are reset along with that of GSV.
    if ((count > p->satCount) || (count == 0 && p->satCount > 0)) ResetCounters(p);
    if (count > VL_SAT_INFO_MAX) return VL_ERR_RANGE;
    p->satCount = static_cast<uint16_t>(count);
    if (!TimeToSendNmeaMessage(p->rates[VL_NMEA_GSV].rate, &p->rates[VL_NMEA_GSV].counter)) return VL_OK;
    // Indexed by PRN, with 0 unused, hence 33; -1 marks a PRN that is not in this group.
    int32_t entryOf[33];
    for (int32_t& e : entryOf) e = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t prn = pInfo->satellites[i].prn;
        // One PRN outside 1 to 32 refuses the whole group before a sentence is written.
        if (prn < 1 || prn > 32) return VL_ERR_RANGE;
        // When a PRN appears twice, the later entry wins.
        entryOf[prn] = static_cast<int32_t>(i);
    }
    // The previous group's order first, then the rest by PRN.
    uint8_t order[33] = {};
    uint32_t placed = 0;
    bool taken[33] = {};
    // A 0 ends the stored list. With 5, 12, 7 stored and 3, 7, 12, 20 in view, this loop places
    // 12, 7 and the next adds 3, 20, so satellites keep their places between groups.
    for (uint32_t i = 0; i < 32 && p->gsvOrder[i] != 0; ++i) {
        const uint8_t prn = p->gsvOrder[i];
        if (prn <= 32 && entryOf[prn] >= 0 && !taken[prn]) {
            order[placed++] = prn;
            taken[prn] = true;
        }
    }
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if (entryOf[prn] >= 0 && !taken[prn]) {
            order[placed++] = prn;
            taken[prn] = true;
        }
    }
    // Four satellites to a sentence, rounded up: 5 need 2. An empty group still sends one
    // sentence, so the receiver learns that the count is 0.
    const uint32_t sentences = count == 0 ? 1 : (count + 3) / 4;
    int32_t result = VL_OK;
    uint32_t next = 0;
    for (uint32_t k = 1; k <= sentences; ++k) {
        uint32_t n = 0;
        bool ok = Append(p, &n, "$GPGSV,%1d,%1d,%02d,", static_cast<int>(sentences), static_cast<int>(k),
                         static_cast<int>(count));
        // next is not reset between sentences; it runs on through the whole order.
        for (uint32_t j = 0; j < 4 && next < placed; ++j, ++next) {
            const SatInfoEntry& s = pInfo->satellites[entryOf[order[next]]];
            // Below the horizon is written as 0: the field holds 0 to 90.
            const long elevation = s.elevation < 0 ? 0 : s.elevation;
            // Negative azimuths are turned into 0 to 360: -30 is written as 330.
            const long azimuth = s.azimuth < 0 ? s.azimuth + 360 : s.azimuth;
            // The last entry takes no comma of its own, because the checksum's '*' follows
            // directly.
            const bool lastOfSentence = j == 3 || next + 1 == placed;
            ok = ok && Append(p, &n, lastOfSentence ? "%02d,%02ld,%03ld,%02d" : "%02d,%02ld,%03ld,%02d,",
                              static_cast<int>(s.prn), elevation, azimuth, static_cast<int>(s.snr));
        }
        result = ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
    }
    // order was filled with zeros, so the copied list carries its own end mark for the next group.
    memcpy(p->gsvOrder, order, sizeof p->gsvOrder);
    p->gsvCursor = static_cast<uint8_t>(placed);
    return result;
}

// ---------------------------------------------------- hold logic and Send

namespace {

// While this holds, results pass straight through and the stored ones are cleared. Reads gHold, so
// gHoldLock must be held.
bool IdleOrNoFixYet()
{
    return gHold.preFix == 0 || gHold.modeState == VL_NMEA_MODE_IDLE_ON;
}

int32_t NavResultOutput(VlCommNmeaProtocol* p, const NavFixRecord* fix)
{
    int32_t result = VL_OK;
    // Repeats the version sentence once in VL_NMEA_VERSION_PERIOD navigation results, ahead of the
    // fix sentences because both use p->output.
    if (++p->versionCounter >= VL_NMEA_VERSION_PERIOD) {
        SendVersionMessage(p);
        p->versionCounter = 0;
    }
    gHold.rmcState = fix->status == 0 && fix->positionSuppressed == 0 ? 1 : 0;
    if (IdleOrNoFixYet()) {
        gHold.nav = NavFixRecord{};
        gHold.stoppingCount = 0;
        return SendNavResultNmeaMessages(p, fix);
    }
    if (gHold.rmcState == 1) {
        // The output comes first and the fix is stored after it, ready to be repeated if the next
        // one is lost.
        result = SendNavResultNmeaMessages(p, fix);
        gHold.nav = *fix;
        const double speed = CalculateVelocity(fix->velEast, fix->velNorth);
        if (std::fabs(speed) < 1e-6 || speed <= kSpeedCapKnots) {
            gHold.moving = 0;
            // With RMC at rate 1 the first valid fix still takes the branch above and sets preFix;
            // the second makes this 1 and the third 2. A hold can therefore start after three
            // valid fixes.
            if (gHold.stoppingCount < 2) ++gHold.stoppingCount;
        } else {
            gHold.moving = 1;
            gHold.stoppingCount = 0;
        }
        return result;
    }
    if (gHold.count <= kHoldOutputsMax && gHold.stoppingCount == 2) {
        // The last position is repeated with the new time, but never as a
        // valid fix: no fix, or dead-reckoned when the new result says so.
        NavFixRecord held = gHold.nav;
        // Receivers must see the time move on even while the position stands still.
        held.time = fix->time;
        // A held output without a fix makes WriteRmc clear preFix. Unless it is put back, the next
        // result would take the first branch, erase the stored fix and end the hold after one
        // output.
        const uint8_t preFix = gHold.preFix;  // the hold goes on through its own status V
        if ((fix->fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) != 0) {
            held.fixFlags |= NAV_FIX_FLAG_PREDICTION_ONLY;
        } else {
            held.status = NAV_FIX_STATUS_NO_FIX;
            held.satsUsed = 0;
        }
        result = SendNavResultNmeaMessages(p, &held);
        gHold.preFix = preFix;
        return result;
    }
    // The hold is used up or was never earned, so the result goes out as it is. Its status V in
    // RMC clears preFix, and later results take the first branch until a fix returns.
    return SendNavResultNmeaMessages(p, fix);
}

int32_t SatInfoOutput(VlCommNmeaProtocol* p, const SatInfoResult* info)
{
    if (IdleOrNoFixYet()) {
        gHold.satInfo = SatInfoResult{};
        gHold.stoppingCount = 0;
        return SendSatInfoResultNmeaMessages(p, info);
    }
    if (gHold.rmcState == 1) {
        const int32_t result = SendSatInfoResultNmeaMessages(p, info);
        gHold.satInfo = *info;
        // Only a satellite result during a valid fix refills the allowance for the next hold.
        gHold.count = 0;
        return result;
    }
    if (gHold.count <= kHoldOutputsMax && gHold.stoppingCount == 2) {
        // Satellite results alone use up the hold, so navigation results without them do not
        // shorten it.
        ++gHold.count;
        const SatInfoResult held = gHold.satInfo;
        return SendSatInfoResultNmeaMessages(p, &held);
    }
    return SendSatInfoResultNmeaMessages(p, info);
}

}  // namespace

int32_t VlCommProtocolNmeaSend(VlCommObject* pProtocol, VlCommMessageBundle* pBundle)
{
    if (pProtocol == nullptr || pBundle == nullptr) return VL_ERR_ARGUMENT;
    VlCommNmeaProtocol* p = Self(pProtocol);
    // sendLock guards p->output and gHoldLock the state shared by the protocols. Both are held for
    // the whole bundle, in this order; taking them the other way round elsewhere could deadlock.
    VlLockGuardable sendLock{p->sendLock};
    std::lock_guard<VlLockGuardable> guard(sendLock);
    std::lock_guard<std::mutex> hold(gHoldLock);
    if (gHold.ofRecord == nullptr) gHold.ofRecord = p;
    int32_t result = VL_OK;
    const uint32_t count = pBundle->count < VL_COMM_BUNDLE_MAX ? pBundle->count : VL_COMM_BUNDLE_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const VlCommMessage& m = pBundle->messages[i];
        // A message must not find the text of the one before it.
        p->output[0] = '\0';
        switch (m.id) {
            case VL_MSG_PROPERTY:
            case VL_MSG_PROP_SET:
            case VL_MSG_PROP_GET:
            case VlMsgRequestId(VL_MSG_PROP_GET):
            case VL_MSG_COMMAND:
            case VL_MSG_STATUS:
            case VL_MSG_XLOG:
                result = VlNmeaSendProprietary(p, m.id, m.payload);
                break;
            case VL_MSG_NAV_RESULT:
            case VL_MSG_GEO_COLLECTING_NAV_RESULT:
            case VL_MSG_GEO_FILTERING_NAV_RESULT:
                result = m.payload == nullptr ? VL_ERR_ARGUMENT
                                              : NavResultOutput(p, static_cast<const NavFixRecord*>(m.payload));
                break;
            case VL_MSG_SAT_INFO_RESULT:
            case VL_MSG_GEO_COLLECTING_SAT_INFO_RESULT:
            case VL_MSG_GEO_FILTERING_SAT_INFO_RESULT:
                result = m.payload == nullptr ? VL_ERR_ARGUMENT
                                              : SatInfoOutput(p, static_cast<const SatInfoResult*>(m.payload));
                break;
            // Unknown ids are skipped and leave the result alone, so the return value belongs to
            // the last message that was handled.
            default:
                break;
        }
    }
    return result;
}

// ------------------------------------------------- properties and services

int32_t VlCommProtocolNmeaPeriodSet(uint32_t periodMs)
{
    std::lock_guard<std::mutex> hold(gHoldLock);
    VlCommNmeaProtocol* p = gHold.ofRecord;
    // Null until some protocol has sent its first bundle, or after the protocol of record was
    // destroyed.
    if (p == nullptr) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "error: ZDEBUG gpnmeaData is NULL!\n");
        return VL_ERR_ARGUMENT;
    }
    // Faster than once a second still means every output, never none.
    uint32_t rate = periodMs / 1000;
    // 2500 ms give 2, while 400 ms would give 0, which means off.
    if (rate == 0) rate = 1;
    // Covers every slot, so VTG and ZDA, off by default, start as well. The counters run on. Send
    // holds the same lock, so the rates do not change within a bundle.
    for (VlNmeaRate& r : p->rates) r.rate = rate;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_COMM, "NMEA rate set to %u", rate);
    return VL_OK;
}

int32_t VlCommNmeaStartModeSet(uint32_t modeState)
{
    std::lock_guard<std::mutex> hold(gHoldLock);
    // VL_NMEA_MODE_IDLE_ON switches the hold off; the next result then also clears what was
    // stored.
    gHold.modeState = modeState;
    return VL_OK;
}

int32_t SetNmeaMessagesRate(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t user1,
                            uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    // user1 comes from the table row and picks the slot, so the bound protects the array against a
    // wrong row.
    if (user1 >= VL_NMEA_RATE_SLOTS) return VL_ERR_RANGE;
    // The counter starts again at 0, so a new rate begins with a sentence at the next chance; rate
    // 0 turns the sentence off.
    Self(context)->rates[user1] = {.rate = value->value.u32, .counter = 0};
    return VL_OK;
}

int32_t GetNmeaMessagesRate(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t user1,
                            uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    if (user1 >= VL_NMEA_RATE_SLOTS) return VL_ERR_RANGE;
    value->type = VL_VARIANT_U32;
    value->value.u32 = Self(context)->rates[user1].rate;
    return VL_OK;
}

int32_t SetDeadReckoningReport(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    // Reduced to 0 or 1 because DeadReckoned compares with exactly 1.
    Self(context)->drReport = value->value.boolean != 0 ? 1 : 0;
    return VL_OK;
}

int32_t GetDeadReckoningReport(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (context == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    value->type = VL_VARIANT_BOOL;
    value->value.boolean = Self(context)->drReport;
    return VL_OK;
}

// user1 is the slot in p->rates and does not follow the row order: GSA is 2 and GSV is 1. A row
// with a wrong number would silently set another sentence's rate. The empty entry ends the table.
const VlPropertyEntry gCommNmeaTable[] = {
    {.name = "GGA", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 0},
    {.name = "GSA", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 2},
    {.name = "GSV", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 1},
    {.name = "RMC", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 3},
    {.name = "GLL", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 4},
    {.name = "VTG", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 5},
    {.name = "ZDA", .type = VL_VARIANT_U32, .getter = GetNmeaMessagesRate, .setter = SetNmeaMessagesRate, .user1 = 6},
    {.name = "DR-REPORT", .type = VL_VARIANT_BOOL, .getter = GetDeadReckoningReport, .setter = SetDeadReckoningReport},
    {},
};

// The manager creates protocol objects from this description. HandleIncoming takes bytes without a
// source, HandleIncomingFrom bytes with one. Write is null because a protocol sends through its
// attached interfaces.
const VlCommClass VlCommProtocolNmeaObject = {
    .objectSize = sizeof(VlCommNmeaProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .properties = gCommNmeaTable,
    .Create = VlCommProtocolNmeaCreate,
    .Start = VlCommProtocolNmeaStart,
    .Stop = VlCommProtocolNmeaStop,
    .Destroy = VlCommProtocolNmeaDestroy,
    .Send = VlCommProtocolNmeaSend,
    .HandleIncoming = VlCommProtocolNmeaHandleIncoming,
    .Write = nullptr,
    .Receive = nullptr,
    .Connect = nullptr,
    .DisConnect = nullptr,
    .HandleIncomingFrom = VlCommProtocolNmeaHandleIncomingFrom,
};
