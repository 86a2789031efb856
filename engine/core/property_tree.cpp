// Divisions: storage helpers; accessor families; special accessors of the
// general keys; the tables of CONFIG (general keys, LOG, HARDWARE, NAV,
// INITIAL-POSITION, INITIAL-TIME, DEBUG), SYSTEM, AIDING, RUN-TIME and the
// root; the public entry points.
#include "engine/core/property_tree.h"

#include <cmath>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/core/agps_init.h"
#include "engine/core/property_accessors.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware_properties.h"
#include "engine/runtime/files.h"
#include "engine/runtime/log.h"
#include "engine/runtime/log_reporters.h"
#include "engine/runtime/lookup.h"
#include "engine/runtime/text.h"

namespace {

// Maps slash-separated property paths, such as CONFIG/NAV/DOP/MAX-SAT, to fields of the engine
// record and to calls on its clock, log, aiding and hardware. Static tables form the tree: a row
// can lead to a child table or bind a getter and a setter, and its numbers user1 and user2 tell a
// shared accessor which field, bit or type to use. The public entry points choose the context
// object, hold the settings guard and hand the tree to the table walker. Many settings exist
// twice: staged setters write the configured copy and most raise settingsChanged, while staged
// getters read the active copy.
constexpr double kTolerance = 1e-5;
// Bit ORed into newDataMask to announce a new reference position. SetInitialPosition and
// SetPositionSource share it, so several changes made before the mask is read merge into one
// notice.
constexpr uint32_t kNewDataPosition = 256;

// The cast is unchecked, so context must be the engine record. The entry points pass the hardware
// object for paths that begin with HARDWARE/; an accessor that uses Rec or RecField must therefore
// not be bound to a row of that subtree.
VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// The offset counts bytes from the start of the record, as VL_REC gives it. Offsets from VL_SET
// count from a settings block and belong to the staged accessors; mixing the two would address an
// unrelated field.
uint8_t* RecField(void* context, uint32_t offset)
{
    return reinterpret_cast<uint8_t*>(context) + offset;
}

}  // namespace

// ---- Storage helpers -----------------------------------------------------------

int32_t VlAgpsFieldLoad(const void* p, uint32_t type, VlVariant* v)
{
    // The type is set before it is known to be supported, so after a -3 the variant carries the
    // unsupported type beside its old value. The cases below copy exactly the width of the field,
    // because a wider read would pull in its neighbour.
    v->type = type;
    switch (type) {
        case VL_VARIANT_U32:
            std::memcpy(&v->value.u32, p, 4);
            return 0;
        case VL_VARIANT_S32:
            std::memcpy(&v->value.s32, p, 4);
            return 0;
        case VL_VARIANT_U16:
            std::memcpy(&v->value.u16, p, 2);
            return 0;
        case VL_VARIANT_S16:
            std::memcpy(&v->value.s16, p, 2);
            return 0;
        case VL_VARIANT_U8:
            std::memcpy(&v->value.u8, p, 1);
            return 0;
        case VL_VARIANT_S8:
            std::memcpy(&v->value.s8, p, 1);
            return 0;
        case VL_VARIANT_BOOL:
            std::memcpy(&v->value.boolean, p, 1);
            return 0;
        case VL_VARIANT_FLOAT:
            std::memcpy(&v->value.f32, p, 4);
            return 0;
        case VL_VARIANT_DOUBLE:
            std::memcpy(&v->value.f64, p, 8);
            return 0;
        case VL_VARIANT_GPS_TIME:
            std::memcpy(&v->value.time, p, sizeof(AgpsTime));
            return 0;
        default:
            // Texts end here too: they travel as pointers through LoadText and StoreText, not as
            // bytes of a field.
            return -3;
    }
}

// Inverse of VlAgpsFieldLoad. The type argument describes the field and v->type is not looked at,
// so the value must already have been converted: a double passed for a U16 field would store two
// bytes of the double's bit pattern. An unsupported type returns -3 and leaves the field as it
// was.
int32_t VlAgpsFieldStore(void* p, uint32_t type, const VlVariant* v)
{
    switch (type) {
        case VL_VARIANT_U32:
            std::memcpy(p, &v->value.u32, 4);
            return 0;
        case VL_VARIANT_S32:
            std::memcpy(p, &v->value.s32, 4);
            return 0;
        case VL_VARIANT_U16:
            std::memcpy(p, &v->value.u16, 2);
            return 0;
        case VL_VARIANT_S16:
            std::memcpy(p, &v->value.s16, 2);
            return 0;
        case VL_VARIANT_U8:
            std::memcpy(p, &v->value.u8, 1);
            return 0;
        case VL_VARIANT_S8:
            std::memcpy(p, &v->value.s8, 1);
            return 0;
        case VL_VARIANT_BOOL: {
            // Booleans are stored as exactly 0 or 1, so an incoming 5 becomes 1. SetSnapFromFiles
            // relies on this when it compares the stored byte with its own 0 or 1.
            const uint8_t b = v->value.boolean != 0 ? 1 : 0;
            std::memcpy(p, &b, 1);
            return 0;
        }
        case VL_VARIANT_FLOAT:
            std::memcpy(p, &v->value.f32, 4);
            return 0;
        case VL_VARIANT_DOUBLE:
            std::memcpy(p, &v->value.f64, 8);
            return 0;
        case VL_VARIANT_GPS_TIME:
            std::memcpy(p, &v->value.time, sizeof(AgpsTime));
            return 0;
        default:
            return -3;
    }
}

// Loads the field into a variant of its own type and compares there. The tolerance applies to
// FLOAT and DOUBLE: at 1e-5, 2.500004 equals 2.5, while 2.51 does not. Integers and times must
// match exactly. A type that cannot be loaded gives false, which the setters treat as a changed
// value.
bool VlAgpsFieldEquals(const void* p, uint32_t type, const VlVariant* v, double tolerance)
{
    VlVariant old{};
    if (VlAgpsFieldLoad(p, type, &old) < 0) return false;
    switch (type) {
        case VL_VARIANT_FLOAT:
            // The stored float is widened first, so the subtraction runs in double and is not
            // rounded back to float before it meets the tolerance.
            return std::fabs(static_cast<double>(old.value.f32) - v->value.f32) <= tolerance;
        case VL_VARIANT_DOUBLE:
            return std::fabs(old.value.f64 - v->value.f64) <= tolerance;
        case VL_VARIANT_BOOL:
            // Truth is compared, not bytes, so 1 and 255 count as the same setting.
            return (old.value.boolean != 0) == (v->value.boolean != 0);
        case VL_VARIANT_GPS_TIME:
            return old.value.time.week == v->value.time.week && old.value.time.seconds == v->value.time.seconds &&
                   old.value.time.nanoseconds == v->value.time.nanoseconds;
        case VL_VARIANT_U32:
        case VL_VARIANT_S32:
            // Signed values are compared through the unsigned member of the same width. Equal bits
            // mean equal numbers: -1 on both sides is 0xFFFFFFFF on both sides.
            return old.value.u32 == v->value.u32;
        case VL_VARIANT_U16:
        case VL_VARIANT_S16:
            return old.value.u16 == v->value.u16;
        default:
            // U8 and S8 arrive here; types that cannot be loaded have already left through the
            // check at the top.
            return old.value.u8 == v->value.u8;
    }
}

// ---- Accessor families ---------------------------------------------------------

VL_ACCESSOR(VlAgpsGetStaged)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    // user1 is an offset inside the settings block and user2 the field type. Reading the active
    // copy means that a value just staged by VlAgpsSetStaged is not seen here until it has been
    // committed.
    return VlAgpsFieldLoad(reinterpret_cast<uint8_t*>(&Rec(context)->active) + user1, user2, value);
}

// Stages a setting: the new value goes to the configured copy, and settingsChanged tells the
// engine that there is something to commit. The active copy stays as it is.
VL_ACCESSOR(VlAgpsSetStaged)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    uint8_t* p = reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1;
    // The comparison is with the configured copy, not the active one. Setting a value back to the
    // active one while another is pending is therefore still a change and replaces the pending
    // value. A repeat of the staged value costs no commit.
    if (VlAgpsFieldEquals(p, user2, value, kTolerance)) return 0;
    VlAgpsFieldStore(p, user2, value);
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Stages a value without raising settingsChanged, so the write alone does not announce a commit.
// BITS-ENABLE and AIDING-DISABLE in CONFIG/DEBUG use it.
VL_ACCESSOR(VlAgpsSetStagedPlain)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    return VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1, user2, value);
}

// Stages a value and raises settingsChanged even if the value is the same as before, so a repeated
// set can be used to have the settings applied again.
VL_ACCESSOR(VlAgpsSetStagedRaise)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1, user2, value);
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Writes the active copy itself, so VlAgpsGetStaged returns the new value at once. The configured
// copy is not touched. The DOP limits use this setter.
VL_ACCESSOR(VlAgpsSetActiveRaise)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    uint8_t* p = reinterpret_cast<uint8_t*>(&Rec(context)->active) + user1;
    // The test for an unchanged value covers floating-point fields alone. An integer such as
    // MAX-SAT raises the flag even when it is set to the value it already has.
    if ((user2 == VL_VARIANT_FLOAT || user2 == VL_VARIANT_DOUBLE) && VlAgpsFieldEquals(p, user2, value, kTolerance)) {
        return 0;
    }
    VlAgpsFieldStore(p, user2, value);
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Reads a field that has a single copy in the record; user1 is a VL_REC offset and user2 its type.
// What a direct setter wrote is visible to the next read.
VL_ACCESSOR(VlAgpsGetDirect)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    return VlAgpsFieldLoad(RecField(context, user1), user2, value);
}

// Stores into the record and raises nothing. It suits values that are looked up when needed; use
// VlAgpsSetDirectRaise where the engine has to be told of the change.
VL_ACCESSOR(VlAgpsSetDirect)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    return VlAgpsFieldStore(RecField(context, user1), user2, value);
}

// Behaves exactly like VlAgpsGetDirect, whose null checks already return -11. The separate name
// serves the rows that ask for the checked variant.
VL_ACCESSOR(VlAgpsGetDirectChecked)
{
    return VlAgpsGetDirect(context, rowName, value, child, user1, user2);
}

// Same as VlAgpsSetDirect, including the -11 for a null context or value.
VL_ACCESSOR(VlAgpsSetDirectChecked)
{
    return VlAgpsSetDirect(context, rowName, value, child, user1, user2);
}

