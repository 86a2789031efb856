// Navigation output thread. Divisions: helpers, satellite merge, pruning,
// one cycle, wait time, thread.
#include "engine/comm/protocols/nav_output.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/comm/comm_messages.h"
#include "engine/dsp/matrix.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// A GPS week has 604800 seconds, so its last second is 604799. Two times of week on either side of
// the rollover sum to more than this edge: 604799 followed by 0 gives 604799, which passes.
constexpr uint32_t kWeekEdge = 604798;
constexpr double kWgs84A = 6378137.0;          // m, semi-major axis (WGS-84)
constexpr double kWgs84E2 = 6.69437999014e-3;  // first eccentricity squared (WGS-84)
constexpr uint32_t kStatusTextSize = 100;
// Also the least number of satellites that can solve for the four unknowns, so
// VlNavOutputGeometryDops refuses fewer.
constexpr int32_t kDopUnknowns = 4;  // east, north, up, clock

bool Has(const VlNavOutput* o, uint32_t bit)
{
    return (o->stateFlags.load() & bit) != 0;
}

constexpr double kLateFixS = 10;  // how late a new fix is still carried to the next second

// Works on its own copy, so the caller's base time stays unchanged and can be counted from again.
AgpsTime Plus(AgpsTime t, int32_t seconds)
{
    VlTimeAddSec(&t, seconds);
    return t;
}

// ----------------------------------------------------------- satellite merge

void MergeEntry(const VlNavOutput* o, const NavInfoHistoryEntry& e, SatInfoResult* r)
{
    // Folds one history entry into the running result, one row per PRN. The cycle calls it from
    // the oldest entry to the newest, so angles end up from the latest listing while the signal
    // value keeps the strongest seen. Both counts are capped to their array sizes before they are
    // used as loop bounds.
    const uint32_t listed = e.satellites.count < AGPS_AIDING_MAX_COUNT ? e.satellites.count : AGPS_AIDING_MAX_COUNT;
    for (uint32_t i = 0; i < listed; ++i) {
        const AgpsAidingEntry& a = e.satellites.entries[i];
        uint32_t k = 0;
        while (k < r->count && r->satellites[k].prn != a.prn) ++k;
        if (k == r->count) {
            // With the result full, a new PRN is dropped, but the loop goes on because later PRNs
            // may already have a row to update.
            if (r->count >= VL_SAT_INFO_MAX) continue;
            r->satellites[r->count++] = SatInfoEntry{.prn = a.prn, .snr = 0, .elevation = 0, .azimuth = 0};
        }
        SatInfoEntry& s = r->satellites[k];
        // Full scale 65535 is 90 degrees, so a raw 32768 gives 45. The azimuth is read as signed
        // 16 bits, with half a turn at 32767.5: a raw 49152 becomes -16384 and so -90 degrees.
        s.elevation = static_cast<int32_t>(std::floor(a.elevation * 90.0 / 65535.0));
        s.azimuth = static_cast<int32_t>(static_cast<int16_t>(a.azimuth) * 180.0 / 32767.5);
        // Stays 0 when the entry has no measurement for this PRN, so such an entry cannot lower or
        // raise the value already merged.
        float candidate = 0;
        const SVDataCoarse* m = nullptr;
        const uint32_t n = e.measurements.count < VL_RAW_RESULTS_MAX ? e.measurements.count : VL_RAW_RESULTS_MAX;
        for (uint32_t j = 0; j < n && m == nullptr; ++j) {
            if (e.measurements.measurements[j].prn == a.prn) m = &e.measurements.measurements[j];
        }
        if (m != nullptr) {
            const uint32_t integration = e.measurements.integrationMs;
            float factor = 0;
            if (m->status != VL_MEASURE_NOT_FOUND && o->services != nullptr && o->services->snrFactor != nullptr) {
                factor = o->services->snrFactor(o->engine, m, integration);
            }
            // The factor is the length's 10 log10(1 / T) with the processing's
            // own loss: what the sky gives the satellite, nothing more (no
            // bonus for short integrations or for results without a fix).
            candidate = m->snr + factor;
        }
        if (candidate > s.snr) s.snr = candidate;
    }
}

