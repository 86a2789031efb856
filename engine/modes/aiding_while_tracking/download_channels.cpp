/*
 * Builds the channel table of a download capture. The three public helpers pass a row of settings
 * to one common routine, which predicts the satellites at the capture start, picks those that fit
 * the channel budget, writes one or two code windows for each and lets EphemerisAidingHelper add
 * satellites from the NCFIX download list before noise channels close the table. The due masks and
 * the download list in the static state must be set before a helper runs; the channel counts and
 * predicted ranges are left there for later steps.
 */
#include "engine/modes/aiding_while_tracking/download_channels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"

namespace {

// Serves both as the code by which SetSatelliteParams reports a full table and as this module's
// own answer to a subframe index out of range.
constexpr int32_t kBadIndex = -8;
constexpr uint16_t kUsableSources = 0x15;  // 0x01, 0x04, 0x10
constexpr uint32_t kNoiseLevel = 5;

// Outlives the single capture: counts are rewritten by each set-up, while due masks and the
// download list are only read here and stay until changed elsewhere or reset.
VlDownloadChannelState gState{};

enum class Kind { Ephemeris, Almanac, Tlm };

// What differs between the capture kinds. ncfixMode 1 lets download-list satellites displace
// predicted ones, and 0 gives them only the channels left over.
struct KindRow {
    Kind kind;
    uint8_t almanacOption;  // last argument of the prediction
    uint32_t power;
    uint32_t ncfixMode;
    uint8_t noisePrnLimit;
};

uint32_t ListCount(const AgpsAiding& list)
{
    return std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
}

// A PRN outside 1 to 32 gives an empty mask, which avoids an undefined shift and makes such a
// satellite count as neither due nor used.
uint32_t Bit(uint32_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0;
}

// Number of channels a satellite takes. It is at least 1 because it is used as a divisor below.
uint32_t Factor(VlAgpsData* p)
{
    return std::max<uint32_t>(VlModeRecordOf(p)->track.halfRangesFactor, 1);
}

// Channels left for satellites once room for noise is set aside. With 32 channels, factor 1 leaves
// 30 and factor 2 leaves 31, which is 15 pairs; a failed limit query leaves 0.
int32_t Budget(VlAgpsData* p, uint32_t f)
{
    uint32_t limit = 0;
    if (gVlModeSeams->snapMaxSats(p, &limit) < 0) limit = 0;
    const int32_t chips = static_cast<int32_t>(std::min(limit, FM_DL_MAX_CHANNELS));
    return std::max(chips - (f == 1 ? 2 : 1), 0);
}

// Code phases of the windows around a predicted (rounded) code phase.
uint32_t WindowPhases(double v, uint32_t f, double gates, double* phases)
{
    if (f == 1) {
        phases[0] = std::fmod(v + (gates - 1.0) * 0.25, FM_AIM_CODE_CHIPS);
        return 1;
    }
    // The second window begins half a chip per gate below the first, so the two join up. With 4
    // gates they start at v + 1.5 and v - 0.5.
    phases[0] = std::fmod(v + (gates - 1.0) * 0.5, FM_AIM_CODE_CHIPS);
    phases[1] = std::fmod(v + (gates - 1.0) * 0.5 - gates * 0.5, FM_AIM_CODE_CHIPS);
    return 2;
}

// Rounds to the nearest half chip: 729.2139 doubles to 1458.43, rounds to 1458 and gives 729.0.
double HalfChip(double chips)
{
    return std::floor(2.0 * chips + 0.5) * 0.5;
}

// Writes the windows of one satellite; false when the channel table is full.
bool PlaceSatellite(VlAgpsData* p, const AgpsAidingEntry& e, double c, double v, uint32_t f, float dopplerOffset,
                    uint8_t withBits, uint32_t power, uint16_t* pChannel)
{
    FmSnapRequest& r = p->snapRequest;
    double phases[2] = {};
    const uint32_t windows = WindowPhases(v, f, r.geometry.corr.rangeGates, phases);
    for (uint32_t w = 0; w < windows; ++w) {
        // The index is kept because SetSatelliteParams moves the channel counter on, and the
        // phases below belong to the channel it has just filled.
        const uint16_t at = *pChannel;
        if (SetSatelliteParams(p, &e, 0, dopplerOffset, withBits, power, pChannel) == kBadIndex) return false;
        r.channels[at].codePhase = phases[w];
        // Only the satellite's last window carries the reference, and it is the unrounded
        // prediction, so the rounding of the window start does not enter it.
        if (w + 1 == windows) r.channels[at].referenceCodePhase = static_cast<float>(c);
    }
    return true;
}

// SNR of the PRN's detection in the current measurement set; -inf when none.
float DetectionSnr(const VlAgpsData* p, uint8_t prn)
{
    const RawResults& set = p->currentResults;
    for (uint32_t i = 0; i < std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX); ++i) {
        if (set.measurements[i].prn == prn) return set.measurements[i].snr;
    }
    // Minus infinity sorts an undetected satellite below every detected one, so it is the first to
    // lose its place.
    return -INFINITY;
}

