/*
 * Judges the stored almanac by the ephemeris and keeps track of which satellites still need
 * subframes collected. The check predicts two above-horizon lists, compares them and erases a
 * contradicted almanac; unless the almanac is confirmed, it also requests a hard-coded one, flags
 * the downloads and, if the request counts as sent, checks again. Two other paths work on the
 * per-satellite subframe needs: one sets them for risen satellites, the other prunes the download
 * list, withdraws met needs and clears extracted data. admLock covers the predictions, satListLock
 * the download list and extracted data.
 */
#include "engine/modes/tracking/almanac_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/almanac.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/engine_requests.h"
#include "engine/core/flow_manager.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/thread.h"

namespace {

// 0x15 is 0x01, 0x04 and 0x10 together: both bits of kEphemerisSources plus 0x04. A source of 0x2
// passes.
constexpr uint16_t kSourceSkipBits = 0x15;  // also bit 4
constexpr uint32_t kAidingDisableEphemeris = 0x2;
constexpr uint32_t kAllSatellites = 0xFFFFFFFFu;
constexpr uint32_t kSecondsPerWeek = 604800;

// The count is clamped to the array size, so an oversized count cannot lead the scan past the
// entries.
bool InList(const AgpsAiding* pList, uint8_t prn)
{
    const uint16_t n = pList->count < AGPS_AIDING_ENTRIES ? pList->count : AGPS_AIDING_ENTRIES;
    for (uint16_t i = 0; i < n; ++i) {
        if (pList->entries[i].prn == prn) return true;
    }
    return false;
}

// PRN 1 gives bit 0 and PRN 32 bit 31. Other numbers give 0, which avoids an invalid shift and
// matches no satellite in a mask test.
uint32_t PrnBit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0;
}

// Erases almanac and ionosphere of every satellite and the elevations
// predicted from them, and writes the erasure at once: the maintenance
// round asks the hosts before it saves, and a file host must not serve the
// contradicted almanac back.
void EraseAlmanac(VlAgpsData* p)
{
    AdmClearData(p->adm, VL_AIDING_TYPE_ALMANAC, kAllSatellites);
    AdmClearData(p->adm, VL_AIDING_TYPE_IONOSPHERE, kAllSatellites);
    FmClearPredictedElevations(p);
    FmSaveData(p, VL_AIDING_TYPE_ALMANAC | VL_AIDING_TYPE_IONOSPHERE);
}

// Looks at the contradiction alone and ignores whether any satellite agreed. The presets matter,
// because the validation writes its outputs only when it has something to report.
bool CheckFindsInvalid(VlAgpsData* p)
{
    AgpsAiding almanac{};
    AgpsAiding ephemeris{};
    CalcAidingByAlmanacAndEphemeris(p, &almanac, &ephemeris);
    uint8_t agree = 0;
    uint8_t valid = 1;
    CheckAlmanacValidation(p, &almanac, &ephemeris, &agree, &valid);
    return valid == 0;
}

}  // namespace

