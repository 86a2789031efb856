/*
 * Works out a position fix from one block of a download capture that is still running. Detection
 * correlates satellites with known data bits coherently and the others non-coherently, gathers
 * both in p->currentResults, and NavSolution turns that set into a fix, corrects the block's start
 * stamp and publishes. Detection must come first, since the later states work on the set it
 * leaves. Channel PRNs are blanked to steer each correlation and put back afterwards, and
 * p->workPad is scratch memory cleared before each use. Bias and fix quality are carried from
 * block to block in VlAwtState.
 */
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/strip_common.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/hardware/snap.h"
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/adaptive_capture.h"
#include "engine/modes/tracking/single_track.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_correlation.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/modes/tracking/tracking_sensitivity.h"
#include "engine/modes/tracking/tracking_strips.h"
#include "engine/runtime/gps_time.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kLeaveTracking = -19;
constexpr int32_t kFixFailed = -3;
constexpr uint32_t kBitMs = 20;
constexpr uint32_t kBlockMs = 512;
constexpr uint8_t kVerificationSubframe = 1;  // subframe 2
constexpr uint16_t kVerificationBlock = 2;
constexpr uint32_t kMinFixMeasurements = 3;
// A 5320 ms capture has full blocks 0 to 9; block 10 holds the remaining 200 ms, so its fix is
// treated differently.
constexpr uint32_t kLastFullBlock = 9;
constexpr uint16_t kLastSubframeBlock = 10;
constexpr uint32_t kNsPerMs = 1000000;
constexpr double kNsPerSecond = 1e9;
// One ppm of the 1575.42 MHz L1 carrier is 1575.42 Hz, which turns a clock drift into a Doppler
// shift.
constexpr double kL1HzPerPpm = 1575.42;
constexpr uint32_t kRefreshForced = FM_STATE_REFRESH_FORCED;
// The chip moved each channel's window with the code through the earlier
// blocks: those moves count, so a block's code phases are those of its own
// start, the time its fix gives them.
constexpr int16_t kCountEarlierMoves = 1;

SVDataCoarse gNonCoherent[VL_RAW_RESULTS_MAX];  // the second result area ("_FM_" only)

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// Clears the smaller of the remaining and the full size, the same bound PadBytes reports to the
// correlators, so what they are offered has been zeroed.
void ClearPad(VlAgpsData* p)
{
    if (p->workPad != nullptr) std::memset(p->workPad, 0, std::min(p->workPadRemaining, p->workPadSize));
}

uint32_t PadBytes(const VlAgpsData* p)
{
    return p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
}

// A span of 0 in the request is passed on as 1 ms.
int32_t SpanMs(const FmSnapRequest& r)
{
    return std::max<int32_t>(r.geometry.corr.timeSampleMs, 1);
}

// A full set silently drops the measurement, so the count never passes the array's size.
void Append(RawResults& set, const SVDataCoarse& m)
{
    if (set.count >= VL_RAW_RESULTS_MAX) return;
    set.measurements[set.count++] = m;
}

// The captures' time runs on the drift their request programmed, so the
// navigation gets the Dopplers in that time, as the tracking fix does.
void ShiftDopplers(RawResults& set, double hz)
{
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) set.measurements[i].doppler = static_cast<float>(set.measurements[i].doppler + hz);
}

// Keeps the quality figures of a full block's fix, for NavSolution to bring back if the short last
// block uses fewer satellites. The smaller of the two array sizes bounds the copy.
void BackupQuality(VlAwtState& a, const NavFixRecord& fix)
{
    VlAwtState::FixBackup& b = a.fixBackup;
    b.satsUsed = fix.satsUsed;
    std::memcpy(b.usedPrns, fix.usedPrns, std::min(sizeof b.usedPrns, sizeof fix.usedPrns));
    b.pdop = fix.pdop;
    b.hdop = fix.hdop;
    b.accuracy[0] = fix.accuracyHorizontal;
    b.accuracy[1] = fix.accuracyVertical;
}