// Direct store that also raises settingsChanged. As in VlAgpsSetActiveRaise, a float or double
// within 1e-5 of the stored value is dropped, while other types are written and announced each
// time.
VL_ACCESSOR(VlAgpsSetDirectRaise)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    uint8_t* p = RecField(context, user1);
    if ((user2 == VL_VARIANT_FLOAT || user2 == VL_VARIANT_DOUBLE) && VlAgpsFieldEquals(p, user2, value, kTolerance)) {
        return 0;
    }
    VlAgpsFieldStore(p, user2, value);
    Rec(context)->settingsChanged = 1;
    return 0;
}

// user1 is a mask over stateFlags, not an offset. If a row passed several bits, the result would
// be TRUE as soon as one of them is set.
VL_ACCESSOR(VlAgpsGetStateBit)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_BOOL;
    value->value.boolean = (Rec(context)->stateFlags.load() & user1) != 0 ? 1 : 0;
    return 0;
}

VL_ACCESSOR(VlAgpsSetStateBit)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    if (value->value.boolean != 0) {
        // The compound assignment touches just the bits in user1, so states kept in the same word,
        // such as FM_STATE_STANDBY, survive the write.
        Rec(context)->stateFlags |= user1;
    } else {
        Rec(context)->stateFlags &= ~user1;
    }
    return 0;
}

// Reports success and leaves the variant as the caller passed it, so its content says nothing
// about the setting. Rows whose setter has no matching state to read, such as the log reporters
// and the debug file type, use it.
VL_ACCESSOR(VlAgpsGetInert)
{
    (void)context, (void)rowName, (void)value, (void)child, (void)user1, (void)user2;
    return 0;
}

// Accepts a value and drops it. START-INDEX is bound to it, so a configuration that contains the
// key still loads although the index cannot be changed this way.
VL_ACCESSOR(VlAgpsSetInert)
{
    (void)context, (void)rowName, (void)value, (void)child, (void)user1, (void)user2;
    return 0;
}

// Like VlAgpsGetInert, but a null context or value gives -11 instead of success.
VL_ACCESSOR(VlAgpsGetInertChecked)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    return context == nullptr || value == nullptr ? -11 : 0;
}

// Setter counterpart of VlAgpsGetInertChecked: the value is dropped, and null arguments are still
// reported.
VL_ACCESSOR(VlAgpsSetInertChecked)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    return context == nullptr || value == nullptr ? -11 : 0;
}

// ---- Special accessors -----------------------------------------------------------

namespace {

// Texts of fixed fields: a text that does not fit is refused (-8), so a
// path is never cut into another path.
int32_t StoreText(char* field, uint32_t capacity, const VlVariant* value)
{
    if (value->value.text == nullptr) return -11;
    const uint32_t length = VlStringLength(value->value.text);
    // The terminator counts towards the capacity: a field of 8 bytes holds 7 characters, and a
    // text of 8 returns -8 with the old text kept.
    if (length + 1 > capacity) return -8;
    // A value obtained through LoadText may point at this very field. It then compares equal and
    // returns here, so the field is not copied onto itself.
    if (std::strcmp(field, value->value.text) == 0) return 0;
    return VlStringCopy(field, value->value.text, 0) < 0 ? -1 : 0;
}

// Hands out the pointer itself, not a copy. The text must outlive the variant, so pass a literal,
// a static buffer or a field of the record; a later change to that storage shows through the
// pointer.
int32_t LoadText(const char* text, VlVariant* value)
{
    value->type = VL_VARIANT_TEXT;
    value->value.text = text;
    return 0;
}

}  // namespace

// 1. Initial position: changes within 1e-5 ignored; with the CONFIG source the
// flow manager adopts the new reference position.
static VL_ACCESSOR(SetInitialPosition)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    double* p = reinterpret_cast<double*>(RecField(context, user1));
    // The difference is taken against the stored value, not the last one offered, so a series of
    // small steps is accepted once their sum passes 1e-5: from 10.0, 10.000006 is ignored and
    // 10.000012 is stored.
    if (std::fabs(*p - value->value.f64) <= kTolerance) return 0;
    *p = value->value.f64;
    // With another source the coordinate is stored without a notice. It is not lost: if CONFIG is
    // chosen later, SetPositionSource raises the same bit.
    if (Rec(context)->positionSource == VLAGPS_POSITION_SOURCE_CONFIG) Rec(context)->newDataMask |= kNewDataPosition;
    return 0;
}

// Writes the same latitude, longitude and altitude fields as SetInitialPosition, for the
// RUN-TIME/LAST-POSITION rows. It stores every value, without a tolerance, and raises
// settingsChanged but not the new-position bit, so the write is not announced as a new reference
// position.
static VL_ACCESSOR(SetLastPosition)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    *reinterpret_cast<double*>(RecField(context, user1)) = value->value.f64;
    Rec(context)->settingsChanged = 1;
    return 0;
}

// 2. Position source.
static VL_ACCESSOR(SetPositionSource)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlLookupValue v = 0;
    int32_t rc = VlLookupGet(gAgpsInitialPositionSourceLookup, value->value.text, nullptr, &v, nullptr);
    // An unknown name leaves the present source in place and returns the lookup's own error code.
    if (rc < 0) return rc;
    VlAgpsData* p = Rec(context);
    // A repeat of the current source raises nothing. On a real change both notices are needed: the
    // mask for the position and settingsChanged for the setting. The table's values 0 to 4 fit the
    // byte field.
    if (p->positionSource != static_cast<uint8_t>(v)) {
        p->positionSource = static_cast<uint8_t>(v);
        p->newDataMask |= kNewDataPosition;
        p->settingsChanged = 1;
    }
    return 0;
}

static VL_ACCESSOR(GetPositionSource)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    const char* name = nullptr;
    int32_t rc = VlLookupGetKey(gAgpsInitialPositionSourceLookup, Rec(context)->positionSource, &name);
    // The variant gets a text in both cases: a number missing from the table reads as "Unknown"
    // while the negative code is still returned.
    LoadText(rc < 0 ? "Unknown" : name, value);
    return rc < 0 ? rc : 0;
}

// 3. The saved clock bias, applied when the time file is read.
static VL_ACCESSOR(SetInitialTimeDelta)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    // The configured RTC error must lie between 1 and 999 ppm. Outside that range the bias is
    // ignored with a success code and the clock is left alone, so RTC-PPM has to be set before
    // DELTA.
    if (p->configured.rtcPpm < 1 || p->configured.rtcPpm > 999) return 0;
    const double bias = value->value.f64;
    // The bias is put in place before the clock is read, and taken out again below if the saved
    // time turns out to be unusable. Both the current and the previous bias get the value so that
    // they agree.
    VlTimeClockBiasSet(&bias);
    VlTimeClockPreviousBiasSet(&bias);
    AgpsTime now{};
    VlTimeSystemGet(&now);
    // The age is computed in signed 64-bit seconds, so a saved time in the future becomes negative
    // instead of wrapping. Example: now is week 1900, second 100, and saved is week 1899, second
    // 604700; 604800 + (100 - 604700) gives 200 s. INITIAL-TIME/GPS-TIME must already be loaded,
    // since week 0 counts as no saved time.
    const int64_t age = (static_cast<int64_t>(now.week) - p->initialTime.week) * VL_GPS_WEEK_SECONDS +
                        (static_cast<int64_t>(now.seconds) - p->initialTime.seconds);
    // A saved time later than now, or none at all, counts as too old.
    if (p->initialTime.week == 0 || age < 0 || age > 15811199) {
        // The limit of 15811199 s is one second short of 183 days, so an age of exactly 183 days
        // is refused. The saved time and the three biases are zeroed together; a bias without its
        // time would shift the clock by an amount nobody can date. An outdated time is a normal
        // start, hence the 0.
        VlTimeZERO(&p->initialTime);
        const double zero = 0.0;
        VlTimeClockBiasSet(&zero);
        VlTimeClockPreviousBiasSet(&zero);
        VlTimeRtcBiasSet(0.0);
        // Records that the start had no usable saved time, which the success code alone would not
        // show.
        p->savedStateMissing = 1;
        return 0;
    }
    VlTimeSystemGet(&now);
    // The saved time is the last time the engine knew: the clock's error has
    // grown since then by its drift, not by the 3 s of a clock with no history.
    if (p->service.lastKnownTime.week == 0) p->service.lastKnownTime = p->initialTime;
    // Dividing by 1000.0 keeps the fraction: a resolution of 500 is passed as 0.5, where an
    // integer division would give 0.
    return gVlCoreSeams->handleNewTime(p, 4, &now, p->configured.rtcResolution / 1000.0);
}

static VL_ACCESSOR(GetInitialTimeDelta)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_DOUBLE;
    return VlTimeClockBiasGet(&value->value.f64);
}

// 4. Initial drift: reads back the configured value plus the calibration's correction.
static VL_ACCESSOR(SetInitialDrift)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    // The new value is compared with the configured drift alone, not with the corrected sum that
    // GetInitialDrift reports. Setting the configured value again therefore keeps the correction.
    if (std::fabs(static_cast<double>(p->configured.tcxoDriftPpm) - value->value.f32) <= kTolerance) return 0;
    p->configured.tcxoDriftPpm = value->value.f32;
    // The correction belonged to the old base and must go with it. Example: configured 1.5 with
    // correction 0.2 reads as 1.7; writing 1.7 back gives 1.7 + 0, whereas keeping the correction
    // would give 1.9.
    p->driftCorrection = 0.0f;
    p->settingsChanged = 1;
    return 0;
}

// Returns the sum, so saving and reloading it folds the correction into the configured value
// without counting it twice; see SetInitialDrift.
static VL_ACCESSOR(GetInitialDrift)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_FLOAT;
    value->value.f32 = Rec(context)->configured.tcxoDriftPpm + Rec(context)->driftCorrection;
    return 0;
}

// 5. Initial altitude: only while no last-valid time stamp is set.
static VL_ACCESSOR(SetInitialAlt)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    // A nonzero week means that a dated last-valid position exists, and its altitude lives in the
    // same altitudeHint field. The configured height must not overwrite it, so the value is
    // dropped with a success code.
    if (p->lastValidTime.week != 0) return 0;
    p->altitudeHint = value->value.s16;
    // Marks the hint as given. The value alone could not show this, since 0 is a valid height.
    p->altitudeHintSet = 1;
    return 0;
}

