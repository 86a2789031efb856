// Bookkeeping of aiding while tracking: at the start of every cycle the
// long-lived need masks (the engine core's and the sub-mode's) become what
// is due in this cycle (per subframe, TLM) and the multi-snap mask that the
// snap clock times; plus the per-satellite clearing the decoding jobs use.
// Uses the engine core's masks, the strip slots and the channel set-up's
// due masks; runs on "_FM_" (UpdateFlagsAlmanac on any thread). Mask words
// shared with the jobs change only by atomic bit operations; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_AWT_NCFIX_MAX_AGE_MS = 360000;  // an NCFIX find older than this is dropped
constexpr uint32_t FM_AWT_FRAME_S = 30;
constexpr uint32_t FM_AWT_SUBFRAME_S = 6;
constexpr uint32_t FM_AWT_PAGES = 25;
constexpr uint32_t FM_AWT_IONOSPHERE_PAGE = 18;  // subframe 4
constexpr uint16_t FM_AWT_SOURCE_EPHEMERIS = 0x11;  // broadcast or SA ephemeris
constexpr uint16_t FM_AWT_SOURCE_COUNTED = 0x04;    // counted by the aiding checks
constexpr uint32_t FM_AWT_NCFIX_MIN_SATS = 3;
constexpr uint32_t FM_AWT_NCFIX_MAX_SATS = 14;

// Multi-snap mask bits of the sub-mode's kinds.
constexpr uint16_t FM_AWT_MASK_TRACKING = 0x1;
constexpr uint16_t FM_AWT_MASK_TLM = 0x8;
constexpr uint16_t FM_AWT_MASK_NCFIX = 0x10;
constexpr uint16_t FM_AWT_MASK_TRACKING_AFTER = 0x100;
constexpr uint16_t FM_AWT_MASK_SUBFRAME = 0x400;

// Where a satellite's almanac page is broadcast (IS-GPS-200 layout):
// subframe index (3 = subframe 4, 4 = subframe 5)
// and page 1..25. 0 and 0 for a PRN outside 1..32.
uint8_t FmAlmanacSubframeIndex(uint8_t prn);
uint8_t FmAlmanacPage(uint8_t prn);

// Page 1..25 of the current frame and subframe index 0..4 in it, from the
// capture request's time (one second later unless the pre-snap fix ran). 0.
int32_t CalculateCurrentPage(VlAgpsData* pData);
// NCFIX finds older than 6 min leave the found mask and the downloading list. 0.
int32_t CheckAndUpdateNcfixFlags(VlAgpsData* pData);
// Download-list entries no ephemeris subframe needs any more removed, order
// kept (under "SatList", which the NCFIX job holds to change the list). 0.
int32_t CheckAndUpdateEphemerisDownloadList(VlAgpsData* pData);
// Subframes 1-3 due: predicted satellites (ephemeris or NCFIX) still needing them. 0.
int32_t UpdateEphemerisFlags(VlAgpsData* pData);
// The needed pages rebuilt; subframes 4 and 5 due when this frame's page is. 0.
int32_t CheckAndUpdateNeededPages(VlAgpsData* pData);
int32_t UpdateAlmanacFlags(VlAgpsData* pData);
// UpdateEphemerisFlags then UpdateAlmanacFlags. 0.
int32_t CheckAndUpdateSFamesFlags(VlAgpsData* pData);
// TLM due: needed and no ephemeris subframe needed. 0.
int32_t CheckAndUpdateTlmFlags(VlAgpsData* pData);
// The multi-snap mask of this cycle from scratch. 0.
int32_t CheckAndUpdateSnapMask(VlAgpsData* pData);
// 1 when the NCFIX rule asks for an NCFIX capture in this cycle.
bool FmAwtNcfixWanted(VlAgpsData* pData);

// The PRN's almanac need and its page's need cleared. 0 (also for a PRN
// outside 1..32, which changes nothing).
int32_t UpdateFlagsAlmanac(VlAgpsData* pData, uint8_t prn);
