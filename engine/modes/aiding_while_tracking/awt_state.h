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
    // Per strip job slot (index of FmStripState::slots): the header fields of
    // a download strip that the core slot lacks; written on block 0 (the
    // counter on every block) by the strip saving, read by the decoding jobs.
    // PRN, capture time and Doppler offset are the slot's own
    // (prn, startTime, dopplerCorrection).
    struct SlotHeader {
        uint8_t subframeIndex;  // 0..4 (not set for TLM)
        uint8_t page;           // almanac captures only: 1..25
        uint16_t blockCounter;  // blocks saved
        float pseudoRange;      // m, predicted at the capture
    } slotHeaders[FM_STRIP_SLOTS];
    // Download captures' block loop and per-block fix.
    const uint8_t* blockStrip;  // the current block's strip, from the capture wait
    int32_t captureBiasNs;      // clock bias of the capture's per-block fixes (ns)
    struct FixBackup {          // quality of the last full block's fix
        int32_t satsUsed;
        uint8_t usedPrns[16];
        double pdop;
        double hdop;
        float accuracy[2];  // horizontal, vertical
    } fixBackup;
    uint8_t logFlushHeld;  // 1 while a subframe capture holds the log flushing
    // Snap-service bytes the sub-mode sets on entry.
    uint8_t trackingSessionFlag;  // NCFIX captures keep off the 6-s subframe boundaries
    uint8_t keepLastSnapStart;
    std::atomic<uint8_t> ncfixJobState;  // the NCFIX job record's state byte: 0 free (its job sets it)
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