static VL_ACCESSOR(GetInitialAlt)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_S16;
    // altitudeHint is a double because LAST-VALID/ALTITUDE shares it. The conversion to 16 bits
    // drops the fraction: 123.7 reads as 123.
    value->value.s16 = static_cast<int16_t>(Rec(context)->altitudeHint);
    return 0;
}

// 6. Static navigation: both copies at once.
static VL_ACCESSOR(SetBothCopies)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    // The new value acts at once through the active copy, and the configured copy gets it too so
    // that a later commit does not bring back the old one. settingsChanged stays as it was;
    // SetBothRaise is the variant that raises it.
    VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->active) + user1, user2, value);
    return VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1, user2, value);
}

// 7. Platform type.
static VL_ACCESSOR(SetPlatformType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlLookupValue v = 0;
    // An unknown platform name returns -2 whatever the lookup reported, and changes neither copy.
    if (VlLookupGet(gNavPlatformType, value->value.text, nullptr, &v, nullptr) < 0) return -2;
    VlAgpsData* p = Rec(context);
    p->configured.navPlatformType = static_cast<uint32_t>(v);
    // Compared with the active type, because only a difference from what is in use needs a commit.
    // The configured copy is written in either case.
    if (p->configured.navPlatformType != p->active.navPlatformType) p->settingsChanged = 1;
    return 0;
}

static VL_ACCESSOR(GetPlatformType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    const char* name = nullptr;
    int32_t rc = VlLookupGetKey(gNavPlatformType, Rec(context)->active.navPlatformType, &name);
    // No fallback text here, unlike GetPositionSource: on an unknown number the variant is left
    // alone and the error is returned.
    if (rc < 0) return rc;
    return LoadText(name, value);
}

// 8, 10. Text fields of the record (user1 = offset, user2 = capacity).
static VL_ACCESSOR(SetTextField)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    // user2 must be the size of the array that user1 points to, since StoreText bounds the copy by
    // it. VlAgpsPropertyIsConfigOnly recognises rows by this setter, so binding it to a row also
    // closes that row to VlApiGpsPropertySet.
    return StoreText(reinterpret_cast<char*>(RecField(context, user1)), user2, value);
}

static VL_ACCESSOR(GetTextField)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // The result points into the record, so it follows later changes of the field.
    return LoadText(reinterpret_cast<const char*>(RecField(context, user1)), value);
}

// 9. Regression low-velocity thresholds.
static VL_ACCESSOR(GetLowVelocity)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -3;
    // The rows number the thresholds from 1 to 3, as their key names do, and the array starts at
    // 0: user1 = 2 reads element 1. Other numbers return -8 before the array is touched.
    if (user1 < 1 || user1 > 3) return -8;
    value->type = VL_VARIANT_FLOAT;
    value->value.f32 = Rec(context)->thresholds.lowVelocityThreshold[user1 - 1];
    return 0;
}

// Takes the same numbering as GetLowVelocity and writes the threshold straight into the record,
// without raising settingsChanged.
static VL_ACCESSOR(SetLowVelocity)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -3;
    if (user1 < 1 || user1 > 3) return -8;
    Rec(context)->thresholds.lowVelocityThreshold[user1 - 1] = value->value.f32;
    return 0;
}

// 11, 12. Identity.
namespace {

// One line of the text built by GetSystemInfo, with the members in the order in which they are
// printed.
struct VersionRecord {
    const char* label;
    const char* version;
    const char* build;
    const char* date;
    const char* time;
    const char* kind;
};

constexpr VersionRecord kVersions[] = {
    {"Core", "0.0", "3", "13/05/2013", "16:21:26", "RELEASE"},
    {"DSP", "0.0", "3", "13/05/2013", "16:21:26", "RELEASE"},
    {"HW", "0.0", "3", "13/05/2013", "16:21:26", "RELEASE"},
    {"OS", "0.0", "3", "13/05/2013", "16:21:26", "RELEASE"},
    {"Comm", "0.0", "3", "13/05/2013", "16:21:26", "RELEASE"},
    // Filled by the hardware layer; until then its build placeholders stand.
    {"Driver", "0.0", "@VORLANE_BUILD_NUMBER@", "@VORLANE_BUILD_DATE@", "@VORLANE_BUILD_TIME@", "RELEASE"},
};

// A build value that was not substituted still begins with '@' and is shown as LOCAL. The Driver
// row thus prints as "Driver;0.0;LOCAL;LOCAL;LOCAL;RELEASE". The text must not be null, since its
// first character is read.
const char* Placeholder(const char* text)
{
    return text[0] == '@' ? "LOCAL" : text;
}

// Static because LoadText returns a pointer that has to stay valid after the getter ends. There is
// one buffer for the process, so the next GetSystemInfo call rewrites a text handed out earlier.
char s_info[1024];
char s_version[32];

}  // namespace

// Builds one line per version record and a last line for the chip, with ';' between the columns,
// all in s_info. Needs the record for the hardware object that is asked for the chip name.
static VL_ACCESSOR(GetSystemInfo)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    uint32_t used = 0;
    s_info[0] = '\0';
    for (const VersionRecord& r : kVersions) {
        int32_t n = VlStringFormat(s_info + used, sizeof s_info - used, "%s;%s;%s;%s;%s;%s\n", r.label, r.version,
                                   Placeholder(r.build), Placeholder(r.date), Placeholder(r.time), r.kind);
        used += static_cast<uint32_t>(n);
        // If a line did not fit, the reported length can run past the buffer. Pulling used back to
        // the last byte keeps the remaining size at 1 or more, so the subtraction in the next call
        // cannot wrap around.
        if (used >= sizeof s_info) used = sizeof s_info - 1;
    }
    const char* chip = "";
    int32_t rc = gVlCoreSeams->hardwareVersion(Rec(context)->hardware, &chip);
    // The table is delivered even when the chip cannot be asked; its line then ends after "Chip;"
    // and the error code is returned beside the text.
    VlStringFormat(s_info + used, sizeof s_info - used, "Chip;%s\n", rc < 0 ? "" : chip);
    LoadText(s_info, value);
    return rc;
}

// Needs no record, so the software rows can be read with a null context. The text goes through a
// static buffer because the variant keeps a pointer to it.
static VL_ACCESSOR(GetSoftwareVersion)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    VlStringFormat(s_version, sizeof s_version, "%s", "0.0");
    return LoadText(s_version, value);
}

static VL_ACCESSOR(GetSoftwareBuild)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    return value == nullptr ? -11 : LoadText("3", value);
}

static VL_ACCESSOR(GetSoftwareDate)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    return value == nullptr ? -11 : LoadText("13/05/2013", value);
}

static VL_ACCESSOR(GetHardwareVersion)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    const char* chip = nullptr;
    int32_t rc = gVlCoreSeams->hardwareVersion(Rec(context)->hardware, &chip);
    // On failure the variant stays untouched, unlike in GetSystemInfo, where the other lines are
    // still worth returning.
    if (rc < 0) return rc;
    return LoadText(chip, value);
}

// 13, 14. Aiding.
static VL_ACCESSOR(SetAidingRefresh)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // FALSE asks for nothing and succeeds, so a stored FALSE can be replayed without starting a
    // refresh.
    if (value->value.boolean == 0) return 0;
    VlAgpsData* p = Rec(context);
    AgpsTime now{};
    VlTimeSystemGet(&now);
    // user1 is the aiding type bit from the row. The current time goes along with the request, and
    // a refused request returns before the state flag or the thread is touched.
    int32_t rc = AdmForceUpdate(p->adm, user1, &now);
    if (rc < 0) return rc;
    p->stateFlags |= FM_STATE_REFRESH_FORCED;
    // The flag is set before the signal so that the woken thread finds it. Without a thread the
    // flag simply stays set.
    if (p->threadMant != nullptr) VlThreadEventSignal(p->threadMant);
    return rc;
}

static VL_ACCESSOR(SetTimeRefresh)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->requestTime(Rec(context));
}

// user1 selects the aiding type, as in SetAidingRefresh. The type is set before the call, so it
// reads GPS_TIME even when the error code says that no time was delivered.
static VL_ACCESSOR(GetAidingTime)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_GPS_TIME;
    return AdmGetDataTime(Rec(context)->adm, user1, &value->value.time);
}

static VL_ACCESSOR(GetAidingCount)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    void* pData = nullptr;
    value->type = VL_VARIANT_U8;
    // The count is the first byte of the data block for that type. A failed request and a null
    // block both read as 0, and the getter still succeeds, so 0 also stands for no data.
    value->value.u8 = AdmGetDataPtr(Rec(context)->adm, user1, &pData) >= 0 && pData != nullptr
                          ? *static_cast<const uint8_t*>(pData)
                          : 0;
    return 0;
}

// 15. Mode.
static VL_ACCESSOR(SetMode)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlLookupValue v = 0;
    // An unknown mode name is ignored with a success code, so it does not stop a configuration
    // from loading.
    if (VlLookupGet(gAgpsModes, value->value.text, nullptr, &v, nullptr) < 0) return 0;
    VlAgpsData* p = Rec(context);
    // AUTOMATIC has the value 1 in gAgpsModes and is requested by signalling an event; without the
    // event nothing happens and 0 is returned. The remaining entry, STANDBY, goes out as a
    // command. Neither way writes the mode here, so GetMode follows once the state flag changes.
    if (v == 1) return p->modeSwitchEvent != nullptr ? VlEventSignal(p->modeSwitchEvent) : 0;
    return gVlCoreSeams->handleCommand(p, 7);
}

// The mode is derived from the standby bit in stateFlags, not from the name last passed to
// SetMode. Every state other than standby reads as AUTOMATIC.
static VL_ACCESSOR(GetMode)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return LoadText((Rec(context)->stateFlags.load() & FM_STATE_STANDBY) != 0 ? "STANDBY" : "AUTOMATIC", value);
}

// 16. Logger words.
static VL_ACCESSOR(GetLogFlagBit)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    uint32_t flags = 0;
    int32_t rc = VlLogFlagsGet(&flags);
    value->type = VL_VARIANT_BOOL;
    // user1 is the mask of one flag in the logger's word. flags starts at 0, so if the logger
    // leaves it alone the row reads FALSE, with the logger's code returned.
    value->value.boolean = (flags & user1) != 0 ? 1 : 0;
    return rc;
}