// The chosen prediction indexes, in prediction order.
std::vector<uint32_t> Choose(VlAgpsData* p, Kind kind, const std::vector<uint32_t>& usable, uint32_t places)
{
    const AgpsAiding& list = p->snapRequest.aiding;
    const VlDownloadChannelState& s = gState;
    if (kind == Kind::Almanac) {
        return std::vector<uint32_t>(usable.begin(), usable.begin() + std::min<size_t>(usable.size(), places));
    }
    if (kind == Kind::Tlm) {
        std::vector<uint32_t> out;
        // Two passes put the due satellites first and keep the prediction order within each group,
        // so the cut to the number of places hits satellites that are not due first.
        for (uint32_t i : usable)
            if ((s.tlmDueMask & Bit(list.entries[i].prn)) != 0) out.push_back(i);
        for (uint32_t i : usable)
            if ((s.tlmDueMask & Bit(list.entries[i].prn)) == 0) out.push_back(i);
        if (out.size() > places) out.resize(places);
        return out;
    }
    // Ephemeris: due satellites keep their places, the rest go to the strongest.
    const uint32_t dueMask = s.subframeDue[std::min<uint32_t>(s.captureSubframeIndex, FM_DL_MAX_SUBFRAME_INDEX)];
    // The place is given up only when the predicted satellites would fill the capture; otherwise
    // room is left anyway.
    if (s.downloadCount != 0 && usable.size() >= places && places > 0) --places;  // one place for NCFIX satellites
    if (usable.size() <= places) return usable;
    std::vector<uint32_t> weakestFirst = usable;
    std::stable_sort(weakestFirst.begin(), weakestFirst.end(), [&](uint32_t a, uint32_t b) {
        return DetectionSnr(p, list.entries[a].prn) < DetectionSnr(p, list.entries[b].prn);
    });
    uint32_t due = 0;
    for (uint32_t i : usable)
        if ((dueMask & Bit(list.entries[i].prn)) != 0) ++due;
    size_t toDrop = usable.size() - places;
    std::vector<bool> dropped(AGPS_AIDING_ENTRIES, false);
    // While more satellites are due than fit, the weakest goes whether due or not; after that only
    // those not due go. With 10 usable, 8 places and 3 due, the two weakest of the other 7 are
    // dropped. Exactly as many as there are places remain.
    for (uint32_t i : weakestFirst) {
        if (toDrop == 0) break;
        const bool isDue = (dueMask & Bit(list.entries[i].prn)) != 0;
        if (due > places) {
            dropped[i] = true;
            if (isDue) --due;
            --toDrop;
        } else if (!isDue) {
            dropped[i] = true;
            --toDrop;
        }
    }
    std::vector<uint32_t> out;
    for (uint32_t i : usable)
        if (!dropped[i]) out.push_back(i);
    return out;
}

// Takes the lowest PRN absent from the whole prediction, usable or not, so that the noise channels
// do not correlate with a satellite expected in view. If all up to the limit are predicted, the
// next number is used.
uint8_t NoisePrn(const AgpsAiding& list, uint8_t limit)
{
    uint32_t used = 0;
    for (uint32_t i = 0; i < ListCount(list); ++i) used |= Bit(list.entries[i].prn);
    for (uint8_t prn = 1; prn <= limit; ++prn) {
        if ((used & Bit(prn)) == 0) return prn;
    }
    return static_cast<uint8_t>(limit + 1);
}