// Brings back the satellite count and list, the DOPs and the accuracies only. Position, time and
// status stay those of the current fix.
void RestoreQuality(const VlAwtState& a, NavFixRecord& fix)
{
    const VlAwtState::FixBackup& b = a.fixBackup;
    fix.satsUsed = static_cast<int16_t>(b.satsUsed);
    std::memcpy(fix.usedPrns, b.usedPrns, std::min(sizeof b.usedPrns, sizeof fix.usedPrns));
    fix.pdop = b.pdop;
    fix.hdop = b.hdop;
    fix.accuracyHorizontal = b.accuracy[0];
    fix.accuracyVertical = b.accuracy[1];
}

// Too many fixes without a solution: the stored reference position, no fix.
void ReferencePositionFix(VlAgpsData* p)
{
    // The counter has to exceed the limit; at exactly the limit the current fix is kept.
    // NavSolution calls this after the quality restore, so the zero satellite count set here is
    // not overwritten.
    if (p->navFix.deadReckoningCounter <= p->active.deadReckoningPoints) return;
    NavFixRecord& fix = p->currentFix;
    fix.status = NAV_FIX_STATUS_NO_FIX;
    // The stored position is in degrees and the fix record in radians, hence the division.
    fix.latitude = p->initialLatitude / FM_NAV_DEGREES_PER_RADIAN;
    fix.longitude = p->initialLongitude / FM_NAV_DEGREES_PER_RADIAN;
    fix.altitude = p->initialAltitude;
    fix.ecefX = p->service.lastPositionEcef[0];
    fix.ecefY = p->service.lastPositionEcef[1];
    fix.ecefZ = p->service.lastPositionEcef[2];
    fix.satsUsed = 0;
    std::memset(fix.usedPrns, 0, sizeof fix.usedPrns);
}

}  // namespace

namespace vlawt {

// True on one block of one capture: block 2, from 1024 ms to 1536 ms, of the subframe 2 capture.
// It guards the verification state, and detection calls it directly to treat that same block
// specially.
int32_t WhileTrackingEphemerisBitsVerificationCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                                   int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return VlDownloadChannelsOf(p)->captureSubframeIndex == kVerificationSubframe &&
                   VlAwtStateOf(p)->blockIndex == kVerificationBlock
               ? 1
               : 0;
}