static VL_ACCESSOR(SetLogFlagBit)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    uint32_t flags = 0;
    int32_t rc = VlLogFlagsGet(&flags);
    // The word is rebuilt from what was read, so a failed read must stop here; going on would
    // clear the flags of all the other rows.
    if (rc < 0) return rc;
    // Sets or clears this row's bit and carries the others over. Example: with DATE (1) and TIME
    // (2) on, the word is 3; turning TIME off gives 3 & ~2 = 1.
    const uint32_t next = value->value.boolean != 0 ? flags | user1 : flags & ~user1;
    return next != flags ? VlLogFlagsSet(next) : 0;
}

static VL_ACCESSOR(GetLogFilterBit)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    uint32_t filter = 0;
    int32_t rc = VlLogModuleFilterGet(&filter);
    value->type = VL_VARIANT_BOOL;
    value->value.boolean = (filter & user1) != 0 ? 1 : 0;
    return rc;
}

// Works on the module filter as SetLogFlagBit does on the flags: read the word, change one bit,
// and write it back only if it differs.
static VL_ACCESSOR(SetLogFilterBit)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    uint32_t filter = 0;
    int32_t rc = VlLogModuleFilterGet(&filter);
    if (rc < 0) return rc;
    const uint32_t next = value->value.boolean != 0 ? filter | user1 : filter & ~user1;
    return next != filter ? VlLogModuleFilterSet(next) : 0;
}

static VL_ACCESSOR(GetLogLevel)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    uint8_t level = 0;
    int32_t rc = VlLogLevelGet(&level);
    value->type = VL_VARIANT_U32;
    value->value.u32 = level;
    return rc;
}

static VL_ACCESSOR(SetLogLevel)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    uint8_t level = 0;
    VlLogLevelGet(&level);
    // The level is written only when it differs, so a repeated setting does not disturb the
    // logger.
    return level != value->value.u8 ? VlLogLevelSet(value->value.u8) : 0;
}

// 17. Reporters: the first whose name begins with the row's name.
static VL_ACCESSOR(SetLogReporter)
{
    (void)context, (void)child, (void)user1, (void)user2;
    if (value == nullptr || rowName == nullptr) return -11;
    VlLogControl* pLog = VlLogControlPtr();
    const uint32_t length = VlStringLength(rowName);
    for (VlLogReporter* r : pLog->reporters) {
        // Empty slots are skipped. The comparison covers the length of the row's name, so a
        // reporter may carry a longer name than its key. The order of the reporters matters if two
        // names begin alike.
        if (r == nullptr || std::strncmp(r->name, rowName, length) != 0) continue;
        if (value->value.boolean != 0) {
            r->flags |= VLLOG_REPORTER_ENABLED;
        } else {
            r->flags &= ~VLLOG_REPORTER_ENABLED;
        }
        // loggingOn sums up all reporters, so it must be recounted after each change: turning one
        // off may leave others enabled, and only when the last one goes does it become 0.
        uint8_t any = 0;
        for (VlLogReporter* other : pLog->reporters) {
            if (other != nullptr && (other->flags & VLLOG_REPORTER_ENABLED) != 0) any = 1;
        }
        pLog->loggingOn = any;
        // Ends after the first match, so one row switches one reporter. With no match the value is
        // ignored and 0 is returned.
        break;
    }
    return 0;
}

static VL_ACCESSOR(SetXLogReporter)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    VlLogControl* pLog = VlLogControlPtr();
    VlXLogReporter* r = pLog->xlogReporter;
    // The single xlog slot may be empty or hold a reporter of another name; the setting is then
    // ignored without an error.
    if (r == nullptr || std::strncmp(r->name, "NMEA", 4) != 0) return 0;
    if (value->value.boolean != 0) {
        r->flags |= VLLOG_REPORTER_ENABLED;
    } else {
        r->flags &= ~VLLOG_REPORTER_ENABLED;
    }
    // With one slot there is nothing to sum up: xlogOn mirrors this reporter's enabled bit.
    pLog->xlogOn = (r->flags & VLLOG_REPORTER_ENABLED) != 0 ? 1 : 0;
    return 0;
}

// 18. RF front end through the hardware object.
static VL_ACCESSOR(SetRfType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->rfSelect(Rec(context)->hardware, value->value.text);
}

static VL_ACCESSOR(GetRfType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    const char* name = nullptr;
    int32_t rc = gVlCoreSeams->rfNameGet(Rec(context)->hardware, &name);
    // As in GetPositionSource, a failed query still delivers the text "Unknown" together with its
    // error code.
    LoadText(rc < 0 ? "Unknown" : name, value);
    return rc;
}

// One setter serves the four pin rows; user1 carries the pin as a VlCoreRfPin value. The pins are
// given as texts and have no getter.
static VL_ACCESSOR(SetRfPin)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->rfPinSet(Rec(context)->hardware, static_cast<VlCoreRfPin>(user1), value->value.text);
}

static VL_ACCESSOR(SetRfInitSequence)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->rfInitSequenceSet(Rec(context)->hardware, value->value.text);
}

// The sequence can be set but not read back. Returning -2 tells the reader so, where
// VlAgpsGetInert would report success with an unset value.
static VL_ACCESSOR(GetRfInitSequence)
{
    (void)context, (void)rowName, (void)value, (void)child, (void)user1, (void)user2;
    return -2;
}

static VL_ACCESSOR(SetRfFlo)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->rfFloSet(Rec(context)->hardware, value->value.u32);
}

static VL_ACCESSOR(GetRfFlo)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_U32;
    return gVlCoreSeams->rfFloGet(Rec(context)->hardware, &value->value.u32);
}

static VL_ACCESSOR(SetRfSdDelta)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    return gVlCoreSeams->rfSdDeltaSet(Rec(context)->hardware, value->value.f64);
}

static VL_ACCESSOR(GetRfSdDelta)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_DOUBLE;
    return gVlCoreSeams->rfSdDeltaGet(Rec(context)->hardware, &value->value.f64);
}

// 19. GPS-UTC relation and the RTC bias.
static VL_ACCESSOR(GetUtcGps)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    VlUtcGpsTime utc{};
    int32_t rc = VlTimeUtcGpsGet(&utc);
    // user1 picks the half of the relation: 0 for the leap seconds as S8, any other number for the
    // week as U16. The types must match those of the two UTC-GPS-TIME rows.
    if (user1 == 0) {
        value->type = VL_VARIANT_S8;
        value->value.s8 = utc.leapSeconds;
    } else {
        value->type = VL_VARIANT_U16;
        value->value.u16 = utc.week;
    }
    return rc;
}

static VL_ACCESSOR(SetUtcGps)
{
    (void)context, (void)rowName, (void)child, (void)user2;
    if (value == nullptr) return -11;
    VlUtcGpsTime utc{};
    // The two rows share one structure, so it is read first and written back whole. Setting DIFF
    // without this read would reset the week to 0.
    VlTimeUtcGpsGet(&utc);
    if (user1 == 0) {
        utc.leapSeconds = value->value.s8;
    } else {
        utc.week = value->value.u16;
    }
    return VlTimeUtcGpsSet(utc);
}

static VL_ACCESSOR(GetRtcDelta)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    value->type = VL_VARIANT_DOUBLE;
    return VlTimeRtcBiasGet(&value->value.f64);
}

static VL_ACCESSOR(SetRtcDelta)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    return VlTimeRtcBiasSet(value->value.f64);
}

// 20. Debug files.
static VL_ACCESSOR(SetDebugFileType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr || value->value.text == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    if (std::strcmp(value->value.text, "SNAP") == 0) {
        p->configured.debugFileType = 0;
    } else if (std::strcmp(value->value.text, "NAV") == 0) {
        p->configured.debugFileType = 1;
    } else {
        // Names other than SNAP and NAV are ignored: the old type stays, nothing is raised and the
        // call succeeds.
        return 0;
    }
    p->settingsChanged = 1;
    return 0;
}

static VL_ACCESSOR(SetSnapFromFiles)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    const uint8_t b = value->value.boolean != 0 ? 1 : 0;
    if (b != p->configured.snapFromFiles && b != p->active.snapFromFiles) {
        p->configured.snapFromFiles = b;
        p->settingsChanged = 1;
    }
    return 0;
}

// Direct settings held in the settings block: both copies, so that the
// next commit does not take the old value back.
static VL_ACCESSOR(SetBothRaise)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    // The active copy makes the value count at once, the configured copy keeps it through the next
    // commit. The flag is raised on every call, even for an unchanged value.
    VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->active) + user1, user2, value);
    VlAgpsFieldStore(reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1, user2, value);
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Does for the 16-bit time scale what SetBothRaise does for a typed field: both copies, then the
// flag.
static VL_ACCESSOR(SetTimeScale)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    Rec(context)->active.debugTimeScale = value->value.u16;
    Rec(context)->configured.debugTimeScale = value->value.u16;
    Rec(context)->settingsChanged = 1;
    return 0;
}

// 21. System identity.
static VL_ACCESSOR(SetIdFilePath)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr || value->value.text == nullptr) return -11;
    return VlSystemIdSetPath(value->value.text);
}

// General keys: elevation limit in degrees, stored in radians.
static VL_ACCESSOR(SetElevationLimit)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // A copy is converted because the caller's value is const and stays in degrees.
    VlVariant rad = *value;
    rad.value.f64 = value->value.f64 * VLAGPS_DEG_TO_RAD;
    // The offset is given here because the row passes 0 for user1. The 1e-5 tolerance now applies
    // to radians, so changes below about 0.0006 degrees are ignored.
    return VlAgpsSetStaged(context, rowName, &rad, child, VL_SET(elevationLimit), VL_VARIANT_DOUBLE);
}

static VL_ACCESSOR(GetElevationLimit)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // A whole degree turned to radians and back may land a hair below it.
    const double degrees = Rec(context)->active.elevationLimit / VLAGPS_DEG_TO_RAD + 1e-9;
    value->type = VL_VARIANT_DOUBLE;
    // Whole degrees are reported. Without the 1e-9 a limit of 5 could come back from radians as
    // 4.9999999 and read as 4. A limit of 7.5 reads as 7, while the active copy keeps the exact
    // angle.
    value->value.f64 = static_cast<uint8_t>(static_cast<int32_t>(degrees));
    return 0;
}

