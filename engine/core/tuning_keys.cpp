// Divisions: threshold accessors; the special setters of the tuning keys;
// the tables of CONFIG/TRACKING, SP-THRESHOLDS, AIDING, HOT-START,
// COLD-START, UNIFIED-HOT-START, THRESHOLD, AUTOMATIC, DPM, FM-THREAD and
// OUTPUT-SCHEDULER.
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/core/property_accessors.h"
#include "engine/core/property_tree.h"
#include "engine/runtime/lookup.h"
#include "engine/runtime/thread.h"

namespace {

// Property rows carry the engine record as an untyped context. The accessors below test it for
// null before they call this helper.
VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Turns a byte offset inside the thresholds block into an address. The rows supply the offset
// through VL_THR and nothing checks it here, so a row has to name a field of that block and no
// other.
uint8_t* Thr(void* context, uint32_t offset)
{
    return reinterpret_cast<uint8_t*>(&Rec(context)->thresholds) + offset;
}

}  // namespace

// ---- Thresholds: a float is stored when it differs (exactly), an integer as given.

VL_ACCESSOR(VlAgpsGetThreshold)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -3;
    // user1 locates the field and user2 gives its variant type. The two travel separately in the
    // row, so a wrong pairing would read the bytes of one type as another.
    return VlAgpsFieldLoad(Thr(context, user1), user2, value);
}

VL_ACCESSOR(VlAgpsSetThreshold)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -3;
    uint8_t* p = Thr(context, user1);
    // An unchanged float returns 0 before the store, so a result of 0 does not tell the caller
    // whether anything was written.
    if (user2 == VL_VARIANT_FLOAT && VlAgpsFieldEquals(p, user2, value, 0.0)) return 0;
    return VlAgpsFieldStore(p, user2, value);
}

// Serves the MINUS160 rows. They are floats as well, but are stored on each call, without the
// equality test that VlAgpsSetThreshold makes first.
VL_ACCESSOR(VlAgpsSetThresholdPlain)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -3;
    return VlAgpsFieldStore(Thr(context, user1), user2, value);
}

namespace {

// Rule 3: output filter lengths clamped to 1..32.
VL_ACCESSOR(SetFilterLength)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    uint16_t v = value->value.u16;
    // Lengths out of range are adjusted, not refused: 0 is stored as 1, 20 stays 20 and 500 is
    // stored as 32. The caller gets 0 in all three cases.
    v = v == 0 ? 1 : (v > 32 ? 32 : v);
    // user1 is a byte offset into the configured settings and must lead to a two-byte field.
    // Copying bytes avoids forming a typed pointer from a computed address.
    std::memcpy(reinterpret_cast<uint8_t*>(&Rec(context)->configured) + user1, &v, 2);
    // This setter writes the configured settings itself and not through VlAgpsSetStaged, so it has
    // to raise the change mark itself; otherwise the new length would sit there unannounced.
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Rule 4: at most the requested maximum.
VL_ACCESSOR(SetDeadReckoningPoints)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    FmSettings& c = Rec(context)->configured;
    // The ceiling is whatever configured.deadReckoningMaxPoints holds at this moment, so the order
    // of the two keys matters. With a ceiling of 5, a request for 8 is stored as 5, and raising
    // the ceiling to 10 afterwards does not bring the 8 back: the count has to be written again.
    c.deadReckoningPoints = value->value.u8 < c.deadReckoningMaxPoints ? value->value.u8 : c.deadReckoningMaxPoints;
    Rec(context)->settingsChanged = 1;
    return 0;
}

// Rule 5.
VL_ACCESSOR(SetDriftMaxSnaps)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // A request of 200 is stored as 140 and still reports 0. The value goes straight into the
    // record, so no change mark is raised as it is for the configured settings.
    Rec(context)->driftMaxSnaps = value->value.u32 < 140 ? value->value.u32 : 140;
    return 0;
}

// Rule 6: seconds to bytes of the unified hot start's sample buffer; the row's
// range keeps the 32-bit product from wrapping.
VL_ACCESSOR(SetMaxSnapLength)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // Each second counts for half a mebibyte: 10 s gives 10485760 / 2 = 5242880 bytes. The
    // multiplication runs before the division, so it is the full product that must fit in 32 bits;
    // the largest admitted input, 4095, gives 4293918720, which still does.
    const uint32_t bytes = static_cast<uint32_t>(value->value.u32 * 1048576u) / 2u;
    // The buffer size never drops below 1 MiB. Inputs 0 and 1 compute to 0 and 524288 bytes and
    // are raised to it; 2 s is the first input that reaches it by itself.
    Rec(context)->uhsSnapBufferSize = bytes < 1048576u ? 1048576u : bytes;
    return 0;
}

// Rule 7.
VL_ACCESSOR(SetSatellitesInfoDepth)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -3;
    const uint8_t v = value->value.u8;
    // A value out of range falls back to 6 and not to the nearest limit. The row admits 1 to 255,
    // so 40 can arrive here and is stored as 6, while 10 is kept.
    Rec(context)->outputDepth = v >= 1 && v <= 10 ? v : 6;
    return 0;
}

// Rule 8.
VL_ACCESSOR(SetOutputThreadPriority)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlAgpsData* p = Rec(context);
    // A repeated value ends here, so the thread is not touched when its priority would stay the
    // same.
    if (p->outputThreadPriority == value->value.u8) return 0;
    p->outputThreadPriority = value->value.u8;
    // The priority is recorded before the thread is looked at. With no output thread yet, the
    // record simply keeps the value and the call succeeds; with one, the caller gets the result of
    // the priority change.
    return p->threadOtpt != nullptr ? VlThreadSetPriority(p->threadOtpt, p->outputThreadPriority) : 0;
}

VL_ACCESSOR(GetOutputThreadPriority)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_U16;
    value->value.u16 = static_cast<uint16_t>(Rec(context)->outputThreadPriority);
    return 0;
}

// Rule 9: periods of the aiding data manager (user1 type bit, user2 which).
VL_ACCESSOR(SetAidingPeriod)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    VlAdm* pAdm = Rec(context)->adm;
    const uint32_t s = value->value.u32;
    // user1 names the aiding type and user2 the period: 0 expiration, 1 update, 2 pending
    // expiration. The refresh period is the default branch, which the rows reach with 3.
    // GetAidingPeriod uses the same numbering, so a change here has to be made there too.
    switch (user2) {
        case 0:
            AdmSetExpirationPeriod(pAdm, user1, s);
            break;
        case 1:
            AdmSetUpdatePeriod(pAdm, user1, s);
            break;
        case 2:
            AdmSetPendingExpirationPeriod(pAdm, user1, s);
            break;
        default:
            AdmSetRefreshPeriod(pAdm, user1, s);
            break;
    }
    return 0;
}