namespace {

constexpr uint16_t kEphemerisSources = 0x11;  // ephemeris, SA ephemeris
// 11 is 1 | 10, the two selectors that CalcAidingByAlmanacAndEphemeris passes separately.
constexpr uint32_t kAboveHorizonSources = 11;  // ephemeris or almanac

// The result points into the caller's list and is valid only as long as that list; null means the
// satellite is not in it.
const AgpsAidingEntry* FindEntry(const AgpsAiding& list, uint8_t prn)
{
    const uint16_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    for (uint16_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

bool AnySubframeNeeded(VlAgpsData* p, uint8_t prn)
{
    for (uint32_t k = 0; k < 3; ++k) {
        if (IsSatReq(p, prn, k) != 0) return true;
    }
    return false;
}

bool Listed(const RawResults& list, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(list.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (list.measurements[i].prn == prn) return true;
    }
    return false;
}

}  // namespace

// Takes no lock itself; checkAWTRequiredflags holds satListLock around the call. Survivors are
// copied in their old order into a fresh list that then replaces the old one.
int32_t updateAWTDownloadList_Updated(VlAgpsData* pData, AgpsAiding aboveHorizon)
{
    if (pData == nullptr) return -1;
    FmDownloadList& d = VlAutonomousOf(pData)->download;
    const uint32_t decoded = VlAutonomousOf(pData)->ephemerisDecodedMask.load();
    RawResults kept{};
    const uint32_t n = std::min<uint32_t>(d.list.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& e = d.list.measurements[i];
        const AgpsAidingEntry* above = FindEntry(aboveHorizon, e.prn);
        if (above == nullptr || (above->source & kEphemerisSources) != 0) continue;
        if ((decoded & PrnBit(e.prn)) != 0 || !AnySubframeNeeded(pData, e.prn)) continue;
        kept.measurements[kept.count++] = e;
    }
    d.list = kept;
    return 0;
}

// The order of the three steps matters: pruning decides which satellites count as listed, and
// withdrawing met needs must come before the slots are cleared, or a finished subframe would lose
// its merged data.
int32_t checkAWTRequiredflags(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    VlAgpsData* p = pData;
    AgpsAiding above{};
    const AgpsTime now = VlModeGpsTime(p->engineTime);
    // The result is not checked. The list starts empty, so if nothing is filled in, the download
    // list is emptied too.
    gVlModeSeams->findSatsAboveHorizon(p->tracking, &now, p->active.elevationLimit, &above, kAboveHorizonSources);
    // The captures' satellite list lock also guards the download list and
    // the extracted data against the NCFIX job.
    const VlAgpsLockScope guard(p->satListLock);
    updateAWTDownloadList_Updated(p, above);
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const RawResults& list = a.download.list;
    const uint32_t decoded = a.ephemerisDecodedMask.load();
    const uint32_t n = std::min<uint32_t>(list.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t prn = list.measurements[i].prn;
        if ((decoded & PrnBit(prn)) != 0) continue;
        for (uint32_t k = 0; k < 3; ++k) {
            // Withdraws only a need whose subframe is marked done; needs for the satellite's other
            // subframes stay set.
            if (IsSatReq(p, prn, k) != 0 && (a.subframeDoneMask[k].load() & PrnBit(prn)) != 0)
                VlAgpsReqFlagForSatSet(p, prn, k, 0);
        }
    }
    FmStripState& s = p->strips;
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        const uint8_t prn = s.extracted[i].prn;
        if (prn == 0) continue;
        if (!Listed(list, prn)) {
            DeleteExtractedData(&s, prn);
            continue;
        }
        for (uint32_t k = 0; k < 3; ++k) {
            // The extracted data and the page bits share the slot index. A subframe still needed
            // starts from an empty merge slot; one no longer needed keeps its contents.
            if (IsSatReq(p, prn, k) != 0) s.pageBits[i].slots[k] = SubframeMergeSlot{};
        }
    }
    return 0;
}

// Both lists are cleared first and the prediction results are not checked, so a prediction that
// finds nothing gives an empty list and still returns 0.
int32_t CalcAidingByAlmanacAndEphemeris(VlAgpsData* pData, AgpsAiding* pAlmanac, AgpsAiding* pEphemeris)
{
    if (pData == nullptr || pAlmanac == nullptr || pEphemeris == nullptr) return -1;
    *pAlmanac = AgpsAiding{};
    *pEphemeris = AgpsAiding{};
    const AgpsTime now = VlModeGpsTime(pData->engineTime);
    // The predictions read the collections the maintenance thread and the jobs rewrite.
    VlAgpsLockScope lock(pData->admLock);
    gVlModeSeams->calcAidingBySource(pData->tracking, &now, 0.0, pAlmanac, 1, 1);
    // The ephemeris must put a satellite above 3 degrees while the almanac need only reach 0, so
    // small differences near the horizon do not count as a contradiction.
    gVlModeSeams->calcAidingBySource(pData->tracking, &now, FM_ALMANAC_CHECK_EPHEMERIS_MASK, pEphemeris, 10, 0);
    return 0;
}

// Only ever sets *pAgree to 1 and *pValid to 0, so the caller must preset them to 0 and 1. With an
// empty ephemeris list both keep their presets.
int32_t CheckAlmanacValidation(VlAgpsData* pData, const AgpsAiding* pAlmanac, const AgpsAiding* pEphemeris,
                               uint8_t* pAgree, uint8_t* pValid)
{
    if (pData == nullptr || pAlmanac == nullptr || pEphemeris == nullptr || pAgree == nullptr || pValid == nullptr)
        return -1;
    const AgpsTime now = VlModeGpsTime(pData->snapRequest.startStamp);
    uint32_t missing = 0;
    int32_t q = 0;
    const uint16_t n = pEphemeris->count < AGPS_AIDING_ENTRIES ? pEphemeris->count : AGPS_AIDING_ENTRIES;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t prn = pEphemeris->entries[i].prn;
        if (InList(pAlmanac, prn)) {
            *pAgree = 1;
            continue;
        }
        if (q < 0) {
            ++missing;
        } else {
            uint32_t expired = 0;
            // Once this query fails, q stays negative and is not asked again; the verdict below
            // needs q >= 0, so this call can then no longer condemn the almanac.
            q = AdmIsExpired(pData->adm, VL_AIDING_TYPE_ALMANAC, &now, &expired, PrnBit(prn));
            // A current almanac that still puts the satellite below the horizon.
            if (expired == 0) ++missing;
        }
        // Three missing satellites are tolerated and the fourth decides. The loop stops there, as
        // later entries cannot change the verdict.
        if (q >= 0 && missing > FM_ALMANAC_CHECK_MISSING_LIMIT) {
            *pAgree = 1;
            *pValid = 0;
            break;
        }
    }
    return 0;
}

int32_t CheckAndUpdateAlmanacDataCond(void* /*userData*/, void* context, int32_t /*jumpCount*/,
                                      int32_t /*previousResult*/)
{
    auto* p = static_cast<VlAgpsData*>(context);
    if (p == nullptr) return 0;
    return VlModeRecordOf(p)->loop.firstTrackCycle != 0 ? 1 : 0;
}