// Both entries of the array get the same limit; the row's getter reads entry 0 and so stands for
// both.
static VL_ACCESSOR(SetAgpsElevationLimit)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    Rec(context)->agpsElevationLimitDeg[0] = value->value.u8;
    Rec(context)->agpsElevationLimitDeg[1] = value->value.u8;
    return 0;
}

// Unbound accessors.
VL_ACCESSOR(GetFixPeriod)
{
    (void)user1, (void)user2;
    // The accessors from here on name their field themselves and ignore user1 and user2, so a row
    // can bind them with zeros.
    return VlAgpsGetStaged(context, rowName, value, child, VL_SET(fixPeriod), VL_VARIANT_U16);
}

VL_ACCESSOR(SetModeFlags)
{
    (void)user1, (void)user2;
    return VlAgpsSetStaged(context, rowName, value, child, VL_SET(modeFlags), VL_VARIANT_U32);
}

VL_ACCESSOR(GetModeFlags)
{
    (void)user1, (void)user2;
    return VlAgpsGetStaged(context, rowName, value, child, VL_SET(modeFlags), VL_VARIANT_U32);
}

// Writes the same dataPath field as the SYSTEM/DATA-FILES-PATH row, with the same limit on the
// length.
VL_ACCESSOR(SetTraceFolderPath)
{
    (void)user1, (void)user2;
    return SetTextField(context, rowName, value, child, VL_REC(dataPath), VLAGPS_PATH_SIZE);
}

VL_ACCESSOR(GetTraceFolderPath)
{
    (void)user1, (void)user2;
    return GetTextField(context, rowName, value, child, VL_REC(dataPath), VLAGPS_PATH_SIZE);
}

VL_ACCESSOR(SetOutputFolderPath)
{
    (void)user1, (void)user2;
    return SetTextField(context, rowName, value, child, VL_REC(outputFolder), VLAGPS_PATH_SIZE);
}

VL_ACCESSOR(GetOutputFolderPath)
{
    (void)user1, (void)user2;
    return GetTextField(context, rowName, value, child, VL_REC(outputFolder), VLAGPS_PATH_SIZE);
}

// Replaces the whole filter word in one step, where SetLogFilterBit changes a single module.
// Modules whose bit is absent from the value are switched off.
VL_ACCESSOR(SetLogFilters)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    uint32_t filter = 0;
    VlLogModuleFilterGet(&filter);
    return filter != value->value.u32 ? VlLogModuleFilterSet(value->value.u32) : 0;
}

VL_ACCESSOR(GetLogFilters)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    value->type = VL_VARIANT_U32;
    return VlLogModuleFilterGet(&value->value.u32);
}

// Whole-word counterpart of SetLogFlagBit; flags that are absent from the value are cleared.
VL_ACCESSOR(SetLogFlags)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    uint32_t flags = 0;
    VlLogFlagsGet(&flags);
    return flags != value->value.u32 ? VlLogFlagsSet(value->value.u32) : 0;
}

VL_ACCESSOR(GetLogFlags)
{
    (void)context, (void)rowName, (void)child, (void)user1, (void)user2;
    if (value == nullptr) return -11;
    value->type = VL_VARIANT_U32;
    return VlLogFlagsGet(&value->value.u32);
}

// ---- Lists ------------------------------------------------------------------------

const char* const gVorlaneBoolValuesTable[] = {"TRUE", "FALSE", "ON", "OFF", nullptr};
// The position in the list is the priority: nine names for the values 0 to 8, with
// EVlThreadPriorityNormal at 4. Order and count must stay in step with the "0" and "8" in
// VL_PRIORITY.
const char* const gThreadPriorityNames[] = {"EVlThreadPriorityLowest",  "EVlThreadPriorityVeryLow",
                                            "EVlThreadPriorityLow",     "EVlThreadPriorityBelowNormal",
                                            "EVlThreadPriorityNormal",  "EVlThreadPriorityAboveNormal",
                                            "EVlThreadPriorityHigh",    "EVlThreadPriorityVeryHigh",
                                            "EVlThreadPriorityHighest", nullptr};
// Ten names for the levels 0 to 9, in order, so VLLOG_WARNING is 3. The LEVEL row states the same
// range.
static const char* const kLogLevelNames[] = {"VLLOG_NONE",   "VLLOG_FATAL",  "VLLOG_ERROR",  "VLLOG_WARNING",
                                             "VLLOG_INFO",   "VLLOG_DEBUG1", "VLLOG_DEBUG2", "VLLOG_DEBUG3",
                                             "VLLOG_DEBUG4", "VLLOG_DEBUG5", nullptr};
static const char* const kRfTypeNames[] = {"VLR300", "ZOLTA", "THIRD_PARTY", "UNMANAGED", "HI6350", "", nullptr};
// Names offered for the row only. Their numbers come from gNavPlatformType, where VEHICLE is 2
// although it is the second name here.
static const char* const kPlatformNames[] = {"PEDESTRIAN", "VEHICLE", nullptr};
static const char* const kIdleModeNames[] = {"VlIdleModePriority", "VlIdleModeStandby", nullptr};

// Used in both directions: SetPositionSource turns a name into a number, GetPositionSource a
// number into a name. The null key ends the table; its value 0 cannot serve as the mark because
// CONFIG has it too.
const VlLookupRow gAgpsInitialPositionSourceLookup[] = {
    {"CONFIG", 0}, {"AIDING", 1}, {"LAST", 2}, {"AUTONOMOUS", 3}, {"NONE", 4}, {nullptr, 0},
};
const VlLookupRow gNavPlatformType[] = {{"PEDESTRIAN", 0}, {"VEHICLE", 2}, {nullptr, 0}};
// SetMode tests for the value 1, so AUTOMATIC must keep it.
const VlLookupRow gAgpsModes[] = {{"STANDBY", 2}, {"AUTOMATIC", 1}, {nullptr, 0}};

// ---- Tables: CONFIG/LOG --------------------------------------------------------------

#define VL_LOG_FLAG(N, BIT) VL_ROW_BOOL(17, N, GetLogFlagBit, SetLogFlagBit, BIT, 0)
// The bit travels in user1, so one accessor pair serves all modules.
#define VL_LOG_FILTER(N, BIT) VL_ROW_BOOL(17, N, GetLogFilterBit, SetLogFilterBit, BIT, 0)
// No bit is passed, since SetLogReporter finds its reporter by the row's name. Renaming such a row
// therefore changes which reporter it switches.
#define VL_LOG_REPORTER(N) VL_ROW_BOOL(17, N, VlAgpsGetInert, SetLogReporter, 0, 0)

// Each row owns one bit of the logger's flag word, so the values must be distinct powers of two.
// The order of the rows is free; HI-RES-TIME stands beside TIME with bit 2048. The empty row ends
// the table.
static const VlPropertyEntry gVorlaneConfigLogFlags[] = {
    VL_LOG_FLAG("DATE", 1),
    VL_LOG_FLAG("TIME", 2),
    VL_LOG_FLAG("HI-RES-TIME", 2048),
    VL_LOG_FLAG("SYSTEM", 4),
    VL_LOG_FLAG("LEVEL", 8),
    VL_LOG_FLAG("FUNCTION", 16),
    VL_LOG_FLAG("MARKER", 32),
    VL_LOG_FLAG("THREAD", 64),
    VL_LOG_FLAG("THREAD-NAME", 256),
    VL_LOG_FLAG("LINE", 512),
    {},
};
// Module bits of the filter word. FM and NAV alone, for example, make 128 + 16384 = 16512, which
// is what GetLogFilters would return.
static const VlPropertyEntry gVorlaneConfigLogFilter[] = {
    VL_LOG_FILTER("FM", 128),   VL_LOG_FILTER("SNAP", 256), VL_LOG_FILTER("AM", 512),
    VL_LOG_FILTER("SP", 1024),  VL_LOG_FILTER("HW", 2048),  VL_LOG_FILTER("NAV-REPORT", 4096),
    VL_LOG_FILTER("APP", 8192), VL_LOG_FILTER("COMM", 2),   VL_LOG_FILTER("NAV", 16384),
    VL_LOG_FILTER("UTIL", 1),   VL_LOG_FILTER("ADM", 4),    VL_LOG_FILTER("PLATFORM", 8),
    VL_LOG_FILTER("DEBUG", 16), VL_LOG_FILTER("SUPL", 64),  {},
};
static const VlPropertyEntry gVorlaneConfigLogReporterFile[] = {
    {.flags = 16, .name = "PATTERN", .type = VL_VARIANT_TEXT},
    {},
};
static const VlPropertyEntry gVorlaneConfigLogReporterTcp[] = {
    VL_ROW_BOOL(17, "SERVER", GetLogTCPReporterServer, SetLogTCPReporterServer, 0, 0),
    {},
};
// FILE and TCP sub-tables behind their bool rows are unreachable by path
// (the first row of a name wins); the writers still list them.
static const VlPropertyEntry gVorlaneConfigLogReporter[] = {
    VL_LOG_REPORTER("RETAIL"),
    VL_LOG_REPORTER("FILE"),
    VL_LOG_REPORTER("SERIAL"),
    VL_LOG_REPORTER("DEBUG-TRACE"),
    VL_LOG_REPORTER("FILE-TRACE"),
    VL_LOG_REPORTER("TCP"),
    VL_ROW_TABLE("FILE", gVorlaneConfigLogReporterFile),
    VL_ROW_TABLE("TCP", gVorlaneConfigLogReporterTcp),
    {},
};
// The row name is for the path; SetXLogReporter compares with its own "NMEA" literal, so the two
// have to be changed together.
static const VlPropertyEntry gVorlaneConfigLogXlogReporter[] = {
    VL_ROW_BOOL(17, "NMEA", VlAgpsGetInert, SetXLogReporter, 0, 0),
    {},
};
static const VlPropertyEntry gVorlaneConfigLog[] = {
    VL_ROW_TABLE("FLAGS", gVorlaneConfigLogFlags),
    VL_ROW_TABLE("FILTER", gVorlaneConfigLogFilter),
    VL_ROW_ENUM("LEVEL", VL_VARIANT_U8, GetLogLevel, SetLogLevel, 0, 0, "0", "9", kLogLevelNames),
    VL_ROW_TABLE("REPORTER", gVorlaneConfigLogReporter),
    VL_ROW_TABLE("XLOG-REPORTER", gVorlaneConfigLogXlogReporter),
    {},
};

// ---- CONFIG/HARDWARE ---------------------------------------------------------------