// ------------------------------------------------------------------ pruning

void Prune(VlNavOutput* o, const AgpsTime& now)
{
    // Expects entries in order of time, oldest first. It looks for the first entry that lies 0 to
    // 30 seconds after now minus depthSeconds, drops what comes before it and keeps the rest
    // unchecked. The caller holds the shared results lock, since indices and contents move here.
    const int32_t fill = o->fillIndex;
    if (fill <= 0) return;
    AgpsTime reference = now;
    VlTimeDecrementSec(&reference, o->depthSeconds);
    int32_t keepFrom = -1;
    for (int32_t i = 0; i < fill && keepFrom < 0; ++i) {
        double age = 0;
        VlTimeDiffDouble(&o->history[i].systemTime, &reference, &age);
        if (age >= 0 && age < 30) keepFrom = i;
    }
    if (keepFrom < 0) {
        // No entry falls in the window. A lone entry is cleared, but of several the last is kept,
        // so a filled history does not become empty in one step.
        if (fill == 1) {
            o->history[0] = NavInfoHistoryEntry{};
            o->fillIndex = 0;
            return;
        }
        keepFrom = fill - 1;
    }
    const int32_t kept = fill - keepFrom;
    // With four entries and keepFrom 2, entries 2 and 3 move to 0 and 1, and the old slots 2 and 3
    // are cleared. The ranges can overlap, which memmove allows and memcpy does not.
    if (keepFrom > 0) memmove(&o->history[0], &o->history[keepFrom], sizeof(NavInfoHistoryEntry) * kept);
    for (int32_t i = kept; i < fill; ++i) o->history[i] = NavInfoHistoryEntry{};
    o->fillIndex = static_cast<int8_t>(kept);
}

// Decides whether the record's second is due, comparing seconds of week only. Normally it must be
// later than the last one sent, which keeps a repeated wake within one second from sending twice.
// The other tests let through the week rollover and the first fix.
bool ShouldSend(const VlNavOutput* o, const VlNavOutputCycleState* s, const NavFixRecord& fix, uint8_t pending)
{
    const uint32_t u = fix.time.seconds;
    const uint32_t v = s->lastSent.seconds;
    if (u > v) return true;
    if (u < v && u <= 9 && u + v > kWeekEdge) return true;
    // Here the previous cycle's second count is added to the last sent second. The sum is taken in
    // 64 bits so that it cannot wrap.
    if (static_cast<int64_t>(s->previousSeconds) + v > kWeekEdge) return true;
    if (pending != 0 && u != v) return true;
    (void)o;
    // Once a first fix was pending in the previous cycle, a fix or regression record goes out even
    // if its second is not later than the last one sent.
    return s->previousFirstFixPending != 0 && (fix.status == 0 || fix.status == NAV_FIX_STATUS_REGRESSION ||
                                               fix.status == NAV_FIX_STATUS_REGRESSION_NOT_TAKEN);
}

// A fix record the navigation wrote carries its time; a cleared one does not.
bool CarriesFix(const NavFixRecord& f)
{
    return f.time.week != 0 || f.time.seconds != 0 || f.time.nanoseconds != 0;
}

// The order of the tests is a priority: a record with bits 0x1 and 0x2 both set gives "EPR". With
// none of the four bits set the result is null.
const char* FlagStatus(uint8_t flags)
{
    if ((flags & 0x2) != 0) return "EPR";
    if ((flags & 0x1) != 0) return "IPR";
    if ((flags & 0x8) != 0) return "PRG";
    if ((flags & 0x4) != 0) return "VRG";
    return nullptr;
}