// Sorts the predicted channels by whether their data bits can be used, runs a coherent pass over
// those and a non-coherent pass over the rest, and merges both into p->currentResults. Each pass
// sees only its own channels, because the others have PRN 0 while it runs.
int32_t DetectSatellitesForNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackingRegion& t = m.track;
    VlTrackLoopRegion& l = m.loop;
    const VlAwtState& a = *VlAwtStateOf(p);
    const VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    if (p->agcByte != 0 && p->hardware != nullptr)
        VlHardwareAgcTime(p->hardware, &r.agcTimeMs, r.snapKind, r.normalisation);
    // Emptied first, so that a failed correlation leaves an empty set and not an earlier block's
    // measurements.
    set.valid = 0;
    set.count = 0;
    // Both masks are loaded atomically into locals once, so every channel of this block is judged
    // by the same values even if they change meanwhile.
    uint32_t suspect = std::atomic_ref<uint32_t>(l.ephBitsSuspectMask).load();
    uint32_t unverified = std::atomic_ref<uint32_t>(l.ephBitsUnverifiedMask).load();
    // Only the local copies are cleared: on the verification block no satellite is passed to
    // isCoherentIntegration as suspect or unverified, while the shared masks stay as they are.
    if (WhileTrackingEphemerisBitsVerificationCond(nullptr, p, 0, previousResult) == 1) {
        suspect = 0;
        unverified = 0;
    }
    const uint32_t channels = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS);
    const uint32_t predicted = std::min<uint32_t>(d.predictedChannelCount, channels);
    uint32_t saved[FM_SNAP_CHANNELS] = {};
    for (uint32_t i = 0; i < channels; ++i) saved[i] = r.channels[i].prn;
    // Channels behind the predicted ones take no part in the coherent pass. Their PRNs are kept in
    // saved for the second pass.
    for (uint32_t i = predicted; i < channels; ++i) r.channels[i].prn = 0;
    const AgpsTime at = VlModeGpsTime(r.startStamp);
    DataBitsType(p, at.week, at.seconds, at.nanoseconds);
    // The part of the capture that lies before this block. In block 10 that is 5120 of 5320 ms,
    // which leaves 200; past the end the rest is 0 instead of wrapping around.
    const uint32_t done = static_cast<uint32_t>(a.blockIndex) * r.blockLength;
    const uint32_t rest = done < r.snapLength ? r.snapLength - done : 0;
    bool coherent[FM_SNAP_CHANNELS] = {};
    uint32_t coherentCount = 0;
    uint32_t nonCoherentCount = 0;
    uint32_t length = r.snapLength;
    for (uint32_t i = 0; i < predicted; ++i) {
        FmSnapChannel& ch = r.channels[i];
        if (ch.prn == 0) continue;
        // The bits are fetched for the block's own start time. A stamp that had not been moved on
        // since the last block would give the wrong bits.
        GetRelevantBits(p, t.dataBitsType, at.week, at.seconds, at.nanoseconds, &ch.expectedBitCount,
                        ch.expectedBits, static_cast<uint8_t>(ch.prn));
        if (isCoherentIntegration(p, &ch, suspect, unverified) == 1) {
            coherent[i] = true;
            ++coherentCount;
            // Each bit lasts 20 ms and one more is added: 9 expected bits give 9 * 20 + 20 = 200
            // ms. A negative count is taken as 0.
            length = std::min<uint32_t>(r.snapLength,
                                        static_cast<uint32_t>(std::max(ch.expectedBitCount, 0)) * kBitMs + kBitMs);
        } else {
            ++nonCoherentCount;
            // Blanked to keep the channel out of the coherent pass; the non-coherent pass gets its
            // PRN back from saved.
            ch.prn = 0;
        }
    }
    // No pass may run past the end of the capture, so block 10 is cut to 200 ms at most.
    length = std::min(length, rest);
    // The block's distance from the start of the capture plus the AGC time. It is capped because
    // the correlators take 16 bits, where a larger value would turn negative.
    const auto offset = static_cast<int16_t>(std::min<uint32_t>(r.agcTimeMs + a.blockIndex * kBlockMs, INT16_MAX));
    int32_t result = 0;
    if (coherentCount != 0 && a.blockStrip != nullptr && p->workPad != nullptr) {
        // A position within the 20 ms data bit, from 0 to 19: a start at 37 ms gives (37 + 1) % 20
        // = 18, one at 19 ms gives 0.
        const auto phase = static_cast<int16_t>((r.startStamp.nanoseconds / kNsPerMs + 1) % kBitMs);
        ClearPad(p);
        NcfixProfile profile{};
        FmNcfixProfileFromThresholds(&p->thresholds, &profile);
        uint16_t count = 0;
        result = STC_C(r.geometry.corr.rangeGates, &count, set.measurements, r.channels, static_cast<int32_t>(channels),
                       VlAwtStripChannels(p), a.blockStrip, static_cast<int32_t>(length), SpanMs(r),
                       static_cast<uint8_t*>(p->workPad), PadBytes(p), &profile, phase, offset, kCountEarlierMoves, 0,
                       gVlModeSeams->weakSearchArea(p));
        // A failed pass counts as no measurements, whatever was written to count, and a good one
        // is held to the size of the array.
        set.count = result >= 0 ? std::min<uint16_t>(count, VL_RAW_RESULTS_MAX) : 0;
        l.setNonCoherent = 0;
    } else if (coherentCount != 0) {
        // Coherent channels exist, but without a strip or a work pad they cannot be correlated.
        result = -1;
    }
    // The count covers predicted channels only. When all of those were coherent this pass is
    // skipped, and the channels behind them are not searched in this block.
    if (nonCoherentCount != 0) {
        // The reverse of the first pass: coherent channels are blanked, and all others return,
        // including those behind the predicted ones.
        for (uint32_t i = 0; i < channels; ++i) r.channels[i].prn = coherent[i] ? 0 : saved[i];
        const uint32_t ncLength = std::min<uint32_t>(t.requestIntegrationMs, rest);
        const bool coarse = (p->stateFlags.load() & FM_AWT_COARSE_TIME_FLAG) != 0;
        uint16_t count = 0;
        int32_t rc = -1;
        if (a.blockStrip != nullptr && p->workPad != nullptr) {
            ClearPad(p);
            NcfixProfile profile{};
            FmNcfixProfileFromThresholds(&p->thresholds, &profile);
            int16_t used = 0;
            // Writes to the second result area, because the set may already hold the coherent
            // measurements; the accepted ones are appended to it below.
            rc = STC_NC(r.geometry.corr.rangeGates, &count, gNonCoherent, r.channels, r.channelCount,
                        VlAwtStripChannels(p), a.blockStrip, static_cast<int32_t>(ncLength),
                        coarse ? static_cast<int32_t>(ncLength) : 0, coarse ? 0 : 1, SpanMs(r), p->workPad, PadBytes(p),
                        &profile, &at, offset, kCountEarlierMoves, &used);
        }
        result = rc;
        l.setNonCoherent = 1;
        if (rc >= 0) {
            const uint32_t n = std::min<uint32_t>(count, VL_RAW_RESULTS_MAX);
            // No noise reference is a satellite: the TLM capture's, nor this
            // capture's own (the HOW capture's blocks come here as well).
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t prn = gNonCoherent[i].prn;
                if (prn != 0 && prn != d.tlmNoisePrn && prn != r.noiseReferencePrn) Append(set, gNonCoherent[i]);
            }
        }
    }
    // Later states and the next block read these PRNs, so a channel left blank would be lost for
    // the rest of the capture.
    for (uint32_t i = 0; i < channels; ++i) r.channels[i].prn = saved[i];
    set.valid = set.count != 0 ? 1 : 0;
    set.time = at;
    l.lastFixResult = result;
    set.integrationMs = t.requestIntegrationMs;
    VlSatellitesResultsListUpdate(p, &set, static_cast<int32_t>(a.blockIndex * kBlockMs), r.noiseReferencePrn,
                                  FM_AWT_RESULTS_SNR_LIMIT);
    return result;
}