static const VlPropertyEntry gVorlaneConfigHardwareRf[] = {
    {.flags = 17,
     .name = "TYPE",
     .type = VL_VARIANT_TEXT,
     .getter = GetRfType,
     .setter = SetRfType,
     .allowedValues = kRfTypeNames},
    VL_ROW(8, "CS", VL_VARIANT_TEXT, nullptr, SetRfPin, VL_CORE_RF_PIN_CS, 0),
    VL_ROW(8, "CLK", VL_VARIANT_TEXT, nullptr, SetRfPin, VL_CORE_RF_PIN_CLK, 0),
    VL_ROW(8, "DATA", VL_VARIANT_TEXT, nullptr, SetRfPin, VL_CORE_RF_PIN_DATA, 0),
    VL_ROW(8, "RESET", VL_VARIANT_TEXT, nullptr, SetRfPin, VL_CORE_RF_PIN_RESET, 0),
    VL_ROW(16, "INIT-SEQUENCE", VL_VARIANT_TEXT, GetRfInitSequence, SetRfInitSequence, 0, 0),
    VL_ROW(16, "FLO", VL_VARIANT_U32, GetRfFlo, SetRfFlo, 0, 0),
    VL_ROW(16, "SD-DELTA", VL_VARIANT_DOUBLE, GetRfSdDelta, SetRfSdDelta, 0, 0),
    {},
};
// INITIAL-DRIFT goes through its own accessors because its value is a sum of two fields. TIME is a
// plain field of the record and needs the row's offset and type.
static const VlPropertyEntry gVorlaneConfigHardwareTcxoCalibration[] = {
    VL_ROW(16, "INITIAL-DRIFT", VL_VARIANT_FLOAT, GetInitialDrift, SetInitialDrift, 0, 0),
    VL_ROW(16, "TIME", VL_VARIANT_GPS_TIME, VlAgpsGetDirectChecked, VlAgpsSetDirectChecked, VL_REC(driftTime),
           VL_VARIANT_GPS_TIME),
    {},
};
static const VlPropertyEntry gVorlaneConfigHardwareTcxoCalibrationParams[] = {
    VL_DP("AGEING-ERR", VL_VARIANT_FLOAT, tcxoAgeingErr),
    VL_DP("PRODUCTION-ERR", VL_VARIANT_FLOAT, tcxoProductionErr),
    VL_DP("TEMPERATURE-ERR", VL_VARIANT_FLOAT, tcxoTemperatureErr),
    VL_DP("EXPIRATION-PERIOD", VL_VARIANT_U32, driftExpirationPeriod),
    {},
};
static const VlPropertyEntry gVorlaneConfigHardwareTcxo[] = {
    VL_ROW_TABLE("CALIBRATION", gVorlaneConfigHardwareTcxoCalibration),
    VL_ROW_TABLE("CALIBRATION-PARAMS", gVorlaneConfigHardwareTcxoCalibrationParams),
    {},
};
// Rows without a getter and a setter, such as SUBCORE-BIN-PATH, name a key and its type but tie it
// to no storage here.
static const VlPropertyEntry gVorlaneConfigHardware[] = {
    {.flags = 1, .name = "ZOLTA-SUPPORT", .type = VL_VARIANT_BOOL, .allowedValues = gVorlaneBoolValuesTable},
    VL_ROW_TABLE("RF", gVorlaneConfigHardwareRf),
    VL_S("RTC-PPM", VL_VARIANT_U16, rtcPpm),
    VL_S("RTC-RESOLUTION", VL_VARIANT_U16, rtcResolution),
    VL_ROW_TABLE("TCXO", gVorlaneConfigHardwareTcxo),
    VL_ROW_BOOL(17, "USE-COPROCESSOR", VlAgpsGetDirect, VlAgpsSetDirectRaise, VL_REC(useCoprocessor), VL_VARIANT_BOOL),
    {.flags = 16, .name = "SUBCORE-BIN-PATH", .type = VL_VARIANT_TEXT},
    {},
};

// ---- CONFIG/NAV ------------------------------------------------------------------------

static const VlPropertyEntry gVorlaneConfigNavRegressionPosition[] = {
    VL_ROW(16, "LOW_VELOCITY_THRESHOLD_1", VL_VARIANT_FLOAT, GetLowVelocity, SetLowVelocity, 1, 0),
    VL_ROW(16, "LOW_VELOCITY_THRESHOLD_2", VL_VARIANT_FLOAT, GetLowVelocity, SetLowVelocity, 2, 0),
    VL_ROW(16, "LOW_VELOCITY_THRESHOLD_3", VL_VARIANT_FLOAT, GetLowVelocity, SetLowVelocity, 3, 0),
    {},
};
static const VlPropertyEntry gVorlaneConfigNavRegression[] = {
    VL_ROW_TABLE("POSITION", gVorlaneConfigNavRegressionPosition),
    {},
};
// The offset comes from VL_THR, so it belongs with the threshold accessors and must not be paired
// with the direct or staged ones.
static const VlPropertyEntry gVorlaneConfigNavDisplayParamsSpeed[] = {
    VL_ROW(16, "SPEED_FILTER_THRESHOLD", VL_VARIANT_U8, VlAgpsGetThreshold, VlAgpsSetThreshold,
           VL_THR(displaySpeedFilter), VL_VARIANT_U8),
    {},
};
static const VlPropertyEntry gVorlaneConfigNavDisplayParams[] = {
    VL_ROW_TABLE("SPEED", gVorlaneConfigNavDisplayParamsSpeed),
    {},
};
// ENABLE is a bit of stateFlags and takes a mask in user1; DB-FILE-NAME is a text field and takes
// an offset and a capacity. The meaning of user1 and user2 follows from the accessor of the row.
static const VlPropertyEntry gVorlaneConfigNavHypso[] = {
    VL_ROW_BOOL(17, "ENABLE", VlAgpsGetStateBit, VlAgpsSetStateBit, FM_STATE_HEIGHT_DATABASE, 0),
    VL_ROW(16, "DB-FILE-NAME", VL_VARIANT_TEXT, GetTextField, SetTextField, VL_REC(heightDbFileName),
           VLAGPS_DB_FILE_NAME_SIZE),
    {},
};
// Getter and setter both work on the active copy, so a new limit reads back at once.
#define VL_DOP(N, FIELD) \
    VL_ROW(16, N, VL_VARIANT_FLOAT, VlAgpsGetStaged, VlAgpsSetActiveRaise, VL_SET(FIELD), VL_VARIANT_FLOAT)
// MAX-SAT is an integer and so raises settingsChanged on every set, while the float limits beside
// it skip changes within 1e-5.
static const VlPropertyEntry gVorlaneConfigNavDop[] = {
    VL_ROW(16, "MAX-SAT", VL_VARIANT_U16, VlAgpsGetStaged, VlAgpsSetActiveRaise, VL_SET(dopMaxSat), VL_VARIANT_U16),
    VL_DOP("GDOP-LIMIT", gdopLimit),
    VL_DOP("HDOP-LIMIT", hdopLimit),
    VL_DOP("VDOP-LIMIT", vdopLimit),
    VL_DP("HDOP-LIMIT-3-SATS", VL_VARIANT_FLOAT, hdopLimit3Sats),
    VL_DP("HDOP-LIMIT-4-SATS", VL_VARIANT_FLOAT, hdopLimit4Sats),
    {},
};
#undef VL_DOP
// The three speeds are elements 0 to 2 of one array, so their rows must keep the index that
// belongs to their name.
static const VlPropertyEntry gVorlaneConfigNavHeadingReport[] = {
    VL_ROW_BOOL(17, "ENABLE", VlAgpsGetDirect, VlAgpsSetDirectRaise, VL_REC(headingFilterEnable), VL_VARIANT_BOOL),
    VL_DP("MAX-ALLOWED-SPEED-TO-DISABLE-BASED-ON-NAV-QUALITY", VL_VARIANT_U32, headingMaxSpeed[0]),
    VL_DP("MAX-ALLOWED-SPEED-TO-DISABLE-ON-VEHICLE-MODE", VL_VARIANT_U32, headingMaxSpeed[1]),
    VL_DP("MAX-ALLOWED-SPEED-TO-DISABLE-ON-PEDESTRIAN-MODE", VL_VARIANT_U32, headingMaxSpeed[2]),
    {},
};
// The type is used twice: once to describe the row's value and once as user2 for the copy into the
// field. One argument keeps both the same.
#define VL_BOTH(N, T, FIELD) VL_ROW(16, N, T, VlAgpsGetStaged, SetBothCopies, VL_SET(FIELD), T)
static const VlPropertyEntry gVorlaneConfigNav[] = {
    VL_ROW_TABLE("REGRESSION", gVorlaneConfigNavRegression),
    VL_ROW_TABLE("DISPLAY_PARAMS", gVorlaneConfigNavDisplayParams),
    VL_S("AVERAGE-COUNT", VL_VARIANT_U16, averageCount),
    {.flags = 17,
     .name = "STATIC-NAV-PLATFORM-TYPE",
     .type = VL_VARIANT_TEXT,
     .getter = GetPlatformType,
     .setter = SetPlatformType,
     .allowedValues = kPlatformNames},
    VL_BOTH("STATIC-NAV-ENTRY-SPEED", VL_VARIANT_U16, staticNavEntrySpeed),
    VL_BOTH("STATIC-NAV-EXIT-SPEED", VL_VARIANT_U16, staticNavExitSpeed),
    VL_BOTH("STATIC-NAV-RANGE", VL_VARIANT_U32, staticNavRange),
    VL_ROW(16, "INITIAL-ALT", VL_VARIANT_S16, GetInitialAlt, SetInitialAlt, 0, 0),
    VL_S("POS-DELAY-MS", VL_VARIANT_U16, posDelayMs),
    VL_ROW_TABLE("HYPSO", gVorlaneConfigNavHypso),
    VL_ROW_TABLE("DOP", gVorlaneConfigNavDop),
    VL_ROW_TABLE("HEADING-REPORT", gVorlaneConfigNavHeadingReport),
    {},
};
#undef VL_BOTH

// ---- CONFIG/INITIAL-POSITION and INITIAL-TIME -------------------------------------------

#define VL_TIME_ROW(N, FIELD)                                                                         \
    VL_ROW(16, N, VL_VARIANT_GPS_TIME, VlAgpsGetDirectChecked, VlAgpsSetDirectChecked, VL_REC(FIELD), \
           VL_VARIANT_GPS_TIME)
