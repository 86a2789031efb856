/*
 * Keeps the one static record of the sub-mode, which every engine pointer leads to, and clears it
 * field by field because its atomic members rule out assigning a fresh structure as a whole.
 */
#include "engine/modes/aiding_while_tracking/awt_state.h"

#include <cstring>

namespace {

VlAwtState gAwt;

}  // namespace

VlAwtState* VlAwtStateOf(VlAgpsData* /*pData*/)
{
    return &gAwt;
}

void VlAwtStateReset()
{
    // Each field is cleared by name, so a field added to the structure needs its own line here.
    gAwt.ncfixFoundMask = 0;
    gAwt.ncfixRecheckMask = 0;
    gAwt.page4NeededMask = 0;
    gAwt.page5NeededMask = 0;
    std::memset(gAwt.ncfixFoundSats, 0, sizeof gAwt.ncfixFoundSats);
    gAwt.currentPage = 0;
    gAwt.currentSubframeInFrame = 0;
    gAwt.lastNcfixTime = AgpsTime{};
    gAwt.downloadSnapTaken = 0;
    gAwt.lastCaptureSubframe = 0;
    gAwt.ncfixJobIdle = 0;
    gAwt.blockIndex = 0;
    std::memset(gAwt.lastDetection, 0, sizeof gAwt.lastDetection);
    std::memset(gAwt.slotHeaders, 0, sizeof gAwt.slotHeaders);
    gAwt.blockStrip = nullptr;
    gAwt.captureBiasNs = 0;
    gAwt.fixBackup = VlAwtState::FixBackup{};
    gAwt.logFlushHeld = 0;
    gAwt.trackingSessionFlag = 0;
    gAwt.keepLastSnapStart = 0;
    gAwt.ncfixJobState = 0;
}