// Three outcomes: agreement without contradiction changes nothing; neither agreement nor
// contradiction keeps the almanac but requests a new one; a contradiction erases it first.
int32_t CheckAndUpdateAlmanacData(void* /*userData*/, void* context, int32_t /*previousResult*/)
{
    auto* p = static_cast<VlAgpsData*>(context);
    if (p == nullptr) return 0;
    AgpsAiding almanac{};
    AgpsAiding ephemeris{};
    CalcAidingByAlmanacAndEphemeris(p, &almanac, &ephemeris);
    uint8_t agree = 0;
    uint8_t valid = 1;
    CheckAlmanacValidation(p, &almanac, &ephemeris, &agree, &valid);
    if (agree == 1 && valid == 1) return 0;
    if (valid == 0) EraseAlmanac(p);

    VlCommMessageBundle bundle{};
    bool sent = AdmPrepareRequest(p->adm, VL_AIDING_TYPE_HARD_CODED_ALMANAC, &bundle) >= 0;
    // In test mode a prepared request counts as sent without reaching the communication manager.
    if (sent && p->testMode.load() == 0) sent = VlCommMgrSend(p->commMgr, &bundle, nullptr) >= 0;

    // The field is a plain integer, so it is updated through an atomic_ref; fetch_or keeps the
    // bits already set.
    std::atomic_ref<uint32_t> flags(VlModeRecordOf(p)->loop.requiredFlagsUpdate);
    flags.fetch_or(FM_REQ_UPDATE_ALMANAC);
    p->almanacRequestMask = kAllSatellites;
    flags.fetch_or(FM_REQ_UPDATE_IONOSPHERE);
    p->ionosphereDownload = 1;
    {
        VlAgpsLockScope lock(p->admLock);
        if (sent) {
            void* pAlmanac = nullptr;
            if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_ALMANAC, &pAlmanac) >= 0 && pAlmanac != nullptr)
                static_cast<VlAgpsAlmanacCollection*>(pAlmanac)->markMask = kAllSatellites;
        }
        AdmSaveRequest(p->adm, VL_AIDING_TYPE_ALMANAC);
        AdmSaveRequest(p->adm, VL_AIDING_TYPE_IONOSPHERE);
    }
    if (!sent) return 0;
    // The host may have delivered the hard-coded almanac meanwhile.
    if (CheckFindsInvalid(p)) EraseAlmanac(p);
    if (p->threadMant != nullptr) VlThreadEventSignal(p->threadMant);
    return 0;
}

// Returns previousResult when it does not look or no satellite reaches the update query; otherwise
// the result of the last call made for a satellite.
int32_t LookForNewSatsAbove(void* /*userData*/, void* context, int32_t previousResult)
{
    auto* p = static_cast<VlAgpsData*>(context);
    if (p == nullptr) return previousResult;
    VlModeRecord* m = VlModeRecordOf(p);
    const AgpsTime now = VlModeGpsTime(p->snapRequest.startStamp);
    const uint32_t period = p->active.lookForNewSatsPeriod;
    if ((p->active.aidingDisable & kAidingDisableEphemeris) != 0) return previousResult;
    // With a stamp of 100 and a period of 30, second 129 returns here and second 130 goes on.
    if (m->lookForNewSatsSecond + period > now.seconds) return previousResult;

    // The cast drops the fraction: 5 degrees give 3640.8 and so 3640, and an elevation must be at
    // least 3641 to pass.
    const auto threshold = static_cast<uint16_t>(p->active.elevationLimit * FM_AIDING_ELEVATION_UNITS_PER_RAD);
    int32_t rc = previousResult;
    const AgpsAiding& list = p->snapRequest.aiding;
    const uint16_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    for (uint16_t i = 0; i < n; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        if ((e.source & kSourceSkipBits) != 0 || e.elevation <= threshold) continue;
        // One subframe still needed is enough to show that collection is under way, so the
        // satellite is left alone.
        if (IsSatReq(p, e.prn, 0) || IsSatReq(p, e.prn, 1) || IsSatReq(p, e.prn, 2)) continue;
        uint32_t required = 0;
        rc = AdmIsUpdateRequired(p->adm, VL_AIDING_TYPE_EPHEMERIS, &now, &required, PrnBit(e.prn));
        if (required != VL_AIDING_TYPE_EPHEMERIS) continue;
        for (uint32_t k = 0; k < 3; ++k) rc = VlAgpsReqFlagForSatSet(p, e.prn, k, 1);
        std::atomic_ref<uint32_t>(m->loop.requiredFlagsUpdate).fetch_or(FM_REQ_UPDATE_EPHEMERIS);
    }
    // Near the week's end the stamp stays 0, so the look is due again.
    m->lookForNewSatsSecond = now.seconds + period > kSecondsPerWeek ? 0 : now.seconds;
    return rc;
}