// ALTITUDE shares altitudeHint with NAV/INITIAL-ALT. Once TIMESTAMP has a nonzero week,
// SetInitialAlt no longer changes that field.
static const VlPropertyEntry gVorlaneConfigInitialPositionLastValid[] = {
    VL_DP("LATITUDE", VL_VARIANT_DOUBLE, lastValidLatitude),
    VL_DP("LONGITUDE", VL_VARIANT_DOUBLE, lastValidLongitude),
    VL_DP("ALTITUDE", VL_VARIANT_DOUBLE, altitudeHint),
    VL_TIME_ROW("TIMESTAMP", lastValidTime),
    {},
};
// SetInitialPosition takes every value as a double and ignores user2, but VlAgpsGetDirect needs
// it, so the rows still pass the type. RUN-TIME/LAST-POSITION exposes the same three coordinates
// with another setter.
static const VlPropertyEntry gVorlaneConfigInitialPosition[] = {
    VL_ROW(16, "LATITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetInitialPosition, VL_REC(initialLatitude),
           VL_VARIANT_DOUBLE),
    VL_ROW(16, "LONGITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetInitialPosition, VL_REC(initialLongitude),
           VL_VARIANT_DOUBLE),
    VL_ROW(16, "ALTITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetInitialPosition, VL_REC(initialAltitude),
           VL_VARIANT_DOUBLE),
    VL_TIME_ROW("TIMESTAMP", initialPositionTime),
    VL_DP("MAX-ERR", VL_VARIANT_U32, aidingInfo.refLocationErrorM),
    VL_ROW(16, "SOURCE", VL_VARIANT_TEXT, GetPositionSource, SetPositionSource, 0, 0),
    VL_ROW_BOOL(17, "SAVE", VlAgpsGetDirect, VlAgpsSetDirectRaise, VL_REC(initialPositionSave), VL_VARIANT_BOOL),
    VL_ROW_TABLE("LAST-VALID", gVorlaneConfigInitialPositionLastValid),
    {},
};
static const VlPropertyEntry gVorlaneConfigInitialTimeGpsTime[] = {
    VL_DP("WEEK-NUMBER", VL_VARIANT_U16, initialTime.week),
    VL_DP("SECOND", VL_VARIANT_U32, initialTime.seconds),
    VL_DP("SECOND-FRAC", VL_VARIANT_U32, initialTime.nanoseconds),
    {},
};
// Both rows share one accessor pair; user1 tells them apart, 0 for the leap seconds and 1 for the
// week.
static const VlPropertyEntry gVorlaneConfigInitialTimeUtcGpsTime[] = {
    VL_ROW(16, "DIFF", VL_VARIANT_S8, GetUtcGps, SetUtcGps, 0, 0),
    VL_ROW(16, "WEEK-NUMBER", VL_VARIANT_U16, GetUtcGps, SetUtcGps, 1, 0),
    {},
};
// Order matters when the rows are applied from top to bottom: SetInitialTimeDelta judges the saved
// time by its age, so GPS-TIME has to come before DELTA. With DELTA first, the week would still be
// 0 and the saved bias would be thrown away.
static const VlPropertyEntry gVorlaneConfigInitialTime[] = {
    VL_ROW_TABLE("GPS-TIME", gVorlaneConfigInitialTimeGpsTime),
    VL_ROW_TABLE("UTC-GPS-TIME", gVorlaneConfigInitialTimeUtcGpsTime),
    VL_ROW(16, "RTC-DELTA", VL_VARIANT_DOUBLE, GetRtcDelta, SetRtcDelta, 0, 0),
    VL_ROW(16, "DELTA", VL_VARIANT_DOUBLE, GetInitialTimeDelta, SetInitialTimeDelta, 0, 0),
    VL_ROW_BOOL(17, "SAVE", VlAgpsGetDirect, VlAgpsSetDirectRaise, VL_REC(initialTimeSave), VL_VARIANT_BOOL),
    {},
};
#undef VL_TIME_ROW

// ---- CONFIG/DEBUG ---------------------------------------------------------------------------

static const VlPropertyEntry gVorlaneConfigDebugFiles[] = {
    VL_ROW(16, "TYPE", VL_VARIANT_TEXT, VlAgpsGetInert, SetDebugFileType, 0, 0),
    VL_ROW(16, "START-INDEX", VL_VARIANT_U16, VlAgpsGetStaged, VlAgpsSetInert, VL_SET(debugFirstIndex), VL_VARIANT_U16),
    VL_S("RECYCLE-INDEX", VL_VARIANT_U16, debugRecycleIndex),
    VL_S("LAST-INDEX", VL_VARIANT_U16, debugLastIndex),
    VL_ROW_BOOL(17, "RECYCLE", VlAgpsGetStaged, VlAgpsSetStaged, VL_SET(debugRecycle), VL_VARIANT_BOOL),
    {.flags = 16, .name = "OUTPUT-FOLDER", .type = VL_VARIANT_TEXT},
    VL_ROW(16, "TIME-SCALE", VL_VARIANT_U16, VlAgpsGetStaged, SetTimeScale, VL_SET(debugTimeScale), VL_VARIANT_U16),
    {},
};
// The setters differ on purpose of effect: SNAP-FROM-FILES waits for a commit, BITS-ENABLE and
// AIDING-DISABLE are staged without a notice, and NETWORK-AVAILABLE acts at once and also raises
// the flag.
static const VlPropertyEntry gVorlaneConfigDebug[] = {
    VL_S("SPOOF-BIT", VL_VARIANT_S8, spoofBit),
    VL_ROW_BOOL(17, "SNAP-FROM-FILES", VlAgpsGetStaged, SetSnapFromFiles, VL_SET(snapFromFiles), VL_VARIANT_BOOL),
    VL_ROW(16, "BITS-ENABLE", VL_VARIANT_U32, VlAgpsGetStaged, VlAgpsSetStagedPlain, VL_SET(bitsEnable),
           VL_VARIANT_U32),
    VL_ROW(16, "AIDING-DISABLE", VL_VARIANT_U32, VlAgpsGetStaged, VlAgpsSetStagedPlain, VL_SET(aidingDisable),
           VL_VARIANT_U32),
    VL_ROW_BOOL(17, "NETWORK-AVAILABLE", VlAgpsGetStaged, SetBothRaise, VL_SET(networkAvailable), VL_VARIANT_BOOL),
    VL_ROW_TABLE("FILES", gVorlaneConfigDebugFiles),
    {},
};
// An empty table still needs its end row, so that a search or a listing stops at once instead of
// running past the array.
const VlPropertyEntry gVorlaneConfigHotStartFilterOutput[] = {{}};
const VlPropertyEntry gVorlaneConfigDebugProfiler[] = {{}};
const VlPropertyEntry gVorlaneConfigDebugTrace[] = {{}};

// ---- CONFIG -------------------------------------------------------------------------------------

const VlPropertyEntry gVorlaneConfig[] = {
    VL_ROW_BOOL(17, "UPDATE-SYSTEM-TIME", VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(updateSystemTime), VL_VARIANT_BOOL),
    VL_ROW_BOOL(17, "CANCEL-SNAP-RECOVERY-USE-CLEAR-OVERRUN", VlAgpsGetDirect, VlAgpsSetDirect,
                VL_REC(cancelSnapRecoveryClearOverrun), VL_VARIANT_BOOL),
    VL_DP("SAVE-LAST-POSITION-PERIOD", VL_VARIANT_U16, lastPositionSavePeriod),
    VL_ROW(16, "MODE", VL_VARIANT_TEXT, GetMode, SetMode, 0, 0),
    VL_DP("MAX-SPEED", VL_VARIANT_U32, maxSpeed),
    VL_ROW(16, "ELEVATION-LIMIT", VL_VARIANT_DOUBLE, GetElevationLimit, SetElevationLimit, 0, 0),
    {.flags = 16, .name = "ELEVATION-VALIDITY-PERIOD", .type = VL_VARIANT_U32},
    VL_ROW(16, "AGPS-ELEVATION-LIMIT-DEG", VL_VARIANT_U8, VlAgpsGetDirect, SetAgpsElevationLimit,
           VL_REC(agpsElevationLimitDeg[0]), VL_VARIANT_U8),
    VL_ROW_TABLE("LOG", gVorlaneConfigLog),
    VL_ROW_TABLE("HARDWARE", gVorlaneConfigHardware),
    VL_ROW_TABLE("NAV", gVorlaneConfigNav),
    VL_ROW_TABLE("INITIAL-POSITION", gVorlaneConfigInitialPosition),
    VL_ROW_TABLE("INITIAL-TIME", gVorlaneConfigInitialTime),
    VL_ROW_TABLE("DEBUG", gVorlaneConfigDebug),
    VL_ROW_TABLE("TRACKING", gVorlaneConfigTracking),
    VL_ROW_TABLE("SP-THRESHOLDS", gVorlaneConfigSpThresholds),
    VL_ROW_TABLE("AIDING", gVorlaneConfigAiding),
    VL_ROW_TABLE("HOT-START", gVorlaneConfigHotStart),
    VL_ROW_TABLE("COLD-START", gVorlaneConfigColdStart),
    VL_ROW_TABLE("UNIFIED-HOT-START", gVorlaneConfigUnifiedHotStart),
    VL_ROW_TABLE("THRESHOLD", gVorlaneConfigThreshold),
    VL_ROW_TABLE("AUTOMATIC", gVorlaneConfigAutomatic),
    VL_ROW_TABLE("DPM", gVorlaneConfigDpm),
    VL_ROW_TABLE("FM-THREAD", gVorlaneConfigFmThread),
    VL_ROW_TABLE("OUTPUT-SCHEDULER", gVorlaneConfigOutputScheduler),
    {},
};

// ---- SYSTEM, AIDING, RUN-TIME, root ----------------------------------------------------------------