int32_t DownloadHelper(VlAgpsData* p, const KindRow& row)
{
    if (p == nullptr) return -1;
    VlDownloadChannelState& s = gState;
    // 1.
    if (row.kind == Kind::Ephemeris && s.captureSubframeIndex > FM_DL_MAX_SUBFRAME_INDEX) return kBadIndex;
    // 2.
    s.ncfixChannelCount = 0;
    const uint32_t f = Factor(p);
    const int32_t budget = Budget(p, f);
    // 3.
    FmSnapRequest& r = p->snapRequest;
    // The result of the prediction call is not checked, so the list is emptied first: a call that
    // fills in nothing then leads to noise channels only, not to satellites of the previous
    // capture.
    r.aiding = AgpsAiding{};
    const AgpsTime at = VlModeGpsTime(r.startStamp);
    gVlModeSeams->calcAidingBySource(p->tracking, &at, 0.0, &r.aiding, FM_DL_PREDICTION_FLAGS, row.almanacOption);
    uint8_t validity = 0;
    if (p->saEphemerisAvailable != 0) {
        uint32_t a = 0;
        uint32_t b = 0;
        AidingCheckValidity(&r.aiding, p->active.ephemerisMinCount, &a, &b, &validity);
    }
    DataBitsType(p, r.startStamp.week, r.startStamp.seconds, r.startStamp.nanoseconds);
    // 4.
    r.geometry.corr.rangeGates = FM_DL_RANGE_GATES;
    r.geometry.corr.timeSampleMs = FM_DL_TIME_SAMPLE_MS;
    r.channelCount = 0;
    for (FmSnapChannel& ch : r.channels) ch = FmSnapChannel{};
    // 5.
    std::vector<uint32_t> usable;
    for (uint32_t i = 0; i < ListCount(r.aiding); ++i) {
        const AgpsAidingEntry& e = r.aiding.entries[i];
        // Stored for every predicted satellite, even one that gets no channel. Satellites missing
        // from the prediction keep their earlier value.
        if (e.prn >= 1 && e.prn <= 32) s.pseudoRange[e.prn - 1] = e.pseudoRange;
        // Source 0x08 is not in the mask, so a satellite predicted from that source alone gets no
        // channel here and can come in only through the download list.
        if ((e.source & kUsableSources) != 0) usable.push_back(i);
    }
    // 6.
    const std::vector<uint32_t> chosen = Choose(p, row.kind, usable, static_cast<uint32_t>(budget) / f);
    // 7.
    uint16_t channel = 0;
    for (uint32_t i : chosen) {
        const AgpsAidingEntry& e = r.aiding.entries[i];
        const double c = VlDownloadCodePhase(e.pseudoRange, FM_DL_CAPTURE_MODULUS_M);
        if (!PlaceSatellite(p, e, c, HalfChip(c), f, 0.0f, 1, row.power, &channel)) break;
    }
    s.predictedChannelCount = static_cast<uint32_t>(chosen.size());
    // 8.
    EphemerisAidingHelper(p, static_cast<uint32_t>(budget), &channel, row.ncfixMode);
    // EphemerisAidingHelper has set this count without the satellites it added. For almanac and
    // TLM captures they are included; for ephemeris captures they stay apart in ncfixChannelCount.
    if (row.kind != Kind::Ephemeris) s.predictedChannelCount = channel / f;
    // 9. The total stays even.
    const uint32_t noise = (channel % 2) != 0 ? 1 : 2;
    // One noise channel after an odd count, two after an even one: 29 and 28 satellite channels
    // both end at 30.
    s.noiseChannelCount = noise;
    const uint8_t prn = NoisePrn(r.aiding, row.noisePrnLimit);
    r.noiseReferencePrn = prn;
    if (row.kind == Kind::Tlm) s.tlmNoisePrn = prn;
    for (uint32_t k = 0; k < noise && channel < FM_SNAP_CHANNELS; ++k) {
        FmSnapChannel& ch = r.channels[channel++];
        ch = FmSnapChannel{};
        ch.prn = prn;
        ch.rangeMigration = FM_AIM_NO_MIGRATION;
        ch.normalisation = kNoiseLevel;
    }
    r.channelCount = channel;
    // 10.
    const uint32_t counted = row.kind == Kind::Tlm ? static_cast<uint32_t>(usable.size()) : chosen.size();
    // A nonzero validity from the SA ephemeris check takes precedence; otherwise TLM captures
    // report all usable satellites and the other kinds only those chosen.
    VlModeRecordOf(p)->track.aidedValidCount = validity != 0 ? validity : static_cast<uint8_t>(counted);
    return 0;
}

