// Block detection and strip saving of the download captures while
// tracking: each 512-ms block's correlator strip is correlated
// non-coherently, and every satellite the capture is meant for gets that
// block's prompt strip, cut at its detected code phase, appended to its
// bit-strip job slot (the slot's header filled on block 0). Ephemeris
// captures keep each satellite's last detection so a fading satellite's
// strip goes on at its last code phase. Uses the strip correlator and
// cutter, the core's strip slots and results list, and the channel set-up's
// bookkeeping; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr float FM_AWT_RESULTS_SNR_LIMIT = 5.0f;  // dB, of the satellites results list
constexpr uint16_t FM_AWT_NOT_FOUND = 2;         // measurement status of a satellite not found

namespace vlawt {

// States of the almanac and TLM block machines.
int32_t AWTDetectSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveCodePhase(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveCodePhaseForTlm(void* pUserData, void* pContext, int32_t previousResult);
// States of ProcessForSatellitesWithoutEphemeris.
int32_t DetectSatellitesWithoutEphemeris(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveEphemerisCodePhase(void* pUserData, void* pContext, int32_t previousResult);

// The f code windows of each satellite folded into one channel of f times
// the gates, their power words side by side; nothing for f below 2.
void VlAwtFoldHalfRanges(FmSnapRequest& r, uint32_t f);
// Hardware channels behind the (possibly folded) request's channels.
uint16_t VlAwtStripChannels(VlAgpsData* pData);
// Integration length of the current block: what is left of the capture,
// at most the request's integration length.
uint32_t VlAwtBlockIntegrationMs(VlAgpsData* pData);

}  // namespace vlawt

extern const VlStateMachine kVlAwtProcessForSatellitesWithoutEphemerisMachine;  // ProcessForSatellitesWithoutEphemeris
