// The signal-processing thresholds record NcfixProfile that every correlation
// engine reads, its default constants and VlDefaultsThresholds, which fills
// it. The engine core keeps one inside the engine record and overwrites
// fields from the SP-THRESHOLDS configuration; the non-coherent managers
// rewrite a few NCFIX fields per search. Uses nothing; never allocates.
#pragma once

#include <cstdint>
#include <type_traits>

constexpr float VLAGPS_DEFAULT_NCFIX_HIGH_SNR = 22.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_LOW_SNR = 4.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_SLICE = 3.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_N_SLICES = 7.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_BELOW_PEAK = 4.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_ABOVE_NOISE = 0.9f;
constexpr float VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_N_SMEAR_POINTS = 8.0f;
constexpr float VLAGPS_DEFAULT_NCFIX_ONE_BLOCK_MIN = 2.0f;
constexpr int16_t VLAGPS_DEFAULT_NCFIX_PROFILE_BLOCKS = 1;
constexpr int16_t VLAGPS_DEFAULT_NCFIX_MAX_ONE_PASS_MS = 256;

constexpr int32_t VLAGPS_DEFAULT_TRACK_OVER_FLOW = 100;
constexpr int32_t VLAGPS_DEFAULT_TRACK_OVER_FLOW_HYSTERESIS = 25;
constexpr float VLAGPS_DEFAULT_TRACK_STC_C_MIN_SNR = 11.0f;
constexpr float VLAGPS_DEFAULT_TRACK_STC_NC_SNR = 10.0f;
constexpr float VLAGPS_DEFAULT_TRACK_STC_NC_SQUARING = 9.0f;
constexpr float VLAGPS_DEFAULT_TRACK_STC_C_INTERFEAR_DEPTH = 6.0f;
constexpr float VLAGPS_DEFAULT_TRACK_STC_NC_INTERFEAR_DEPTH = 3.0f;
constexpr int32_t VLAGPS_DEFAULT_TRACK_N_INTERFEAR_POINTS = 2;
constexpr int32_t VLAGPS_DEFAULT_TRACK_N_INTERFEAR_ITERATIONS = 7;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_C_LOW_SNR = 21.0f;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_C_HIGH_SNR = 27.0f;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_C_FILTER_BW = 2.0f;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_NC_LOW_SNR = 8.0f;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_NC_HIGH_SNR = 15.0f;
constexpr float VLAGPS_DEFAULT_TRACK_SMEAR_NC_FILTER_BW = 15.0f;

constexpr float VLAGPS_DEFAULT_CFIX_MIN_SNR = 14.0f;
constexpr float VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL = 15.0f;
constexpr float VLAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE = 6.31f;
constexpr float VLAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK = 0.1585f;

constexpr float VLAGPS_DEFAULT_AIDING_TRACKING_MIN_SNR = 13.0f;
constexpr float VLAGPS_DEFAULT_AIDING_TRACKING_MEAN_SNR = 15.0f;
constexpr float VLAGPS_DEFAULT_AIDING_CHOW_SLICE = 3.0f;
constexpr float VLAGPS_DEFAULT_AIDING_CHOW_N_SLICES = 4.0f;
constexpr float VLAGPS_DEFAULT_AIDING_CHOW_VAR_BIAS = 3.0f;

constexpr int32_t VLAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER = 3;
constexpr int32_t VLAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT = 15;

// Weak-signal SNR thresholds (dB) by satellite count 0..15.
inline constexpr float VLAGPS_DEFAULT_MINUS160_SNR[16] = {0.0f,  7.9f,  6.8f,  5.9f,  5.33f, 4.9f,  4.56f, 4.29f,
                                                          3.99f, 3.97f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f};

constexpr uint8_t VLAGPS_DEFAULT_NAV_DISPLAY_PARAM_SPEED_FILTER = 1;

// Thresholds of the strip-correlation engines (TRACK subsection).
struct NcfixTrackThresholds {
    int32_t overFlow;            // sample magnitude counted as overflow
    int32_t overFlowHysteresis;  // overflow samples allowed per 64 ms
    float stcCMinSnr;            // dB
    float stcNcSnr;              // dB; rewritten by STC_NC with its current threshold
    float stcNcSquaring;         // dB
    float stcCDepth;             // dB, interference search depth of STC_C
    float stcNcDepth;            // dB
    int32_t nPoints;             // count limit of the interference test
    int32_t nIterations;         // maximum peak searches per test
    float smearCLowSnr;
    float smearCHighSnr;
    float smearCFilterBw;
    float smearNcLowSnr;
    float smearNcHighSnr;
    float smearNcFilterBw;
};

struct NcfixCfixThresholds {
    float minSnr;
    float reliableLevel;
    float smearAboveNoise;
    float smearBelowPeak;
};

struct NcfixAidingThresholds {
    float trackingMinSnr;
    float trackingMeanSnr;
    float chowSlice;
    float chowNSlices;
    float chowVarBias;
};

struct NcfixBitMerge {
    int32_t qualityBitsNumber;
    int32_t lowQualityBit;
};

// The thresholds record, fields in the order of the configuration.
struct NcfixProfile {
    float highSnr;             // dB regarded as strong
    float detectionThreshold;  // dB; rewritten per integration length
    float slice;               // dB per exit point (> 0)
    float nSlices;             // exit points needed
    float smearBelowPeak;      // dB below the peak for the peak-shape level
    float smearThreshold;      // dB above noise
    float maxSpreadCount;      // a peak needs fewer values above the level
    float oneBlockMin;
    int16_t profileBlocks;
    int16_t maxOnePassMs;  // ms
    NcfixTrackThresholds track;
    NcfixCfixThresholds cfix;
    NcfixAidingThresholds aiding;
    NcfixBitMerge bitMerge;
    float minus160Snr[16];  // dB by satellite count
    uint8_t navDisplaySpeedFilter;
};
static_assert(std::is_standard_layout_v<NcfixProfile>);

// Every field to its default. A null record does nothing.
void VlDefaultsThresholds(NcfixProfile* pProfile);

// The configuration may set SLICE only to a value the exit test can divide
// by: true for a finite value above 0.
bool VlThresholdsSliceAccepted(float slice);
