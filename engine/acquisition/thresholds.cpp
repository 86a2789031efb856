/*
 * Sets up the threshold record the correlation engines read and decides which slice values may
 * replace the default. The filler overwrites the caller's record in place, so it has to run before
 * configured values are laid on top; run later, it would wipe them. The slice test only judges a
 * value: it stores nothing, and the caller has to act on the result.
 */
#include "engine/acquisition/thresholds.h"

#include <cmath>

void VlDefaultsThresholds(NcfixProfile* pProfile)
{
    if (pProfile == nullptr) return;
    NcfixProfile& p = *pProfile;
    p.highSnr = VLAGPS_DEFAULT_NCFIX_HIGH_SNR;
    p.detectionThreshold = VLAGPS_DEFAULT_NCFIX_LOW_SNR;
    p.slice = VLAGPS_DEFAULT_NCFIX_SLICE;
    p.nSlices = VLAGPS_DEFAULT_NCFIX_N_SLICES;
    p.smearBelowPeak = VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_BELOW_PEAK;
    p.smearThreshold = VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_DB_ABOVE_NOISE;
    p.maxSpreadCount = VLAGPS_DEFAULT_NCFIX_SMEAR_CRIT_N_SMEAR_POINTS;
    p.oneBlockMin = VLAGPS_DEFAULT_NCFIX_ONE_BLOCK_MIN;
    p.profileBlocks = VLAGPS_DEFAULT_NCFIX_PROFILE_BLOCKS;
    p.maxOnePassMs = VLAGPS_DEFAULT_NCFIX_MAX_ONE_PASS_MS;
    // Fields are assigned one by one, so a new top-level field stays unwritten until a line is
    // added here. Inside the braces an omitted field becomes zero instead, and the names have to
    // follow the order of declaration.
    p.track = NcfixTrackThresholds{
        .overFlow = VLAGPS_DEFAULT_TRACK_OVER_FLOW,
        .overFlowHysteresis = VLAGPS_DEFAULT_TRACK_OVER_FLOW_HYSTERESIS,
        .stcCMinSnr = VLAGPS_DEFAULT_TRACK_STC_C_MIN_SNR,
        .stcNcSnr = VLAGPS_DEFAULT_TRACK_STC_NC_SNR,
        .stcNcSquaring = VLAGPS_DEFAULT_TRACK_STC_NC_SQUARING,
        .stcCDepth = VLAGPS_DEFAULT_TRACK_STC_C_INTERFEAR_DEPTH,
        .stcNcDepth = VLAGPS_DEFAULT_TRACK_STC_NC_INTERFEAR_DEPTH,
        .nPoints = VLAGPS_DEFAULT_TRACK_N_INTERFEAR_POINTS,
        .nIterations = VLAGPS_DEFAULT_TRACK_N_INTERFEAR_ITERATIONS,
        .smearCLowSnr = VLAGPS_DEFAULT_TRACK_SMEAR_C_LOW_SNR,
        .smearCHighSnr = VLAGPS_DEFAULT_TRACK_SMEAR_C_HIGH_SNR,
        .smearCFilterBw = VLAGPS_DEFAULT_TRACK_SMEAR_C_FILTER_BW,
        .smearNcLowSnr = VLAGPS_DEFAULT_TRACK_SMEAR_NC_LOW_SNR,
        .smearNcHighSnr = VLAGPS_DEFAULT_TRACK_SMEAR_NC_HIGH_SNR,
        .smearNcFilterBw = VLAGPS_DEFAULT_TRACK_SMEAR_NC_FILTER_BW,
    };
    p.cfix = NcfixCfixThresholds{
        .minSnr = VLAGPS_DEFAULT_CFIX_MIN_SNR,
        .reliableLevel = VLAGPS_DEFAULT_CFIX_RELIABLE_LEVEL,
        .smearAboveNoise = VLAGPS_DEFAULT_CFIX_SMEARING_ABOVE_NOISE,
        .smearBelowPeak = VLAGPS_DEFAULT_CFIX_SMEARING_BELOW_PEAK,
    };
    p.aiding = NcfixAidingThresholds{
        .trackingMinSnr = VLAGPS_DEFAULT_AIDING_TRACKING_MIN_SNR,
        .trackingMeanSnr = VLAGPS_DEFAULT_AIDING_TRACKING_MEAN_SNR,
        .chowSlice = VLAGPS_DEFAULT_AIDING_CHOW_SLICE,
        .chowNSlices = VLAGPS_DEFAULT_AIDING_CHOW_N_SLICES,
        .chowVarBias = VLAGPS_DEFAULT_AIDING_CHOW_VAR_BIAS,
    };
    p.bitMerge = NcfixBitMerge{
        .qualityBitsNumber = VLAGPS_DEFAULT_BIT_MERGE_QUALITY_BITS_NUMBER,
        .lowQualityBit = VLAGPS_DEFAULT_BIT_MERGE_LOW_QUALITY_BIT,
    };
    for (int32_t i = 0; i < 16; ++i) p.minus160Snr[i] = VLAGPS_DEFAULT_MINUS160_SNR[i];
    p.navDisplaySpeedFilter = VLAGPS_DEFAULT_NAV_DISPLAY_PARAM_SPEED_FILTER;
}

bool VlThresholdsSliceAccepted(float slice)
{
    // Infinity passes the comparison with 0, so the finite test is what rejects it; NaN fails
    // both. There is no upper limit: 1e30 is accepted.
    return std::isfinite(slice) && slice > 0.0f;
}