int32_t SendOne(VlNavOutput* o, uint16_t id, const void* payload, const AgpsTime& now)
{
    if (o->commMgr == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    // The message holds just the pointer, so the payload must stay valid for the whole call. The
    // cycle passes its own local copies, not history entries, because the lock is already released
    // by then.
    bundle.messages[0] = VlCommMessage{.id = id, .time = now, .payload = payload};
    return VlCommMgrSend(o->commMgr, &bundle, &now);
}

void Status(VlNavOutput* o, const char* text)
{
    if (o->services != nullptr && o->services->sendStatus != nullptr) o->services->sendStatus(o->engine, text);
}

// "EPH sow <s>:" with every PRN whose ephemeris is valid now, then "--AS:".
void EphemerisText(const VlNavOutput* o, uint32_t secondsOfWeek, const AgpsTime& now, char* text, uint32_t size)
{
    int32_t n = VlStringFormat(text, size, "EPH sow %d:", static_cast<int>(secondsOfWeek));
    // The margin of 8 leaves room for the ending. A number is written only while n is at most size
    // - 9 and adds at most three characters, so at least 6 bytes remain, just enough for "--AS:"
    // and its terminator. The size must be at least 8, or the unsigned subtraction wraps.
    for (uint8_t prn = 1; prn <= 32 && n > 0 && static_cast<uint32_t>(n) < size - 8; ++prn) {
        if (o->services != nullptr && o->services->ephemerisValid != nullptr &&
            o->services->ephemerisValid(o->engine, prn, &now) == 1) {
            n += VlStringFormat(text + n, size - n, " %d", prn);
        }
    }
    if (n > 0 && static_cast<uint32_t>(n) < size) VlStringFormat(text + n, size - n, "--AS:");
}

}  // namespace

void VlNavOutputShiftFix(NavFixRecord* pFix, double seconds)
{
    // Moves the position along its velocity on the ellipsoid, with angles in radians and lengths
    // in metres. Negative seconds move it back. The time tag is left alone, so the caller must set
    // it to match.
    if (pFix == nullptr || seconds == 0) return;
    const double s = std::sin(pFix->latitude);
    const double w = std::sqrt(1 - kWgs84E2 * s * s);
    // The north step divides by the meridian radius and the east step by the normal radius, both
    // raised by the altitude. At the equator and zero altitude, 20 m east is 20 / 6378137, about
    // 3.1e-6 rad.
    const double meridian = kWgs84A * (1 - kWgs84E2) / (w * w * w) + pFix->altitude;
    const double normal = kWgs84A / w + pFix->altitude;
    pFix->latitude += pFix->velNorth * seconds / meridian;
    const double c = std::cos(pFix->latitude);
    // Close to a pole the cosine goes to zero and the division would blow up, so the longitude
    // stays as it is.
    if (std::fabs(c) > 1e-9) pFix->longitude += pFix->velEast * seconds / (normal * c);
    pFix->altitude += pFix->velUp * seconds;
}

void VlNavOutputQualify(NavFixRecord* pFix)
{
    // Downgrades a valid record to no fix unless it is flagged as prediction only or counts as a
    // measured position. The cycle applies it to the outgoing copy, so the history entry keeps its
    // status for later extrapolation.
    if (pFix == nullptr || pFix->status != NAV_FIX_STATUS_VALID) return;
    if ((pFix->fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) != 0 || VlNavFixIsMeasuredPosition(*pFix)) return;
    pFix->status = NAV_FIX_STATUS_NO_FIX;
}