const VlPropertyEntry gPropertiesSoftwareTable[] = {
    VL_ROW(4, "VERSION", VL_VARIANT_TEXT, GetSoftwareVersion, nullptr, 0, 0),
    VL_ROW(4, "BUILD", VL_VARIANT_TEXT, GetSoftwareBuild, nullptr, 0, 0),
    VL_ROW(4, "DATE", VL_VARIANT_TEXT, GetSoftwareDate, nullptr, 0, 0),
    {},
};
// Mixes a row that asks the hardware object with the shared software table, so reading HARDWARE
// needs a record while the software rows do not.
static const VlPropertyEntry gVorlaneSystemVersion[] = {
    VL_ROW(4, "HARDWARE", VL_VARIANT_TEXT, GetHardwareVersion, nullptr, 0, 0),
    VL_ROW_TABLE("SOFTWARE", gPropertiesSoftwareTable),
    {},
};
// The range is given as text, "0" to "8", and has to match the nine entries of
// gThreadPriorityNames.
#define VL_PRIORITY(N, FIELD)                                                                               \
    VL_ROW_ENUM(N, VL_VARIANT_U8, VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(FIELD), VL_VARIANT_U8, "0", "8", \
                gThreadPriorityNames)
// Rows with flags 4 have a getter and no setter, rows with flags 8 a setter and no getter. ID
// passes its size in user2 although GetTextField ignores it. The two path rows are closed to
// VlApiGpsPropertySet through their setters.
const VlPropertyEntry gVorlaneSystem[] = {
    VL_PRIORITY("BASE-PRIORITY", basePriority[0]),
    VL_PRIORITY("BASE-PRIORITY1", basePriority[1]),
    VL_PRIORITY("BASE-PRIORITY2", basePriority[2]),
    VL_ROW(8, "ID-FILE-PATH", VL_VARIANT_TEXT, nullptr, SetIdFilePath, 0, 0),
    VL_ROW(16, "DATA-FILES-PATH", VL_VARIANT_TEXT, GetTextField, SetTextField, VL_REC(dataPath), VLAGPS_PATH_SIZE),
    VL_ROW(4, "INFO", VL_VARIANT_TEXT, GetSystemInfo, nullptr, 0, 0),
    VL_ROW_ENUM("IDLE-MODE", VL_VARIANT_U32, VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(idleMode), VL_VARIANT_U32, "0",
                "1", kIdleModeNames),
    VL_ROW_TABLE("VERSION", gVorlaneSystemVersion),
    VL_ROW(4, "ID", VL_VARIANT_TEXT, GetTextField, nullptr, VL_REC(systemId), VLAGPS_SYSTEM_ID_SIZE),
    {},
};
#undef VL_PRIORITY

// Expands to a table for one aiding type. The type bit is passed as user1 in all three rows, so
// the shared accessors know which data is meant; a new type needs no new code.
#define VL_AIDING_TYPE_TABLE(NAME, BIT)                                         \
    static const VlPropertyEntry NAME[] = {                                     \
        VL_ROW(4, "TIME", VL_VARIANT_GPS_TIME, GetAidingTime, nullptr, BIT, 0), \
        VL_ROW(4, "COUNT", VL_VARIANT_U8, GetAidingCount, nullptr, BIT, 0),     \
        VL_ROW_BOOL(9, "REFRESH", nullptr, SetAidingRefresh, BIT, 0),           \
        {},                                                                     \
    }
VL_AIDING_TYPE_TABLE(gVorlaneAidingAlmanac, VL_AIDING_TYPE_ALMANAC);
VL_AIDING_TYPE_TABLE(gVorlaneAidingEphemeris, VL_AIDING_TYPE_EPHEMERIS);
#undef VL_AIDING_TYPE_TABLE
// Offers a refresh only, so this type's time and count cannot be read through the tree.
static const VlPropertyEntry gVorlaneAidingIonosphere[] = {
    VL_ROW_BOOL(9, "REFRESH", nullptr, SetAidingRefresh, VL_AIDING_TYPE_IONOSPHERE, 0),
    {},
};
static const VlPropertyEntry gVorlaneAidingBits[] = {
    VL_ROW_BOOL(9, "REFRESH", nullptr, SetAidingRefresh, VL_AIDING_TYPE_BITS, 0),
    {},
};
// A separate setter is needed here because time is requested through the core seam and not from
// the aiding data that SetAidingRefresh works on.
static const VlPropertyEntry gVorlaneAidingTime[] = {
    VL_ROW_BOOL(9, "REFRESH", nullptr, SetTimeRefresh, 0, 0),
    {},
};
const VlPropertyEntry gVorlaneAiding[] = {
    VL_ROW_TABLE("ALMANAC", gVorlaneAidingAlmanac),
    VL_ROW_TABLE("EPHEMERIS", gVorlaneAidingEphemeris),
    VL_ROW_TABLE("IONOSPHERE", gVorlaneAidingIonosphere),
    VL_ROW_TABLE("BITS", gVorlaneAidingBits),
    VL_ROW_TABLE("TIME", gVorlaneAidingTime),
    {},
};

// Shares its fields with CONFIG/INITIAL-POSITION, so a position written here also reads back
// there. The setter differs so that the write raises settingsChanged instead of the new-position
// bit.
const VlPropertyEntry gVorlaneRunTimeLastPosition[] = {
    VL_ROW(16, "LATITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetLastPosition, VL_REC(initialLatitude),
           VL_VARIANT_DOUBLE),
    VL_ROW(16, "LONGITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetLastPosition, VL_REC(initialLongitude),
           VL_VARIANT_DOUBLE),
    VL_ROW(16, "ALTITUDE", VL_VARIANT_DOUBLE, VlAgpsGetDirect, SetLastPosition, VL_REC(initialAltitude),
           VL_VARIANT_DOUBLE),
    {},
};
// RF-CONFIG accepts a text and drops it. MODE has the getter of CONFIG/MODE but no setter, so the
// mode is changed through CONFIG.
const VlPropertyEntry gVorlaneRunTime[] = {
    VL_ROW(8, "RF-CONFIG", VL_VARIANT_TEXT, nullptr, VlAgpsSetInert, 0, 0),
    VL_ROW(4, "MODE", VL_VARIANT_TEXT, GetMode, nullptr, 0, 0),
    VL_ROW_TABLE("LAST-POSITION", gVorlaneRunTimeLastPosition),
    {},
};

// Top of the tree; the first part of a path is looked up here. HARDWARE is the one branch whose
// accessors receive the hardware object, and IsHardwarePath tests for that name, so renaming the
// row means changing the test as well.
const VlPropertyEntry gVorlane[] = {
    VL_ROW_TABLE("CONFIG", gVorlaneConfig),          VL_ROW_TABLE("SYSTEM", gVorlaneSystem),
    VL_ROW_TABLE("AIDING", gVorlaneAiding),          VL_ROW_TABLE("RUN-TIME", gVorlaneRunTime),
    VL_ROW_TABLE("HARDWARE", gVlHardwareProperties), {},
};

// ---- Public entry points ------------------------------------------------------------------------------

namespace {

// The row a path names, or null.
const VlPropertyEntry* FindRow(const VlPropertyEntry* table, const char* path)
{
    const char* p = path;
    while (table != nullptr && p != nullptr) {
        const char* slash = std::strchr(p, '/');
        // The part between slashes is not terminated, so its length goes along with the pointer.
        // CONFIG/NAV/DOP/MAX-SAT gives the lengths 6, 3, 3 and 7.
        const uint32_t length = slash != nullptr ? static_cast<uint32_t>(slash - p) : VlStringLength(p);
        int32_t index = -1;
        if (FindTableIndex(table, p, length, &index) < 0) return nullptr;
        // No slash left means the last part, so its row is the result, even if it is a table row.
        // The pointer leads into the static tables and stays valid.
        if (slash == nullptr) return &table[index];
        // A row without a child table makes table null. The loop then ends and a path that goes on
        // below a plain value is reported as not found.
        table = table[index].child;
        p = slash + 1;
    }
    return nullptr;
}

bool IsHardwarePath(const char* path)
{
    // The slash is part of the test: it must be a path below HARDWARE. CONFIG/HARDWARE/RF/TYPE
    // does not match, because the comparison starts at the beginning of the path, and so it gets
    // the engine record.
    return std::strncmp(path, "HARDWARE/", 9) == 0;
}

}  // namespace

bool VlAgpsPropertyIsConfigOnly(const char* path)
{
    if (path == nullptr) return false;
    const VlPropertyEntry* row = FindRow(gVorlane, path);
    // Unknown paths are not config-only. VlApiGpsPropertySet then passes them on, so that the
    // lookup in the tree reports the error.
    if (row == nullptr) return false;
    // Rows are recognised by their setter, not by a list of paths, so a new row with SetTextField
    // is covered without a change here. A new setter that stores a path has to be added to this
    // test.
    return row->setter == SetTextField || row->setter == SetIdFilePath ||
           (row->type == VL_VARIANT_TEXT && std::strcmp(row->name, "PATTERN") == 0);
}

int32_t VlApiGpsPropertySet(VlAgpsData* pData, const char* path, const VlVariant* value)
{
    if (pData == nullptr || path == nullptr || value == nullptr) return -1;
    // Tested before the guard is taken and before the tree is entered, so a refused value reaches
    // no setter. The distinct code lets the caller tell this from a bad path.
    if (VlAgpsPropertyIsConfigOnly(path)) {
        VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "property %s is set by configuration files only\n", path);
        return VL_ERR_PROPERTY_CONFIG_ONLY;
    }
    // The accessors cast the context without a check, so it has to be chosen by path before the
    // call: the hardware object for HARDWARE/ paths, the record for the rest. If the hardware
    // object does not exist yet, the call ends with -1.
    void* context = IsHardwarePath(path) ? static_cast<void*>(pData->hardware) : static_cast<void*>(pData);
    if (context == nullptr) return -1;
    // Held until the function returns, so the lookup and the setter run under one guard. Setters
    // that write both copies and then raise the flag depend on this to appear as one step.
    VlAgpsSettingsGuard guard(pData);
    return VlPropertySet(gVorlane, path, value, context);
}

int32_t VlApiGpsPropertyGet(VlAgpsData* pData, const char* path, VlVariant* value)
{
    if (pData == nullptr || path == nullptr || value == nullptr) return -1;
    // Must choose the context by the same rule as VlApiGpsPropertySet; otherwise a getter would
    // read from the wrong kind of object.
    void* context = IsHardwarePath(path) ? static_cast<void*>(pData->hardware) : static_cast<void*>(pData);
    if (context == nullptr) return -1;
    // Reads take the guard too, since values such as a GPS time span several members and could
    // otherwise be copied halfway through a write. Config-only rows are not refused here: they can
    // be read where they have a getter.
    VlAgpsSettingsGuard guard(pData);
    return VlPropertyGet(gVorlane, path, value, context);
}