// Runs before NavSolution in the table, so the fix it judges is the one that was there before this
// block's. A zero from UpdateExitTrackTable becomes kLeaveTracking.
int32_t UpdateExitTrackingTables(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    UpdateSatelliteCountStatistics(p);
    VlTrackingRegion& t = VlModeRecordOf(p)->track;
    const int32_t stay = UpdateExitTrackTable(p, &t.exitAccumulator, &p->currentFix, p->active.trackPeriod);
    return stay == 0 ? kLeaveTracking : 0;
}

// Does nothing, but it holds state 2 of the table; removing it would shift every later jump
// target.
int32_t PrepareForNavSolution(void* /*pUserData*/, void* /*pContext*/, int32_t /*previousResult*/)
{
    return 0;
}

// Takes the fix's clock bias out of the block's start: a bias of 250000 ns moves the stamp back by
// 0.25 ms. Only the GPS side changes and the ticks stay, so calling it twice for one fix would
// correct twice.
int32_t BiasCorrection(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlHardwareTimeRef& s = pData->snapRequest.startStamp;
    AgpsTime t = VlModeGpsTime(s);
    const int32_t rc = VlTimeAdd(&t, -(static_cast<double>(pData->navFix.clockBiasNs) / kNsPerSecond));
    s.week = t.week;
    s.seconds = t.seconds;
    s.nanoseconds = t.nanoseconds;
    return rc;
}