VL_ACCESSOR(GetAidingPeriod)
{
    (void)rowName, (void)child;
    if (context == nullptr || value == nullptr) return -11;
    VlAdm* pAdm = Rec(context)->adm;
    value->type = VL_VARIANT_U32;
    // Type and value are set before the manager is asked. The manager writes straight into the
    // variant, so if it returns an error without writing, the caller still finds a well-formed 0.
    value->value.u32 = 0;
    switch (user2) {
        case 0:
            return AdmGetExpirationPeriod(pAdm, user1, &value->value.u32);
        case 1:
            return AdmGetUpdatePeriod(pAdm, user1, &value->value.u32);
        case 2:
            return AdmGetPendingExpirationPeriod(pAdm, user1, &value->value.u32);
        default:
            return AdmGetRefreshPeriod(pAdm, user1, &value->value.u32);
    }
}

// Rule 10.
VL_ACCESSOR(SetEphemerisType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    VlLookupValue v = 0;
    // The row carries text, the settings a number: "LONG-TERM" becomes 2 through
    // gAgpsEphemerisType. A negative lookup result returns at once, before anything is staged.
    int32_t rc = VlLookupGet(gAgpsEphemerisType, value->value.text, nullptr, &v, nullptr);
    if (rc < 0) return rc;
    // The number is wrapped in a fresh U16 variant because the caller's variant still holds text,
    // and the common staged setter needs a value that matches the field type given to it.
    VlVariant typed{};
    typed.type = VL_VARIANT_U16;
    typed.value.u16 = static_cast<uint16_t>(v);
    // Field and type are named here because the EPHEMERIS-TYPE row passes 0 for both. The incoming
    // user1 and user2 must not be forwarded in their place.
    return VlAgpsSetStaged(context, rowName, &typed, child, VL_SET(ephemerisType), VL_VARIANT_U16);
}

VL_ACCESSOR(GetEphemerisType)
{
    (void)rowName, (void)child, (void)user1, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    const char* name = nullptr;
    // The lookup runs backwards, from number to name. It reads the active settings, whereas
    // SetEphemerisType hands its value to the staged setter.
    int32_t rc = VlLookupGetKey(gAgpsEphemerisType, Rec(context)->active.ephemerisType, &name);
    value->type = VL_VARIANT_TEXT;
    // Even on failure the variant gets a printable text, "Invalid", next to the negative code, so
    // a caller that shows the value without looking at the code does not follow a null pointer.
    value->value.text = rc < 0 ? "Invalid" : name;
    return rc < 0 ? rc : 0;
}

// Rule 12: bits of the active mode-flag word.
VL_ACCESSOR(GetModeBit)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_BOOL;
    // Comparing with 0 yields a plain 0 or 1. The masked word itself could be as large as 32768,
    // which is no proper boolean.
    value->value.boolean = (Rec(context)->active.modeFlags & user1) != 0 ? 1 : 0;
    return 0;
}

VL_ACCESSOR(SetModeBit)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // The reference makes the change in the active word itself. Mode bits are not staged, so the
    // next read through GetModeBit already sees them.
    uint32_t& flags = Rec(context)->active.modeFlags;
    // Only the bits in user1 change. With SAVE-SNAP (4) and SAVE-AIDING (8) both set the word is
    // 12; clearing SAVE-SNAP leaves 8.
    flags = value->value.boolean != 0 ? flags | user1 : flags & ~user1;
    return 0;
}

// Indexed byte and word arrays (user1 = offset of the element).
VL_ACCESSOR(SetFmPriorityLevel)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(context) + user1) = value->value.u8;
    return 0;
}

// Extra-snap DOP limits: indexes 0 to 2, other indexes ignored.
VL_ACCESSOR(GetExtraSnapDop)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    value->type = VL_VARIANT_FLOAT;
    // user1 is an element index here, not a byte offset as in SetFmPriorityLevel. The test comes
    // before the array access, so an index of 3 or more reads as 0.0 and never goes past the end.
    value->value.f32 = user1 < 3 ? Rec(context)->extraSnapDopLimit[user1] : 0.0f;
    return 0;
}

VL_ACCESSOR(SetExtraSnapDop)
{
    (void)rowName, (void)child, (void)user2;
    if (context == nullptr || value == nullptr) return -11;
    // An index of 3 or more is dropped but still reports 0, so the result does not show that
    // nothing was stored.
    if (user1 < 3) Rec(context)->extraSnapDopLimit[user1] = value->value.f32;
    return 0;
}

}  // namespace

// Used in both directions: name to number when the key is set, number to name when it is read. The
// null row ends the table, so a new type goes in front of it.
const VlLookupRow gAgpsEphemerisType[] = {{"BROADCAST", 1}, {"LONG-TERM", 2}, {nullptr, 0}};

// ---- CONFIG/TRACKING --------------------------------------------------------------------

#define VL_LEN(N, FIELD) VL_ROW(16, N, VL_VARIANT_U16, VlAgpsGetStaged, SetFilterLength, VL_SET(FIELD), VL_VARIANT_U16)
// Rows for fields of the record itself, reached by offset through VL_REC. T is used twice, as the
// type the row shows and as the field type in user2, so the two cannot drift apart.
#define VL_DC(N, T, FIELD) VL_ROW(16, N, T, VlAgpsGetDirectChecked, VlAgpsSetDirectChecked, VL_REC(FIELD), T)
// Only for fields one byte wide, since the accessors go by the U8 type and not by the field's
// declaration.
#define VL_X8(N, FIELD) VL_DC(N, VL_VARIANT_U8, FIELD)
// No field stands behind these rows: offset and type are both 0, and the inert accessors take the
// calls. The key still exists in the tree.
#define VL_INERT_CHECKED(N, T) VL_ROW(16, N, T, VlAgpsGetInertChecked, VlAgpsSetInertChecked, 0, 0)