bool VlNavOutputGeometryDops(NavFixRecord* pFix, const AgpsAiding& satellites)
{
    // Computes the dilution values from the satellites' directions alone. The three fields are
    // written only at the end, so on a false return the record keeps the values it came with.
    if (pFix == nullptr || pFix->satsUsed < kDopUnknowns) return false;
    const int32_t used = pFix->satsUsed < static_cast<int16_t>(NAV_FIX_MAX_PRNS) ? pFix->satsUsed : NAV_FIX_MAX_PRNS;
    const uint32_t listed = satellites.count < AGPS_AIDING_MAX_COUNT ? satellites.count : AGPS_AIDING_MAX_COUNT;
    // Normal matrix of the line-of-sight rows (east, north, up, 1).
    double normal[kDopUnknowns][kDopUnknowns] = {};
    for (int32_t i = 0; i < used; ++i) {
        const AgpsAidingEntry* a = nullptr;
        for (uint32_t k = 0; k < listed && a == nullptr; ++k) {
            if (satellites.entries[k].prn == pFix->usedPrns[i]) a = &satellites.entries[k];
        }
        // One used satellite without a listed direction ends the calculation, as leaving its row
        // out would describe a different, weaker geometry.
        if (a == nullptr) return false;
        const double elevation = a->elevation * (std::numbers::pi / 2) / 65535.0;
        const double azimuth = static_cast<int16_t>(a->azimuth) * std::numbers::pi / 32767.5;
        // The sine of the azimuth gives east and the cosine north, so azimuth counts clockwise
        // from north. The last column is the clock, which affects every range alike.
        const double row[kDopUnknowns] = {std::cos(elevation) * std::sin(azimuth),
                                          std::cos(elevation) * std::cos(azimuth), std::sin(elevation), 1.0};
        for (int32_t r = 0; r < kDopUnknowns; ++r) {
            for (int32_t c = 0; c < kDopUnknowns; ++c) normal[r][c] += row[r] * row[c];
        }
    }
    alignas(double) uint8_t qBytes[VlRowMatrixStorageBytes(kDopUnknowns, kDopUnknowns)];
    alignas(double) uint8_t bBytes[VlRowMatrixStorageBytes(kDopUnknowns, 1)];
    VlRowMatrix q = dmatrix2(kDopUnknowns, kDopUnknowns, qBytes);
    VlRowMatrix b = dmatrix2(kDopUnknowns, 1, bBytes);
    MzeroD(b, kDopUnknowns, 1);
    for (int32_t r = 0; r < kDopUnknowns; ++r) {
        // These matrices are indexed from 1, the local array from 0.
        for (int32_t c = 0; c < kDopUnknowns; ++c) q[r + 1][c + 1] = normal[r][c];
    }
    // The elimination leaves the inverse in q. Only that is wanted, so b is a zero right-hand
    // side. A negative result, as for satellites whose rows are not independent, means there is no
    // inverse.
    if (gaussjD(q, kDopUnknowns, b, 1) < 0) return false;
    const double east = q[1][1], north = q[2][2], up = q[3][3];
    // Rounding in a nearly singular matrix can make a diagonal term negative, and its square root
    // would be NaN. With east 0.36, north 0.64 and up 2.25 the results are hdop 1, vdop 1.5 and
    // pdop about 1.8.
    if (east < 0 || north < 0 || up < 0) return false;
    pFix->hdop = std::sqrt(east + north);
    pFix->vdop = std::sqrt(up);
    pFix->pdop = std::sqrt(east + north + up);
    return true;
}

int32_t VlNavOutputInit(VlNavOutput* o)
{
    // Must run before VlNavOutputThreadStart, which reads the priorities and the thread handle set
    // here. The history storage, services and message manager are not set here; the cycle returns
    // an error while the history is null.
    if (o == nullptr) return VL_ERR_ARGUMENT;
    o->fillIndex = 0;
    o->firstFixPending = 0;
    o->stateFlags = 0;
    o->testMode = 0;
    o->drPointCounter = 0;
    o->drPointLimit = VL_NAV_OUTPUT_DR_POINTS;
    o->depthSeconds = VL_NAV_OUTPUT_DEPTH_DEFAULT;
    o->lastStatus = 0;
    o->priorityLevel = VL_NAV_OUTPUT_PRIORITY;
    o->maxBasePriorityLevel = VL_NAV_OUTPUT_PRIORITY;
    o->thread = nullptr;
    o->lastSatList = AgpsAiding{};
    return VL_OK;
}

// ---------------------------------------------------------------- one cycle