// Adds a placeholder for each satellite being downloaded that this block did not measure, so it
// still appears in the published results. It must run after the fix, or these entries without a
// code phase would go into the solution.
int32_t UpdateDownloadingSatsSNR(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    RawResults& set = pData->currentResults;
    const VlAgpsLockScope guard(pData->satListLock);
    // The count is held to the table's size, and a PRN of 0 ends the list early.
    const uint32_t n = std::min<uint32_t>(pData->strips.downloadingCount, FM_DOWNLOADING_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const FmDownloadingSat& s = pData->strips.downloading[i];
        if (s.prn == 0) break;
        bool present = false;
        // Read again for each satellite because Append makes the set grow; a satellite listed
        // twice is therefore added once.
        const uint32_t count = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
        for (uint32_t k = 0; k < count && !present; ++k) present = set.measurements[k].prn == s.prn;
        if (present) continue;
        // Value-initialised, so every field not set here is zero. The SNR comes from the stored
        // class and not from a measurement.
        SVDataCoarse m{};
        m.prn = s.prn;
        m.status = 0;
        m.snr = static_cast<float>(s.snrClass);
        Append(set, m);
    }
    return 0;
}

// Turns the detected set into a published fix in the numbered steps below. A cancel does not stop
// it and only keeps the initial parameters from being saved. The cycle count starts with the first
// valid fix and from then on grows on every call, with or without a fix.
int32_t NavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    NavFixRecord& fix = p->currentFix;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackingRegion& t = m.track;
    VlTrackLoopRegion& l = m.loop;
    VlAwtState& a = *VlAwtStateOf(p);
    // 1.
    set.time = VlModeGpsTime(r.startStamp);
    UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
    UpdateOutputFilter(p);
    p->stateFlags.fetch_and(~kRefreshForced);
    // 2.
    ClearPad(p);
    // May change the count, so the steps below read set.count afresh. Its result is the state's
    // result unless a later step fails.
    int32_t result = SpFindSmearedSVs(set.measurements, &set.count, SpanMs(r), &p->thresholds, p->workPad, PadBytes(p));
    // 3.
    const float captureDrift = r.clockDrift;
    // A drift of 0.5 ppm gives 787.71 Hz. It is added for the fix and taken off again afterwards,
    // so the published Dopplers are in the same terms as the detected ones.
    const double takenOut = kL1HzPerPpm * static_cast<double>(captureDrift);
    ShiftDopplers(set, takenOut);
    // The fix measures in the capture's frame; the set keeps the block's.
    const RawResults measured = set;
    VlShiftCodePhases(set, -VlBlockReplicaRunOnChips(captureDrift, static_cast<int32_t>(r.agcTimeMs + a.blockIndex * kBlockMs)));
    const int32_t rc = FmCallNavSolution(p, &p->navFix, a.blockIndex);
    // The fix may have altered the set, so a saved code phase goes back only where the same PRN
    // still stands at that index.
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (set.measurements[i].prn == measured.measurements[i].prn)
            set.measurements[i].codePhase = measured.measurements[i].codePhase;
    }
    // This has to use the same amount as the first shift, which is why it is kept in takenOut:
    // r.clockDrift may change in between.
    ShiftDopplers(set, -takenOut);
    // A missing solution is a failure only when the output filter is inactive and three or more
    // measurements were there. With two, no fix was to be expected and the result stands.
    if (rc < 0 && t.outputFilterActive == 0 && set.count >= kMinFixMeasurements) result = kFixFailed;
    // 4.
    if (!VlTrackingDriftStep(p)) result = kFixFailed;
    // 5.
    if (rc >= 0) {
        const bool full = r.blockLength == VlAwtBlockIntegrationMs(p);
        // Full blocks renew the stored quality. If block 9 used 7 satellites and block 10 only 5,
        // the fix of block 10 goes out with the 7 and their DOPs.
        if (full && a.blockIndex <= kLastFullBlock) {
            BackupQuality(a, fix);
        } else if (a.blockIndex == kLastSubframeBlock && fix.satsUsed < a.fixBackup.satsUsed) {
            RestoreQuality(a, fix);  // the short last block never lowers the published count
        }
    }
    // 6.
    ReferencePositionFix(p);
    // 7.
    if (rc >= 0) UpdateCalibrationTimeUS(p, r.startStamp, 1);
    // 8.
    VlAgpsPrintSolutionParams(p, "NavSolution", 0, 0);
    // 9.
    if (result >= 0) {
        // Each block's stamp is corrected at once, while the engine time waits for UpdateBias at
        // the end of the capture. Biases of 300 ns and then 20 ns arrive there as 320 ns.
        a.captureBiasNs += p->navFix.clockBiasNs;
        // Comes after the calibration update, which needs the stamp as the block was measured, and
        // before the results go out.
        BiasCorrection(p);
        UpdateDownloadingSatsSNR(p);
        if (p->headingFilterEnable != 0) {
            HeadingReportDecision(p, &p->navFix);
        } else {
            fix.fixFlags &= static_cast<uint8_t>(~NAV_FIX_FLAG_VELOCITY_UNRELIABLE);
        }
        VlAgpsHandleResults(p, &set, &fix, &r.aiding, 1);
        // The fix's drift is what the capture's own correction left over.
        const float driftPpm = static_cast<float>(captureDrift + fix.clockDrift * 1000000.0 / FM_NAV_SPEED_OF_LIGHT);
        // The average is written into r.clockDrift, which the next block's time step uses. That is
        // why the drift was copied to captureDrift at the start: the shifts and the sum above need
        // the value this block was taken with.
        ClkCalcAverageDrift(&VlTrackingFixStateOf(p)->driftHistory, driftPpm, &r.clockDrift);
    }
    // 10.
    if (previousResult >= 0 && p->modeCancel.load() == 0) gVlModeSeams->checkAndSaveInitialParams(p, FM_FIX_TIME_NONE);
    // 11.
    if (t.trackCycleCount != 0 || fix.status == NAV_FIX_STATUS_VALID) ++t.trackCycleCount;
    l.lastFixResult = result;
    return result;
}

}  // namespace vlawt