// The empty row closes the table and has to stay last, here and in the tables below. MAX-SNAPS
// needs its own setter for the limit of 140, but the plain getter is enough, because the value is
// limited before it is stored.
static const VlPropertyEntry gVorlaneConfigTrackingDriftUpdate[] = {
    VL_D("MIN-SATS-IN-USE", VL_VARIANT_U32, driftMinSatsInUse),
    VL_ROW(16, "MAX-SNAPS", VL_VARIANT_U32, VlAgpsGetDirect, SetDriftMaxSnaps, VL_REC(driftMaxSnaps), VL_VARIANT_U32),
    VL_D("MIN-DIFF-FOR-HS-PPM", VL_VARIANT_FLOAT, driftMinDiffHotStartPpm),
    VL_D("MIN-DIFF-TO-SAVE-HZ", VL_VARIANT_U32, driftMinDiffToSaveHz),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterFirstCoherent[] = {
    VL_S("MIN-SAT-COUNT", VL_VARIANT_U16, firstCoherentMinSats),
    VL_S("MIN-SAT-FACTOR", VL_VARIANT_FLOAT, firstCoherentFactor),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterFirstNoneCoherent[] = {
    VL_S("MIN-SAT-COUNT", VL_VARIANT_U16, firstNonCoherentMinSats),
    VL_S("MIN-SAT-FACTOR", VL_VARIANT_FLOAT, firstNonCoherentFactor),
    {},
};
// The two rows depend on each other: MAX-POINTS-VALUE is the ceiling that SetDeadReckoningPoints
// reads. The comparison is made only when NUMBER-OF-POINTS is written, so writing the ceiling does
// not adjust a count already stored.
static const VlPropertyEntry gVorlaneConfigTrackingFilterDeadReckoning[] = {
    VL_ROW(16, "NUMBER-OF-POINTS", VL_VARIANT_U8, VlAgpsGetStaged, SetDeadReckoningPoints, VL_SET(deadReckoningPoints),
           VL_VARIANT_U8),
    VL_S("MAX-POINTS-VALUE", VL_VARIANT_U8, deadReckoningMaxPoints),
    {},
};
// The shape shared by four of the window tables. LENGTH goes through SetFilterLength and is held
// to 1..32; WEIGHT is an ordinary staged value with no such limit.
#define VL_WINDOW(NAME, LEN, WEIGHT)            \
    static const VlPropertyEntry NAME[] = {     \
        VL_LEN("LENGTH", LEN),                  \
        VL_S("WEIGHT", VL_VARIANT_U16, WEIGHT), \
        {},                                     \
    }
VL_WINDOW(gVorlaneConfigTrackingFilterOutputActivateWindow1, activateWindow1Length, activateWindow1Weight);
VL_WINDOW(gVorlaneConfigTrackingFilterOutputActivateWindow2, activateWindow2Length, activateWindow2Weight);
VL_WINDOW(gVorlaneConfigTrackingFilterOutputDeactivateWindow1, deactivateWindow1Length, deactivateWindow1Weight);
VL_WINDOW(gVorlaneConfigTrackingFilterOutputDeactivateWindow2, deactivateWindow2Length, deactivateWindow2Weight);
#undef VL_WINDOW
// Written out by hand because its keys differ: a single weight and a count take the place of
// WEIGHT. The length is limited like that of the other windows.
static const VlPropertyEntry gVorlaneConfigTrackingFilterOutputDeactivateWindow3[] = {
    VL_LEN("LENGTH", deactivateWindow3Length),
    VL_S("SINGLE-WEIGHT", VL_VARIANT_U16, deactivateWindow3SingleWeight),
    VL_S("COUNT", VL_VARIANT_U16, deactivateWindow3Count),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterOutputActivate[] = {
    VL_ROW_TABLE("WINDOW1", gVorlaneConfigTrackingFilterOutputActivateWindow1),
    VL_ROW_TABLE("WINDOW2", gVorlaneConfigTrackingFilterOutputActivateWindow2),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterOutputDeactivate[] = {
    VL_ROW_TABLE("WINDOW1", gVorlaneConfigTrackingFilterOutputDeactivateWindow1),
    VL_ROW_TABLE("WINDOW2", gVorlaneConfigTrackingFilterOutputDeactivateWindow2),
    VL_ROW_TABLE("WINDOW3", gVorlaneConfigTrackingFilterOutputDeactivateWindow3),
    {},
};
// Tables are defined from the leaves upwards, because VL_ROW_TABLE refers to the child by name and
// the child must already be declared. The levels here make paths such as
// FILTER/OUTPUT/ACTIVATE/WINDOW1/LENGTH.
static const VlPropertyEntry gVorlaneConfigTrackingFilterOutput[] = {
    VL_ROW_TABLE("ACTIVATE", gVorlaneConfigTrackingFilterOutputActivate),
    VL_ROW_TABLE("DEACTIVATE", gVorlaneConfigTrackingFilterOutputDeactivate),
    {},
};
// Unlike the window tables, the sensitivity rows address the record directly and use the checked
// accessors, so their values do not pass through the staged settings.
static const VlPropertyEntry gVorlaneConfigTrackingFilterSensitivityHigh[] = {
    VL_DC("MAX-BAD-SNAPS", VL_VARIANT_U32, hsMaxBadSnaps),
    VL_DC("MIN-SATS-IN-USE", VL_VARIANT_U32, hsMinSatsInUse),
    VL_DC("MIN-AVR-SNR", VL_VARIANT_U32, hsMinAvrSnr),
    VL_DC("MIN-SATS-WITH-TLM", VL_VARIANT_U32, hsMinSatsWithTlm),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterSensitivityUltraHigh[] = {
    VL_DC("MIN-GOOD-SNAPS", VL_VARIANT_U32, uhsMinGoodSnaps),
    VL_DC("MAX-SATS-IN-USE", VL_VARIANT_U32, uhsMaxSatsInUse),
    VL_DC("MIN-SNR", VL_VARIANT_U32, uhsMinSnr),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterSensitivity[] = {
    VL_ROW_TABLE("HIGH", gVorlaneConfigTrackingFilterSensitivityHigh),
    VL_ROW_TABLE("ULTRA-HIGH", gVorlaneConfigTrackingFilterSensitivityUltraHigh),
    {},
};
// One table serves all eight keys F3SATS to F10SATS below. That works only because its rows have
// no storage: a real field placed here would be shared by all eight satellite counts, and each
// count would first need a table of its own.
static const VlPropertyEntry gVorlaneConfigTrackingFilterToDropEntry[] = {
    VL_INERT_CHECKED("DROP-RESULTS", VL_VARIANT_U8),
    VL_INERT_CHECKED("DIV-FACTOR", VL_VARIANT_FLOAT),
    {},
};
static const VlPropertyEntry gVorlaneConfigTrackingFilterToDrop[] = {
    VL_ROW_TABLE("F3SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F4SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F5SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F6SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F7SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F8SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F9SATS", gVorlaneConfigTrackingFilterToDropEntry),
    VL_ROW_TABLE("F10SATS", gVorlaneConfigTrackingFilterToDropEntry),
    {},
};
// The array index is the satellite count in the key, so WEIGHT-2SATS is exitFilterWeight[2] and
// the array needs at least four elements.
static const VlPropertyEntry gVorlaneConfigTrackingFilterExit[] = {
    VL_X8("WEIGHT-0SATS", exitFilterWeight[0]),
    VL_X8("WEIGHT-1SATS", exitFilterWeight[1]),
    VL_X8("WEIGHT-2SATS", exitFilterWeight[2]),
    VL_X8("WEIGHT-3SATS", exitFilterWeight[3]),
    {},
};
// This branch mixes kinds of storage. The coherent, non-coherent, dead-reckoning and output rows
// belong to the staged settings, the sensitivity and exit rows to the record, and the TO-DROP rows
// to no field at all.
static const VlPropertyEntry gVorlaneConfigTrackingFilter[] = {
    VL_ROW_TABLE("FIRST-COHERENT", gVorlaneConfigTrackingFilterFirstCoherent),
    VL_ROW_TABLE("FIRST-NONE-COHERENT", gVorlaneConfigTrackingFilterFirstNoneCoherent),
    VL_ROW_TABLE("DEAD-RECKONING", gVorlaneConfigTrackingFilterDeadReckoning),
    VL_ROW_TABLE("OUTPUT", gVorlaneConfigTrackingFilterOutput),
    VL_ROW_TABLE("SENSITIVITY", gVorlaneConfigTrackingFilterSensitivity),
    VL_ROW_TABLE("TO-DROP", gVorlaneConfigTrackingFilterToDrop),
    VL_ROW_TABLE("EXIT", gVorlaneConfigTrackingFilterExit),
    {},
};
// The index is the satellite count itself, so both arrays need at least 17 elements for the 16SATS
// keys. Elements 0 to 2 have no key and cannot be set from here.
static const VlPropertyEntry gVorlaneConfigTrackingPowerMngAdaptiveSnap[] = {
    VL_X8("BUFFER-LENGTH", adaptiveBufferLength),
    VL_X8("OK-16SATS", adaptiveOk[16]),
    VL_X8("OK-15SATS", adaptiveOk[15]),
    VL_X8("OK-14SATS", adaptiveOk[14]),
    VL_X8("OK-13SATS", adaptiveOk[13]),
    VL_X8("OK-12SATS", adaptiveOk[12]),
    VL_X8("OK-11SATS", adaptiveOk[11]),
    VL_X8("OK-10SATS", adaptiveOk[10]),
    VL_X8("OK-9SATS", adaptiveOk[9]),
    VL_X8("OK-8SATS", adaptiveOk[8]),
    VL_X8("OK-7SATS", adaptiveOk[7]),
    VL_X8("OK-6SATS", adaptiveOk[6]),
    VL_X8("OK-5SATS", adaptiveOk[5]),
    VL_X8("OK-4SATS", adaptiveOk[4]),
    VL_X8("OK-3SATS", adaptiveOk[3]),
    VL_X8("UP-16SATS", adaptiveUp[16]),
    VL_X8("UP-15SATS", adaptiveUp[15]),
    VL_X8("UP-14SATS", adaptiveUp[14]),
    VL_X8("UP-13SATS", adaptiveUp[13]),
    VL_X8("UP-12SATS", adaptiveUp[12]),
    VL_X8("UP-11SATS", adaptiveUp[11]),
    VL_X8("UP-10SATS", adaptiveUp[10]),
    VL_X8("UP-9SATS", adaptiveUp[9]),
    VL_X8("UP-8SATS", adaptiveUp[8]),
    VL_X8("UP-7SATS", adaptiveUp[7]),
    VL_X8("UP-6SATS", adaptiveUp[6]),
    VL_X8("UP-5SATS", adaptiveUp[5]),
    VL_X8("UP-4SATS", adaptiveUp[4]),
    VL_X8("UP-3SATS", adaptiveUp[3]),
    {},
};
// Here the index is a position, not the length: 512 is 0, 256 is 1, 128 is 2, 80 is 3 and 64 is 4,
// alike for both arrays. Code that reads these arrays must use the same order, or a limit is
// applied to the wrong integration length.
static const VlPropertyEntry gVorlaneConfigTrackingPowerMngIntegrationLength[] = {
    VL_X8("512-NONE-COHERENT", minSnrNonCoherent[0]),
    VL_X8("256-NONE-COHERENT", minSnrNonCoherent[1]),
    VL_X8("128-NONE-COHERENT", minSnrNonCoherent[2]),
    VL_X8("80-NONE-COHERENT", minSnrNonCoherent[3]),
    VL_X8("64-NONE-COHERENT", minSnrNonCoherent[4]),
    VL_X8("512-COHERENT", minSnrCoherent[0]),
    VL_X8("256-COHERENT", minSnrCoherent[1]),
    VL_X8("128-COHERENT", minSnrCoherent[2]),
    VL_X8("80-COHERENT", minSnrCoherent[3]),
    VL_X8("64-COHERENT", minSnrCoherent[4]),
    VL_ROW(16, "MIN_NONE_COHERENT_INTEGRATION", VL_VARIANT_U16, VlAgpsGetInert, VlAgpsSetInert, 0, 0),
    VL_ROW(16, "MIN_COHERENT_INTEGRATION", VL_VARIANT_U16, VlAgpsGetInert, VlAgpsSetInert, 0, 0),
    {},
};
// The power-save switch has no field behind it, since its offset is 0 and its accessors are the
// inert ones. The integration and adaptive values in the two sub-tables are real, apart from the
// two inert minimum rows.
static const VlPropertyEntry gVorlaneConfigTrackingPowerMng[] = {
    VL_ROW_BOOL(17, "POWER-SAVE-BETWEEN-SNAPS", VlAgpsGetInert, VlAgpsSetInert, 0, 0),
    VL_ROW_TABLE("ADAPTIVE-SNAP", gVorlaneConfigTrackingPowerMngAdaptiveSnap),
    VL_ROW_TABLE("INTEGRATION-LENGTH", gVorlaneConfigTrackingPowerMngIntegrationLength),
    {},
};
// The root is not static, unlike its sub-tables, so that code outside can link to it. A const
// array has external linkage in C++ only if an extern declaration comes first, so the header's
// declaration has to stay in place.
const VlPropertyEntry gVorlaneConfigTracking[] = {
    VL_S("PERIOD", VL_VARIANT_U16, trackPeriod),
    VL_S("SNAP-DURATION", VL_VARIANT_U16, snapDuration),
    VL_S("LOOK-FOR-NEW-SATS-PERIOD", VL_VARIANT_U32, lookForNewSatsPeriod),
    VL_S("MAX-HALFRANGES-FACTOR", VL_VARIANT_U16, maxHalfRangesFactor),
    VL_ROW_TABLE("DRIFT-UPDATE", gVorlaneConfigTrackingDriftUpdate),
    VL_ROW_TABLE("FILTER", gVorlaneConfigTrackingFilter),
    VL_ROW_TABLE("POWER-MNG", gVorlaneConfigTrackingPowerMng),
    {},
};

// ---- CONFIG/SP-THRESHOLDS ---------------------------------------------------------------------

#define VL_TF(N, FIELD) \
    VL_ROW(16, N, VL_VARIANT_FLOAT, VlAgpsGetThreshold, VlAgpsSetThreshold, VL_THR(FIELD), VL_VARIANT_FLOAT)
// The integer counterpart of VL_TF. Both use VlAgpsSetThreshold, but the S32 type in user2 makes
// it skip the comparison and store on each call.
#define VL_TI(N, FIELD) \
    VL_ROW(16, N, VL_VARIANT_S32, VlAgpsGetThreshold, VlAgpsSetThreshold, VL_THR(FIELD), VL_VARIANT_S32)
// Slices divide the search: a width of 0 is refused by range.
#define VL_TSLICE(N, FIELD)                                                                                    \
    VL_ROW_RANGE(N, VL_VARIANT_FLOAT, VlAgpsGetThreshold, VlAgpsSetThreshold, VL_THR(FIELD), VL_VARIANT_FLOAT, \
                 "0.001", nullptr)
#define VL_TM(N, I)                                                                                      \
    VL_ROW(16, N, VL_VARIANT_FLOAT, VlAgpsGetThreshold, VlAgpsSetThresholdPlain, VL_THR(minus160Snr[I]), \
           VL_VARIANT_FLOAT)

// The row type has to follow the field, not the sense of the key: N-SLICES is a count but is
// handled as a float, while N-POINTS in the next table is an integer. Swapping the macros would
// write the bit pattern of one type into a field of the other.
static const VlPropertyEntry gVorlaneConfigSpThresholdsNcfix[] = {
    VL_TF("HIGH-SNR", ncfixHighSnr),
    VL_TF("LOW-SNR", ncfixLowSnr),
    VL_TSLICE("SLICE", ncfixSlice),
    VL_TF("N-SLICES", ncfixNSlices),
    VL_TF("SMEAR-CRIT-BELOW-PEAK", ncfixSmearBelowPeak),
    VL_TF("SMEAR-CRIT-N-SMEAR-POINTS", ncfixSmearPoints),
    VL_TF("SMEAR-CRIT-ABOVE-NOISE", ncfixSmearAboveNoise),
    VL_TF("ONE-BLOCK-MIN", ncfixOneBlockMin),
    {},
};
// N-POINTS and N-ITERATIONS go to interfearPoints and interfearIterations; the keys alone do not
// show which fields they set. Integer and float rows are mixed, so check the macro when adding
// one.
static const VlPropertyEntry gVorlaneConfigSpThresholdsTrack[] = {
    VL_TI("OVER-FLOW", trackOverFlow),
    VL_TI("OVER-FLOW-HYSTERESIS", trackOverFlowHysteresis),
    VL_TF("STC-C-MIN-SNR", stcCMinSnr),
    VL_TF("STC-NC-SNR", stcNcSnr),
    VL_TF("STC-NC-SQUARING", stcNcSquaring),
    VL_TF("STC-C-DEPTH", stcCDepth),
    VL_TF("STC-NC-DEPTH", stcNcDepth),
    VL_TI("N-POINTS", interfearPoints),
    VL_TI("N-ITERATIONS", interfearIterations),
    VL_TF("SMEAR-C-LOW-SNR", smearCLowSnr),
    VL_TF("SMEAR-C-HIGH-SNR", smearCHighSnr),
    VL_TF("SMEAR-C-FILTER-BW", smearCFilterBw),
    VL_TF("SMEAR-NC-LOW-SNR", smearNcLowSnr),
    VL_TF("SMEAR-NC-HIGH-SNR", smearNcHighSnr),
    VL_TF("SMEAR-NC-FILTER-BW", smearNcFilterBw),
    {},
};
static const VlPropertyEntry gVorlaneConfigSpThresholdsCfix[] = {
    VL_TF("SMEAR-ABOVE-NOISE", cfixSmearAboveNoise),
    VL_TF("SMEAR-BELOW-PEAK", cfixSmearBelowPeak),
    VL_TF("MIN-SNR", cfixMinSnr),
    VL_TF("RELIABLE-LEVEL", cfixReliableLevel),
    {},
};
// CHOW-SLICE is a width like SLICE of the NCFIX table and has the same lower bound of 0.001: an
// entry of 0.0005 lies below it, 0.001 is just admitted.
static const VlPropertyEntry gVorlaneConfigSpThresholdsAiding[] = {
    VL_TF("TRACKING-MIN-SNR", aidingTrackingMinSnr),
    VL_TF("TRACKING-MEAN-SNR", aidingTrackingMeanSnr),
    VL_TSLICE("CHOW-SLICE", chowSlice),
    VL_TF("CHOW-N-SLICES", chowNSlices),
    VL_TF("CHOW-VAR-BIAS", chowVarBias),
    {},
};
static const VlPropertyEntry gVorlaneConfigSpThresholdsBitMerge[] = {
    VL_TI("LOW-QUALITY-BIT", bitMergeLowQualityBit),
    VL_TI("QUALITY-BITS-NUMBER", bitMergeQualityBits),
    {},
};
// The number in the key is the index, 0 to 15, so minus160Snr needs at least 16 elements. There is
// no key for 16 satellites, although the adaptive snap table goes up to that count.
static const VlPropertyEntry gVorlaneConfigSpThresholdsMinus160[] = {
    VL_TM("SNR-0-SATELLITES", 0),
    VL_TM("SNR-1-SATELLITES", 1),
    VL_TM("SNR-2-SATELLITES", 2),
    VL_TM("SNR-3-SATELLITES", 3),
    VL_TM("SNR-4-SATELLITES", 4),
    VL_TM("SNR-5-SATELLITES", 5),
    VL_TM("SNR-6-SATELLITES", 6),
    VL_TM("SNR-7-SATELLITES", 7),
    VL_TM("SNR-8-SATELLITES", 8),
    VL_TM("SNR-9-SATELLITES", 9),
    VL_TM("SNR-10-SATELLITES", 10),
    VL_TM("SNR-11-SATELLITES", 11),
    VL_TM("SNR-12-SATELLITES", 12),
    VL_TM("SNR-13-SATELLITES", 13),
    VL_TM("SNR-14-SATELLITES", 14),
    VL_TM("SNR-15-SATELLITES", 15),
    {},
};
// AIDING here leads to SNR and CHOW thresholds. It is a different table from gVorlaneConfigAiding,
// which holds the ephemeris type and the periods of the aiding data.
const VlPropertyEntry gVorlaneConfigSpThresholds[] = {
    VL_ROW_TABLE("NCFIX", gVorlaneConfigSpThresholdsNcfix),
    VL_ROW_TABLE("TRACK", gVorlaneConfigSpThresholdsTrack),
    VL_ROW_TABLE("CFIX", gVorlaneConfigSpThresholdsCfix),
    VL_ROW_TABLE("AIDING", gVorlaneConfigSpThresholdsAiding),
    VL_ROW_TABLE("BIT-MERGE", gVorlaneConfigSpThresholdsBitMerge),
    VL_ROW_TABLE("MINUS160", gVorlaneConfigSpThresholdsMinus160),
    {},
};

// ---- Other CONFIG sub-tables -----------------------------------------------------------------------

const VlPropertyEntry gVorlaneConfigUnifiedHotStart[] = {
    // 4096 s and more would wrap the 32-bit product.
    {.flags = 10, .name = "MAX_SNAP_LENGTH_IN_SEC", .type = VL_VARIANT_U32, .setter = SetMaxSnapLength, .max = "4095"},
    {},
};

// Keys count from 1 and indexes from 0, so DOP-LIMIT1 passes 0 and DOP-LIMIT3 passes 2. A fourth
// row with index 3 would be accepted but store nothing until the array and the checks in both
// accessors grow.
static const VlPropertyEntry gVorlaneConfigColdStartExtraSnaps[] = {
    VL_ROW(16, "DOP-LIMIT1", VL_VARIANT_FLOAT, GetExtraSnapDop, SetExtraSnapDop, 0, 0),
    VL_ROW(16, "DOP-LIMIT2", VL_VARIANT_FLOAT, GetExtraSnapDop, SetExtraSnapDop, 1, 0),
    VL_ROW(16, "DOP-LIMIT3", VL_VARIANT_FLOAT, GetExtraSnapDop, SetExtraSnapDop, 2, 0),
    {},
};
// The keys of this table end up in different places. The search limit, the history length and the
// retry switch are staged settings, the validation radius and the forced position are record
// fields, and OUTPUT-FIRST-FIX is a state bit, for which user1 carries the bit and not an offset.
const VlPropertyEntry gVorlaneConfigColdStart[] = {
    VL_S("MAX-SATELLITES-FOR-SEARCH", VL_VARIANT_U8, coldMaxSatsForSearch),
    VL_S("MAX-MEASURES-HISTORY", VL_VARIANT_U8, coldMaxMeasuresHistory),
    VL_ROW_BOOL(17, "AIDED-COLD-START-RETRIES", VlAgpsGetStaged, VlAgpsSetStaged, VL_SET(coldAidedRetries),
                VL_VARIANT_BOOL),
    // The radius divides: 0 is refused by range.
    {.flags = 18,
     .name = "ALT-VALIDATION-RADIUS",
     .type = VL_VARIANT_U32,
     .getter = VlAgpsGetDirect,
     .setter = VlAgpsSetDirectRaise,
     .user1 = VL_REC(altValidationRadius),
     .user2 = VL_VARIANT_U32,
     .min = "1"},
    VL_ROW_BOOL(17, "AGPS-FORCE-INI-POS", VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(forceInitialPosition),
                VL_VARIANT_BOOL),
    VL_ROW_BOOL(17, "OUTPUT-FIRST-FIX", VlAgpsGetStateBit, VlAgpsSetStateBit, FM_STATE_OUTPUT_FIRST_FIX, 0),
    VL_ROW_TABLE("EXTRA-SNAPS", gVorlaneConfigColdStartExtraSnaps),
    {},
};

// COUNT is stored as verifyAidingMaxFailures, which the key itself does not reveal. Keep that in
// mind when relating a configuration entry to the code that uses it.
static const VlPropertyEntry gVorlaneConfigHotStartVerifyAiding[] = {
    VL_D("MIN-SATS", VL_VARIANT_U32, verifyAidingMinSats),
    VL_D("COUNT", VL_VARIANT_U32, verifyAidingMaxFailures),
    VL_D("PERIOD", VL_VARIANT_U32, verifyAidingPeriod),
    VL_D("SNR", VL_VARIANT_FLOAT, verifyAidingSnr),
    {},
};
// MIN-HDOP is the one DOUBLE row in this file, whereas the other DOP limits are FLOAT. Its field
// must be eight bytes wide, and copying a FLOAT row as a pattern for it would touch only half of
// them.
const VlPropertyEntry gVorlaneConfigHotStart[] = {
    VL_S("INTEGRATION-LENGTH", VL_VARIANT_U16, hotIntegrationLength),
    VL_S("NAV-SOLUTION-MIN-SAT", VL_VARIANT_U8, hotNavMinSats),
    VL_ROW(16, "MIN-HDOP", VL_VARIANT_DOUBLE, VlAgpsGetStaged, VlAgpsSetStagedRaise, VL_SET(hotMinHdop),
           VL_VARIANT_DOUBLE),
    VL_S("SPOT-SEARCH-SAT-LIMIT", VL_VARIANT_U16, spotSearchSatLimit),
    VL_ROW_TABLE("VERIFY-AIDING", gVorlaneConfigHotStartVerifyAiding),
    {},
};

static const VlPropertyEntry gVorlaneConfigThresholdEphemeris[] = {
    VL_S("MIN-COUNT", VL_VARIANT_U8, ephemerisMinCount),
    {},
};
const VlPropertyEntry gVorlaneConfigThreshold[] = {
    VL_ROW_TABLE("EPHEMERIS", gVorlaneConfigThresholdEphemeris),
    {},
};

// The thread priority has accessors of its own because a change must also reach an output thread
// that is already running. The blinking depth needs none: its range ends at 10, whereas the info
// depth has a wider range and leaves the correction to its setter.
const VlPropertyEntry gVorlaneConfigOutputScheduler[] = {
    VL_ROW_ENUM("OUTPUT-THREAD-PRIORITY", VL_VARIANT_U8, GetOutputThreadPriority, SetOutputThreadPriority, 0, 0, "0",
                "8", gThreadPriorityNames),
    VL_ROW_RANGE("SATELLITES-INFO-DEPTH", VL_VARIANT_U8, VlAgpsGetDirect, SetSatellitesInfoDepth, VL_REC(outputDepth),
                 VL_VARIANT_U8, "1", "255"),
    VL_ROW_RANGE("BLINKING-SATELLITES-DEPTH", VL_VARIANT_U8, VlAgpsGetDirect, VlAgpsSetDirectRaise,
                 VL_REC(blinkingSatDepth), VL_VARIANT_U8, "1", "10"),
    {},
};

// SLOT-PERIOD has a range of 10 to 100 but no field behind it. Slot periods that are stored are
// found in the DPM tables, with a range of 50 to 1000.
static const VlPropertyEntry gVorlaneConfigFmThreadScheduling[] = {
    VL_ROW_RANGE("SLOT-PERIOD", VL_VARIANT_U8, VlAgpsGetInert, VlAgpsSetInert, 0, 0, "10", "100"),
    VL_ROW_ENUM("HIGH-PRIORITY-LEVEL", VL_VARIANT_U8, VlAgpsGetInert, SetFmPriorityLevel, VL_REC(fmHighPriorityLevel),
                0, "0", "8", gThreadPriorityNames),
    VL_ROW_ENUM("LOW-PRIORITY-LEVEL", VL_VARIANT_U8, VlAgpsGetInert, SetFmPriorityLevel, VL_REC(fmLowPriorityLevel), 0,
                "0", "8", gThreadPriorityNames),
    {},
};
const VlPropertyEntry gVorlaneConfigFmThread[] = {
    VL_ROW_TABLE("SCHEDULING", gVorlaneConfigFmThreadScheduling),
    {},
};

#define VL_DPM_CONFIG(NAME, I)                                                                                      \
    static const VlPropertyEntry NAME[] = {                                                                         \
        VL_ROW_RANGE("MIN-USAGE", VL_VARIANT_U32, VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(dpm.config[I].minUsage), \
                     VL_VARIANT_U32, "0", "100"),                                                                   \
        VL_ROW_RANGE("MAX-USAGE", VL_VARIANT_U32, VlAgpsGetDirect, VlAgpsSetDirect, VL_REC(dpm.config[I].maxUsage), \
                     VL_VARIANT_U32, "0", "100"),                                                                   \
        VL_ROW_ENUM("HIGH-PRIORITY-LEVEL", VL_VARIANT_U8, VlAgpsGetDirect, VlAgpsSetDirect,                         \
                    VL_REC(dpm.config[I].highPriorityLevel), VL_VARIANT_U8, "0", "8", gThreadPriorityNames),        \
        {},                                                                                                         \
    }
VL_DPM_CONFIG(gVorlaneConfigDpmConfig1, 0);
VL_DPM_CONFIG(gVorlaneConfigDpmConfig2, 1);
#undef VL_DPM_CONFIG
#define VL_DPM_LEVEL(NAME, I)                                                                       \
    static const VlPropertyEntry NAME[] = {                                                         \
        VL_ROW_RANGE("LOW-PRIORITY-SLOT-PERIOD", VL_VARIANT_U32, VlAgpsGetDirect, VlAgpsSetDirect,  \
                     VL_REC(dpm.lowSlotPeriod[I]), VL_VARIANT_U32, "50", "1000"),                   \
        VL_ROW_RANGE("HIGH-PRIORITY-SLOT-PERIOD", VL_VARIANT_U32, VlAgpsGetDirect, VlAgpsSetDirect, \
                     VL_REC(dpm.highSlotPeriod[I]), VL_VARIANT_U32, "50", "1000"),                  \
        {},                                                                                         \
    }
VL_DPM_LEVEL(gDpmLevel0, 0);
VL_DPM_LEVEL(gDpmLevel1, 1);
VL_DPM_LEVEL(gDpmLevel2, 2);
VL_DPM_LEVEL(gDpmLevel3, 3);
VL_DPM_LEVEL(gDpmLevel4, 4);
VL_DPM_LEVEL(gDpmLevel5, 5);
VL_DPM_LEVEL(gDpmLevel6, 6);
VL_DPM_LEVEL(gDpmLevel7, 7);
VL_DPM_LEVEL(gDpmLevel8, 8);
#undef VL_DPM_LEVEL
// This list ties each name to its level number: LOWEST is 0, NORMAL is 4 and HIGHEST is 8, the
// same span that the priority rows accept. Exchanging two tables would give one priority the slot
// periods of another without any error.
static const VlPropertyEntry gVorlaneConfigDpmPriorities[] = {
    VL_ROW_TABLE("LOWEST", gDpmLevel0),  VL_ROW_TABLE("VERY-LOW", gDpmLevel1),
    VL_ROW_TABLE("LOW", gDpmLevel2),     VL_ROW_TABLE("BELOW-NORMAL", gDpmLevel3),
    VL_ROW_TABLE("NORMAL", gDpmLevel4),  VL_ROW_TABLE("ABOVE-NORMAL", gDpmLevel5),
    VL_ROW_TABLE("HIGH", gDpmLevel6),    VL_ROW_TABLE("VERY-HIGH", gDpmLevel7),
    VL_ROW_TABLE("HIGHEST", gDpmLevel8), {},
};
const VlPropertyEntry gVorlaneConfigDpm[] = {
    VL_D("LEARNING-PERIOD", VL_VARIANT_U32, dpm.learningPeriod),
    VL_ROW_TABLE("CONFIG1", gVorlaneConfigDpmConfig1),
    VL_ROW_TABLE("CONFIG2", gVorlaneConfigDpmConfig2),
    VL_ROW_TABLE("PRIORITIES", gVorlaneConfigDpmPriorities),
    {},
};

// BIT is the mask itself and not a bit position, because GetModeBit and SetModeBit combine it
// directly with the flag word. Passing 5 would address the flags 1 and 4 together.
#define VL_MODE_BIT(N, BIT) VL_ROW_BOOL(17, N, GetModeBit, SetModeBit, BIT, 0)
// The masks 2, 32 and 4096 have no key. Those bits cannot be changed from this table, and
// SetModeBit leaves them as they are when a neighbouring flag is written.
static const VlPropertyEntry gVorlaneConfigAutomaticDebug[] = {
    VL_MODE_BIT("MEASURE-TIME-COARSE", 1),
    VL_MODE_BIT("SAVE-SNAP", 4),
    VL_MODE_BIT("SAVE-AIDING", 8),
    VL_MODE_BIT("SAVE-RESULT", 16),
    VL_MODE_BIT("SAVE-USING-RAM-BUFFER", 64),
    VL_MODE_BIT("LIMIT-FILE-SETS", 128),
    VL_MODE_BIT("EXECUTE-FOREVER", 256),
    VL_MODE_BIT("MEASURE-TIME-FINE", 512),
    VL_MODE_BIT("MEASURE-TIME-SUPERFINE", 1024),
    VL_MODE_BIT("SHOW-PROGRESS", 2048),
    VL_MODE_BIT("SAVE-DSP-ARG", 8192),
    VL_MODE_BIT("DELETE-BEFORE-ZIP-CLOSED", 16384),
    VL_MODE_BIT("SAVE-DUMP", 32768),
    {},
};
#undef VL_MODE_BIT
const VlPropertyEntry gVorlaneConfigAutomatic[] = {
    VL_ROW_TABLE("DEBUG", gVorlaneConfigAutomaticDebug),
    {},
};

// Builds the four period rows of one aiding type. BIT reaches the manager through user1, and the
// last number selects the period; it must match the cases in SetAidingPeriod and GetAidingPeriod,
// or a key would read or write another period.
#define VL_AIDING_PERIODS(NAME, BIT)                                                                \
    static const VlPropertyEntry NAME[] = {                                                         \
        VL_ROW(16, "EXPIRATION-PERIOD", VL_VARIANT_U32, GetAidingPeriod, SetAidingPeriod, BIT, 0),  \
        VL_ROW(16, "UPDATE-PERIOD", VL_VARIANT_U32, GetAidingPeriod, SetAidingPeriod, BIT, 1),      \
        VL_ROW(16, "PENDING-EXP-PERIOD", VL_VARIANT_U32, GetAidingPeriod, SetAidingPeriod, BIT, 2), \
        VL_ROW(16, "REFRESH-PERIOD", VL_VARIANT_U32, GetAidingPeriod, SetAidingPeriod, BIT, 3),     \
        {},                                                                                         \
    }
// Each table is bound to its type only by this second argument. It has to agree with the key under
// which gVorlaneConfigAiding lists the table, for nothing else connects the two.
VL_AIDING_PERIODS(gVorlaneConfigAidingAlmanac, VL_AIDING_TYPE_ALMANAC);
VL_AIDING_PERIODS(gVorlaneConfigAidingEphemeris, VL_AIDING_TYPE_EPHEMERIS);
VL_AIDING_PERIODS(gVorlaneConfigAidingIonosphere, VL_AIDING_TYPE_IONOSPHERE);
VL_AIDING_PERIODS(gVorlaneConfigAidingLtEphemeris, VL_AIDING_TYPE_LT_EPHEMERIS);
VL_AIDING_PERIODS(gVorlaneConfigAidingBits, VL_AIDING_TYPE_BITS);
VL_AIDING_PERIODS(gVorlaneConfigAidingTlm, VL_AIDING_TYPE_TLM);
#undef VL_AIDING_PERIODS
static const VlPropertyEntry gVorlaneConfigAidingFilter[] = {
    VL_D("MIN-SNR", VL_VARIANT_U8, aidingFilterMinSnr),
    VL_D("MIN-SATS", VL_VARIANT_U8, aidingFilterMinSats),
    {},
};
static const VlPropertyEntry gVorlaneConfigAidingLteIntegrity[] = {
    VL_D("MIN-SATS", VL_VARIANT_U32, lteIntegrityMinSats),
    VL_D("MAX-HDOP", VL_VARIANT_FLOAT, lteIntegrityMaxHdop),
    {},
};
#define VL_NCI(N, I) VL_D(N, VL_VARIANT_U32, ncfixInterval[I])
static const VlPropertyEntry gVorlaneConfigAidingNcfixInterval[] = {
    VL_NCI("SAT3", 0),
    VL_NCI("SAT4", 1),
    VL_NCI("SAT5", 2),
    VL_NCI("SAT6", 3),
    VL_NCI("SAT7", 4),
    VL_NCI("SAT8", 5),
    VL_NCI("SAT9", 6),
    VL_NCI("SAT10", 7),
    VL_NCI("SAT11", 8),
    VL_NCI("SAT12", 9),
    VL_NCI("SAT13", 10),
    VL_NCI("SAT14", 11),
    {},
};
#undef VL_NCI
// EPHEMERIS-TYPE and EPHEMERIS are separate keys: the first chooses the kind by name, the second
// is a sub-table with periods. The type row needs its own accessors because text comes in and a
// number is kept; "BROADCAST" is staged as 1.
const VlPropertyEntry gVorlaneConfigAiding[] = {
    VL_ROW(16, "EPHEMERIS-TYPE", VL_VARIANT_TEXT, GetEphemerisType, SetEphemerisType, 0, 0),
    VL_ROW_TABLE("FILTER", gVorlaneConfigAidingFilter),
    VL_ROW_TABLE("LTE-INTEGRITY", gVorlaneConfigAidingLteIntegrity),
    VL_ROW_TABLE("NCFIX-INTERVAL", gVorlaneConfigAidingNcfixInterval),
    VL_ROW_TABLE("ALMANAC", gVorlaneConfigAidingAlmanac),
    VL_ROW_TABLE("EPHEMERIS", gVorlaneConfigAidingEphemeris),
    VL_ROW_TABLE("IONOSPHERE", gVorlaneConfigAidingIonosphere),
    VL_ROW_TABLE("LT-EPHEMERIS", gVorlaneConfigAidingLtEphemeris),
    VL_ROW_TABLE("BITS", gVorlaneConfigAidingBits),
    VL_ROW_TABLE("TLM", gVorlaneConfigAidingTlm),
    {},
};
