// The state of the aiding-while-tracking sub-mode: what is due in the current
// cycle, the almanac pages still needed, the NCFIX finds, the page and block
// of the capture being taken. Lives as long as the engine record; zero-filled
// at the end of tracking. The per-satellite need masks themselves belong to
// the engine core (subframeRequestMask, tlmRequestMask, almanacRequestMask,
// ionosphereDownload); the capture's subframe index, the due masks and the
// channel counts are the channel set-up's (VlDownloadChannelState). Words the
// executors' jobs also change are atomics. No code beyond the accessors.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/gps_time.h"

// Snap kinds of the sub-mode and their multi-snap mask bits.
constexpr uint8_t FM_AWT_KIND_TRACKING = 0;
constexpr uint8_t FM_AWT_KIND_TLM = 3;
constexpr uint8_t FM_AWT_KIND_NCFIX = 4;
constexpr uint8_t FM_AWT_KIND_TRACKING_AFTER = 8;
constexpr uint8_t FM_AWT_KIND_SUBFRAME = 10;
constexpr uint8_t FM_AWT_KIND_SERVICE_TIMED = 11;
constexpr uint8_t FM_AWT_TLM_CAPTURE_INDEX = 99;  // captureSubframeIndex of a TLM capture

// Per PRN: what the NCFIX search found against the prediction.
struct FmNcfixFoundSat {
    float codePhaseOffsetChips;
    float dopplerOffsetHz;
    AgpsTime time;  // GPS time of the capture
    float spare;
    float snr;  // dB
};

struct VlAwtState {
    std::atomic<uint32_t> ncfixFoundMask;    // bit PRN-1
    std::atomic<uint32_t> ncfixRecheckMask;  // found by a start mode's search, to search again
    FmNcfixFoundSat ncfixFoundSats[32];      // PRN-1
    std::atomic<uint32_t> page4NeededMask;   // bit page-1
    std::atomic<uint32_t> page5NeededMask;
    uint8_t currentPage;  // 1..25 in the mode, 0 outside
    uint8_t currentSubframeInFrame;
    AgpsTime lastNcfixTime;  // system time of the last NCFIX capture chosen
    uint8_t downloadSnapTaken;
    uint8_t lastCaptureSubframe;
    uint8_t ncfixJobIdle;
    uint16_t blockIndex;             // 512-ms block of the capture, 0 first
    SVDataCoarse lastDetection[32];  // PRN-1: the last detection in the capture
};

// The engine's sub-mode state (one engine per process).
VlAwtState* VlAwtStateOf(VlAgpsData* pData);
// Everything back to zero (end of tracking, tests).
void VlAwtStateReset();

// -3 when a scheduled capture starts further ahead than the limit, else 0.
inline int32_t SnapTimePeriodCheck(int32_t delayMs, int32_t limitMs)
{
    return limitMs < delayMs ? -3 : 0;
}
