/*
 * Sets up, requests and waits for ephemeris-download captures, mostly by adapting handlers of the
 * aiding-while-tracking and autonomous modes. Everything passes through the one VlAgpsData record
 * given as context. NotDownloadFrameCond stores the chosen subframe, SubFramePrepareSnap turns
 * that into a capture length, and SubFrameRequestSnap sends the request and remembers the
 * subframe. DownloadSingleBlockCond then sets the block index for a loop whose wait is
 * HandleBlocksSnapWait. The guard must therefore run before the prepare step, or the length
 * follows an earlier choice.
 */
#include "engine/modes/eph_download/eph_download_captures.h"

#include <algorithm>

#include "engine/core/aiding_lists.h"
#include "engine/modes/aiding_while_tracking/aiding_while_tracking.h"
#include "engine/modes/aiding_while_tracking/awt_download.h"
#include "engine/modes/aiding_while_tracking/awt_ncfix.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/log.h"

namespace {

// Returned by the states here that test for cancellation themselves, before they change the
// request.
constexpr int32_t kCancelled = -22;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Both the PRN and the power word must match; a channel that merely carries the noise PRN does not
// count.
bool IsNoise(const FmSnapChannel& ch, uint8_t noisePrn)
{
    return ch.prn == noisePrn && ch.normalisation == FM_NOISE_POWER_WORD;
}

}  // namespace

// Padding starts after the channels already filled: with 4 present, indices 4 and 5 become false
// satellites on the noise PRN and the count ends at 6. With 6 or more nothing is added. A failed
// fill returns before any padding.
int32_t EphDownloadSFAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const int32_t rc = FillDownloadChannels(pData, true);
    if (rc < 0) return rc;
    FmSnapRequest& r = pData->snapRequest;
    while (r.channelCount < FM_ED_MIN_CHANNELS) SetFalseSatellite(&r.channels[r.channelCount++], r.noiseReferencePrn);
    return 0;
}

int32_t PreSyncAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const int32_t rc = FillDownloadChannels(pData, true);
    if (rc < 0) return rc;
    // An even satellite count came with a second noise channel.
    FmSnapRequest& r = pData->snapRequest;
    const uint16_t n = r.channelCount;
    // The size test comes first because n - 2 would otherwise index before the array. With
    // satellites followed by a single noise channel, the entry at n - 2 is a satellite and the
    // list stays as it is.
    if (n >= 2 && IsNoise(r.channels[n - 1], r.noiseReferencePrn) && IsNoise(r.channels[n - 2], r.noiseReferencePrn)) {
        // The dropped entry is blanked as well as uncounted, so no stale noise channel stays
        // behind the end of the list.
        r.channels[n - 1] = FmSnapChannel{};
        r.channelCount = static_cast<uint16_t>(n - 1);
    }
    return 0;
}

int32_t SubFramePrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    // Zero selects the first-subframe length, any other value the next-subframe length. The
    // capture kind is taken from the record as it stands.
    const uint8_t k = VlDownloadChannelsOf(p)->captureSubframeIndex;
    return vlawt::FillRequest(p, k != 0 ? FM_DLC_NEXT_SUBFRAME_MS : FM_DLC_FIRST_SUBFRAME_MS, p->snapKind);
}

int32_t SubFrameRequestSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    // The user data must be a function of type FmAidingHelper, since it is cast back to one
    // unchecked.
    const int32_t rc = gVlModeSeams->requestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
    if (rc < 0) return rc;
    VlAwtState& a = *VlAwtStateOf(p);
    // Held until the capture's jobs are posted (the next request resumes it).
    if (a.logFlushHeld == 0 && VlLogFlushSuspend() >= 0) a.logFlushHeld = 1;
    // Reached only when the request was accepted, so a refused one leaves the previous subframe on
    // record.
    a.lastCaptureSubframe = VlDownloadChannelsOf(p)->captureSubframeIndex;
    return rc;
}

int32_t PrepareTrackSatsSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    return RefreshSatellitesPrepareSnap(pUserData, pContext, previousResult);
}

int32_t RequestTrackSatsSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    return TrackSatellitesRequestSnap(pUserData, pContext, previousResult);
}

