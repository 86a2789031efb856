// Tracking capture aiming: just before a tracking capture the aiding helper
// turns the navigation's satellite prediction into correlator channels (one
// to three code windows per satellite with Doppler, code phase, range
// migration, power level, code NCO word and predicted data bits), then adds
// ephemeris-only satellites, noise-reference and alignment channels. Also
// the data-bit kind of a capture and the widening of the code windows when
// few satellites are aided. Uses the engine record, the mode record's
// tracking region, the navigation's prediction and the bit predictors
// through the mode seams; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr double FM_AIM_L1_MHZ = 1575.42;  // Hz of carrier per ppm of receiver drift
constexpr float FM_AIM_L1_HZ = 1575420032.0f;           // single precision, as the channels use it
constexpr double FM_AIM_LIGHT_MPS = 299792448.0;        // for the code phase and the bit edge
constexpr double FM_AIM_CHIP_M = 293.0522561;           // one C/A chip
constexpr double FM_AIM_RANGE_MODULUS_M = 299792.4375;  // one code period of light
constexpr double FM_AIM_CODE_CHIPS = 1023.0;            // C/A code period
constexpr float FM_AIM_NCO_SCALE = 16777215.0f;         // 2^24 - 1
constexpr uint32_t FM_AIM_MAX_CHANNELS = 13;            // channel limit used by the budget
constexpr uint8_t FM_AIM_SAMPLE_PERIOD_MS = 2;
constexpr int16_t FM_AIM_NO_MIGRATION = 0x7FFF;
constexpr int32_t FM_AIM_NOISE_LEVEL = 5;              // power level of noise and filler channels
constexpr uint32_t FM_AIM_TRACKING_SOURCES = 11;       // prediction sources of the tracking list
constexpr uint32_t FM_AIM_MULTI_WINDOW_SNAP_KIND = 4;  // a kind that never widens the windows

// Power-management level by level index and sample period / 2 (1, 2, 4 ms).
extern const uint8_t gPowerManagmentTable[7][3];

// The tracking FmAidingHelper: 0, or -22 when too few satellites are aided.
int32_t SingleTrackAidingHelper(VlAgpsData* pData);
// Programs the channel at *pChannelIndex from pSelection[index] and steps the
// index: the data-bit result, or -8 (nothing written) for an index above 15.
int32_t SetSatelliteParams(VlAgpsData* pData, const AgpsAidingEntry* pSelection, uint32_t index, float dopplerOffset,
                           uint8_t withBits, uint32_t powerMode, uint16_t* pChannelIndex);
// Index of the best remaining entry from start on (recently measured first,
// then smallest |Doppler|), -1 past the end.
int32_t GetNextBestSatIndex(VlAgpsData* pData, uint32_t start, uint32_t preferredMask);
int32_t SortSatsByPriority(VlAgpsData* pData);
int32_t UpdateHalfRangesFactor(VlAgpsData* pData);
// The data-bit kind of a capture starting at the time (FM_DATA_BITS_*).
int32_t DataBitsType(VlAgpsData* pData, uint16_t week, uint32_t secondOfWeek, uint32_t nanoseconds);
int32_t GetRelevantBits(VlAgpsData* pData, uint32_t type, uint16_t week, uint32_t second, uint32_t nanoseconds,
                        int32_t* pBitCount, uint8_t* pBits, uint8_t prn);
// 1 at 678 to 681 ms after a subframe start, else 0.
int32_t isHaveDataBits(const AgpsTime* pTime);
// 1 when the capture verifies predicted ephemeris bits.
int32_t IsSnapEphemerisBitsVerification(VlAgpsData* pData);
// A code phase on the code circle [0, 1023).
double VlAimWrapChips(double chips);