int32_t VlNavOutputCycle(VlNavOutput* o, VlNavOutputCycleState* st)
{
    // One pass: under the lock it picks the newest fix, works out its output second, carries the
    // position there and copies what is to be sent; then it sends and chooses the next wait. The
    // history must have at least one slot even when fillIndex is 0, since slot 0 then serves as
    // scratch.
    if (o == nullptr || st == nullptr || o->history == nullptr) return VL_ERR_ARGUMENT;
    VlTimeMarker t0 = 0;
    VlTimeGetMarker(&t0);
    NavFixRecord navPayload{};
    SatInfoResult satPayload{};
    // With all 32 PRNs the text takes 15 characters of heading, 87 of numbers and 5 of ending, 107
    // in all, which is more than a single kStatusTextSize.
    char ephText[kStatusTextSize * 2] = {};
    const char* flagStatus = nullptr;
    const char* validityStatus = nullptr;
    bool sent = false;
    bool sendSats = false;
    AgpsTime now{};
    bool withoutNewResult = st->timedOut != 0;
    double dueInS = -1;  // carrying a fix on: until its next second is due
    {
        VlLockGuardable lock{o->sharedResults};
        std::lock_guard<VlLockGuardable> guard(lock);
        const uint8_t pending = o->firstFixPending.load();
        VlTimeSystemGet(&now);
        const int32_t fill = o->fillIndex;
        int32_t newest = fill > 0 ? fill - 1 : 0;
        // A result without a fix (a search's satellite list, a capture's
        // measurements) holds a cleared fix record: no new fix. The newest
        // fix before it goes on as after a time-out, its seconds counted from
        // its own time, since such results wake the thread every capture.
        bool noNewFix = false;
        if (fill > 0 && !CarriesFix(o->history[newest].fix)) {
            // Status 0 counts as a fix further down, so a cleared record has to be marked before
            // it is read as one. If no earlier entry carries a fix either, this entry stays
            // selected and its measurement time serves as the base.
            o->history[newest].fix.status = NAV_FIX_STATUS_NO_FIX;
            for (int32_t k = newest - 1; k >= 0; --k) {
                if (CarriesFix(o->history[k].fix)) {
                    newest = k;
                    noNewFix = true;
                    break;
                }
            }
        }
        NavInfoHistoryEntry* e = &o->history[newest];
        const bool timedOut = st->timedOut != 0 || noNewFix;
        withoutNewResult = timedOut;
        // While the first fix is pending, a time-out does not count seconds; the cycle below
        // reports no position at the present time instead.
        if (pending != 0 && timedOut) {
            st->seconds = 0;
        } else if (noNewFix) {
            // The second after the last one sent, once the clock reached that
            // one: the times rise by one second, however often it wakes.
            double sinceSent = -1;
            double sentAhead = -1;
            VlTimeDiffDouble(&now, &st->lastSent, &sinceSent);
            VlTimeDiffDouble(&st->lastSent, &e->fix.time, &sentAhead);
            double age = 0;
            VlTimeDiffDouble(&now, &e->fix.time, &age);
            // Fix at 100, last sent 103: at clock 103.2 the count becomes 3 + 1 and second 104 is
            // due. At 102.7 it stays 3, which repeats 103 and is not sent, and dueInS becomes 0.3.
            // If the last sent time is before the fix or an hour or more past it, the fix's age is
            // used instead.
            const double ahead = sentAhead >= 0 && sentAhead < 3600 ? sentAhead + (sinceSent >= 0 ? 1 : 0) : age;
            st->seconds = ahead >= 0 && ahead < 3600 ? static_cast<uint32_t>(ahead) : 1;
            if (sentAhead >= 0 && sentAhead < 3600 && sinceSent < 0 && sinceSent > -1) dueInS = -sinceSent;
        } else {
            st->seconds = timedOut ? st->previousSeconds + 1 : 0;
        }
        NavFixRecord saved{};
        bool changed = false;
        bool position = false;
        bool afterNoFix = false;
        // A result with neither a fix nor a measured time (a mode's empty
        // result, standby's) has no time to count from: no position, now.
        const AgpsTime base = e->fix.status == 0 ? e->fix.time : e->measurements.time;
        const bool timeless = base.week == 0 && base.seconds == 0 && base.nanoseconds == 0;
        if (fill > 0 && !timeless) {
            // Remembers where a run without new results began. Once extrapolation is given up, the
            // output times are counted from here.
            if (st->seconds == 1) st->runBase = base;
            AgpsTime out = Plus(base, st->seconds);
            bool skip = false;
            if (timedOut) {
                if (pending != 0) {
                    skip = true;
                } else {
                    // The steps below overwrite the history entry in place; this copy is put back
                    // before the lock is released.
                    saved = e->fix;
                    changed = true;
                    NavFixRecord& f = e->fix;
                    const bool extrapolable =
                        f.status == 0 || (f.status == NAV_FIX_STATUS_REGRESSION && (f.fixFlags & 0x4) == 0);
                    // The second condition matters only when the limit itself is not positive:
                    // with the counter at 0, the first five seconds may still be extrapolated.
                    const bool withinLimit =
                        o->drPointCounter < o->drPointLimit || (o->drPointCounter == 0 && st->seconds <= 5);
                    if (extrapolable && withinLimit) {
                        if (o->services != nullptr && o->services->extrapolate != nullptr) {
                            o->services->extrapolate(o->engine, &f, st->seconds, &out);
                        }
                        // Only a count already running is advanced and marks the record with 0x1.
                        // At 0 the fix is carried on unmarked.
                        if (o->drPointCounter != 0) {
                            ++o->drPointCounter;
                            f.fixFlags |= 0x1;
                        }
                    } else {
                        f.status = NAV_FIX_STATUS_NO_FIX;
                        f.fixFlags = static_cast<uint8_t>((f.fixFlags & ~0x1) | 0x2);
                        out = Plus(st->runBase, st->seconds);
                    }
                }
            }
            if (!skip && pending == 0) {
                // The tag goes up to the whole second; the position follows it.
                AgpsTime rounded = out;
                VlTimeRoundUpSec(&rounded);
                // A new fix after seconds sent without one, from measurements
                // that second's or older (a start mode's first fix): it goes
                // out in the second of the last sentence, carried to it, not
                // dropped as a repeat.
                double limit = 2;
                // Last sent 205 without a fix, new fix at 201.3: it rounds up to 202, which is 3
                // seconds behind, so it is tagged 205 and moved 3.7 seconds along its velocity.
                if (!timedOut && e->fix.status == 0 && o->lastStatus != 0) {
                    AgpsTime second = st->lastSent;
                    second.nanoseconds = 0;
                    double behind = 0;
                    VlTimeDiffDouble(&second, &rounded, &behind);
                    if (behind >= 0 && behind < kLateFixS) {
                        rounded = second;
                        // Less than 10 seconds behind plus less than 1 of rounding stays below 12,
                        // so a fix accepted here also passes the shift's range test and its
                        // position matches its tag.
                        limit = kLateFixS + 2;
                        afterNoFix = true;
                    }
                }
                // From where the position stands: an extrapolated fix is
                // carried to the output time, not to its rounded second.
                double ahead = 0;
                VlTimeDiffDouble(&rounded, changed && e->fix.status == 0 ? &out : &e->fix.time, &ahead);
                if (e->fix.status == 0 && ahead > 0 && ahead < limit) {
                    if (!changed) {
                        saved = e->fix;
                        changed = true;
                    }
                    VlNavOutputShiftFix(&e->fix, ahead);
                }
                // Set after the shift, because the distance to carry is measured from the old
                // time.
                e->fix.time = rounded;
                position = true;
            }
        }
        // Reached with an empty history, a result without a time, or a time-out while the first
        // fix is pending. A record without a position must not show the old velocity either.
        if (!position) {
            if (!changed) {
                saved = e->fix;
                changed = fill > 0;
            }
            e->fix.velNorth = e->fix.velEast = e->fix.velUp = 0;
            e->fix.status = NAV_FIX_STATUS_NO_FIX;
            e->fix.time = now;
        }
        if (!afterNoFix && !ShouldSend(o, st, e->fix, pending)) {
            // The advance was made for a second that is not sent, so with two satellites or fewer
            // it is taken back. The count stops at 1, because 0 would mean that no count is
            // running.
            if (o->drPointCounter > 1 && e->fix.satsUsed <= 2) --o->drPointCounter;
        } else {
            sent = true;
            // Taken from the rounded or current output time, so the next cycle's comparison and
            // second count refer to what was really sent.
            st->lastSent = e->fix.time;
            navPayload = e->fix;
            VlNavOutputQualify(&navPayload);
            VlNavOutputGeometryDops(&navPayload, e->satellites);
            flagStatus = FlagStatus(navPayload.fixFlags);
            sendSats = !Has(o, VL_NAV_OUTPUT_NO_SAT_REPORT);
            if (sendSats) {
                if (fill == 0) {
                    // With no history, slot 0 borrows the last known satellite list so that the
                    // report is not empty, and gives it up again after the merge.
                    o->history[0].satellites = o->lastSatList;
                    MergeEntry(o, o->history[0], &satPayload);
                    o->history[0].satellites = AgpsAiding{};
                } else {
                    for (int32_t i = 0; i < fill; ++i) MergeEntry(o, o->history[i], &satPayload);
                }
            }
            // The validity text goes out only when the status changes. The stored status also
            // tells the next new fix whether it follows a time without one.
            if (navPayload.status != o->lastStatus) {
                validityStatus = navPayload.status != 0 ? "PNV" : "PVA";
                o->lastStatus = navPayload.status;
            }
        }
        // Every cycle extrapolates from the last real result.
        if (changed && fill > 0) e->fix = saved;
        if (fill == 0) o->history[0] = NavInfoHistoryEntry{};
        if (sent) {
            const int32_t before = o->fillIndex;
            const bool listed = before > 0 && o->history[before - 1].satellites.count != 0;
            // Copied before Prune, which can clear a lone entry together with its list. An entry
            // without satellites leaves the earlier list in place.
            const AgpsAiding newest = listed ? o->history[before - 1].satellites : AgpsAiding{};
            Prune(o, now);
            if (listed) o->lastSatList = newest;
        }
    }
    st->previousFirstFixPending = o->firstFixPending.load();
    // The messages go out after "SharedResults" is released: a slow channel
    // then delays only this thread.
    const bool quiet = o->testMode.load() != 0;
    if (sent) {
        (void)flagStatus;
        // The ephemeris check takes the aiding lock: never inside "SharedResults".
        EphemerisText(o, navPayload.time.seconds, now, ephText, sizeof ephText);
        if (!quiet) Status(o, ephText);
        VlOsLogPrint(VL_OS_LOG_DEBUG, "%s\r\n", ephText);
        if (!quiet) SendOne(o, VL_MSG_NAV_RESULT, &navPayload, now);
        if (validityStatus != nullptr) Status(o, validityStatus);
        if (sendSats && !quiet) SendOne(o, VL_MSG_SAT_INFO_RESULT, &satPayload, now);
    }
    st->sent = sent ? 1 : 0;
    VlTimeMarker t1 = 0;
    VlTimeGetMarker(&t1);
    // Wait time.
    uint32_t wait;
    if (sent) {
        const int64_t spent = static_cast<int64_t>(static_cast<uint32_t>(t1 - t0)) * 1000;
        // The rest of the second that began with this cycle: 30 ms of work leaves 970000 us. Work
        // of a second or more would leave nothing, so a full second is taken.
        const uint32_t l = 1000000 - spent > 0 ? static_cast<uint32_t>(1000000 - spent) : 1000000;
        if (withoutNewResult || st->previousFirstFixPending != 0) {
            wait = l;
            const uint16_t length =
                o->services != nullptr && o->services->snapLength != nullptr ? o->services->snapLength(o->engine) : 0;
            // From the second time-out in a row, a length equal to (time-outs + 1) * 1024 adds 450
            // ms; for two time-outs that is 3072.
            if (st->previousFirstFixPending == 0 && st->timeoutsInRow > 1 && length == (st->timeoutsInRow + 1) * 1024) {
                wait += 450000;
            }
        } else {
            const bool multi = o->services != nullptr && o->services->multiSnapPending != nullptr &&
                               o->services->multiSnapPending(o->engine);
            // After a new result the next one gets extra time to arrive before the wait counts as
            // a time-out: 970000 us becomes 1420000, or 1670000 with a multi snap pending.
            wait = l + (multi ? 700000 : 450000);
        }
    } else if (dueInS >= 0) {
        // The next second of a fix carried on is due when the clock reaches
        // the one sent: wake then, not a second and a half later.
        wait = static_cast<uint32_t>(dueInS * 1e6) + 20000;
    } else if (st->lastWaitUs <= 1000000) {
        // Nothing was sent after a wait of at most one second: the next is one second plus the
        // time just waited, up to 450 ms. A wake after 200 ms gives 1200000 us.
        const uint32_t extra = st->lastWaitMs * 1000 < 450000 ? st->lastWaitMs * 1000 : 450000;
        wait = 1000000 + extra;
    } else {
        // After a longer wait, what is left of 600 ms is used: 250 ms waited leaves 350000 us.
        // From 600 ms on, the unsigned subtraction would wrap, so the full 600 ms is taken.
        wait = st->lastWaitMs < 600 ? 600000 - st->lastWaitMs * 1000 : 600000;
    }
    st->nextWaitUs = wait;
    st->previousSeconds = st->seconds;
    return VL_OK;
}