namespace {

using namespace vlawt;

// 0 detect, 1 exit tables, 2 prepare, 3 bit verification, 4 dummy, 5
// elevation filter, 6 adaptive length, 7 fix, 8 sensitivity, 9 termination.
constexpr VlStateAction kDetectFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 9}};
// The else state is the dummy behind the verification, so on other blocks the sequence goes on as
// if the check were not there.
constexpr VlStateCondition kBitsCond[] = {{.cond = WhileTrackingEphemerisBitsVerificationCond, .elseState = 4}};
// When the elevation filter is not wanted, the sequence continues at the adaptive length.
constexpr VlStateCondition kElevationCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::filterByElevationCond>, .elseState = 6}};
constexpr VlStateCondition kSwitchCond[] = {{.cond = SwitchSensitivityCond, .elseState = 9}};

// Detection is the only state with a failure row: without its measurements the rest is skipped and
// state 9 ends the run. The elevation filter stands before the fix because it works on the
// satellites the fix would use.
constexpr VlStateMachineState kStates[] = {
    VlHandlerState(DetectSatellitesForNavSolution, "DetectSatellitesForNavSolution", 0, nullptr, 1, kDetectFail),
    VlHandlerState(UpdateExitTrackingTables, "UpdateExitTrackingTables"),
    VlHandlerState(PrepareForNavSolution, "PrepareForNavSolution"),
    VlHandlerState(EphemerisBitsVerification, "EphemerisBitsVerification", 1, kBitsCond),
    VlHandlerState(DummyState, "DummyState"),
    VlHandlerState(VlViaSeam<&VlModeSeams::filterByElevation>, "FilterByElevation", 1, kElevationCond),
    VlHandlerState(AdaptiveSnapGetData, "AdaptiveSnapGetData"),
    VlHandlerState(NavSolution, "NavSolution"),
    VlHandlerState(SwitchSensitivity, "SwitchSensitivity", 1, kSwitchCond),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

}  // namespace

// Nested as one state in each of the three block machines, so a change here affects ephemeris,
// almanac and TLM captures alike. numStates must equal the table's ten entries.
const VlStateMachine kVlAwtProcessAndNavSolutionMachine = {
    .name = "ProcessAndNavSolution", .pStates = kStates, .numStates = 10};