// Gives the first entry of the PRN or null. The pointer refers into the request's list and holds
// only until that list is rebuilt.
const AgpsAidingEntry* Predicted(const AgpsAiding& list, uint8_t prn)
{
    for (uint32_t i = 0; i < ListCount(list); ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

}  // namespace

VlDownloadChannelState* VlDownloadChannelsOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

void VlDownloadChannelsReset(VlAgpsData* /*pData*/)
{
    gState = VlDownloadChannelState{};
}

// Removes whole multiples of the modulus before converting to chips, so the modulus passed in
// decides over which period the phase is unambiguous.
double VlDownloadCodePhase(double pseudoRangeM, double modulusM)
{
    return std::fmod(pseudoRangeM, modulusM) / FM_AIM_CHIP_M;
}

int32_t AidingWhileTrackingAidingHelper(VlAgpsData* pData)
{
    return DownloadHelper(pData, {Kind::Ephemeris, 1, FM_DL_POWER_EPHEMERIS, 1, 32});
}

// Unlike the other two kinds, the noise PRN is sought only among 1 to 15, with 16 as the fallback.
int32_t AidingWhileTrackingAlmanacAidingHelper(VlAgpsData* pData)
{
    return DownloadHelper(pData, {Kind::Almanac, 0, FM_DL_POWER_ALMANAC, 0, 15});
}

int32_t AidingWhileTrackingTlmAidingHelper(VlAgpsData* pData)
{
    return DownloadHelper(pData, {Kind::Tlm, 0, FM_DL_POWER_TLM, 0, 32});
}

// Expects the prediction and the channels up to *pChannelCount to be in place. It may lower that
// count to make room before adding its own, so the caller has to go on from the value returned
// through the pointer.
int32_t EphemerisAidingHelper(VlAgpsData* pData, uint32_t budget, uint16_t* pChannelCount, uint32_t mode)
{
    if (pData == nullptr || pChannelCount == nullptr) return -1;
    VlDownloadChannelState& s = gState;
    FmSnapRequest& r = pData->snapRequest;
    const uint32_t f = Factor(pData);
    int32_t count = std::min<int32_t>(*pChannelCount, FM_SNAP_CHANNELS);
    // 1. Candidates: listed, predicted and without a channel yet.
    std::vector<const VlDownloadCandidate*> candidates;
    for (uint32_t i = 0; i < std::min(s.downloadCount, FM_DL_LIST_MAX); ++i) {
        const VlDownloadCandidate& d = s.download[i];
        if (Predicted(r.aiding, d.prn) == nullptr) continue;
        bool hasChannel = false;
        // A satellite already aimed at from its prediction is skipped, so that it does not take up
        // channels twice.
        for (int32_t k = 0; k < count; ++k) hasChannel = hasChannel || r.channels[k].prn == d.prn;
        if (!hasChannel) candidates.push_back(&d);
    }
    // The arithmetic below is signed because subtracting the places to be freed can go below zero,
    // which unsigned values would turn into huge counts.
    const int32_t b = static_cast<int32_t>(budget);
    const int32_t fi = static_cast<int32_t>(f);
    // 2. An ephemeris capture frees places at the end of the predicted channels.
    if (mode == 1 && count >= b) {
        // With a budget of 30, factor 2 and a full table, one candidate lowers the count to 28,
        // which frees one pair. Without candidates it stays at 30.
        if (candidates.size() < 2) {
            count = b - fi * static_cast<int32_t>(candidates.size());
        } else {
            count = b - fi;
            candidates.resize(1);
        }
        count = std::max(count, 0);
    }
    // 3.
    s.predictedChannelCount = static_cast<uint32_t>(count) / f;
    // 4. Most needed first, then the strongest.
    const int32_t places = b / fi - count;
    if (static_cast<int32_t>(candidates.size()) > places && candidates.size() > 1) {
        auto needed = [&](const VlDownloadCandidate* d) { return d->prn >= 1 && d->prn <= 32 ? s.ephNeeded[d->prn - 1] : 0; };
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const VlDownloadCandidate* x, const VlDownloadCandidate* y) {
                             if (needed(x) != needed(y)) return needed(x) < needed(y);
                             // Fractions of a dB are ignored: 17.9 and 17.2 count as equal, and
                             // the stable sort then leaves them in list order.
                             return std::trunc(x->snr) > std::trunc(y->snr);
                         });
    }
    // 5.
    uint16_t channel = static_cast<uint16_t>(count);
    for (const VlDownloadCandidate* d : candidates) {
        // A satellite is placed only if all its windows fit: at factor 2 and budget 30, channel 28
        // still takes one and 29 does not.
        if (channel + fi > b) break;
        // Cannot be null, because step 1 admitted only predicted satellites and the list has not
        // changed since.
        const AgpsAidingEntry* e = Predicted(r.aiding, d->prn);
        const double c = VlDownloadCodePhase(e->pseudoRange, FM_DL_EPHEMERIS_MODULUS_M);
        // The offset measured by the NCFIX search corrects the almanac prediction, so the window
        // lies where the satellite was found. It is added after rounding and therefore keeps its
        // fraction of a chip.
        const double start = HalfChip(c) + d->codePhaseOffsetChips - FM_DL_NCFIX_CODE_LEAD_CHIPS;
        if (!PlaceSatellite(pData, *e, c, start, f, d->dopplerOffsetHz, 0, FM_DL_POWER_NCFIX, &channel)) break;
        // Counts satellites, not channels: at factor 2 each step stands for two table entries.
        ++s.ncfixChannelCount;
    }
    // 6.
    *pChannelCount = channel;
    return 0;
}
