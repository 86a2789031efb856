// Channel set-up of the download captures while tracking: just before such a
// capture the helper predicts the satellites for its time, chooses which get
// correlator channels (ephemeris subframes: the due satellites first, then
// the strongest; almanac: the first usable; TLM: the TLM-due first), places
// a 15-gate code window (two side by side with two windows per satellite)
// around each predicted code phase, adds the satellites only the NCFIX
// search found (EphemerisAidingHelper, also used by the tracking aiming) and
// ends with one or two noise-reference channels so the count stays even.
// Uses the navigation's prediction through the mode seams, the tracking
// aiming's channel writer and the mode record; runs on "_FM_"; never
// allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint8_t FM_DL_RANGE_GATES = 15;
constexpr uint8_t FM_DL_TIME_SAMPLE_MS = 2;
constexpr uint32_t FM_DL_MAX_CHANNELS = 13;
constexpr uint32_t FM_DL_MAX_SUBFRAME_INDEX = 4;
constexpr uint32_t FM_DL_LIST_MAX = 33;
constexpr int32_t FM_DL_PREDICTION_FLAGS = 11;
constexpr double FM_DL_CAPTURE_MODULUS_M = 299792.4375;    // the three capture helpers
constexpr double FM_DL_EPHEMERIS_MODULUS_M = 299792.448;   // EphemerisAidingHelper
constexpr double FM_DL_NCFIX_CODE_LEAD_CHIPS = 1.5;
constexpr uint32_t FM_DL_POWER_EPHEMERIS = 2;
constexpr uint32_t FM_DL_POWER_ALMANAC = 1;
constexpr uint32_t FM_DL_POWER_TLM = 11;
constexpr uint32_t FM_DL_POWER_NCFIX = 13;

// A satellite of the download list with what the NCFIX search found of it.
struct VlDownloadCandidate {
    uint8_t prn = 0;
    float snr = 0.0f;                   // dB, of the download list
    float codePhaseOffsetChips = 0.0f;  // NCFIX code-phase offset against the prediction
    float dopplerOffsetHz = 0.0f;       // NCFIX Doppler offset against the prediction
};

// The download bookkeeping the channel set-up reads and writes.
struct VlDownloadChannelState {
    // In.
    uint8_t captureSubframeIndex;  // 0..4: the subframe the capture downloads
    uint32_t subframeDue[5];       // bit PRN-1: satellites still due in the subframe
    uint32_t tlmDueMask;           // bit PRN-1
    uint8_t ephNeeded[32];         // per PRN-1: bit 1 subframe 1, 2 subframe 2, 4 subframe 3
    uint32_t downloadCount;
    VlDownloadCandidate download[FM_DL_LIST_MAX];
    // Out.
    uint32_t predictedChannelCount;  // satellites with channels from the prediction
    uint32_t ncfixChannelCount;
    uint32_t noiseChannelCount;  // 1 or 2
    float pseudoRange[32];       // m, per PRN-1
    uint8_t tlmNoisePrn;         // the TLM capture's noise PRN, for the fix's detection
};

VlDownloadChannelState* VlDownloadChannelsOf(VlAgpsData* pData);
void VlDownloadChannelsReset(VlAgpsData* pData);

// Predicted code phase (chips) of a pseudo-range on a code-period modulus.
double VlDownloadCodePhase(double pseudoRangeM, double modulusM);

// FmAidingHelper forms of the three download captures: 0, or -8 (ephemeris
// helper) when the capture's subframe index is above 4.
int32_t AidingWhileTrackingAidingHelper(VlAgpsData* pData);
int32_t AidingWhileTrackingAlmanacAidingHelper(VlAgpsData* pData);
int32_t AidingWhileTrackingTlmAidingHelper(VlAgpsData* pData);
// Adds channels for the download-list satellites the prediction holds and
// that have none yet, within the budget of channels; mode 1 frees places
// at the end of the predicted channels first. 0; -1 for a null argument.
int32_t EphemerisAidingHelper(VlAgpsData* pData, uint32_t budget, uint16_t* pChannelCount, uint32_t mode);