int32_t TrackSatsSnapSnapWait(void* pUserData, void* pContext, int32_t previousResult)
{
    return RefreshSatellitesSnapWait(pUserData, pContext, previousResult);
}

int32_t PreparePreSyncTrackSatsSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& req = p->snapRequest;
    // The snap service times this one itself: no schedule row.
    p->snapKind = FM_SNAP_KIND_SINGLE;
    req.phaseOffset = FM_ED_PRESYNC_OFFSET_S;
    req.gridPeriod = FM_ED_PRESYNC_REPETITION;
    req.repetition = FM_ED_PRESYNC_REPETITION;
    req.snapLength = FM_ED_PRESYNC_CAPTURE_MS;
    req.blockLength = 0;  // a single capture, delivered whole
    req.snapKind = 1;     // correlator strips
    req.sampleSize = 0;
    req.normalisation = 1;
    req.geometry.corr.timeSampleMs = FM_ED_PRESYNC_SPAN_MS;
    return 0;
}

// Runs the shared preparation but keeps three lengths: they are saved before the call and put back
// after it, even when it fails. The null check has to come first because the saving already reads
// the record.
int32_t EphNCFixPrepareSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    FmSnapRequest& r = p->snapRequest;
    VlTrackingRegion& t = VlModeRecordOf(p)->track;
    const uint32_t total = r.snapLength;
    const uint16_t coherent = r.coherentIntegration;
    const uint16_t integration = t.requestIntegrationMs;
    const int32_t rc = NCFixPrepareSnap(pUserData, pContext, previousResult);
    r.snapLength = total;
    r.coherentIntegration = coherent;
    t.requestIntegrationMs = integration;
    return rc;
}

int32_t EphRequestNcfixSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    return RequestNcfixSnap(pUserData, pContext, previousResult);
}

int32_t EphDownloadCalculateMultiSnapsTime(void* pUserData, void* pContext, int32_t previousResult)
{
    return CalculateMultiSnapsTime(pUserData, pContext, previousResult);
}

int32_t HandleBlocksSnapWait(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The first-block flag is cleared whatever the wait returned. The abort flag is read after the
    // wait, so an abort raised during it replaces even a successful result.
    const int32_t rc = vlawt::SnapWait(pUserData, pContext, previousResult);
    VlAutonomousOf(p)->downloadFirstBlock = 0;
    if (p->service.hwAbort != 0) return FM_ED_RECOVERY_NEEDED;
    return rc;
}

// The sense is inverted: 0 means a subframe was chosen, and just then is its index copied for the
// prepare step. A null record gives 1, as if nothing were due.
int32_t NotDownloadFrameCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 1;
    const int32_t rc = NotDownloadSubFrameCond(pUserData, pContext, jumpCount, previousResult);
    // The subframe capture's length follows the chosen subframe.
    if (rc == 0) VlDownloadChannelsOf(p)->captureSubframeIndex = VlAutonomousOf(p)->downloadTargetSubframe;
    return rc;
}

int32_t DownloadSingleBlockCond(void* /*pUserData*/, void* pContext, int32_t jumpCount, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // Clamped so that a negative or very large jump count cannot wrap in 16 bits. The index is
    // stored even when the answer is 0.
    const auto block = static_cast<uint16_t>(std::clamp<int32_t>(jumpCount, 0, UINT16_MAX));
    VlAwtStateOf(p)->blockIndex = block;
    p->blockCounter = block;
    const FmSnapRequest& r = p->snapRequest;
    // Prevents a division by zero below; a capture delivered whole, such as the pre-sync one, has
    // no blocks to loop over.
    if (r.blockLength == 0) return 0;
    // Rounds up so a partial last block is still waited for: a length of 1000 with blocks of 300
    // gives 4, so indices 0 to 3 continue and 4 ends the loop.
    return block < (r.snapLength + r.blockLength - 1) / r.blockLength ? 1 : 0;
}

int32_t CheckIfLongSubFrameRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset)
{
    return CheckWhichSubFrameRequired(pData, row, pStart, offset, FM_DL_KIND_SUBFRAME_1);
}

int32_t CheckIfShortSubFrameRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset)
{
    return CheckWhichSubFrameRequired(pData, row, pStart, offset, FM_DL_KIND_SUBFRAMES_23);
}