// ------------------------------------------------------------------- thread

int32_t NavOutputThread(VlThreadRecord* pThread)
{
    if (pThread == nullptr || pThread->userArg == nullptr) return VL_ERR_ARGUMENT;
    auto* o = static_cast<VlNavOutput*>(pThread->userArg);
    // Lives as long as the thread, because each cycle continues the second count, last sent time
    // and first-fix state of the one before.
    VlNavOutputCycleState st{};
    uint32_t wait = VL_NAV_OUTPUT_FIRST_WAIT_US;
    auto stopping = [&]() {
        uint8_t shutdown = 0;
        VlThreadIsShutdownCalled(pThread, &shutdown);
        return Has(o, VL_NAV_OUTPUT_STOP) || shutdown != 0;
    };
    for (;;) {
        VlTimeMarker before = 0;
        VlTimeGetMarker(&before);
        const int32_t woke = VlThreadEventWait(pThread, wait);
        VlTimeMarker after = 0;
        VlTimeGetMarker(&after);
        // Tested after the wait and before the cycle, so a wake caused by a stop request sends
        // nothing more.
        if (stopping()) break;
        st.timedOut = woke == VL_ERR_TIMEOUT ? 1 : 0;
        // A wake by an event restarts the count, so it holds only unbroken time-outs.
        st.timeoutsInRow = st.timedOut != 0 ? st.timeoutsInRow + 1 : 0;
        st.lastWaitUs = wait;
        st.lastWaitMs = static_cast<uint32_t>(after - before);
        // The result is not needed: the arguments are never null here, and a cycle refused for
        // lack of a history leaves nextWaitUs as it was.
        VlNavOutputCycle(o, &st);
        wait = st.nextWaitUs;
    }
    return VL_OK;
}

int32_t VlNavOutputThreadStart(VlNavOutput* o)
{
    if (o == nullptr) return VL_ERR_ARGUMENT;
    // The thread works on this object directly, so it must outlive the thread. A stop request
    // stays set in stateFlags; starting again needs VlNavOutputInit first, or the new thread
    // leaves at its first wake.
    return VlThreadStart(&o->thread, "OTPT", NavOutputThread, VL_NAV_OUTPUT_STACK, o, 0, o->priorityLevel,
                         o->maxBasePriorityLevel);
}

int32_t VlNavOutputThreadStop(VlNavOutput* o)
{
    if (o == nullptr) return VL_ERR_ARGUMENT;
    // Set before the signal, so that the woken thread finds the request and leaves its loop.
    // Without the signal it would notice only when its current wait runs out.
    o->stateFlags.fetch_or(VL_NAV_OUTPUT_STOP);
    if (o->thread == nullptr) return VL_OK;
    VlThreadEventSignal(o->thread);
    return VlThreadDestroy(&o->thread);
}
